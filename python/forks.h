// GPU devices and children made by fork. The device layer (Vulkan over lavapipe) keeps threads
// that do not survive fork, and state that waits for them: in a child of a process that made a
// GPU device, no GPU session can run, neither one made before the fork nor a new one (both
// would wait for ever). The CPU references work in such a child.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <mutex>

namespace qvx::taau::python {

// Raises RuntimeError naming what (e.g. "orx_taau.Session") and what to do instead when this
// process is a child made by fork of a process that made a GPU device.
void RequireGpuUsable(const char* what);
// The same check, then records that this process makes a GPU device.
void NoteGpuDevice(const char* what);

// The process an object was made in.
class MadeInProcess {
 public:
  // True in a child made by fork after the object was made.
  bool InChild() const { return getpid() != pid_; }

 private:
  pid_t pid_ = getpid();
};

// A mutex that fork takes: the forking thread locks every one alive before the process is
// copied and unlocks them in both processes after. A child therefore never holds one locked by
// a thread it does not have (which would wait for ever there), and what it guards is whole,
// not half-way through another thread's call: a fork waits for the calls in progress to end.
class ForkSafeMutex {
 public:
  ForkSafeMutex();
  ~ForkSafeMutex();
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  friend struct ForkSafeMutexes;
  std::mutex mutex_;
};

}  // namespace qvx::taau::python
