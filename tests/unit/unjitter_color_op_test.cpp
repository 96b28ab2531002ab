// ORXTAAUUnjitterColor's create, prepare, dispatch and destroy against the recording fakes.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/allocation_counter.h"
#include "gpu/shader_source.h"
#include "ops/unjitter_color.h"
#include "tests/unit/unjitter_upsample_harness.h"

namespace qvx::taau::testing {
namespace {

using details::kDTypeFloat16;
using details::kDTypeFloat32;
using details::kLayoutNCHW;
using details::UnjitterColorOp;
using fakes::CommandCall;

// Runs the colour unjitter operator through the harness's shell calls and compares what the fakes
// recorded with expectations worked out by hand. Create checks the input records and declares the
// output, prepare compiles the shader, builds the kernel and writes the views, and dispatch fills
// the command list. The records declared by create are handed on to prepare, so the calls must
// come in that order. Failures arrive as entries in h.reports, which add up until a test clears
// them. The refusal and grid tests at the end take their bodies from templates in the harness
// header.
constexpr char kTooLarge[] = "Tensor too large: element count exceeds 32 bits";
// Expected alike when prepare was not called, when the first one failed and when a later one
// failed after a good one.
constexpr char kNotPrepared[] = "ORXTAAUUnjitterColor: dispatch before a successful prepare";

// Goes through a map so that the comparison does not depend on the order in which the operator
// lists its macros.
std::map<std::string, std::string> Macros(const fakes::CompileCall& call) {
  return {call.macros.begin(), call.macros.end()};
}

// The harness must stay the first member: the resource members call into it while they are
// initialised, and it owns what they point to. Tests that build their own harness use TEST
// instead, because the callbacks reach just one live harness per operator type.
struct UnjitterInstance : ::testing::Test {
  OpHarness<UnjitterColorOp> h;
  ID3D12Resource* color = h.Resource("colour");
  ID3D12Resource* jitter = h.Resource("jitter");
  ID3D12Resource* output = h.Resource("output");

