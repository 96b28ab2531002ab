// The library's one error model: Exception with a status, the platform HRESULT error,
// the HRESULT check and the boundary guard that turns every error into one report.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "plugin/records.h"

namespace qvx::taau::details {

class Exception : public std::exception {
 public:
  // The stream passes on an allocation failure while appending, rather than swallowing it and
  // leaving a message cut short.
  explicit Exception(int32_t code) : code_(code) { message_stream.exceptions(std::ios::badbit); }
  Exception(Exception&&) noexcept = default;
  Exception& operator=(Exception&&) noexcept = default;
  Exception(const Exception&) = delete;
  Exception& operator=(const Exception&) = delete;
  ~Exception() override = default;

  // Returns the whole message so far; on failure to build it, the previous text.
  const char* what() const noexcept override;
  int32_t code() const noexcept { return code_; }

  template <typename T>
  friend Exception operator<<(Exception&& e, const T& value) {
    e.message_stream << value;
    return std::move(e);
  }

 private:
  std::ostringstream message_stream;
  mutable std::string message_text;
  int32_t code_;
};

// A failed platform result. Not a std::exception: the guard reports it with its own text.
// The text is captured when the error is raised: on Windows from the thread's error
// information or the system message table, elsewhere a text naming the HRESULT.
class hresult_error {
 public:
  explicit hresult_error(int32_t hr);
  int32_t code() const noexcept { return hr_; }
  const std::u16string& message() const noexcept { return message_; }
  // The text as reported to the host: the low 8 bits of each UTF-16 unit, in order.
  std::string narrowed_message() const;

 private:
  int32_t hr_;
  std::u16string message_;
};

#if defined(_WIN32)
struct RestrictedErrorInfo;
// Reads error information taken from the thread (one reference, released here). When it
// carries hr, sets text to its restricted description when present, else to its description,
// and returns true. A null info carries nothing.
bool ErrorInfoText(RestrictedErrorInfo* info, int32_t hr, std::u16string& text);
#endif

// One byte per UTF-16 unit, its low 8 bits; no code page is applied.
std::string NarrowUtf16(std::u16string_view text);

// hr >= 0: nothing. E_OUTOFMEMORY: std::bad_alloc. Otherwise hresult_error.
void CheckHresult(int32_t hr);

// Reports a caught hresult_error with its narrowed text; never throws.
void ReportHresultError(ReportErrorFn report, const hresult_error& error) noexcept;

// Runs body; an Exception, a standard error or an hresult_error ends as exactly one report.
// Allocation failures are reported as "bad allocation", whatever the runtime's own text.
template <typename Body>
void RunGuarded(ReportErrorFn report, Body&& body) {
  try {
    body();
  } catch (const Exception& e) {
    report(e.code(), e.what());
  } catch (const std::bad_alloc&) {
    report(kStatusInternal, "bad allocation");
  } catch (const std::exception& x) {
    report(kStatusInternal, x.what());
  } catch (const hresult_error& h) {
    ReportHresultError(report, h);
  }
}

}  // namespace qvx::taau::details
