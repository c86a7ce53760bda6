#pragma once

#include <string>
#include <thread>

namespace murvo::testing {

// Accepts one HTTP request on 127.0.0.1 and answers it with a fixed JSON body, keeping the
// request target exactly as it came. Unlike a full server it accepts any target, so it shows
// what a client really sent even where a strict server would refuse it (a second "?" in the query).
class RawHttpCapture {
 public:
  explicit RawHttpCapture(std::string json_body);
  ~RawHttpCapture();
  RawHttpCapture(const RawHttpCapture&) = delete;
  RawHttpCapture& operator=(const RawHttpCapture&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The target of the request line ("/path?query"); waits for the request to have arrived.
  std::string target();

 private:
  int listener_ = -1;
  int port_ = 0;
  std::string body_;
  std::string target_;
  std::thread thread_;
};

}  // namespace murvo::testing
