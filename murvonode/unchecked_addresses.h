#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "murvonode/scheduler.h"
#include "murvonode/verdict.h"

namespace murvonode {

// The addresses of a debug run that could not be checked (CheckOutcome::kUnchecked), for its exit
// status: an operator or a script running one check must learn that some address went unjudged.
// Swaps that failed do not count; the address was judged. A scheduled daemon counts too, for
// ever, so only the first kListed addresses are kept. Safe from any thread.
class UncheckedAddresses {
 public:
  static constexpr std::size_t kListed = 10;

  void add(const std::string& address);
  std::size_t size() const;

  // True when every address was checked; otherwise logs at error level how many were not, and
  // the first kListed of them in the order they were met.
  bool all_checked() const;

 private:
  mutable std::mutex mutex_;
  std::size_t count_ = 0;               // guarded by mutex_
  std::vector<std::string> addresses_;  // guarded by mutex_
};

// `verdict`'s Check as the scheduler's workers call it, noting each unchecked address in
// `unchecked`. Both must outlive the function.
CheckFunction tallied_check(const Verdict& verdict, UncheckedAddresses& unchecked);

}  // namespace murvonode
