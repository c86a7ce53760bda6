#pragma once

#include <cstddef>
#include <iterator>
#include <ostream>
#include <string>

#include "common/http_failure.h"

namespace murvo {

// Names the kind in assertion messages (found by GoogleTest through the enumeration's namespace).
inline void PrintTo(HttpFailure f, std::ostream* os) {
  constexpr const char* kNames[] = {"kConnectTimeout", "kRefused",    "kHostUnreachable", "kNetworkUnreachable",
                                    "kResponseTimeout", "kBrokenAnswer", "kTooLarge",       "kAborted",
                                    "kLocal",           "kOther"};
  const auto i = static_cast<std::size_t>(f);
  *os << (i < std::size(kNames) ? kNames[i] : "HttpFailure(" + std::to_string(i) + ")");
}

}  // namespace murvo
