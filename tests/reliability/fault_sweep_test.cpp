// Fault sweep: every operator runs create, prepare and dispatch on the stand-in with one fault
// injected at each point where the platform or the heap can fail the plug-in, in turn.
//
// The points come from a clean run: every platform call the plug-in makes inside a callback
// (device methods, D3DCompile, D3D12SerializeRootSignature, as the stand-in counts them), each
// failed with E_OUTOFMEMORY and with DXGI_ERROR_DEVICE_REMOVED, and every allocation of the
// plug-in's own code inside a callback, failed with std::bad_alloc. Each faulted run must end in
// exactly one report with the status and message the error model gives (none for a call that
// has no result to fail), let no exception out, bring the platform's live COM objects back to
// where they were once the instance is destroyed, and be followed by a prepare that succeeds and
// gives the clean run's output, bit for bit, which itself matches the CPU reference.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/host.h"
#include "standin/standin.h"
#include "tests/reliability/allocation_faults.h"
#include "tests/reliability/operator_cases.h"

namespace qvx::taau::reliability {
namespace {

namespace standin = qvx::taau::standin;
using details::kDTypeFloat16;
using details::kDTypeFloat32;
using details::kStatusInternal;
using host::Host;
using host::OperatorInstance;
using host::Report;

constexpr HRESULT kDeviceRemoved = static_cast<HRESULT>(0x887A0005u);
constexpr HRESULT kFailures[] = {E_OUTOFMEMORY, kDeviceRemoved};
// The callbacks of one run, in order.
enum class Step { kCreate, kPrepare, kDispatch, kPrepareAgain, kDispatchAgain };
constexpr Step kSteps[] = {Step::kCreate, Step::kPrepare, Step::kDispatch, Step::kPrepareAgain,
                           Step::kDispatchAgain};

const char* StepName(Step step) {
  switch (step) {
    case Step::kCreate: return "create";
    case Step::kPrepare: return "prepare";
    case Step::kDispatch: return "dispatch";
    case Step::kPrepareAgain: return "second prepare";
    case Step::kDispatchAgain: return "second dispatch";
  }
  return "?";
}

std::string HresultName(HRESULT hr) {
  if (hr == E_OUTOFMEMORY) return "E_OUTOFMEMORY";
  if (hr == kDeviceRemoved) return "DXGI_ERROR_DEVICE_REMOVED";
  return std::to_string(hr);
}

struct FaultPoint {
  Step step;
  // A platform call, failed with hr on its nth call within the callback, or (empty call) the
  // allocation of the plug-in with this 0-based index within the callback.
  std::string call;
  uint64_t nth = 0;
  HRESULT hr = S_OK;
  int64_t allocation = -1;
  // With a platform call: once it has failed, every later allocation of the plug-in fails
  // too, so that building and reporting the error runs out of memory.
  bool then_out_of_memory = false;

  bool is_allocation() const { return call.empty(); }
  std::string Describe() const {
    std::ostringstream text;
    text << StepName(step) << ": ";
    if (is_allocation()) {
      text << "allocation " << allocation << " fails";
    } else {
      text << call << " call " << nth << " fails with " << HresultName(hr);
      if (then_out_of_memory) text << ", then every allocation of the plug-in fails";
    }
    return text.str();
  }
};

// What one clean callback did: its platform calls and the plug-in's allocations.
struct StepProfile {
  std::map<std::string, uint64_t> calls;
  int64_t allocations = 0;
  bool operator==(const StepProfile&) const = default;
};

// One acceptable report message: the whole text, or a part of it in any letter case.
struct MessageRule {
  std::string text;
  bool exact = true;

  bool Matches(const std::string& message) const {
    if (exact) return message == text;
    auto lower = [](std::string t) {
      for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return t;
    };
    return lower(message).find(lower(text)) != std::string::npos;
  }
};

struct Expectation {
  bool reported;  // false: the call has no result, so the plug-in cannot see the fault
  int32_t status = kStatusInternal;
  std::vector<MessageRule> messages;  // any of them

