#include "python/forks.h"

#include <atomic>
#include <stdexcept>
#include <string>

namespace qvx::taau::python {
namespace {

// The process that made the first GPU device of this process's line, or 0.
std::atomic<pid_t> g_device_process{0};

}  // namespace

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
