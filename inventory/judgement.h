#pragma once

#include <string>

#include "inventory/health_prober.h"

namespace channelnode {

// What the watchdog made of one node's probe.
struct NodeJudgement {
  enum Verdict { kUp, kUpOnRetry, kBadStatus, kUnreachable, kOwnSide, kCutOff, kAborted };
  Verdict verdict = kUp;
  std::string text;    // the alert (or, for our own side, the error record) the node gets
  std::string reason;  // for the audit trail
  // Would be swapped, unless the guard holds.
  bool fails() const { return verdict == kBadStatus || verdict == kUnreachable; }
};

// How the watchdog judges a probe of the health page `page`: 200 and 404 are up; a failure on
// the far side after the retry is a node that cannot be reached; "network unreachable" says this
// host is cut off; any other failure of ours says nothing about the node.
NodeJudgement judge(const std::string& page, const NodeProbe& probe);

// The attempt a probe ended with: the retry when there was one, else the first.
const AttemptOutcome& last_attempt(const NodeProbe& probe);

}  // namespace channelnode
