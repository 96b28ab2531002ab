// The tool stopped by the user or the system: SIGINT, SIGTERM and SIGHUP (on Windows the
// console's Ctrl+C, Ctrl+Break and close events) discard the outputs not yet in place and end
// the process with 128 + the signal's number (130, 143, 129).
#pragma once

#include <atomic>
#include <string>

namespace qvx::taau::host {

// Call once, before any thread starts: the signals are blocked in every thread and taken by
// one thread of their own, so that the clean-up runs as ordinary code. command names the tool
// in the message ("taau run: stopped by SIGINT").
void StopOnInterrupts(const std::string& command);

// While one lives, the first of those signals (on Windows Ctrl+C or Ctrl+Break) does not end the
// process: it is noted here, for a command that then stops by itself once the work in flight is
// done. A second signal ends the process as without it.
class DeferredStop {
 public:
  DeferredStop();
  ~DeferredStop();
  DeferredStop(const DeferredStop&) = delete;
  DeferredStop& operator=(const DeferredStop&) = delete;

  const std::atomic<bool>& requested() const { return requested_; }
  // What the process exits with, stopped by the signal: 128 + its number (130, 143, 129).
  int exit_status() const { return status_.load(); }
  // "SIGINT", "SIGTERM", "SIGHUP", "Ctrl+C", "Ctrl+Break"
  const char* signal_name() const { return name_.load(); }

  // For the thread that takes the signals: true when this stop takes it.
  bool Take(int status, const char* name);

 private:
  std::atomic<bool> requested_{false};
  std::atomic<int> status_{0};
  std::atomic<const char*> name_{""};
};

}  // namespace qvx::taau::host
