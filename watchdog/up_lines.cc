#include "watchdog/up_lines.h"

#include <streambuf>

namespace channelnode {
namespace {

// Takes every character and keeps none. It has no state, so the watchdog's probing threads may
// share one stream over it; a stream without a buffer would set its error state on each write.
class DiscardingBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

std::ostream* up_lines_output(bool print_up_nodes, std::ostream* given) {
  if (print_up_nodes) return given;
  static DiscardingBuffer buffer;
  static std::ostream discard(&buffer);
  return &discard;
}

}  // namespace channelnode
