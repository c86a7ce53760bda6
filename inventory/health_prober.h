#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/http_client.h"
#include "common/time_source.h"

namespace channelnode {

// A node's health page: "http://{ip}:12000/check.html".
std::string health_page(const std::string& ip);

// Whether `ip` is a dotted IPv4 address: only such a node address is probed through its health
// page, so that no text of the inventory can send a probe elsewhere.
bool is_ipv4(const std::string& ip);

// How the health pages of one batch of nodes are judged.
struct ProbeRules {
  std::chrono::milliseconds first_timeout{5000};
  // Bounds making the first attempt's connection on its own; zero leaves it to first_timeout.
  std::chrono::milliseconds first_connect_timeout{0};
  // A first attempt that fails on the far side (murvo::is_far_side) gets one retry this long
  // after its own failure, with its own time-out. No retry when `retry` is false.
  bool retry = true;
  std::int64_t retry_wait_seconds = 10;
  std::chrono::milliseconds retry_timeout{8000};
  // Nodes judged at once. A node holds its place from its first attempt until it is judged,
  // its wait for the retry included, so 1 probes one node after the other.
  std::size_t concurrency = 256;
};

// One HEAD request's end: the answer's status, or the failure.
struct AttemptOutcome {
  long status = 0;
  std::optional<murvo::HttpError> failure;

  bool answered() const { return !failure.has_value(); }
};

// What was learnt about one node: its first attempt and, when one was made, its retry.
// A node left unjudged by a stop request has a first attempt that failed with kAborted.
struct NodeProbe {
  AttemptOutcome first;
  std::optional<AttemptOutcome> retry;
};

// Stands in for one request in tests: given the page and the attempt (1 first, 2 retry), returns
// the failure that attempt is to have, or nothing to make the real request. Lets a test give a
// node a failure of any class (host or network unreachable, say) that loopback cannot produce.
// A given failure counts as the attempt's own: a far-side one on the first attempt still waits
// for its retry.
using AttemptOverride = std::function<std::optional<murvo::HttpError>(const std::string& page, int attempt)>;

// Sends HEAD requests to health pages and reports what they answered. It judges nothing: the
// caller decides what a status or a failure means for the node.
class HealthProber {
 public:
  virtual ~HealthProber() = default;

  // Probes every page under `rules`, and returns one NodeProbe per page, in the order of `pages`.
  // Returns once every node is judged, or within about 100 ms of a stop request (every request in
  // flight is aborted; each node not yet judged, its retry's wait included, comes back as a first
  // attempt failed with kAborted, "aborted: stop requested", and no retry). Redirects are never
  // followed; a kept connection is closed at once, so the open sockets never outnumber the nodes
  // in flight. Never throws for a failed request: one that libcurl cannot set up fails with
  // kLocal, and should the multi handle itself fail, every node not yet judged fails so.
  // Throws std::invalid_argument for rules it cannot follow (concurrency 0, a time-out that is not
  // positive, a negative wait).
  virtual std::vector<NodeProbe> probe(const std::vector<std::string>& pages, const ProbeRules& rules) = 0;
};

// The real prober: libcurl's multi interface on the calling thread, every wait and clock reading
// through `time`. `time` must outlive the prober; one thread at a time. Throws
// murvo::HttpError(kLocal) when libcurl cannot be set up.
std::unique_ptr<HealthProber> make_health_prober(murvo::TimeSource& time, AttemptOverride override = {});

}  // namespace channelnode
