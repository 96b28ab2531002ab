// The reference host's side of the boundary: what it keeps of the registrations, the
// context records it builds (read here as raw bytes at the boundary's offsets), the order
// in which it hands out descriptor slots, and the reports it collects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakes/fake_command_list.h"
#include "host/host_error.h"
#include "host/operator_calls.h"
#include "host/plugin_library.h"

namespace qvx::taau::host {
namespace {

using details::kBackendCode;
using details::OpCreateContext;
using details::OpDispatchContext;
using details::OpInfo;
using details::OpPrepareContext;
using details::PluginHostApi;
using details::ReportErrorFn;

// Reads a field by byte offset instead of by member name, so a field that moved in the struct
// shows up as a wrong value. The memcpy also makes the read valid whatever the alignment or
// declared type of the bytes.
template <typename T>
T At(const void* record, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const unsigned char*>(record) + offset, sizeof value);
  return value;
}

// True when every 8-byte word of [offset, offset + width) holds the unread-slot pattern.
bool UnreadAt(const void* record, size_t offset, size_t width) {
  // Advances a whole word at a time, so width should be a multiple of 8. UnreadAt(r, 0, 16) checks
  // the words at 0 and 8.
  for (size_t o = offset; o < offset + width; o += 8) {
    if (At<uint64_t>(record, o) != kUnreadSlotPattern) return false;
  }
  return true;
}

// Gives an owned copy, which lets records be inspected after the call they were built for, and
// lets two records be compared byte for byte with EXPECT_EQ.
std::vector<unsigned char> Bytes(const void* data, size_t size) {
  const auto* begin = static_cast<const unsigned char*>(data);
  return {begin, begin + size};
}

using SetOutputTypeFn = void (*)(int32_t, int32_t);
using DeclareOutputFn = void (*)(const TensorInfo*);
using AllocateFn = D3D12_CPU_DESCRIPTOR_HANDLE* (*)(uint64_t);
using RecordOnDispatchedFn = void (*)();

// What the fake plug-in does in its next call, and what it saw. The callbacks carry no user
// pointer, so the fake reads its script from here.
struct FakePlugin {
  // Reports made from a buffer that is overwritten right after, so only a copy survives.
  std::vector<std::pair<int32_t, std::string>> reports;
  // Adds one more report with status -1 and a null message after the scripted ones.
  bool null_message = false;
  // FakeCreate declares these in order; allocations likewise drives FakePrepare, one
  // allocate_descriptors call per entry, and dispatches sets how often FakeDispatch calls
  // on_dispatched.
  std::vector<TensorInfo> outputs_to_declare;
  std::vector<uint64_t> allocations;
  int dispatches = 0;

  // The arrays a record points to live for the call only, so they are checked inside it.
  std::vector<TensorInfo> expected_inputs;
  // Checked by FakePrepare. Left empty, the matching array is not looked at, so tests that pass no
  // outputs need no extra setup.
  std::vector<TensorInfo> expected_outputs;
  std::vector<ID3D12Resource*> expected_input_resources;
  std::vector<ID3D12Resource*> expected_output_resources;

