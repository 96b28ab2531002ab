#include "python/calls.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace py = pybind11;

namespace qvx::taau::python {
namespace {

struct Calls {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;
  bool exiting = false;
};

// Never destroyed: threads still wait on it while the process's static objects go.
Calls& State() {
  static Calls* calls = new Calls;
  return *calls;
}

[[noreturn]] void WaitForExit() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void DrainCalls() {
  Calls& calls = State();
  py::gil_scoped_release release;
  std::unique_lock lock(calls.mutex);
  calls.exiting = true;
  calls.ended.wait(lock, [&] { return calls.running == 0; });
}

}  // namespace

void RegisterExitDrain() { py::module_::import("atexit").attr("register")(py::cpp_function(&DrainCalls)); }

void BeginCall() {
  Calls& calls = State();
  {
    const std::lock_guard lock(calls.mutex);
    if (!calls.exiting) {
      ++calls.running;
      return;
    }
  }
  WaitForExit();
}

void EndCall() {
  Calls& calls = State();
  const std::lock_guard lock(calls.mutex);
  if (--calls.running == 0) calls.ended.notify_all();
}

}  // namespace qvx::taau::python
