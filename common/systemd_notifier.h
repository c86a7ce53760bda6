#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/metrics_server.h"
#include "common/time_source.h"

namespace murvo {

// Where the daemon's messages to its service manager go: one datagram of newline-separated
// assignments ("READY=1\nSTATUS=...") a call.
class NotifySink {
 public:
  virtual ~NotifySink() = default;
  virtual void send(const std::string& message) = 0;
};

// libsystemd's sd_notify, to the socket NOTIFY_SOCKET names.
class SdNotifySink final : public NotifySink {
 public:
  void send(const std::string& message) override;
};

// The daemon's side of systemd's notification protocol (Type=notify, WatchdogSec): READY=1 once
// the daemon acts or stands by, WATCHDOG=1 every ping interval while /healthz would answer 200,
// STOPPING=1 on a stop, and STATUS= with what /healthz says. A loop stuck in its step or a daemon
// failing at its work stops the pings, so systemd restarts it once WatchdogSec has passed.
//
// The pings come from a thread of their own, started by ready(), so a loop that blocks cannot
// send them by accident. `health` must outlive the object; the destructor calls stopping().
class SystemdNotifier {
 public:
  struct Options {
    // Well inside the units' WatchdogSec=60, so a ping delayed by a slow scrape never trips it.
    std::chrono::milliseconds ping_interval{std::chrono::seconds(10)};
  };

  SystemdNotifier(TimeSource& time, LoopHealth& health, std::unique_ptr<NotifySink> sink, Options options);
  ~SystemdNotifier();
  SystemdNotifier(const SystemdNotifier&) = delete;
  SystemdNotifier& operator=(const SystemdNotifier&) = delete;

  // Sends READY=1 with the status and starts the pings. Once only; nothing after stopping().
  void ready();
  // One round of the ping thread: WATCHDOG=1 while the health is alive, and STATUS= when its text
  // changed since the last message. Nothing after stopping().
  void beat();
  // Sends STOPPING=1 (once) and ends the pings. The ping thread sends it itself as soon as a stop
  // is requested of `time`, so systemd hears of the stop before the daemon's last steps.
  void stopping();

 private:
  void run();
  // STOPPING=1 once; never touches thread_, so the ping thread may call it.
  void mark_stopped();

  TimeSource& time_;
  LoopHealth& health_;
  const std::unique_ptr<NotifySink> sink_;
  const Options options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ready_ = false;       // guarded by mutex_
  bool stopped_ = false;     // guarded by mutex_
  std::string last_status_;  // guarded by mutex_
  std::thread thread_;       // started by ready() and joined by stopping(), both on the daemon's own thread
};

// This process's notifier: with sd_notify when NOTIFY_SOCKET is set, none (null) when it is not,
// so a daemon started by hand or by a test sends nothing and runs no extra thread.
std::unique_ptr<SystemdNotifier> systemd_notifier_from_environment(TimeSource& time, LoopHealth& health);

}  // namespace murvo