  bool Matches(const std::string& message) const {
    for (const MessageRule& rule : messages) {
      if (rule.Matches(message)) return true;
    }
    return false;
  }
  std::string Describe() const {
    std::string text;
    for (const MessageRule& rule : messages) {
      text += (text.empty() ? "\"" : " or \"") + std::string(rule.exact ? "" : "...") + rule.text + "\"";
    }
    return text;
  }
};

// The text of a failed HRESULT comes from the platform; wherever it comes from, it names the
// HRESULT's hexadecimal digits.
std::string HresultDigits(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<uint32_t>(hr));
  return text;
}

// The error model's answer to each fault; nullopt for a call the sweep has no rule for.
std::optional<Expectation> Expected(const FaultPoint& point, const OperatorCase& c) {
  const MessageRule out_of_memory{"bad allocation"};
  if (point.is_allocation()) return Expectation{true, kStatusInternal, {out_of_memory}};
  std::optional<MessageRule> rule;
  const std::string& call = point.call;
  if (call == standin::kD3DCompile) {
    if (point.nth == 0 || point.nth > c.shader_names.size()) return std::nullopt;
    rule = MessageRule{"Can't compile shader " + c.shader_names[point.nth - 1]};
  } else if (call == standin::kSerializeRootSignature || call == "ID3D12Device::CreateRootSignature" ||
             call == "ID3D12Device::CreateComputePipelineState") {
    rule = point.hr == E_OUTOFMEMORY ? out_of_memory : MessageRule{HresultDigits(point.hr), false};
  } else if (call == "ID3D12Device::CreateCommittedResource") {
    rule = MessageRule{"Failed to allocate texture"};
  } else if (call == "ID3D12Device::CreateUnorderedAccessView" || call == "ID3D12Device::CreateShaderResourceView") {
    return Expectation{false, 0, {}};
  } else {
    return std::nullopt;
  }
  // Out of memory while the error is built, the report says so instead; out of memory only
  // once the message is complete, what() hands out the text it had before, none.
  if (point.then_out_of_memory) return Expectation{true, kStatusInternal, {*rule, out_of_memory, {""}}};
  return Expectation{true, kStatusInternal, {*rule}};
}

// Calls without a result cannot fail visibly; there is nothing to build a report of.
bool HasResult(const std::string& call) {
  return call != "ID3D12Device::CreateUnorderedAccessView" && call != "ID3D12Device::CreateShaderResourceView";
}

// Everything one run noticed; no problems means the run survived.
struct RunOutcome {
  std::map<Step, StepProfile> profiles;  // of the first callback of each step
  std::vector<std::vector<float>> outputs;
  std::vector<std::string> problems;
  void Problem(std::string text) { problems.push_back(std::move(text)); }
};

// Arms `point` (when it belongs to `step`) for one callback, and profiles the callback.
class Injection {
 public:
  Injection(const FaultPoint* point, Step step, RunOutcome& out)
      : point_(point != nullptr && point->step == step ? point : nullptr), step_(step), out_(out) {
    for (std::string& error : standin::ValidationErrors()) out_.Problem("validation: " + error);
    standin::Reset();
    if (point_ != nullptr && !point_->is_allocation()) standin::FailNthCall(point_->call, point_->nth, point_->hr);
    if (point_ != nullptr && point_->then_out_of_memory) {
      allocations_.emplace(&PlatformFaultFired, point_);
    } else {
      allocations_.emplace(point_ != nullptr && point_->is_allocation() ? point_->allocation : -1);
    }
  }
  static bool PlatformFaultFired(const void* context) {
    const auto* point = static_cast<const FaultPoint*>(context);
    return standin::CallCount(point->call) >= point->nth;
  }

  Injection(const Injection&) = delete;
  Injection& operator=(const Injection&) = delete;
  ~Injection() {
    const int64_t allocations = allocations_->count();
    const bool allocation_failed = allocations_->failed();
    allocations_.reset();
    StepProfile profile{standin::CallCounts(), allocations};
    std::erase_if(profile.calls, [](const auto& entry) { return entry.second == 0; });
    out_.profiles.try_emplace(step_, std::move(profile));
    if (point_ == nullptr) return;
    const bool fired = point_->is_allocation() ? allocation_failed : standin::CallCount(point_->call) >= point_->nth;
    if (!fired) out_.Problem("the fault was never reached");
  }