  // What each allocate_descriptors call returned, copied during the call; empty for null.
  std::vector<std::vector<D3D12_CPU_DESCRIPTOR_HANDLE>> handed_out;
  // Callbacks saved beyond the call that supplied them, so that a test can use them at the wrong
  // time: set_output_type during create, report_error when no call is running.
  SetOutputTypeFn kept_set_output_type = nullptr;
  ReportErrorFn kept_report_error = nullptr;
};
// The single script shared by the fake callbacks. HostRecordsTest::SetUp replaces it before each
// test of the fixture, so nothing scripted or recorded carries over.
FakePlugin g_fake;

// Walks the array with a fixed stride of 28 bytes: dtype at 0, layout at 4, four extents from 8
// and the reserved word at 24. The third extent of entry 1 is thus read at 28 + 8 + 8 = 44. An
// empty expectation returns before the pointer is examined, so null is accepted then.
void ExpectTensorArrayAt(const void* array, const std::vector<TensorInfo>& expected) {
  if (expected.empty()) return;
  // Ends this helper alone when the array is null; the calling fake carries on with the rest of
  // its script.
  ASSERT_NE(array, nullptr);
  for (size_t i = 0; i < expected.size(); ++i) {
    const void* entry = static_cast<const unsigned char*>(array) + 28 * i;
    EXPECT_EQ(At<int32_t>(entry, 0), expected[i].dtype) << "entry " << i;
    EXPECT_EQ(At<int32_t>(entry, 4), expected[i].layout) << "entry " << i;
    for (int d = 0; d < 4; ++d) EXPECT_EQ(At<uint32_t>(entry, 8 + 4 * d), expected[i].dims[d]) << "entry " << i;
    EXPECT_EQ(At<uint32_t>(entry, 24), 0u) << "entry " << i;
  }
}

// The array carries no length, so the expectation sets how far it is read. With nothing expected,
// the pointer is not dereferenced.
void ExpectResourcesAt(ID3D12Resource* const* array, const std::vector<ID3D12Resource*>& expected) {
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(array[i], expected[i]) << "resource " << i;
}

// The callback sits at a different offset in each record, so the caller passes it: 32 for type
// inference, 48 for create, 80 for prepare and 96 for dispatch.
void MakeReports(const void* record, size_t report_error_offset) {
  const auto report = At<ReportErrorFn>(record, report_error_offset);
  g_fake.kept_report_error = report;
  for (const auto& [status, message] : g_fake.reports) {
    std::string scratch = message;
    report(status, scratch.c_str());
    std::fill(scratch.begin(), scratch.end(), '#');
  }
  if (g_fake.null_message) report(-1, nullptr);
}

// Declares two outputs that differ in both type and layout, so swapped arguments or a reversed
// order would be visible in the result.
void FakeInferTypes(TypeInferenceContext* context) {
  const void* r = context;
  // The input count is checked here because, of the four records, this is the one whose count the
  // fakes read; it is the 64-bit word at offset 0.
  if (!g_fake.expected_inputs.empty()) {
    EXPECT_EQ(At<uint64_t>(r, 0), g_fake.expected_inputs.size());
    ExpectTensorArrayAt(At<const void*>(r, 8), g_fake.expected_inputs);
  }
  const auto set_output_type = At<SetOutputTypeFn>(r, 24);
  g_fake.kept_set_output_type = set_output_type;
  set_output_type(details::kDTypeFloat16, details::kLayoutNCHW);
  set_output_type(details::kDTypeFloat32, details::kLayoutNHWC);
  MakeReports(r, 32);
}

// Returns the address of g_fake as the instance, a recognisable pointer that the create test
// compares with result.instance.
void* FakeCreate(OpCreateContext* context) {
  const void* r = context;
  ExpectTensorArrayAt(At<const void*>(r, 16), g_fake.expected_inputs);
  const auto declare = At<DeclareOutputFn>(r, 32);
  // Iterates by value on purpose. The later change to dims[0] hits this local copy, while the
  // script keeps the original values that the test compares with what the host stored.
  for (TensorInfo info : g_fake.outputs_to_declare) {
    declare(&info);
    info.dims[0] = 999;  // the host must have copied it
  }
  // Null unless infer_types ran earlier in the same test. When set, this is a deliberate call in
  // the wrong stage, which the host must note without recording an output.
  if (g_fake.kept_set_output_type != nullptr) g_fake.kept_set_output_type(1, 2);
  MakeReports(r, 48);
  return &g_fake;
}

void FakePrepare(OpPrepareContext* context) {
  const void* r = context;
  ExpectTensorArrayAt(At<const void*>(r, 24), g_fake.expected_inputs);
  ExpectResourcesAt(At<ID3D12Resource* const*>(r, 32), g_fake.expected_input_resources);
  ExpectTensorArrayAt(At<const void*>(r, 48), g_fake.expected_outputs);
  ExpectResourcesAt(At<ID3D12Resource* const*>(r, 56), g_fake.expected_output_resources);
  const auto allocate = At<AllocateFn>(r, 72);
  for (uint64_t count : g_fake.allocations) {
    const D3D12_CPU_DESCRIPTOR_HANDLE* handles = allocate(count);
    // An entry is added even when the host returned null, so handed_out[i] stays paired with
    // allocations[i] and an empty entry marks a refused request.
    g_fake.handed_out.emplace_back();
    if (handles != nullptr) g_fake.handed_out.back().assign(handles, handles + count);
  }
  MakeReports(r, 80);
}

void FakeDispatch(OpDispatchContext* context) {
  const void* r = context;
  const auto on_dispatched = At<RecordOnDispatchedFn>(r, 88);
  // Calls back without recording any GPU work, so whatever lands in the command list comes from
  // the host.
  for (int i = 0; i < g_fake.dispatches; ++i) on_dispatched();
  MakeReports(r, 96);
}

// Holds the instance given to the last destroy call. It lies outside g_fake, so SetUp does not
// reset it.
void* g_destroyed = nullptr;
void FakeDestroy(void* instance) { g_destroyed = instance; }

// Builds the record a registry would hold for a complete operator, without running any
// registration.
RegisteredOp FakeOp() {
  RegisteredOp op;
  op.name = "FakeOp";
  op.id = 1;
  op.infer_types = &FakeInferTypes;
  op.has_kernels = true;
  op.backend = kBackendCode;
  op.kernels = {1, &FakeCreate, &FakePrepare, &FakeDispatch, &FakeDestroy};
  return op;
}

// Captures every byte of the record before the fake acts on it.
template <typename Context>
std::vector<unsigned char> g_captured;

// Inner is a template argument rather than a captured value, so each instantiation is a plain
// function whose address fits the plug-in's function table. Returning Inner(context) also works
// for the stages that return void.
template <typename Context, auto Inner>
auto Capturing(Context* context) {
  // Copied before Inner runs, so the bytes are what the host wrote. There is one buffer per
  // context type, and it keeps its contents until the next call of that stage.
  g_captured<Context> = Bytes(context, sizeof(Context));
  return Inner(context);
}

// Swaps in the capturing wrapper for the four stages that receive a record. Destroy takes the bare
// instance, so it stays as it is.
RegisteredOp CapturingFakeOp() {
  RegisteredOp op = FakeOp();
  op.infer_types = &Capturing<TypeInferenceContext, &FakeInferTypes>;
  op.kernels.create = &Capturing<OpCreateContext, &FakeCreate>;
  op.kernels.prepare = &Capturing<OpPrepareContext, &FakePrepare>;
  op.kernels.dispatch = &Capturing<OpDispatchContext, &FakeDispatch>;
  return op;
}

// Runs each stage through a real OperatorCalls against the capturing fake. op_ is declared before
// calls_ because members are initialised in declaration order and calls_ is built from op_.
class HostRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = FakePlugin{};
    g_fake.expected_inputs = inputs_;
  }

  // The two inputs differ in type, layout and every extent, so a wrong stride or a mixed-up entry
  // cannot pass by coincidence.
  const std::vector<TensorInfo> inputs_{{details::kDTypeFloat16, details::kLayoutNCHW, {1, 3, 4, 6}, 0},
                                        {details::kDTypeFloat32, details::kLayoutNHWC, {2, 5, 7, 9}, 0}};
  // An address with no object behind it. It can be passed along and compared, but not called
  // through.
  ID3D12Device* const device_ = reinterpret_cast<ID3D12Device*>(uintptr_t{0xD3D0});
  RegisteredOp op_ = CapturingFakeOp();
  OperatorCalls calls_{op_};
};

