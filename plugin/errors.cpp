/*
 * Turns a failing HRESULT into a C++ exception, and a caught one into a single report for the
 * host. CheckHresult throws, the hresult_error constructor captures the text at that moment, and
 * ReportHresultError narrows it once RunGuarded has caught the error. On Windows the thread's
 * error information is asked first and counts only if it carries the same HRESULT; otherwise the
 * system message table supplies the text.
 */
#include "plugin/errors.h"

#include <cstdio>
#include <cwchar>

#if defined(_WIN32)
#include "plugin/platform.h"
#endif

namespace qvx::taau::details {

// Rebuilds the text from the stream on each call, so a returned pointer holds only until the next
// call or the end of the object. Building the string can throw, which a noexcept function must not
// let out.
const char* Exception::what() const noexcept {
  try {
    message_text = message_stream.str();
  } catch (...) {
    // Keep the text handed out last.
  }
  return message_text.c_str();
}

namespace {

constexpr int32_t kHresultOutOfMemory = static_cast<int32_t>(0x8007000Eu);

#if defined(_WIN32)

std::u16string ToU16(const wchar_t* text, size_t length) {
  std::u16string units(length, u'\0');
  for (size_t i = 0; i < length; ++i) units[i] = static_cast<char16_t>(text[i]);
  return units;
}

bool IsWhiteSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f';
}

// Counts up to the first zero unit and ignores the length stored with a BSTR; null and empty both
// give 0.
size_t BstrLength(BSTR text) { return text == nullptr ? 0 : wcslen(text); }

// Frees the strings GetErrorDetails hands out, with the allocator that made them.
class BstrFree {
 public:
  // GetModuleHandleW takes no reference, so only a module loaded here is kept in loaded_ and freed
  // by the destructor.
  BstrFree() {
    module_ = GetModuleHandleW(L"oleaut32.dll");
    if (module_ == nullptr) {
      module_ = loaded_ = LoadLibraryW(L"oleaut32.dll");
    }
    if (module_ != nullptr) {
      free_ = reinterpret_cast<void(WINAPI*)(BSTR)>(
          reinterpret_cast<void*>(GetProcAddress(module_, "SysFreeString")));
    }
  }
  ~BstrFree() {
    if (loaded_ != nullptr) FreeLibrary(loaded_);
  }
  BstrFree(const BstrFree&) = delete;
  BstrFree& operator=(const BstrFree&) = delete;
  void operator()(BSTR text) const {
    if (text != nullptr && free_ != nullptr) free_(text);
  }

 private:
  HMODULE module_ = nullptr;
  HMODULE loaded_ = nullptr;
  void(WINAPI* free_)(BSTR) = nullptr;
};

// Takes the thread's error information, if any. Only a process that has loaded combase.dll
// can hold such information, so the module is looked up, not loaded.
RestrictedErrorInfo* TakeThreadErrorInfo() {
  HMODULE combase = GetModuleHandleW(L"combase.dll");
  if (combase == nullptr) return nullptr;
  auto get_info = reinterpret_cast<GetRestrictedErrorInfoFn>(
      reinterpret_cast<void*>(GetProcAddress(combase, "GetRestrictedErrorInfo")));
  RestrictedErrorInfo* info = nullptr;
  // S_FALSE means that the thread holds no information, so a SUCCEEDED test would be too weak
  // here. On S_OK the caller owns one reference, which ErrorInfoText releases.
  if (get_info == nullptr || get_info(&info) != S_OK) return nullptr;
  return info;
}

// The system message-table text for hr in the default language, trailing white space removed.
std::u16string SystemMessageText(int32_t hr) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the function stores its own LocalAlloc block through the buffer argument,
  // hence the cast of a pointer's address. IGNORE_INSERTS leaves marks such as %1 in place, since
  // no arguments are passed.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(hr), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (buffer == nullptr) return {};
  // "Access is denied.\r\n" has 19 units and keeps 17.
  size_t end = length;
  while (end > 0 && IsWhiteSpace(buffer[end - 1])) --end;
  std::u16string text;
  try {
    text = ToU16(buffer, end);
  } catch (...) {
    LocalFree(buffer);
    throw;
  }
  LocalFree(buffer);
  return text;
}

std::u16string CaptureMessage(int32_t hr) {
  std::u16string text;
  if (ErrorInfoText(TakeThreadErrorInfo(), hr, text)) return text;
  return SystemMessageText(hr);
}

#else

// No platform texts here: a text naming the HRESULT, e.g. "HRESULT 0x887A0005".
std::u16string CaptureMessage(int32_t hr) {
  char text[32];
  // The cast makes %08X print the bit pattern: -2005270523 gives 887A0005. The result is 18
  // characters, well within the buffer.
  const int length = std::snprintf(text, sizeof text, "HRESULT 0x%08X", static_cast<uint32_t>(hr));
  return std::u16string(text, text + length);
}

#endif

}  // namespace

#if defined(_WIN32)
bool ErrorInfoText(RestrictedErrorInfo* info, int32_t hr, std::u16string& text) {
  if (info == nullptr) return false;
  BSTR description = nullptr;
  BSTR restricted_description = nullptr;
  BSTR capability_sid = nullptr;
  HRESULT error = S_OK;
  const HRESULT details =
      info->GetErrorDetails(&description, &error, &restricted_description, &capability_sid);
  info->Release();

  bool matched = false;
  // A failed copy is held back until the three strings are freed, because BstrFree does not own
  // them and an early throw would leak them.
  std::exception_ptr failure;
  // Information left by another failure carries a different HRESULT and must not describe this
  // one.
  if (SUCCEEDED(details) && static_cast<int32_t>(error) == hr) {
    matched = true;
    try {
      BSTR chosen = BstrLength(restricted_description) > 0 ? restricted_description : description;
      text = ToU16(chosen == nullptr ? L"" : chosen, BstrLength(chosen));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  BstrFree free_bstr;
  free_bstr(description);
  free_bstr(restricted_description);
  free_bstr(capability_sid);
  if (failure) std::rethrow_exception(failure);
  return matched;
}
#endif

// If capturing the text runs out of memory, std::bad_alloc leaves the constructor and is thrown in
// place of this error.
hresult_error::hresult_error(int32_t hr) : hr_(hr), message_(CaptureMessage(hr)) {}

std::string NarrowUtf16(std::u16string_view text) {
  std::string narrow(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    // U+00E9 becomes byte E9, while U+20AC keeps only AC.
    narrow[i] = static_cast<char>(static_cast<unsigned char>(text[i] & 0xFFu));
  }
  return narrow;
}

std::string hresult_error::narrowed_message() const { return NarrowUtf16(message_); }

void CheckHresult(int32_t hr) {
  if (hr >= 0) return;
  // Out of memory takes the same path as a failed C++ allocation, so the guard reports both alike.
  if (hr == kHresultOutOfMemory) throw std::bad_alloc();
  throw hresult_error(hr);
}

void ReportHresultError(ReportErrorFn report, const hresult_error& error) noexcept {
  std::string text;
  try {
    text = error.narrowed_message();
  } catch (...) {
    // No memory for the text: the allocation failure is what the host learns.
    report(kStatusInternal, "bad allocation");
    return;
  }
  // The text dies when this function returns, so the pointer is good only during the call.
  report(kStatusInternal, text.c_str());
}

}  // namespace qvx::taau::details
