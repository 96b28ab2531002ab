// The Windows HRESULT text: thread error information first, then the system message table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/errors.h"
#include "plugin/platform.h"

namespace qvx::taau::details {
namespace {

// 0xA0BC1234 has the severity bit 31 set, so it counts as a failure, and the customer bit 29,
// which system codes leave clear, so the system message table has no entry for it.
constexpr HRESULT kNoTextHresult = static_cast<HRESULT>(0xA0BC1234u);  // customer code, no text

// Error information of the test's own, as a component would set it for its caller.
class TestErrorInfo final : public RestrictedErrorInfo {
 public:
  // The two strings are kept as pointers, not copied, so they must outlive the object; the tests
  // pass literals. Either may be null to stand for an absent text.
  TestErrorInfo(HRESULT error, const wchar_t* description, const wchar_t* restricted)
      : error_(error), description_(description), restricted_(restricted) {
    ++live;
  }
  ~TestErrorInfo() { --live; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, kIidRestrictedErrorInfo)) {
      // The pointer handed out carries its own reference, which the receiver must release.
      AddRef();
      *object = this;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied to a local because the member is gone once the object deletes itself.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  // Each non-null string is freshly allocated and belongs to the caller. A null source gives a
  // null BSTR while L"" gives an allocated empty one, so the tests can tell absent from empty.
  HRESULT STDMETHODCALLTYPE GetErrorDetails(BSTR* description, HRESULT* error, BSTR* restricted,
                                            BSTR* capability_sid) override {
    *description = description_ ? SysAllocString(description_) : nullptr;
    *error = error_;
    *restricted = restricted_ ? SysAllocString(restricted_) : nullptr;
    *capability_sid = SysAllocString(L"S-1-0-0");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetReference(BSTR* reference) override {
    *reference = nullptr;
    return S_OK;
  }

  static inline int live = 0;

 private:
  // Starts at one: the reference that new hands to the creator.
  ULONG references_ = 1;
  HRESULT error_;
  const wchar_t* description_;
  const wchar_t* restricted_;
};

// Building the error can use up the thread's error information, so two calls with the same code
// may give different texts.
std::string Text(HRESULT hr) { return hresult_error(static_cast<int32_t>(hr)).narrowed_message(); }

// The empty check comes first because back() needs at least one character. A NUL is not in the
// set, so it has to be looked for separately.
bool EndsInWhiteSpace(const std::string& text) {
  return !text.empty() && std::string(" \t\r\n\v\f").find(text.back()) != std::string::npos;
}

TEST(ErrorsWindows, MessageTableTextWithoutTrailingWhiteSpace) {
  for (HRESULT hr : {E_INVALIDARG, E_ACCESSDENIED, E_FAIL}) {
    SCOPED_TRACE(hr);
    const std::string text = Text(hr);
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(EndsInWhiteSpace(text)) << "'" << text << "'";
    EXPECT_EQ(text.find('\0'), std::string::npos);
  }
  EXPECT_EQ(Text(kNoTextHresult), "");
}

TEST(ErrorsWindows, GuardReportsTheHresultText) {
  struct Case {
    HRESULT hr;
    std::string expected;
  };
  // The wording of system messages depends on the language of Windows, so the first expectation is
  // taken from Text. Out of memory is expected to give the allocation failure's text instead of
  // the table's.
  const Case cases[] = {{E_INVALIDARG, Text(E_INVALIDARG)},
                        {kNoTextHresult, ""},
                        {E_OUTOFMEMORY, "bad allocation"}};
  // Static, so that the reporting lambda can reach it without a capture; cleared before each case
  // for that reason.
  static std::vector<std::pair<int32_t, std::string>> reports;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hr);
    reports.clear();
    RunGuarded([](int32_t status, const char* message) { reports.emplace_back(status, message); },
               [&] { CheckHresult(static_cast<int32_t>(c.hr)); });
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, -140);
    EXPECT_EQ(reports[0].second, c.expected);
  }
}