TEST_F(HostRecordsTest, TypeInferenceRecordAtBoundaryOffsets) {
  const InferResult result = calls_.InferTypes(inputs_);
  const auto& r = g_captured<TypeInferenceContext>;
  // The 40 bytes are the count at 0, the inputs at 8, an unread word at 16, set_output_type at 24
  // and report_error at 32. The size is asserted first because the reads below rely on it.
  ASSERT_EQ(r.size(), 40u);
  EXPECT_EQ(At<uint64_t>(r.data(), 0), 2u);
  EXPECT_TRUE(UnreadAt(r.data(), 16, 8));
  ASSERT_EQ(result.output_types.size(), 2u);
  EXPECT_EQ(result.output_types[0].dtype, details::kDTypeFloat16);
  EXPECT_EQ(result.output_types[0].layout, details::kLayoutNCHW);
  EXPECT_EQ(result.output_types[1].dtype, details::kDTypeFloat32);
  EXPECT_EQ(result.output_types[1].layout, details::kLayoutNHWC);
  EXPECT_TRUE(result.ok());
}

TEST_F(HostRecordsTest, CreateRecordAtBoundaryOffsetsAndDeclaredOutputsCopied) {
  g_fake.outputs_to_declare = {{details::kDTypeFloat16, details::kLayoutNCHW, {1, 3, 8, 12}, 0},
                               {details::kDTypeFloat16, details::kLayoutNCHW, {1, 1, 8, 12}, 0}};
  const CreateResult result = calls_.Create(inputs_, device_);
  const auto& r = g_captured<OpCreateContext>;
  // The 56 bytes are two unread words, the inputs at 16, the device at 24, declare_output at 32,
  // another unread word and report_error at 48.
  ASSERT_EQ(r.size(), 56u);
  EXPECT_TRUE(UnreadAt(r.data(), 0, 16));
  EXPECT_EQ(At<ID3D12Device*>(r.data(), 24), device_);
  EXPECT_NE(At<const void*>(r.data(), 32), nullptr);
  EXPECT_TRUE(UnreadAt(r.data(), 40, 8));
  EXPECT_NE(At<const void*>(r.data(), 48), nullptr);
  EXPECT_EQ(result.instance, &g_fake);
  ASSERT_EQ(result.outputs.size(), 2u);
  // Compares all 28 bytes, the reserved word included. The fake overwrote dims[0] with 999 after
  // declaring, so a host that had kept the pointer would fail here.
  EXPECT_EQ(Bytes(&result.outputs[0], 28), Bytes(&g_fake.outputs_to_declare[0], 28));
  EXPECT_EQ(Bytes(&result.outputs[1], 28), Bytes(&g_fake.outputs_to_declare[1], 28));
}

