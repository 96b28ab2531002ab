// Calls into the module made safe against the interpreter exiting during one.
//
// At exit Python runs its atexit handlers, then finalizes; a daemon thread that asks for the GIL
// back after that (from PyEval_RestoreThread, or inside any NumPy call that lets it go) is ended
// there by an unwind. Through a noexcept frame (pybind11's gil_scoped_release destructor) that
// is std::terminate; through any of this module's frames it releases Python objects without the
// GIL while the interpreter is being torn down. So every entry point holds a CallScope: an
// atexit handler stops new calls and waits for the running ones to return, and a call that
// would start after it never returns (its thread sleeps until the process has exited).
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace qvx::taau::python {

// Registers the handler with Python's atexit module.
void RegisterExitDrain();

// Held, with the GIL, for the whole of a call into the module.
class CallScope {
 public:
  CallScope();
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  bool outermost_;
};

// Runs f (which must not touch Python) with the GIL released and returns its result, or rethrows
// its exception, with the GIL held. The caller holds a CallScope.
template <typename F>
auto WithoutGil(F&& f) -> std::invoke_result_t<F&> {
  using Result = std::invoke_result_t<F&>;
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
  {
    pybind11::gil_scoped_release release;
    try {
      if constexpr (std::is_void_v<Result>) {
        f();
      } else {
        result.emplace(f());
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

}  // namespace qvx::taau::python
