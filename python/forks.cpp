/*
 * Keeps mutexes and GPU use in order across fork. Each ForkSafeMutex enters a process-wide
 * registry when made and leaves it when destroyed; the fork handlers lock the registry and then
 * its mutexes before the copy, and release them in parent and child. Apart from that, the pid of
 * the process that made a GPU device is stored in an atomic, which a child inherits, and comparing
 * it with getpid() tells the child from its parent.
 */
#include "python/forks.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvx::taau::python {
namespace {

// The process that made the first GPU device of this process's line, or 0.
std::atomic<pid_t> g_device_process{0};

}  // namespace

// Every ForkSafeMutex alive, and the fork handlers that lock them. Never destroyed: a fork may
// come while the process's static objects go.
struct ForkSafeMutexes {
  std::mutex mutex;
  std::vector<ForkSafeMutex*> live;

  static ForkSafeMutexes& Get() {
    static ForkSafeMutexes* all = [] {
      auto* made = new ForkSafeMutexes;
      // Runs once, with the first mutex made; the same UnlockAll serves parent and child.
      pthread_atfork(&LockAll, &UnlockAll, &UnlockAll);
      return made;
    }();
    return *all;
  }
  static void LockAll() {
    ForkSafeMutexes& all = Get();
    // Held until UnlockAll, so no mutex can join or leave the list between locking and unlocking.
    all.mutex.lock();
    for (ForkSafeMutex* m : all.live) m->mutex_.lock();
  }
  static void UnlockAll() {
    ForkSafeMutexes& all = Get();
    for (ForkSafeMutex* m : all.live) m->mutex_.unlock();
    all.mutex.unlock();
  }
};

ForkSafeMutex::ForkSafeMutex() {
  ForkSafeMutexes& all = ForkSafeMutexes::Get();
  const std::lock_guard lock(all.mutex);
  all.live.push_back(this);
}

ForkSafeMutex::~ForkSafeMutex() {
  ForkSafeMutexes& all = ForkSafeMutexes::Get();
  const std::lock_guard lock(all.mutex);
  all.live.erase(std::find(all.live.begin(), all.live.end(), this));
}

void RequireGpuUsable(const char* what) {
  const pid_t made_in = g_device_process.load();
  if (made_in == 0 || made_in == getpid()) return;
  throw std::runtime_error(
      std::string(what) + ": this process (" + std::to_string(getpid()) + ") is a child made by fork of process " +
      std::to_string(made_in) + ", which made a GPU device; the device's threads do not survive fork, so no GPU " +
      "session can run here: make GPU sessions in the children only (none in the parent before it forks), start " +
      "the children with the 'spawn' or 'forkserver' method, or use Session(reference=True), which works after fork");
}

void NoteGpuDevice(const char* what) {
  RequireGpuUsable(what);
  g_device_process.store(getpid());
}

}  // namespace qvx::taau::python