TEST_F(HostRecordsTest, PrepareRecordAtBoundaryOffsetsAndSlotsInHandOutOrder) {
  const std::vector<TensorInfo> outputs{{details::kDTypeFloat16, details::kLayoutNCHW, {1, 3, 8, 12}, 0}};
  const std::vector<ID3D12Resource*> input_resources{reinterpret_cast<ID3D12Resource*>(uintptr_t{0xA0}),
                                                     reinterpret_cast<ID3D12Resource*>(uintptr_t{0xA1})};
  const std::vector<ID3D12Resource*> output_resources{reinterpret_cast<ID3D12Resource*>(uintptr_t{0xB0})};
  g_fake.expected_outputs = outputs;
  g_fake.expected_input_resources = input_resources;
  g_fake.expected_output_resources = output_resources;
  // Descriptors start at 0x10000 for the CPU and 0x900000 for the GPU, 32 bytes apart, with 16
  // slots in the heap.
  SlotAllocator slots({0x10000}, {0x900000}, 32, 16);
  ASSERT_TRUE(slots.Allocate(1));  // slot 0 is someone else's
  g_fake.allocations = {3, 2};
  void* const instance = reinterpret_cast<void*>(uintptr_t{0x1A57});

  const PrepareResult result =
      calls_.Prepare(instance, inputs_, input_resources, outputs, output_resources, device_, slots);
  const auto& r = g_captured<OpPrepareContext>;
  ASSERT_EQ(r.size(), 88u);
  EXPECT_EQ(At<void*>(r.data(), 0), instance);
  // Two unread words lie between the instance at 0 and the inputs at 24; the one at 40 lies
  // between the input resources and the outputs.
  EXPECT_TRUE(UnreadAt(r.data(), 8, 16));
  EXPECT_TRUE(UnreadAt(r.data(), 40, 8));
  EXPECT_EQ(At<ID3D12Device*>(r.data(), 64), device_);
  EXPECT_TRUE(result.ok()) << result.Describe("FakeOp");

  // Every slot of the first call, then those of the second, at consecutive heap positions.
  EXPECT_EQ(result.requested, (std::vector<uint64_t>{3, 2}));
  ASSERT_EQ(g_fake.handed_out.size(), 2u);
  ASSERT_EQ(result.gpu_descriptors.size(), 5u);
  // Index i runs over both batches. For i = 3 the handle is the first of the second call, in heap
  // slot 4, so the CPU address is 0x10000 + 128 and the GPU address 0x900000 + 128.
  for (uint32_t i = 0; i < 5; ++i) {
    const D3D12_CPU_DESCRIPTOR_HANDLE cpu = i < 3 ? g_fake.handed_out[0][i] : g_fake.handed_out[1][i - 3];
    EXPECT_EQ(cpu.ptr, 0x10000u + 32u * (i + 1)) << "slot " << i;
    EXPECT_EQ(result.gpu_descriptors[i].ptr, 0x900000u + 32u * (i + 1)) << "slot " << i;
  }
  // One slot was taken beforehand and five by the plug-in. They stay taken after Prepare returns,
  // because dispatch still needs them.
  EXPECT_EQ(slots.free_count(), 16u - 6u);
}