 private:
  const FaultPoint* point_;
  Step step_;
  RunOutcome& out_;
  std::optional<ArmedAllocations> allocations_;
};

std::string Describe(const std::vector<Report>& reports) {
  std::string text;
  for (const Report& r : reports) {
    text += "\n    " + std::string(host::StageName(r.stage)) + " reported " + std::to_string(r.status) + " \"" +
            r.message + "\"";
  }
  return text.empty() ? " none" : text;
}

class FaultSweep : public ::testing::TestWithParam<std::tuple<std::string, int32_t>> {
 protected:
  static void SetUpTestSuite() {
    host_ = std::make_unique<Host>(TAAU_PLUGIN_PATH);
    AttributeAllocationsTo(std::filesystem::path(TAAU_PLUGIN_PATH).filename().string());
  }
  static void TearDownTestSuite() {
    host_.reset();
    std::cout << "fault sweep: " << exercised_ << " fault points exercised (" << platform_points_
              << " platform-call faults, " << allocation_points_ << " allocation failures), " << survived_
              << " survived\n";
  }

  void SetUp() override {
    c_ = MakeCase(std::get<0>(GetParam()), std::get<1>(GetParam()), 6, 10, 1);
    inputs_ = UploadInputs(*host_, c_);
  }

  // Runs one callback; an exception leaving it is a problem of the run.
  template <typename Body>
  static void Guarded(RunOutcome& out, const char* what, Body&& body) {
    try {
      body();
    } catch (const std::exception& e) {
      out.Problem(std::string("exception left ") + what + ": " + e.what());
    } catch (...) {
      out.Problem(std::string("exception left ") + what);
    }
  }

  static std::vector<Report> ReportsSince(const OperatorInstance& instance, size_t first) {
    const std::vector<Report>& all = instance.log().reports;
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end()};
  }

  // Checks the reports of one callback against the fault armed for it; true when the
  // callback reported a failure.
  bool Judge(Step step, const FaultPoint* point, const std::vector<Report>& reports, RunOutcome& out) const {
    const bool faulted = point != nullptr && point->step == step;
    std::optional<Expectation> expected = faulted ? Expected(*point, c_) : Expectation{false, 0, {}};
    if (!expected) {
      out.Problem("no expected outcome for this fault point; reports:" + Describe(reports));
      return !reports.empty();
    }
    if (!expected->reported) {
      if (!reports.empty()) out.Problem(std::string(StepName(step)) + " reported:" + Describe(reports));
      return false;
    }
    if (reports.size() != 1 || reports[0].status != expected->status || !expected->Matches(reports[0].message)) {
      out.Problem(std::string("expected one report ") + std::to_string(expected->status) + " " +
                  expected->Describe() + ", got:" + Describe(reports));
    }
    return !reports.empty();
  }

  void CheckLive(size_t expected, const char* when, RunOutcome& out) const {
    const size_t live = standin::LiveObjectCount();
    if (live == expected) return;
    std::string text = std::to_string(live) + " live COM objects " + when + ", " + std::to_string(expected) +
                       " before the run:";
    for (const std::string& object : standin::LiveObjects()) text += "\n    " + object;
    out.Problem(text);
  }

  // Heap blocks of the plug-in left once its instance is gone are a leak.
  static void CheckPluginBlocks(const char* when, RunOutcome& out) {
    const size_t live = LivePluginBlocks();
    if (live == 0) return;
    out.Problem(std::to_string(live) + " blocks that the plug-in allocated are still live " + when);
    ForgetPluginBlocks();
  }

  void Submit(RunOutcome& out) const { Guarded(out, "submission", [] { host_->device().Submit(); }); }

