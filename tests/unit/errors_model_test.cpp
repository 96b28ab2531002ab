// The error model: Exception, the boundary guard, the HRESULT check and the HRESULT text.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "plugin/errors.h"

namespace qvx::taau::details {
namespace {

// Fixes how errors travel to the host. Exception gathers its text by streaming, CheckHresult turns
// a failed HRESULT into std::bad_alloc or hresult_error, and RunGuarded turns what a body throws
// into a single report. The guard tests pass a plain function as the report callback, so their
// results go through a static list that RunAndCollect clears before each run. The assertions on
// types hold at compile time.
static_assert(std::is_base_of_v<std::exception, Exception>);
// With moves only, a named Exception has to be thrown with std::move, as the move test below does.
static_assert(!std::is_copy_constructible_v<Exception> && !std::is_copy_assignable_v<Exception>);
static_assert(std::is_nothrow_move_constructible_v<Exception>);
// A handler for std::exception does not catch this type, so whoever calls CheckHresult needs a
// separate handler for it.
static_assert(!std::is_base_of_v<std::exception, hresult_error>);

struct Report {
  int32_t status;
  std::string message;
  bool operator==(const Report&) const = default;
};

std::vector<Report>& Reports() {
  static std::vector<Report> reports;
  return reports;
}

void RecordReport(int32_t status, const char* message) { Reports().push_back({status, message}); }

// Returns a copy of the list, so a later run does not change an earlier result.
std::vector<Report> RunAndCollect(const std::function<void()>& body) {
  Reports().clear();
  RunGuarded(&RecordReport, body);
  return Reports();
}

constexpr int32_t kOutOfMemory = static_cast<int32_t>(0x8007000Eu);

struct GuardCase {
  const char* name;
  std::function<void()> body;
  std::vector<Report> expected;
};

TEST(ErrorsGuard, EveryErrorKindEndsAsExactlyOneReport) {
  const std::vector<GuardCase> cases = {
      {"no error", [] {}, {}},
      {"Exception with text", [] { throw Exception(-180) << "Bad input channel number"; },
       {{-180, "Bad input channel number"}}},
      {"Exception without text", [] { throw Exception(-110); }, {{-110, ""}}},
      {"Exception with an appended chain",
       [] { throw Exception(-140) << "Unsupported shader data type: " << 7; },
       {{-140, "Unsupported shader data type: 7"}}},
      {"negative integer", [] { throw Exception(-140) << -5; }, {{-140, "-5"}}},
      {"all value kinds",
       [] {
         // A pointer variable, unlike a literal, is not an array, so this streams a plain const
         // char*.
         const char* c_string = "c-string ";
         throw Exception(-140) << std::string("text ") << c_string << INT32_MIN << "/"
                               << int32_t{2147483647};
       },
       {{-140, "text c-string -2147483648/2147483647"}}},
      {"standard error", [] { throw std::runtime_error("runtime failure"); },
       {{-140, "runtime failure"}}},
      {"standard logic error", [] { throw std::invalid_argument("bad argument"); },
       {{-140, "bad argument"}}},
      {"allocation failure", [] { throw std::bad_alloc(); }, {{-140, "bad allocation"}}},
      {"E_OUTOFMEMORY", [] { CheckHresult(kOutOfMemory); }, {{-140, "bad allocation"}}},
#if !defined(_WIN32)
      {"failed HRESULT", [] { CheckHresult(static_cast<int32_t>(0x887A0005u)); },
       {{-140, "HRESULT 0x887A0005"}}},
#endif
      {"succeeded HRESULT", [] { CheckHresult(1); }, {}},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunAndCollect(c.body), c.expected);
  }
}

TEST(ErrorsException, WhatIsStableAndSurvivesMoves) {
  Exception e = Exception(-180) << "Input history size must be " << 2 << "x velocity size";
  const std::string first = e.what();
  EXPECT_EQ(first, "Input history size must be 2x velocity size");
  // A second call to what() must give the same text, so reading the message does not use it up.
  EXPECT_STREQ(e.what(), first.c_str());

  Exception moved = std::move(e);
  EXPECT_EQ(moved.code(), -180);
  EXPECT_STREQ(moved.what(), first.c_str());

  try {
    // Moves once more, into the exception object, and the handler then reads the text through the
    // base class.
    throw std::move(moved);
  } catch (const std::exception& caught) {
    EXPECT_STREQ(caught.what(), first.c_str());
  }
}

TEST(ErrorsHresult, CheckRaisesByResult) {
  struct Case {
    uint32_t hr;
    const char* expected;  // "none", "bad_alloc" or "hresult"
  };
  // The sign bit decides: 0x7FFFFFFF is the largest success code and raises nothing. Of the
  // failures only 0x8007000E becomes bad_alloc.
  const Case cases[] = {{0x00000000u, "none"},      {0x00000001u, "none"},
                        {0x7FFFFFFFu, "none"},      {0x8007000Eu, "bad_alloc"},
                        {0x80004005u, "hresult"},   {0x887A0005u, "hresult"},
                        {0x80070057u, "hresult"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hr);
    // Stays "none" when CheckHresult returns normally, so success needs no branch of its own.
    std::string raised = "none";
    try {
      CheckHresult(static_cast<int32_t>(c.hr));
    } catch (const std::bad_alloc&) {
      raised = "bad_alloc";
    } catch (const hresult_error& h) {
      raised = "hresult";
      EXPECT_EQ(static_cast<uint32_t>(h.code()), c.hr);
    }
    EXPECT_EQ(raised, c.expected);
  }
}

TEST(ErrorsHresult, NarrowingKeepsTheLowByteOfEachUnit) {
  EXPECT_EQ(NarrowUtf16(u""), "");
  EXPECT_EQ(NarrowUtf16(u"Invalid parameter."), "Invalid parameter.");
  // U+00E9 keeps its value as the byte E9, but U+0141 is cut to 41, which is the letter A, and
  // U+20AC to AC. Characters above U+00FF are therefore changed, not replaced by a marker.
  EXPECT_EQ(NarrowUtf16(u"caf\u00E9 \u0141\u20AC"), "caf\xE9 \x41\xAC");
}

#if !defined(_WIN32)
TEST(ErrorsHresult, TextNamesTheHresultInUppercaseHex) {
  // Failed codes have the top bit set, so the number has eight digits even without padding.
  const std::pair<uint32_t, const char*> cases[] = {{0x887A0005u, "HRESULT 0x887A0005"},
                                                    {0x80004005u, "HRESULT 0x80004005"},
                                                    {0x8000FFFFu, "HRESULT 0x8000FFFF"},
                                                    {0x80000001u, "HRESULT 0x80000001"}};
  for (const auto& [hr, text] : cases) {
    const hresult_error error(static_cast<int32_t>(hr));
    EXPECT_EQ(error.narrowed_message(), text);
  }
}
#endif

}  // namespace
}  // namespace qvx::taau::details
