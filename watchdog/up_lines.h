#pragma once

#include <ostream>

namespace channelnode {

// Where the watchdog writes the address of each node found up (Watchdog::Options::up_output):
// `given` (null: standard output) while [main] print_up_nodes is True; a stream that discards
// every line when it is False, for a journal that would otherwise keep one line per healthy node
// and cycle.
std::ostream* up_lines_output(bool print_up_nodes, std::ostream* given);

}  // namespace channelnode