    // A prepare callback with `point` armed when it belongs to `step`. After a failed prepare
  // the instance is not ready: a dispatch then reports that or records nothing, and a retried
  // prepare must succeed.
  void PrepareStep(Step step, const FaultPoint* point, OperatorInstance& instance, RunOutcome& out) const {
    size_t first = instance.log().reports.size();
    {
      Injection injection(point, step, out);
      Guarded(out, "prepare", [&] { instance.Prepare(inputs_.pointers); });
    }
    if (point == nullptr || point->step != step) {
      Judge(step, nullptr, ReportsSince(instance, first), out);
      return;
    }
    if (Judge(step, point, ReportsSince(instance, first), out)) {
      first = instance.log().reports.size();
      Guarded(out, "dispatch", [&] { instance.Dispatch(); });
      const std::vector<Report> reports = ReportsSince(instance, first);
      if (reports.size() > 1 || (reports.size() == 1 && reports[0].status != kStatusInternal)) {
        out.Problem("dispatch after the failed prepare reported:" + Describe(reports));
      }
      Submit(out);
    }
    first = instance.log().reports.size();
    {
      Injection injection(nullptr, step, out);
      Guarded(out, "prepare", [&] { instance.Prepare(inputs_.pointers); });
    }
    const std::vector<Report> reports = ReportsSince(instance, first);
    if (!reports.empty()) out.Problem("the prepare after the fault reported:" + Describe(reports));
  }

  // A dispatch callback and its submission; a failed dispatch is retried once.
  void DispatchStep(Step step, const FaultPoint* point, OperatorInstance& instance, RunOutcome& out) const {
    size_t first = instance.log().reports.size();
    {
      Injection injection(point, step, out);
      Guarded(out, "dispatch", [&] { instance.Dispatch(); });
    }
    if (Judge(step, point, ReportsSince(instance, first), out)) {
      Submit(out);
      first = instance.log().reports.size();
      Guarded(out, "dispatch", [&] { instance.Dispatch(); });
      const std::vector<Report> reports = ReportsSince(instance, first);
      if (!reports.empty()) out.Problem("the dispatch after the fault reported:" + Describe(reports));
    }
    Submit(out);
  }

  // create, prepare, dispatch, a second prepare (the host's rebuild, which replaces the
  // kernels), dispatch, readback and destroy, with `point` armed in its callback. After a
  // failed callback the run goes on as a host would: it retries, and so proves recovery.
  RunOutcome Run(const FaultPoint* point) const {
    RunOutcome out;
    const size_t live_before = standin::LiveObjectCount();
    std::unique_ptr<OperatorInstance> instance;
    {
      Injection injection(point, Step::kCreate, out);
      Guarded(out, "create", [&] { instance = host_->Create(c_.op, c_.input_infos()); });
    }
    if (instance == nullptr) return out;
    if (Judge(Step::kCreate, point, instance->log().reports, out)) {
      if (instance->created()) out.Problem("create reported an error and returned an instance");
      instance.reset();
      CheckLive(live_before, "after a failed create", out);
      CheckPluginBlocks("after a failed create", out);
      // A later create of the same operator starts from scratch.
      RunOutcome retry = Run(nullptr);
      for (std::string& problem : retry.problems) out.Problem("after the failed create: " + problem);
      out.outputs = std::move(retry.outputs);
      return out;
    }
    instance->AllocateOutputs();
    PrepareStep(Step::kPrepare, point, *instance, out);
    DispatchStep(Step::kDispatch, point, *instance, out);
    PrepareStep(Step::kPrepareAgain, point, *instance, out);
    // Only what the last dispatch writes counts.
    Guarded(out, "sentinel fill", [&] {
      for (host::Tensor& tensor : instance->output_tensors()) tensor.FillSentinel();
    });
    DispatchStep(Step::kDispatchAgain, point, *instance, out);
    Guarded(out, "readback", [&] { out.outputs = ReadOutputs(*instance); });
    for (std::string& error : standin::ValidationErrors()) out.Problem("validation: " + error);
    for (const std::string& error : instance->log().host_errors) out.Problem("host: " + error);
    instance.reset();
    CheckLive(live_before, "after destroy", out);
    CheckPluginBlocks("after destroy", out);
    return out;
  }

