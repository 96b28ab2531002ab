#include "python/calls.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace py = pybind11;

namespace qvx::taau::python {
namespace {

struct Calls {
  std::mutex mutex;
  std::condition_variable returned;
  int running = 0;
  bool exiting = false;
};

// Never destroyed: threads still sleep beside it while the process's static objects go.
Calls& State() {
  static Calls* calls = new Calls;
  return *calls;
}

// A call nested in another of the same thread is already counted.
thread_local int t_depth = 0;

void DrainCalls() {
  Calls& calls = State();
  py::gil_scoped_release release;
  std::unique_lock lock(calls.mutex);
  calls.exiting = true;
  calls.returned.wait(lock, [&] { return calls.running == 0; });
}

// Across fork: the state is locked while the process is copied, so the child gets it whole. The
// child has the forking thread alone: the calls of the parent's other threads never return
// there, and would keep the drain at exit waiting for ever.
void LockCalls() { State().mutex.lock(); }
void UnlockCalls() { State().mutex.unlock(); }
void ForgetOtherThreadsCalls() {
  State().running = t_depth > 0 ? 1 : 0;
  State().mutex.unlock();
}

}  // namespace

void RegisterExitDrain() {
  py::module_::import("atexit").attr("register")(py::cpp_function(&DrainCalls));
  pthread_atfork(&LockCalls, &UnlockCalls, &ForgetOtherThreadsCalls);
}

CallScope::CallScope() : outermost_(t_depth++ == 0) {
  if (!outermost_) return;
  Calls& calls = State();
  {
    const std::lock_guard lock(calls.mutex);
    if (!calls.exiting) {
      ++calls.running;
      return;
    }
  }
  // The interpreter is exiting: let the GIL go for good and wait for the end of the process.
  PyEval_SaveThread();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

CallScope::~CallScope() {
  --t_depth;
  if (!outermost_) return;
  Calls& calls = State();
  const std::lock_guard lock(calls.mutex);
  if (--calls.running == 0) calls.returned.notify_all();
}

}  // namespace qvx::taau::python