// Counts the UAV barriers the host records for each on_dispatched.
class BarrierCommandList : public fakes::FakeCommandList {
 public:
  // Stores barriers apart from the base class's call log, so the dispatch test can demand that the
  // log itself is empty. The parameter hides the member of the same name, hence this->.
  void STDMETHODCALLTYPE ResourceBarrier(UINT count, const D3D12_RESOURCE_BARRIER* barriers) override {
    for (UINT i = 0; i < count; ++i) this->barriers.push_back(barriers[i]);
  }
  std::vector<D3D12_RESOURCE_BARRIER> barriers;
};

TEST_F(HostRecordsTest, DispatchRecordAtBoundaryOffsetsAndUavBarrierPerDispatch) {
  BarrierCommandList command_list;
  const std::vector<D3D12_GPU_DESCRIPTOR_HANDLE> gpu{{0x900020}, {0x900040}, {0x900060}};
  void* const instance = reinterpret_cast<void*>(uintptr_t{0x1A57});
  g_fake.dispatches = 2;

  const DispatchResult result = calls_.Dispatch(instance, gpu, &command_list);
  const auto& r = g_captured<OpDispatchContext>;
  ASSERT_EQ(r.size(), 104u);
  EXPECT_EQ(At<void*>(r.data(), 0), instance);
  // Eight unread words fill the range from 8 up to the GPU descriptor pointer at 72.
  EXPECT_TRUE(UnreadAt(r.data(), 8, 64));
  EXPECT_EQ(At<const D3D12_GPU_DESCRIPTOR_HANDLE*>(r.data(), 72), gpu.data());
  EXPECT_EQ(At<ID3D12GraphicsCommandList*>(r.data(), 80), &command_list);
  EXPECT_EQ(result.dispatched, 2u);
  ASSERT_EQ(command_list.barriers.size(), 2u);
  for (const D3D12_RESOURCE_BARRIER& barrier : command_list.barriers) {
    EXPECT_EQ(barrier.Type, D3D12_RESOURCE_BARRIER_TYPE_UAV);
    // In Direct3D 12 a UAV barrier with a null resource covers all UAV accesses, so the host need
    // not know which buffers a dispatch wrote.
    EXPECT_EQ(barrier.UAV.pResource, nullptr);
  }
  EXPECT_TRUE(command_list.calls().empty());

  calls_.Destroy(instance);
  EXPECT_EQ(g_destroyed, instance);
}

TEST_F(HostRecordsTest, CopiesEveryReportWithItsStage) {
  const std::vector<std::pair<int32_t, std::string>> reports{{-110, "Expected 2 inputs"}, {-140, "second one"}};
  SlotAllocator slots({0x10000}, {0x900000}, 32, 16);
  BarrierCommandList command_list;
  // Pairs a stage with a way to run it. The lambdas capture nothing, so they convert to function
  // pointers and receive all they use as arguments.
  struct Case {
    Stage stage;
    std::vector<Report> (*run)(OperatorCalls&, const std::vector<TensorInfo>&, SlotAllocator&,
                               ID3D12GraphicsCommandList*);
  };
  const Case cases[] = {
      {Stage::kInferTypes, [](OperatorCalls& c, const std::vector<TensorInfo>& in, SlotAllocator&,
                              ID3D12GraphicsCommandList*) { return c.InferTypes(in).reports; }},
      {Stage::kCreate, [](OperatorCalls& c, const std::vector<TensorInfo>& in, SlotAllocator&,
                          ID3D12GraphicsCommandList*) { return c.Create(in, nullptr).reports; }},
      {Stage::kPrepare, [](OperatorCalls& c, const std::vector<TensorInfo>& in, SlotAllocator& s,
                           ID3D12GraphicsCommandList*) { return c.Prepare(nullptr, in, {}, {}, {}, nullptr, s).reports; }},
      {Stage::kDispatch, [](OperatorCalls& c, const std::vector<TensorInfo>&, SlotAllocator&,
                            ID3D12GraphicsCommandList* l) { return c.Dispatch(nullptr, {}, l).reports; }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(StageName(test.stage));
    g_fake.reports = reports;
    // The same OperatorCalls object serves all four stages, so exactly two reports per run also
    // shows that none are carried over from the stage before.
    const std::vector<Report> got = test.run(calls_, inputs_, slots, &command_list);
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(got[i].stage, test.stage);
      EXPECT_EQ(got[i].status, reports[i].first);
      EXPECT_EQ(got[i].message, reports[i].second);
    }
  }
}