  // Every fault point of a clean run's profile.
  static std::vector<FaultPoint> Points(const std::map<Step, StepProfile>& profiles) {
    std::vector<FaultPoint> points;
    for (Step step : kSteps) {
      const auto it = profiles.find(step);
      if (it == profiles.end()) continue;
      for (const auto& [call, count] : it->second.calls) {
        for (uint64_t nth = 1; nth <= count; ++nth) {
          for (HRESULT hr : kFailures) points.push_back({step, call, nth, hr});
          if (HasResult(call)) points.push_back({step, call, nth, kDeviceRemoved, -1, true});
        }
      }
      for (int64_t index = 0; index < it->second.allocations; ++index) {
        points.push_back({step, "", 0, S_OK, index});
      }
    }
    return points;
  }

  OperatorCase c_;
  CaseInputs inputs_;
  static inline std::unique_ptr<Host> host_;
  static inline uint64_t exercised_ = 0;
  static inline uint64_t survived_ = 0;
  static inline uint64_t platform_points_ = 0;
  static inline uint64_t allocation_points_ = 0;
};

TEST_P(FaultSweep, EveryFaultIsReportedOnceAndSurvived) {
  // The first run settles what the runtime sets up lazily; the second is the clean profile.
  const RunOutcome warm_up = Run(nullptr);
  ASSERT_TRUE(warm_up.problems.empty()) << ::testing::PrintToString(warm_up.problems);
  ForgetPluginBlocks();
  const RunOutcome clean = Run(nullptr);
  ASSERT_TRUE(clean.problems.empty()) << ::testing::PrintToString(clean.problems);
  ASSERT_TRUE(MatchesReference(c_, clean.outputs));
  ASSERT_EQ(clean.profiles, warm_up.profiles) << "two clean runs made different calls or allocations";

  // The host's dispatch may come at any time: the plug-in records only, it neither calls the
  // device nor allocates.
  for (Step step : {Step::kDispatch, Step::kDispatchAgain}) {
    const StepProfile& dispatch = clean.profiles.at(step);
    EXPECT_EQ(dispatch.allocations, 0) << "allocations in the " << StepName(step);
    EXPECT_TRUE(dispatch.calls.empty()) << "platform calls in the " << StepName(step) << ": "
                                        << ::testing::PrintToString(dispatch.calls);
  }

  for (const auto& [step, profile] : clean.profiles) {
    std::cout << c_.op << " " << TypeName(c_.dtype) << " " << StepName(step) << ": " << profile.allocations
              << " allocations";
    for (const auto& [call, count] : profile.calls) std::cout << ", " << call << " x" << count;
    std::cout << "\n";
  }
  const std::vector<FaultPoint> points = Points(clean.profiles);
  uint64_t survived = 0;
  std::ostringstream failures;
  for (const FaultPoint& point : points) {
    const RunOutcome out = Run(&point);
    std::vector<std::string> problems = out.problems;
    if (problems.empty() && out.outputs != clean.outputs) {
      const ::testing::AssertionResult match = MatchesReference(c_, out.outputs);
      problems.push_back(std::string("the output after recovery differs from the clean run's") +
                         (match ? "" : std::string(": ") + match.message()));
    }
    if (problems.empty()) {
      ++survived;
    } else {
      failures << "\n" << point.Describe() << ":";
      for (const std::string& problem : problems) failures << "\n  " << problem;
    }
    ++(point.is_allocation() ? allocation_points_ : platform_points_);
  }
  exercised_ += points.size();
  survived_ += survived;
  std::cout << c_.op << " " << TypeName(c_.dtype) << ": " << points.size() << " fault points exercised, "
            << survived << " survived\n";
  EXPECT_EQ(survived, points.size()) << failures.str();
}

INSTANTIATE_TEST_SUITE_P(Operators, FaultSweep,
                         ::testing::Combine(::testing::Values(std::string("ORXTAAUReprojectHistory"),
                                                              std::string("ORXTAAUUnjitterColor"),
                                                              std::string("ORXTAAUUpsample")),
                                            ::testing::Values(kDTypeFloat32, kDTypeFloat16)),
                         [](const auto& info) {
                           return std::get<0>(info.param).substr(7) + "_" + TypeName(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace qvx::taau::reliability