  // create, then prepare with the declared output; returns the instance.
  void* CreateAndPrepare(const TensorInfo& info) {
    // The jitter gets the colour's record here. Its view holds 2 elements whatever its record
    // says, so the shape does not matter.
    void* instance = h.Create({info, info});
    if (instance != nullptr) h.Prepare(instance, {info, info}, {color, jitter}, h.declared_outputs, {output});
    return instance;
  }
};

struct FrameCase {
  const char* name;
  TensorInfo color;
  DXGI_FORMAT format;
  const char* data_type;
  // Product of all four extents, such as 1 x 3 x 5 x 9 = 135.
  uint32_t element_count;
  uint32_t planes;  // whole planes of image 0 each view holds, at most three
  // x is the width over 8 and y the height over 32 (8 threads of 4 rows), both rounded up. A 35 x
  // 17 colour needs ceil(17 / 8) = 3 by ceil(35 / 32) = 2 groups.
  UINT groups_x, groups_y;  // one thread per column of four pixels
};

TEST(UnjitterFrames, CreatePrepareAndDispatchRecordWhatTheFrameNeeds) {
  const FrameCase cases[] = {
      {"float32 1080p", Nchw(kDTypeFloat32, 1, 3, 1080, 1920), DXGI_FORMAT_R32_FLOAT, "float", 6220800, 3, 240, 34},
      {"float16 1080p", Nchw(kDTypeFloat16, 1, 3, 1080, 1920), DXGI_FORMAT_R16_FLOAT, "half", 6220800, 3, 240, 34},
      {"5 x 9: a partial column", Nchw(kDTypeFloat32, 1, 3, 5, 9), DXGI_FORMAT_R32_FLOAT, "float", 135, 3, 2, 1},
      {"35 x 17: partial groups", Nchw(kDTypeFloat32, 1, 3, 35, 17), DXGI_FORMAT_R32_FLOAT, "float", 1785, 3, 3, 2},
      {"two channels: two planes", Nchw(kDTypeFloat32, 1, 2, 4, 6), DXGI_FORMAT_R32_FLOAT, "float", 48, 2, 1, 1},
      {"batch 2 of 2 channels: three planes", Nchw(kDTypeFloat16, 2, 2, 4, 6), DXGI_FORMAT_R16_FLOAT, "half", 96, 3,
       1, 1},
  };
  for (const FrameCase& k : cases) {
    SCOPED_TRACE(k.name);
    // A new harness per case starts every recorded list empty, so the exact call counts below
    // hold. The previous one is destroyed at the end of its iteration, before this one registers
    // itself for the callbacks.
    OpHarness<UnjitterColorOp> h;
    ID3D12Resource* resources[] = {h.Resource("colour"), h.Resource("jitter"), h.Resource("output")};
    TensorInfo input = k.color;
    input.reserved = 77;  // not copied into the output record
    void* instance = h.Create({input, Nchw(kDTypeFloat32, 1, 1, 1, 1)});
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(h.declared_outputs.size(), 1u);
    const TensorInfo& out = h.declared_outputs[0];
    EXPECT_EQ(out.dtype, k.color.dtype);
    EXPECT_EQ(out.layout, k.color.layout);
    for (int d = 0; d < 4; ++d) EXPECT_EQ(out.dims[d], k.color.dims[d]);
    EXPECT_EQ(out.reserved, 0u);
    // The sizes are already in the instance after create, before any prepare.
    EXPECT_EQ(h.Get(instance)->constants.height, k.color.dims[2]);
    EXPECT_EQ(h.Get(instance)->constants.width, k.color.dims[3]);

    h.Prepare(instance, {input, input}, {resources[0], resources[1]}, h.declared_outputs, {resources[2]});
    // The streamed message is evaluated only when the expectation fails, so reports[0] is not
    // touched while the list is empty.
    EXPECT_TRUE(h.reports.empty()) << h.reports[0].message;

    ASSERT_EQ(h.platform.compile_calls.size(), 1u);
    const fakes::CompileCall& compile = h.platform.compile_calls[0];
    EXPECT_EQ(compile.source_name, "ORXTAAUUnjitterColor");
    EXPECT_EQ(compile.source, details::kUnjitterColorShader.source);
    // GROUP_SIZE has to agree with the divisor behind the dispatch grid. If one changed alone, the
    // groups would no longer cover the image exactly.
    EXPECT_EQ(Macros(compile), (std::map<std::string, std::string>{{"DATA_TYPE", k.data_type}, {"GROUP_SIZE", "8"}}));

    ASSERT_EQ(h.platform.serialize_calls.size(), 1u);
    const auto& parameters = h.platform.serialize_calls[0].parameters;
    ASSERT_EQ(parameters.size(), 4u);
    EXPECT_EQ(parameters[0].ParameterType, D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS);
    EXPECT_EQ(parameters[0].Constants.Num32BitValues, 4u);
    EXPECT_EQ(parameters[0].Constants.ShaderRegister, 0u);
    // Parameter 0 holds the constants, so the tables start at 1 and each parameter index equals
    // the UAV register it binds: view v is read through register v + 1.
    for (UINT p = 1; p < 4; ++p) {
      EXPECT_EQ(parameters[p].ParameterType, D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE);
      EXPECT_EQ(h.platform.serialize_calls[0].ranges[p][0].RangeType, D3D12_DESCRIPTOR_RANGE_TYPE_UAV);
      EXPECT_EQ(h.platform.serialize_calls[0].ranges[p][0].BaseShaderRegister, p);
    }

    // The braces make a list with one entry: a single request for three slots, not three requests.
    EXPECT_EQ(h.descriptor_requests, std::vector<uint64_t>{3});
    ASSERT_EQ(h.device.view_calls.size(), 3u);
    // Colour and output share a shape and so a count, while the jitter view is fixed at its two
    // values.
    const uint32_t counts[] = {k.element_count, 2, k.element_count};
    for (size_t v = 0; v < 3; ++v) {
      const fakes::ViewCall& view = h.device.view_calls[v];
      EXPECT_EQ(view.kind, fakes::ViewCall::Kind::kUav);
      EXPECT_EQ(view.resource, resources[v]);
      // One format serves all three views, the jitter's included, and it has to match the
      // DATA_TYPE the shader was compiled with.
      EXPECT_EQ(view.uav.Format, k.format);
      EXPECT_EQ(view.uav.ViewDimension, D3D12_UAV_DIMENSION_BUFFER);
      EXPECT_EQ(view.uav.Buffer.FirstElement, 0u);
      EXPECT_EQ(view.uav.Buffer.NumElements, counts[v]) << "view " << v;
      EXPECT_EQ(view.handle.ptr, kCpuSlotBase + 0x10 * v);
    }
    ASSERT_EQ(h.device.root_signatures.size(), 1u);
    EXPECT_EQ(h.device.root_signatures[0]->name(), "ORXTAAUUnjitterColor");
    ASSERT_EQ(h.device.pipeline_states.size(), 1u);
    EXPECT_EQ(h.device.pipeline_states[0]->name(), "ORXTAAUUnjitterColor");

    {
      // Dispatch must not touch the heap, and that covers the recording done by the fake list. The
      // expected strings are built after the scope has ended.
      fakes::AllocationScope allocations;
      h.Dispatch(instance);
      EXPECT_EQ(allocations.count(), 0);
    }
    EXPECT_TRUE(h.reports.empty());
    EXPECT_EQ(h.dispatched, 1);
    // The root signature comes first because D3D12 drops root arguments when a different one is
    // set. The constants and tables follow, and the pipeline state must be in place before
    // Dispatch.
    EXPECT_EQ(h.command_list.Described(),
              (std::vector<std::string>{
                  "SetComputeRootSignature", "SetComputeRoot32BitConstants(0, 4 values, offset 0)",
                  "SetComputeRootDescriptorTable(1, gpu " + std::to_string(kGpuSlotBase) + ")",
                  "SetComputeRootDescriptorTable(2, gpu " + std::to_string(kGpuSlotBase + 8) + ")",
                  "SetComputeRootDescriptorTable(3, gpu " + std::to_string(kGpuSlotBase + 16) + ")",
                  "SetPipelineState",
                  "Dispatch(" + std::to_string(k.groups_x) + ", " + std::to_string(k.groups_y) + ", 1)"}));
    const CommandCall& constants = h.command_list.calls()[1];
    // The constants are passed straight from the instance's memory and must sit at its very start.
    // A member placed before them would break this check.
    EXPECT_EQ(constants.data, instance);
    // height, width, then the planes of the colour and output views
    EXPECT_EQ((std::vector<uint32_t>(constants.values.begin(), constants.values.begin() + 4)),
              (std::vector<uint32_t>{k.color.dims[2], k.color.dims[3], k.planes, k.planes}));

    h.Destroy(instance);
    EXPECT_TRUE(h.device.LiveObjects().empty());
    EXPECT_TRUE(h.platform.LiveBlobs().empty());
  }
}

// A failed compile must leave the earlier kernel owned and alive, yet still block dispatch.
// Readiness therefore follows the outcome of the last prepare, not whether a kernel exists.
TEST_F(UnjitterInstance, CompileFailureKeepsTheOldKernelAndBlocksDispatch) {
  const TensorInfo info = Nchw(kDTypeFloat32, 1, 3, 8, 8);
  void* instance = CreateAndPrepare(info);
  ASSERT_TRUE(h.reports.empty());
  // Kept for comparing addresses; the instance still owns the kernel.
  const details::ComputeKernel* first = h.Get(instance)->kernel.get();

  h.platform.compile_result = E_FAIL;
  // Compiler text is appended after a colon and a line break. Without any, the message ends at the
  // shader name.
  h.platform.compile_messages = "error X3000: syntax error";
  h.Prepare(instance, {info, info}, {color, jitter}, h.declared_outputs, {output});
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].status, details::kStatusInternal);
  EXPECT_EQ(h.reports[0].message, "Can't compile shader ORXTAAUUnjitterColor:\nerror X3000: syntax error");
  EXPECT_EQ(h.Get(instance)->kernel.get(), first);
  // The one remaining reference is the kept kernel's, so the failed prepare neither released nor
  // leaked one.
  EXPECT_EQ(h.device.pipeline_states[0]->refs(), 1u);

