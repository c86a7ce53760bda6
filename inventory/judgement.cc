// Judging a node from its probe.
#include "inventory/judgement.h"

#include "common/http_client.h"

namespace channelnode {
namespace {

bool is_up(long status) { return status == 200 || status == 404; }

}  // namespace

const AttemptOutcome& last_attempt(const NodeProbe& probe) { return probe.retry ? *probe.retry : probe.first; }

// A node that answered is judged by its status alone, on whichever attempt answered. A node that
// could not be reached twice is swapped first and told afterwards. A failure on our own side says
// nothing about the node: it is logged and the node left as it is.
NodeJudgement judge(const std::string& page, const NodeProbe& probe) {
  NodeJudgement j;
  const AttemptOutcome& last = last_attempt(probe);
  if (last.answered()) {
    if (is_up(last.status)) {
      j.verdict = probe.retry ? NodeJudgement::kUpOnRetry : NodeJudgement::kUp;
    } else {
      j.verdict = NodeJudgement::kBadStatus;
      j.text = page + "  访问不通";
      j.reason = page + " answered " + std::to_string(last.status);
    }
    return j;
  }
  const murvo::HttpError& failure = *last.failure;
  j.text = page + ": " + failure.what();
  j.reason = j.text;
  if (failure.failure() == murvo::HttpFailure::kAborted) {
    j.verdict = NodeJudgement::kAborted;
  } else if (failure.failure() == murvo::HttpFailure::kNetworkUnreachable) {
    j.verdict = NodeJudgement::kCutOff;
  } else if (!probe.retry || !murvo::is_far_side(failure.failure())) {
    j.verdict = NodeJudgement::kOwnSide;
  } else {
    j.verdict = NodeJudgement::kUnreachable;
  }
  return j;
}

}  // namespace channelnode
