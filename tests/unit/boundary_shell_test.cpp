// The operator shell around a probe operator: guarded callbacks, instance lifetime.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin/operator_shell.h"
#include "tests/unit/boundary_recording_host.h"

namespace qvx::taau::testing {
namespace {

using details::Exception;
using details::OperatorShell;

// Drives OperatorShell with a probe operator whose behaviour the tests inject. The shell creates
// and frees the probe itself, so tests reach it only through one static ProbeState, which holds
// the hooks to run, a log of calls and the number of live probes. A hook that throws stands for a
// failing operator, and the test then checks which report reached the RecordingHost and whether
// the instance survived. SetUp resets the state, and TearDown expects the live count to be back at
// 0.
struct ProbeState {
  int live = 0;
  std::function<void()> on_create, on_prepare, on_dispatch, on_infer;
  bool saw_zeroed_fields = false;
  std::vector<std::string> calls;
};

ProbeState& State() {
  static ProbeState state;
  return state;
}

// As a member of the probe it follows the probe's lifetime: a leak leaves the count above 0 and a
// double destruction takes it below. A copy would not be counted but would still decrement.
struct LiveCount {
  LiveCount() { ++State().live; }
  ~LiveCount() { --State().live; }
};

template <bool kRaises>
struct ProbeOp {
  static constexpr char kName[] = "Probe";
  // The shell reads this constant to choose whether InferTypes runs inside the guard.
  static constexpr bool kInferTypesRaises = kRaises;

  static void InferTypes(const TypeInferenceContext& context) {
    State().calls.push_back("infer");
    // The call is logged before the hook runs, so a hook that throws leaves its entry in the log
    // but skips set_output_type.
    if (State().on_infer) State().on_infer();
    context.set_output_type(100, 240);
  }
  void Create(const OpCreateContext&) {
    State().saw_zeroed_fields = fields[0] == 0 && fields[1] == 0 && fields[2] == 0 && fields[3] == 0;
    State().calls.push_back("create");
    if (State().on_create) State().on_create();
  }
  void Prepare(const OpPrepareContext&) {
    State().calls.push_back("prepare");
    if (State().on_prepare) State().on_prepare();
  }
  void Dispatch(const OpDispatchContext&) {
    State().calls.push_back("dispatch");
    if (State().on_dispatch) State().on_dispatch();
  }

  // Deliberately without an initializer: the zeros that Create looks for can come only from the
  // way the shell builds the object.
  uint32_t fields[4];
  LiveCount live;
};

using Shell = OperatorShell<ProbeOp<true>>;

class BoundaryShell : public ::testing::Test {
 protected:
  // Replacing the whole state also drops the hooks of the previous test.
  void SetUp() override { State() = ProbeState{}; }
  void TearDown() override { EXPECT_EQ(State().live, 0) << "an instance leaked"; }

