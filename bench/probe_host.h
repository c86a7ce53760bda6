#pragma once

#include <cstddef>
#include <ostream>

#include "common/time_source.h"

namespace murvo::bench {

inline constexpr int kProbeAnswerDelayMs = 20;
inline constexpr const char* kProbeKey = "0123456789abcdef0123456789abcdef";

// The probe stand-in's library serving the check-run case from a process of its own, so the
// scheduler's memory and threads stay the scheduler's: every call answered 20 ms late, every
// task done at its first result call, `threads` calls served at once, the program's defaults
// otherwise (five locations, 32 fetches at once).
//
// Served the way a busy service is served, which the stand-in's program does not do: its
// answers go out without Nagle's delay (which holds back every answer after the first on a
// kept-alive connection by about 40 ms) and its accept queue holds SOMAXCONN connections
// (cpp-httplib's 5 drops bursts of new connections, which then wait a second or more for a SYN
// retry). Prints "listening on 127.0.0.1:PORT" to `out` and serves until `time` has a stop
// request. Returns the exit status.
int serve_probe_standin(std::size_t threads, TimeSource& time, std::ostream& out);

}  // namespace murvo::bench