  // The last prepare did not complete: nothing is recorded.
  h.Dispatch(instance);
  ASSERT_EQ(h.reports.size(), 2u);
  EXPECT_EQ(h.reports[1].status, details::kStatusInternal);
  EXPECT_EQ(h.reports[1].message, kNotPrepared);
  EXPECT_TRUE(h.command_list.calls().empty());
  EXPECT_EQ(h.dispatched, 0);
  h.Destroy(instance);
  EXPECT_TRUE(h.device.LiveObjects().empty());
}

TEST_F(UnjitterInstance, SecondPrepareReplacesTheKernelAndDispatchUsesIt) {
  const TensorInfo info = Nchw(kDTypeFloat16, 1, 3, 4, 4);
  void* instance = CreateAndPrepare(info);
  ID3D12Resource* color2 = h.Resource("colour 2");
  ID3D12Resource* jitter2 = h.Resource("jitter 2");
  ID3D12Resource* output2 = h.Resource("output 2");
  h.Prepare(instance, {info, info}, {color2, jitter2}, h.declared_outputs, {output2});
  ASSERT_TRUE(h.reports.empty());

  ASSERT_EQ(h.device.pipeline_states.size(), 2u);
  // The fake device keeps its entry for a released object, so index 0 still names the first
  // pipeline and its count can be read at 0.
  EXPECT_EQ(h.device.pipeline_states[0]->refs(), 0u) << "first kernel destroyed";
  EXPECT_EQ(h.device.root_signatures[0]->refs(), 0u);
  EXPECT_EQ(h.descriptor_requests, (std::vector<uint64_t>{3, 3}));
  ASSERT_EQ(h.device.view_calls.size(), 6u);
  const ID3D12Resource* second[] = {color2, jitter2, output2};
  for (size_t v = 0; v < 3; ++v) {
    EXPECT_EQ(h.device.view_calls[3 + v].resource, second[v]);
    // The second request is batch 1, which starts 0x100 higher: its slot 2 is 0x10000 + 0x100 +
    // 0x20 = 0x10120.
    EXPECT_EQ(h.device.view_calls[3 + v].handle.ptr, kCpuSlotBase + 0x100 + 0x10 * v);
  }

  h.Dispatch(instance);
  // Seven calls: root signature, constants, three tables, pipeline state, dispatch. Indexes 0 and
  // 5 below pick the two that carry kernel objects.
  ASSERT_EQ(h.command_list.calls().size(), 7u);
  EXPECT_EQ(h.command_list.calls()[0].object, static_cast<ID3D12RootSignature*>(h.device.root_signatures[1].get()));
  EXPECT_EQ(h.command_list.calls()[5].object, static_cast<ID3D12PipelineState*>(h.device.pipeline_states[1].get()));
  h.Destroy(instance);
  EXPECT_TRUE(h.device.LiveObjects().empty());
}

