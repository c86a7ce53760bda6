/*
 * Keeps the tally behind a debug run's exit status: the function tallied_check() returns feeds
 * add() from the worker threads, and all_checked() reads the result under the same mutex, logging
 * an error when any address was missed.
 */
#include "murvonode/unchecked_addresses.h"

#include <log4cplus/loggingmacros.h>

#include "common/logging_setup.h"
#include "common/text_render.h"

namespace murvonode {

void UncheckedAddresses::add(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
  // count_ grows past the cap while the list does not: after 12 misses the record says 12 and
  // names 10.
  if (addresses_.size() < kListed) addresses_.push_back(address);
}

std::size_t UncheckedAddresses::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

bool UncheckedAddresses::all_checked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ == 0) return true;
  LOG4CPLUS_ERROR(murvo::main_logger(), "debug run: " << count_ << " address(es) could not be checked"
                                                      << (count_ > kListed ? ", among them: " : ": ")
                                                      << murvo::render(addresses_));
  return false;
}

CheckFunction tallied_check(const Verdict& verdict, UncheckedAddresses& unchecked) {
  return [&verdict, &unchecked](const std::string& domain, std::int64_t num) {
    if (verdict.Check(domain, num) == CheckOutcome::kUnchecked) unchecked.add(domain);
  };
}

}  // namespace murvonode