TEST(ErrorsWindows, ErrorInformationCarryingTheSameHresultGivesTheText) {
  struct Case {
    const char* name;
    HRESULT info_error;
    const wchar_t* description;
    const wchar_t* restricted;
    bool matches;
    std::string expected;
  };
  // Narrowing keeps the low byte of each UTF-16 unit: U+00E9 becomes 0xE9, and U+0141 becomes
  // 0x41, which is 'A'.
  const Case cases[] = {
      {"restricted description first", E_FAIL, L"plain", L"restricted caf\u00E9 \u0141", true,
       "restricted caf\xE9 A"},
      {"description when no restricted one", E_FAIL, L"only the description", nullptr, true,
       "only the description"},
      {"empty restricted description counts as absent", E_FAIL, L"description", L"", true,
       "description"},
      {"no text at all", E_FAIL, nullptr, nullptr, true, ""},
      {"another HRESULT", E_ACCESSDENIED, L"plain", L"restricted", false, "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The seed tells a match without text, which empties the string, from a mismatch, which must
    // leave it alone.
    std::u16string text = u"untouched";
    // The call takes over the reference from new, so the test never releases the object itself,
    // even when the codes differ.
    EXPECT_EQ(ErrorInfoText(new TestErrorInfo(c.info_error, c.description, c.restricted), E_FAIL,
                            text),
              c.matches);
    EXPECT_EQ(NarrowUtf16(text), c.expected);
    EXPECT_EQ(TestErrorInfo::live, 0) << "the information is released once read";
  }
  std::u16string text;
  EXPECT_FALSE(ErrorInfoText(nullptr, E_FAIL, text));
}

// The system message table's text for hr, as FormatMessage gives it, trailing white space removed.
std::string MessageTableText(HRESULT hr) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores a pointer here, hence the cast below,
  // and LocalFree must release it. On failure it stays null with length 0, giving an empty text.
  char* buffer = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(hr), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text(buffer != nullptr ? buffer : "", length);
  if (buffer != nullptr) LocalFree(buffer);
  while (EndsInWhiteSpace(text)) text.pop_back();
  return text;
}

bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The thread's error information as the platform keeps it, end to end.
class ErrorsWindowsThreadErrorInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    combase_ = LoadLibraryW(L"combase.dll");
    ASSERT_NE(combase_, nullptr);
    set_ = reinterpret_cast<SetRestrictedErrorInfoFn>(
        reinterpret_cast<void*>(GetProcAddress(combase_, "SetRestrictedErrorInfo")));
    ASSERT_NE(set_, nullptr);
  }
  void TearDown() override { FreeLibrary(combase_); }

  HMODULE combase_ = nullptr;
  SetRestrictedErrorInfoFn set_ = nullptr;
};

TEST_F(ErrorsWindowsThreadErrorInfo, RaisedErrorTakesTheInformationOnce) {
  if (RunningUnderWine()) {
    // Wine's GetRestrictedErrorInfo fails with E_NOTIMPL and its SetRestrictedErrorInfo is a
    // stub that aborts: with combase.dll loaded the library asks, and falls back to the
    // message table.
    ASSERT_NE(GetModuleHandleW(L"combase.dll"), nullptr);
    EXPECT_FALSE(Text(E_INVALIDARG).empty());
    EXPECT_EQ(Text(E_INVALIDARG), MessageTableText(E_INVALIDARG));
    GTEST_SKIP() << "Wine keeps no thread error information";
  }
  auto* info = new TestErrorInfo(E_FAIL, L"plain", L"restricted");
  ASSERT_EQ(set_(info), S_OK);
  // Drops the test's own reference, leaving the object alive only through the thread's error
  // information. The first Text below takes that and frees it, so the second finds none and gives
  // another text.
  info->Release();
  EXPECT_EQ(Text(E_FAIL), "restricted");
  EXPECT_NE(Text(E_FAIL), "restricted");
  EXPECT_EQ(TestErrorInfo::live, 0);
}

}  // namespace
}  // namespace qvx::taau::details
