#include "murvonode/swap_cap.h"

#include <algorithm>

namespace murvonode {
namespace {

constexpr std::int64_t kNoCap = 100;

}  // namespace

SwapCap::SwapCap(std::int64_t max_share) : max_share_(std::clamp<std::int64_t>(max_share, 1, kNoCap)) {}

// The scheduler cannot wait for a whole run's verdicts before acting, as the watchdog does, so it
// counts as it goes. Runs may overlap: a run that outlasts the hour still has workers when the next
// one starts. The count starts again all the same. The next run read every address the earlier
// one's workers still hold (the queue holds each address once), so their swaps are swaps of the
// new run too, and both runs together swap at most the earlier run's count plus one limit.
void SwapCap::start_run(const std::vector<std::string>& addresses) {
  const auto swappable = static_cast<std::size_t>(
      std::count_if(addresses.begin(), addresses.end(), [](const std::string& a) { return !is_url_address(a); }));
  std::lock_guard<std::mutex> lock(mutex_);
  limit_ = std::max(kFewest, swappable * static_cast<std::size_t>(max_share_) / 100);
  swapped_ = 0;
  withheld_ = false;
}

// A swap that fails still counts: a committed swap whose republication failed has changed the
// inventory, and a run whose swaps fail is one to be careful in, not one to try more swaps in.
SwapCap::Ticket SwapCap::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  Ticket ticket;
  if (max_share_ == kNoCap || swapped_ < limit_) {
    ticket.granted = true;
    ticket.swapped = ++swapped_;
    return ticket;
  }
  ticket.first_withheld = !withheld_;
  withheld_ = true;
  ticket.swapped = swapped_;
  return ticket;
}

std::optional<std::size_t> SwapCap::limit() const {
  if (max_share_ == kNoCap) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  return limit_;
}

}  // namespace murvonode
