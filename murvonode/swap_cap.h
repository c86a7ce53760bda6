#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvonode {

// A node address written as a URL names no inventory node: it is probed as written and never
// swapped.
inline bool is_url_address(std::string_view address) { return address.starts_with("http"); }

// Bounds the swaps of one check run, so that a probe service that reports every node down (its
// own outage, a key gone bad) cannot move the whole fleet onto spares in one run.
//
// A run's limit is the larger of kFewest and `max_share` percent of the addresses it read,
// rounded down; URL-form addresses are never swapped and count neither way. A `max_share` of 100
// caps nothing.
//
// start_run() is called by the scheduler's main thread, take() by the workers, at the same time:
// every member is safe from any thread. `max_share_` is fixed after construction; the rest is
// guarded by `mutex_`.
class SwapCap {
 public:
  static constexpr std::size_t kFewest = 3;

  // What take() decided for one swap.
  struct Ticket {
    bool granted = false;
    // The run's first swap to be withheld: the one that tells the chat the limit is reached.
    bool first_withheld = false;
    // Swaps granted in the run so far, this one included when granted.
    std::size_t swapped = 0;
  };

  // `max_share`: percent, 1 to 100 (values outside are clamped).
  explicit SwapCap(std::int64_t max_share);

  // Begins a check run over the addresses it read: its count starts at 0. Until the first run
  // the limit is that of a run of no addresses, kFewest.
  void start_run(const std::vector<std::string>& addresses);

  // Asks for one swap of the run in progress: granted while the run's count is below its limit,
  // and then counted. A granted swap counts even when it fails afterwards.
  [[nodiscard]] Ticket take();

  // The run's limit; nothing when nothing is capped.
  std::optional<std::size_t> limit() const;

 private:
  const std::int64_t max_share_;
  mutable std::mutex mutex_;
  std::size_t limit_ = kFewest;  // guarded by mutex_
  std::size_t swapped_ = 0;      // guarded by mutex_
  bool withheld_ = false;        // guarded by mutex_: a swap of this run was withheld
};

}  // namespace murvonode
