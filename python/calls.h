// Session calls without the GIL, made safe against the interpreter exiting during one.
//
// At exit Python runs its atexit handlers, then finalizes, and a daemon thread that asks for
// the GIL back after that is ended inside PyEval_RestoreThread by an unwind: through a noexcept
// frame (pybind11's gil_scoped_release destructor) that is std::terminate, and through any frame
// it releases Python objects without the GIL while static objects are being destroyed. So an
// atexit handler stops new calls and waits for the running ones to end and take the GIL back;
// a call that would start after it never returns, and the process exits around it.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace qvx::taau::python {

// Registers the handler with Python's atexit module.
void RegisterExitDrain();

// Without the GIL: counts a call in, or never returns once the handler has run.
void BeginCall();
// With the GIL again: counts the call out.
void EndCall();

// Runs f (which must not touch Python) with the GIL released, and returns its result or
// rethrows its exception with the GIL held.
template <typename F>
auto WithoutGil(F&& f) -> std::invoke_result_t<F&> {
  using Result = std::invoke_result_t<F&>;
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
  PyThreadState* state = PyEval_SaveThread();
  BeginCall();
  try {
    if constexpr (std::is_void_v<Result>) {
      f();
    } else {
      result.emplace(f());
    }
  } catch (...) {
    error = std::current_exception();
  }
  PyEval_RestoreThread(state);
  EndCall();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

}  // namespace qvx::taau::python
