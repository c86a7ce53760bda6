#include "channelctl/dry_run_capture.h"

#include <mutex>

#include <log4cplus/spi/loggingevent.h>

#include "common/logging_setup.h"

namespace channelnode::ctl {

class DryRunCapture::Recorder final : public log4cplus::Appender {
 public:
  ~Recorder() override { destructorImpl(); }
  void close() override {}
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 protected:
  void append(const log4cplus::spi::InternalLoggingEvent& event) override {
    if (event.getLogLevel() != log4cplus::INFO_LOG_LEVEL || event.getMessage().rfind(kDryRunPrefix, 0) != 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(event.getMessage());
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// When logging.conf leaves info records out, the logger lets them through while the capture
// lives and each appender they would reach is held at the file's level.
DryRunCapture::DryRunCapture()
    : logger_(murvo::main_logger()), saved_level_(logger_.getLogLevel()), recorder_(new Recorder) {
  const log4cplus::LogLevel configured = logger_.getChainedLogLevel();
  if (configured > log4cplus::INFO_LOG_LEVEL) {
    for (log4cplus::Logger at = logger_;; at = at.getParent()) {
      for (const auto& appender : at.getAllAppenders()) {
        held_.emplace_back(appender, appender->getThreshold());
        if (appender->getThreshold() < configured) appender->setThreshold(configured);
      }
      if (!at.getAdditivity() || at.getName() == "root") break;
    }
    logger_.setLogLevel(log4cplus::INFO_LOG_LEVEL);
  }
  logger_.addAppender(recorder_);
}

DryRunCapture::~DryRunCapture() {
  logger_.removeAppender(recorder_);
  logger_.setLogLevel(saved_level_);
  // Backwards: an appender of both the logger and the root is listed twice, first with the
  // threshold it had.
  for (auto held = held_.rbegin(); held != held_.rend(); ++held) held->first->setThreshold(held->second);
}

std::vector<std::string> DryRunCapture::lines() const { return static_cast<Recorder&>(*recorder_).lines(); }

}  // namespace channelnode::ctl