TEST_F(HostRecordsTest, MisusedCallbacksAreNotedNotFollowed) {
  // A null message is kept as an empty one and noted.
  g_fake.null_message = true;
  InferResult inferred = calls_.InferTypes(inputs_);
  ASSERT_EQ(inferred.reports.size(), 1u);
  EXPECT_EQ(inferred.reports[0].message, "");
  ASSERT_EQ(inferred.host_errors.size(), 1u);
  EXPECT_EQ(inferred.host_errors[0], "report_error called with a null message");
  g_fake.null_message = false;

  // set_output_type kept from infer_types and called during create declares nothing.
  const CreateResult created = calls_.Create(inputs_, device_);
  ASSERT_EQ(created.host_errors.size(), 1u);
  EXPECT_EQ(created.host_errors[0], "set_output_type called during create");
  EXPECT_TRUE(created.outputs.empty());

  // report_error kept past its call reaches no call and is dropped.
  g_fake.kept_report_error(-140, "late");

  // More slots than the heap has free: a null pointer and a note.
  SlotAllocator slots({0x10000}, {0x900000}, 32, 4);
  // With four slots the request for 3 succeeds and leaves one. The request for 2 is then refused
  // whole, so the result holds three GPU handles rather than four.
  g_fake.allocations = {3, 2};
  const PrepareResult prepared = calls_.Prepare(nullptr, inputs_, {}, {}, {}, device_, slots);
  ASSERT_EQ(g_fake.handed_out.size(), 2u);
  EXPECT_EQ(g_fake.handed_out[0].size(), 3u);
  EXPECT_TRUE(g_fake.handed_out[1].empty());
  EXPECT_EQ(prepared.gpu_descriptors.size(), 3u);
  ASSERT_EQ(prepared.host_errors.size(), 1u);
  EXPECT_EQ(prepared.host_errors[0], "allocate_descriptors(2): only 1 of 4 descriptor slots are free");
}

TEST(HostSlots, HandsOutTheLowestFreeRunAndCoalescesFreedRanges) {
  SlotAllocator slots({0x1000}, {0x2000}, 8, 8);
  // first_or_count is the number of slots wanted for kAllocate but the first slot of the range for
  // kFree, where count gives the length.
  struct Step {
    enum { kAllocate, kFree } action;
    uint32_t first_or_count;
    uint32_t count;
    int expected_first;  // -1: nothing handed out
  };
  // The first three steps fill slots 0 to 7. Freeing 3 and 4 and taking one slot yields 3, and a
  // request for 2 then fails. After 0 to 2 are freed, four slots are free, yet slot 3 splits them,
  // so a request for 4 fails. Freeing slot 3 joins 0 to 4 into the run that satisfies 5. A request
  // for 0 hands out nothing.
  const Step steps[] = {
      {Step::kAllocate, 3, 0, 0}, {Step::kAllocate, 2, 0, 3}, {Step::kAllocate, 3, 0, 5},
      {Step::kAllocate, 1, 0, -1}, {Step::kFree, 3, 2, 0},    {Step::kAllocate, 1, 0, 3},
      {Step::kAllocate, 2, 0, -1}, {Step::kFree, 0, 3, 0},    {Step::kAllocate, 4, 0, -1},
      {Step::kFree, 3, 1, 0},     {Step::kAllocate, 5, 0, 0}, {Step::kAllocate, 0, 0, -1},
  };
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    if (step.action == Step::kFree) {
      slots.Free({step.first_or_count, step.count});
      continue;
    }
    const std::optional<SlotRange> range = slots.Allocate(step.first_or_count);
    if (step.expected_first < 0) {
      EXPECT_FALSE(range);
    } else {
      ASSERT_TRUE(range);
      EXPECT_EQ(range->first, static_cast<uint32_t>(step.expected_first));
      EXPECT_EQ(range->count, step.first_or_count);
    }
  }
  EXPECT_EQ(slots.Cpu(5).ptr, 0x1000u + 40u);
  EXPECT_EQ(slots.Gpu(5).ptr, 0x2000u + 40u);
}