  RecordingHost host;
  const std::vector<TensorInfo> inputs = {Tensor(100, 240, 1, 3, 4, 4), Tensor(100, 240, 1, 2, 2, 2)};
};

struct RaiseCase {
  const char* name;
  std::function<void()> raise;
  Report expected;
};

// Only Exception carries a status of its own; the other kinds are reported as -140. Running out of
// memory gives the same text whether it arrives as std::bad_alloc or as the HRESULT 0x8007000E.
const std::vector<RaiseCase>& RaiseCases() {
  static const std::vector<RaiseCase> cases = {
      {"Exception", [] { throw Exception(-180) << "Expected NCHW for history"; },
       {-180, "Expected NCHW for history"}},
      {"standard error", [] { throw std::runtime_error("broken"); }, {-140, "broken"}},
      {"allocation failure", [] { throw std::bad_alloc(); }, {-140, "bad allocation"}},
      {"HRESULT out of memory", [] { details::CheckHresult(static_cast<int32_t>(0x8007000Eu)); },
       {-140, "bad allocation"}},
  };
  return cases;
}

TEST_F(BoundaryShell, CreateReturnsAZeroedInstanceThatDestroyFrees) {
  OpCreateContext context = host.CreateContext(inputs);
  void* instance = Shell::Create(&context);
  ASSERT_NE(instance, nullptr);
  EXPECT_TRUE(State().saw_zeroed_fields);
  EXPECT_EQ(State().live, 1);
  EXPECT_TRUE(host.reports.empty());
  Shell::Destroy(instance);
  EXPECT_EQ(State().live, 0);
  Shell::Destroy(nullptr);
}

TEST_F(BoundaryShell, FailingCreateReportsOnceFreesTheInstanceAndReturnsNull) {
  for (const RaiseCase& c : RaiseCases()) {
    SCOPED_TRACE(c.name);
    host.reports.clear();
    State().on_create = c.raise;
    OpCreateContext context = host.CreateContext(inputs);
    void* instance = Shell::Create(&context);
    EXPECT_EQ(instance, nullptr);
    // The hook throws after the probe was constructed, so the count had already reached 1. The
    // host receives only null, which leaves the shell as the one that can free the instance.
    EXPECT_EQ(State().live, 0);
    ASSERT_EQ(host.reports.size(), 1u);
    EXPECT_EQ(host.reports[0].status, c.expected.status);
    EXPECT_EQ(host.reports[0].message, c.expected.message);
    Shell::Destroy(instance);
  }
}

TEST_F(BoundaryShell, FailingPrepareAndDispatchReportOnceAndKeepTheInstance) {
  OpCreateContext create_context = host.CreateContext(inputs);
  void* instance = Shell::Create(&create_context);
  ASSERT_NE(instance, nullptr);
  OpPrepareContext prepare_context{};
  prepare_context.instance = instance;
  prepare_context.report_error = &RecordingHost::ReportError;
  OpDispatchContext dispatch_context{};
  dispatch_context.instance = instance;
  dispatch_context.report_error = &RecordingHost::ReportError;

  for (const RaiseCase& c : RaiseCases()) {
    SCOPED_TRACE(c.name);
    host.reports.clear();
    State().on_prepare = c.raise;
    State().on_dispatch = c.raise;
    Shell::Prepare(&prepare_context);
    Shell::Dispatch(&dispatch_context);
    // One report from Prepare and one from Dispatch, since the list is cleared in each round.
    ASSERT_EQ(host.reports.size(), 2u);
    EXPECT_EQ(host.reports[0].status, c.expected.status);
    EXPECT_EQ(host.reports[1], host.reports[0]);
    EXPECT_EQ(State().live, 1);
  }
  host.reports.clear();
  // With the hooks gone, the same instance must still work after all the failures above.
  State().on_prepare = State().on_dispatch = nullptr;
  Shell::Prepare(&prepare_context);
  Shell::Dispatch(&dispatch_context);
  EXPECT_TRUE(host.reports.empty());
  Shell::Destroy(instance);
}

// A failed create returns null, which a host may pass on.
TEST_F(BoundaryShell, PrepareAndDispatchWithoutAnInstanceReportOnceAndCallNothing) {
  const std::function<void()> calls[] = {
      [] {
        // Value-initialized, so the instance pointer is null, as it is after a failed create.
        OpPrepareContext context{};
        context.report_error = &RecordingHost::ReportError;
        Shell::Prepare(&context);
      },
      [] {
        OpDispatchContext context{};
        context.report_error = &RecordingHost::ReportError;
        Shell::Dispatch(&context);
      },
  };
  for (const auto& call : calls) {
    host.reports.clear();
    call();
    EXPECT_EQ(host.reports, (std::vector<Report>{{-140, "Probe: no instance"}}));
    EXPECT_TRUE(State().calls.empty());
  }
}

TEST_F(BoundaryShell, InferTypesRunsGuardedOnlyWhenTheOperatorRaises) {
  State().on_infer = [] { throw Exception(-110) << "Expected 2 inputs: history color and velocity"; };
  TypeInferenceContext context = host.InferContext(inputs);
  OperatorShell<ProbeOp<true>>::InferTypes(&context);
  EXPECT_EQ(host.reports, (std::vector<Report>{{-110, "Expected 2 inputs: history color and velocity"}}));
  EXPECT_TRUE(host.output_types.empty());

  // The unguarded variant gets no throwing hook, because an operator that sets kInferTypesRaises
  // to false promises not to raise there.
  State().on_infer = nullptr;
  OperatorShell<ProbeOp<false>>::InferTypes(&context);
  EXPECT_EQ(host.output_types, (std::vector<OutputType>{{100, 240}}));
  // Still the one report of the guarded call above.
  EXPECT_EQ(host.reports.size(), 1u);
}

}  // namespace
}  // namespace qvx::taau::testing
