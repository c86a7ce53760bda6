#include "inventory/unusable_rows.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <log4cplus/loggingmacros.h>

#include "common/logging_setup.h"

namespace channelnode {
namespace {

struct Seen {
  std::mutex mutex;
  std::map<std::int64_t, std::vector<UnusableRow>> rows;  // sorted, per channel with any
};

Seen& seen() {
  static Seen instance;
  return instance;
}

}  // namespace

void log_unusable_rows(std::int64_t channel_id, const std::vector<UnusableRow>& rows) {
  std::vector<UnusableRow> now = rows;
  std::sort(now.begin(), now.end());
  std::vector<UnusableRow> fresh;
  {
    Seen& state = seen();
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto found = state.rows.find(channel_id);
    if (found == state.rows.end()) {
      fresh = now;
    } else {
      std::set_difference(now.begin(), now.end(), found->second.begin(), found->second.end(),
                          std::back_inserter(fresh));
    }
    if (now.empty()) {
      if (found != state.rows.end()) state.rows.erase(found);
    } else {
      state.rows[channel_id] = std::move(now);
    }
  }
  for (const UnusableRow& row : fresh) LOG4CPLUS_ERROR(murvo::main_logger(), describe(row));
}

void forget_logged_unusable_rows() {
  Seen& state = seen();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.rows.clear();
}

}  // namespace channelnode