TEST(HostSlots, RejectsFreeingWhatIsFreeOrOutsideTheHeap) {
  SlotAllocator slots({0}, {0}, 8, 8);
  const SlotRange taken = *slots.Allocate(4);
  slots.Free(taken);
  EXPECT_THROW(slots.Free(taken), HostError);
  // Slots 6 to 9 would run past a heap of 8. Neither refused call may change the bookkeeping,
  // which is why the free count is still 8 afterwards.
  EXPECT_THROW(slots.Free({6, 4}), HostError);
  EXPECT_EQ(slots.free_count(), 8u);
}

// A plug-in registering through local records that are gone once its init returns.
int32_t FakeInit(const PluginHostApi* api) {
  int32_t last = 0;
  for (const char* name : {"FirstOp", "SecondOp", "ThirdOp"}) {
    std::string scratch = name;
    int32_t id = 0;
    OpInfo info{scratch.c_str(), nullptr, &FakeInferTypes};
    api->register_op(&info, &id);
    details::OpKernelTable table{id, &FakeCreate, &FakePrepare, &FakeDispatch, &FakeDestroy};
    api->register_kernels(kBackendCode, &table);
    // Overwrites the name and then clears the table while the registry is still in use, so a
    // retained pointer would show '#' characters or null callbacks.
    std::fill(scratch.begin(), scratch.end(), '#');
    table = {};
    last = id;
  }
  return last;
}

TEST(HostRegistry, KeepsCopiesOfEveryRegistrationInOrder) {
  Registry registry;
  // Initialize passes on the init function's return value, here the id given to the last of three
  // operators. Ids therefore count from 1 in registration order.
  EXPECT_EQ(registry.Initialize(&FakeInit), 3);
  const std::vector<RegisteredOp>& ops = registry.operators();
  ASSERT_EQ(ops.size(), 3u);
  const char* names[] = {"FirstOp", "SecondOp", "ThirdOp"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(ops[i].name, names[i]);
    EXPECT_EQ(ops[i].id, i + 1);
    EXPECT_EQ(ops[i].infer_types, &FakeInferTypes);
    EXPECT_TRUE(ops[i].has_kernels);
    EXPECT_EQ(ops[i].backend, kBackendCode);
    EXPECT_EQ(ops[i].kernels.op_id, i + 1);
    EXPECT_EQ(ops[i].kernels.create, &FakeCreate);
    EXPECT_EQ(ops[i].kernels.destroy, &FakeDestroy);
  }
  // Compares addresses: Get returns the stored entry itself, not a copy.
  EXPECT_EQ(&registry.Get("SecondOp"), &ops[1]);
  EXPECT_TRUE(registry.problems().empty());
  try {
    registry.Get("MissingOp");
    ADD_FAILURE() << "no error";
  } catch (const HostError& e) {
    EXPECT_STREQ(e.what(), "operator MissingOp is not registered");
  }
}

// Makes one valid operator registration, then a kernel table whose backend and operator id are
// both unknown, then a registration with a null record.
int32_t StrayInit(const PluginHostApi* api) {
  int32_t id = 0;
  const OpInfo info{"Lonely", nullptr, &FakeInferTypes};
  api->register_op(&info, &id);
  const details::OpKernelTable table{77, &FakeCreate, &FakePrepare, &FakeDispatch, &FakeDestroy};
  api->register_kernels(5, &table);
  api->register_op(nullptr, &id);
  return id;
}

TEST(HostRegistry, NotesRegistrationsItCannotPlace) {
  Registry registry;
  registry.Initialize(&StrayInit);
  // The single bad table produces two notes, the backend first and the id second, since one
  // mismatch does not stop the check for the other.
  EXPECT_EQ(registry.problems(),
            (std::vector<std::string>{"kernel table for op id 77 registered for backend 5",
                                      "kernel table for unknown op id 77",
                                      "register_op called with a null OpInfo or name"}));
  const RegisteredOp& lonely = registry.Get("Lonely");
  EXPECT_FALSE(lonely.has_kernels);
  try {
    // The missing kernel table must surface as a HostError naming the operator, before any kernel
    // callback is called.
    OperatorCalls(lonely).Create({}, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const HostError& e) {
    EXPECT_STREQ(e.what(), "operator Lonely has no kernel table for backend 410");
  }
}

}  // namespace
}  // namespace qvx::taau::host
