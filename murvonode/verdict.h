#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "inventory/channel_node.h"
#include "common/http_client.h"
#include "common/time_source.h"
#include "murvonode/probe_client.h"
#include "murvonode/settings.h"
#include "murvonode/swap_cap.h"

namespace murvonode {

// Puts a spare node in place of the failed node address `old_ip`; `reason` (the failed locations
// and their count) goes into the audit trail. May throw. Called on worker threads, several at once.
using SwapFunction = std::function<void(const std::string& old_ip, const std::string& reason)>;

// A swap that also says what it did. Throws what ChannelNode::UpdateUrl throws.
using ManagerSwap = std::function<channelnode::SwapOutcome(const std::string& old_ip, const std::string& reason)>;

// The node manager's swap: a fresh node manager for each swap, reading its settings file afresh
// (./config.conf unless `options` say otherwise), then ChannelNode::UpdateUrl. Its events name
// the actor murvonode, whatever `options` say. `time` must outlive the function.
ManagerSwap node_manager_update(murvo::TimeSource& time, channelnode::Options options = {});

// node_manager_update with its outcome left unsaid: a committed swap whose republication failed
// throws channelnode::RepublicationFailed.
SwapFunction node_manager_swap(murvo::TimeSource& time, channelnode::Options options = {});

// Runs `swap` and tells what a committed swap left undone (see swap_follow_ups): each follow-up
// is logged at error level with every channel id, then sent. A republication that failed is told
// so and not thrown; any other failure of `swap` is thrown. `settings` and `time` must outlive
// the function.
SwapFunction reported_swap(const Settings& settings, murvo::TimeSource& time, ManagerSwap swap);

// Puts `cap` in front of `swap`: a swap the run may not make any more is withheld, swaps nothing,
// and is logged at error level; the run's first withheld swap also alerts, once. `cap`,
// `settings` and `time` must outlive the function.
SwapFunction capped_swap(SwapCap& cap, const Settings& settings, murvo::TimeSource& time, SwapFunction swap);

// The program's swap: node_manager_update, dry when the settings say so, reported, behind `cap`.
SwapFunction scheduler_swap(SwapCap& cap, const Settings& settings, murvo::TimeSource& time,
                            channelnode::Options options = {});

// Polling of a probe task: a result not done yet is fetched again after this wait, up to this
// many fetches in all.
inline constexpr std::int64_t kPollIntervalSeconds = 10;
inline constexpr int kMaxPolls = 90;

// Whether a probe result answer reports its task finished. Throws ProbeError for an answer
// that is no object or whose `done` is missing or not a boolean.
bool probe_task_done(const nlohmann::ordered_json& result);

// The names of the locations of a finished result whose status is none of `accepted_codes`, in
// the order of the result's list; a location listed twice counts twice, and one whose status is
// null has failed. Throws ProbeError for a result of the wrong shape (no list, an entry without
// node_name or http_code, a status that is a list or a map).
std::vector<std::string> failed_locations(const nlohmann::ordered_json& result,
                                          const std::vector<std::string>& accepted_codes);

// What became of one check, for a debug run's exit status.
enum class CheckOutcome {
  kChecked,    // judged against the threshold; a swap it started may still have failed
  kUnchecked,  // no probe task (refused, or its creation failed), or its result could not be read
  kStopped,    // a stop request ended it first
};

// Judges one node address through the probe service and alerts, and swaps, a node that fails
// from `num` or more locations; a URL-form address is alerted on and never swapped.
//
// `settings`, `time`, `swap` and `waiting_output` must outlive the object. Check() is safe to call
// from several threads at once: each call has its own ProbeClient, the object itself is never
// changed after construction, and the waiting lines are written whole under a lock of their own.
class Verdict {
 public:
  Verdict(const Settings& settings, murvo::TimeSource& time, SwapFunction swap,
          murvo::HttpTimeouts probe_timeouts = kProbeTimeouts, std::ostream& waiting_output = std::cout);

  // Creates a probe task for `domain` (a node address becomes its health page
  // http://{domain}:12000/check.html; an address beginning with "http" is probed as it is), waits
  // for the result and compares each location's status with the accepted codes.
  //
  // Never throws for anything the probe service or the swap does: a refused task is alerted with
  // the service's answer, and any failure after acceptance (no task id, a result of the wrong
  // shape, a task not done after kMaxPolls fetches, a swap that throws) is alerted as
  // "{domain}获取结果失败" and logged. A stop request ends the call with one info record and
  // neither alert nor swap, unless the swap has already begun.
  CheckOutcome Check(const std::string& domain, std::int64_t num) const;

 private:
  // `swap_begun` is set before the swap is called, so a failure after it is told apart.
  void judge(ProbeClient& probe, const std::string& domain, std::int64_t num, const nlohmann::ordered_json& answer,
             bool& swap_begun) const;
  nlohmann::ordered_json finished_result(ProbeClient& probe, const nlohmann::ordered_json& task_id) const;
  void write_waiting_line() const;

  const Settings& settings_;
  murvo::TimeSource& time_;
  const SwapFunction swap_;
  const murvo::HttpTimeouts probe_timeouts_;
  std::ostream& waiting_output_;
};

}  // namespace murvonode