TEST_F(UnjitterInstance, DispatchBeforeASuccessfulPrepareRecordsNothing) {
  const TensorInfo info = Nchw(kDTypeFloat32, 1, 3, 4, 4);
  struct Case {
    const char* name;
    // A plain function pointer cannot capture, so the fixture is passed in as an argument.
    void (*break_prepare)(UnjitterInstance&);  // null: no prepare at all
  };
  const Case cases[] = {
      {"never prepared", nullptr},
      {"pipeline creation failed",
       [](UnjitterInstance& t) { t.h.device.FailNext(fakes::DeviceCall::kCreateComputePipelineState, E_INVALIDARG); }},
      {"no descriptor slots", [](UnjitterInstance& t) { t.h.refuse_descriptors = true; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The cases share the fixture's harness, so reports and commands left by the previous case
    // must go before the counts below mean anything.
    h.reports.clear();
    h.command_list.Clear();
    void* instance = h.Create({info, info});
    ASSERT_NE(instance, nullptr);
    if (k.break_prepare != nullptr) {
      k.break_prepare(*this);
      h.Prepare(instance, {info, info}, {color, jitter}, h.declared_outputs, {output});
      ASSERT_EQ(h.reports.size(), 1u) << "prepare reports its failure";
      // Drops prepare's own report, so the single one expected below can only come from dispatch.
      h.reports.clear();
      // The refusal flag stays set until it is cleared here.
      h.refuse_descriptors = false;
    }
    h.Dispatch(instance);
    ASSERT_EQ(h.reports.size(), 1u);
    EXPECT_EQ(h.reports[0].status, details::kStatusInternal);
    EXPECT_EQ(h.reports[0].message, kNotPrepared);
    EXPECT_TRUE(h.command_list.calls().empty());
    EXPECT_EQ(h.dispatched, 0);
    h.Destroy(instance);
  }
  EXPECT_TRUE(h.device.LiveObjects().empty());
}

TEST_F(UnjitterInstance, CreateRejectsElementCountsBeyond32Bits) {
  // The smallest overflow is 2 x 1 x 65536 x 32768 = 2^32, one past the limit. The layout 7 and
  // zero-channel entries expect the size message, so the size check must run before those for
  // layout and empty extents.
  const TensorInfo cases[] = {
      Nchw(kDTypeFloat32, 1, 3, 65536, 65536),
      Nchw(kDTypeFloat16, 2, 1, 65536, 32768),
      TensorInfo{kDTypeFloat32, 7, {1, 2, 65536, 32768}, 0},  // whatever the layout
      Nchw(kDTypeFloat32, 1, 0, 65536, 65536),               // empty, but a plane wraps to 0
  };
  for (const TensorInfo& info : cases) {
    h.reports.clear();
    EXPECT_EQ(h.Create({info, info}), nullptr);
    ASSERT_EQ(h.reports.size(), 1u);
    EXPECT_EQ(h.reports[0].status, details::kStatusInvalidShape);
    EXPECT_EQ(h.reports[0].message, kTooLarge);
  }
  // The list is not cleared between cases, so this covers all of them.
  EXPECT_TRUE(h.declared_outputs.empty());
  // The largest count that fits is accepted.
  void* instance = h.Create({Nchw(kDTypeFloat32, 1, 1, 65535, 65537), Nchw(kDTypeFloat32, 1, 1, 1, 2)});
  EXPECT_NE(instance, nullptr);
  h.Destroy(instance);
}

// One thread per column of up to four rows, in groups of 8 x 8: 32 rows a group.
TEST(UnjitterGrid, CreateRefusesGridsBeyondWhatADispatchTakes) {
  const std::string beyond = " thread groups; a dispatch takes at most 65535 per dimension";
  // 65535 groups x 8 gives the widest row, 524280, and 65535 x 32 the tallest column, 2097120. For
  // a width of 2^32 - 1, adding 7 in 32 bits gives 6, and 6 / 8 is 0 groups, which would slip
  // under the limit.
  ExpectGridLimits<details::UnjitterColorOp>({
      {"widest row", Nchw(kDTypeFloat32, 1, 3, 1, 524280), "", 65535, 1},
      {"a row of 1 x 3 x 1 x 524288", Nchw(kDTypeFloat32, 1, 3, 1, 524288),
       "ORXTAAUUnjitterColor: color width of 524288 needs 65536" + beyond + " (color width at most 524280)"},
      {"tallest column", Nchw(kDTypeFloat16, 1, 1, 2097120, 1), "", 1, 65535},
      {"one row taller", Nchw(kDTypeFloat16, 1, 1, 2097121, 1),
       "ORXTAAUUnjitterColor: color height of 2097121 needs 65536" + beyond + " (color height at most 2097120)"},
      // A 32-bit group count would wrap to 0 here.
      {"a row of 2^32 - 1", Nchw(kDTypeFloat32, 1, 1, 1, UINT32_MAX),
       "ORXTAAUUnjitterColor: color width of 4294967295 needs 536870912" + beyond + " (color width at most 524280)"},
  });
}

// One case pairs a zero width with layout 7 and still expects the extent message, so emptiness is
// checked before the layout.
TEST_F(UnjitterInstance, CreateRejectsEmptyColorsAndDeclaresNothing) { ExpectEmptyColorsRefused(h); }

// CheckInputs is also called directly and must throw the same status and text that create reports.
TEST_F(UnjitterInstance, CreateRejectsUnknownLayoutsAndDeclaresNothing) { ExpectUnknownLayoutsRefused(h); }

TEST_F(UnjitterInstance, DestroyOfAnUnpreparedInstanceAndOfNull) {
  void* instance = h.Create({Nchw(kDTypeFloat32, 1, 3, 4, 4), Nchw(kDTypeFloat32, 1, 1, 1, 2)});
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(h.Get(instance)->kernel, nullptr);
  h.Destroy(instance);
  // Null must be accepted and do nothing.
  h.Destroy(nullptr);
  // Create on its own makes no device objects; they first appear in prepare.
  EXPECT_TRUE(h.device.root_signatures.empty());
  EXPECT_TRUE(h.device.LiveObjects().empty());
}

}  // namespace
}  // namespace qvx::taau::testing
