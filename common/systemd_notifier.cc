#include "common/systemd_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace murvo {
namespace {

// What /healthz says, on one line.
std::string status_line(const std::string& text) {
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  return line;
}

}  // namespace

void SdNotifySink::send(const std::string& message) {
  // The manager's absence or a full socket must never stop the daemon: a lost ping is what the
  // watchdog is there to notice.
  (void)sd_notify(0, message.c_str());
}

SystemdNotifier::SystemdNotifier(TimeSource& time, LoopHealth& health, std::unique_ptr<NotifySink> sink, Options options)
    : time_(time), health_(health), sink_(std::move(sink)), options_(options) {}

SystemdNotifier::~SystemdNotifier() { stopping(); }

void SystemdNotifier::ready() {
  const std::string status = status_line(health_.status().text);
  {
    const std::lock_guard lock(mutex_);
    if (ready_ || stopped_) return;
    ready_ = true;
    last_status_ = status;
    sink_->send("READY=1\nSTATUS=" + status);
  }
  thread_ = std::thread([this] { run(); });
}

void SystemdNotifier::beat() {
  const LoopHealth::Status health = health_.status();
  const std::string status = status_line(health.text);
  const std::lock_guard lock(mutex_);
  if (stopped_) return;
  std::string message;
  if (health.alive) message = "WATCHDOG=1";
  if (status != last_status_) {
    if (!message.empty()) message += "\n";
    message += "STATUS=" + status;
    last_status_ = status;
  }
  if (!message.empty()) sink_->send(message);
}

void SystemdNotifier::stopping() {
  mark_stopped();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SystemdNotifier::mark_stopped() {
  const std::lock_guard lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  sink_->send("STOPPING=1");
}

void SystemdNotifier::run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      time_.wait_for(lock, wake_, options_.ping_interval, [this] { return stopped_; });
      if (stopped_) return;
    }
    if (time_.stop_requested()) {
      mark_stopped();
      return;
    }
    beat();
  }
}

std::unique_ptr<SystemdNotifier> systemd_notifier_from_environment(TimeSource& time, LoopHealth& health) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return nullptr;
  return std::make_unique<SystemdNotifier>(time, health, std::make_unique<SdNotifySink>(), SystemdNotifier::Options{});
}

}  // namespace murvo
