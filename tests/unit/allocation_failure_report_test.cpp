// Running out of memory while an error is built or reported: the host still gets exactly one
// report, with either the whole message or "bad allocation", never a message cut short.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fakes/allocation_counter.h"
#include "plugin/errors.h"

namespace qvx::taau::details {
namespace {

// The host's side records without allocating, so that only the library runs out of memory.
struct Reports {
  int count = 0;
  int32_t status = 0;
  char message[256] = {};
};
Reports g_reports;

void RecordReport(int32_t status, const char* message) {
  ++g_reports.count;
  g_reports.status = status;
  std::snprintf(g_reports.message, sizeof g_reports.message, "%s", message);
}

// Every allocation of the guarded body failed in turn, until one run needs no more.
TEST(ErrorsOutOfMemory, AnErrorBuiltWithoutMemoryIsReportedAsAnAllocationFailure) {
  const std::string name = "ORXTAAUUnjitterColor";
  const std::string full = "Can't compile shader " + name + ":\nerror X3000: a diagnostic longer than a small string";
  for (int64_t failing = 0;; ++failing) {
    SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
    g_reports = Reports{};
    bool failed = false;
    {
      fakes::AllocationScope scope;
      scope.FailAllocation(failing);
      RunGuarded(&RecordReport, [&] {
        throw Exception(kStatusInternal) << "Can't compile shader " << name << ":\n"
                                         << "error X3000: a diagnostic longer than a small string";
      });
      failed = scope.failed();
    }
    ASSERT_EQ(g_reports.count, 1);
    EXPECT_EQ(g_reports.status, kStatusInternal);
    const std::string message = g_reports.message;
    if (!failed) {
      EXPECT_EQ(message, full);
      break;
    }
    // what() may lose its text after the message was built; a part of the message is never sent.
    EXPECT_TRUE(message == "bad allocation" || message == full || message.empty()) << message;
  }
}

}  // namespace
}  // namespace qvx::taau::details
