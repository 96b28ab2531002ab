// ORXTAAUUpsample's create, prepare, dispatch and destroy against the recording fakes.
#include <bit>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/allocation_counter.h"
#include "gpu/shader_source.h"
#include "ops/upsample.h"
#include "tests/unit/unjitter_upsample_harness.h"

namespace qvx::taau::testing {
namespace {

using details::kDTypeFloat16;
using details::kDTypeFloat32;
using details::kLayoutNCHW;
using details::kLayoutNHWC;
using details::UpsampleOp;

// Checks the upsampling operator, which doubles height and width and yields two outputs, the
// upsampled colour and a one-channel weight. Each test takes an instance through create, prepare,
// dispatch and destroy on the harness, or stops at the step that has to fail, and then reads the
// fakes' records. Create declares both outputs in a fixed order, and prepare must receive their
// resources in that same order. Sizes and plane counts settle the constants and view lengths,
// while the dispatch grid follows the input's size. Reports and recorded commands pile up within a
// harness, so tests that reuse one clear them or count on.
constexpr char kTooLarge[] = "Tensor too large: element count exceeds 32 bits";
// Also expected after a failed second prepare, although a working kernel is still held then.
constexpr char kNotPrepared[] = "ORXTAAUUpsample: dispatch before a successful prepare";
// -0.5 / (0.47 * 0.47) * log2(e) in float32, the CPU twin's too.
constexpr uint32_t kExp2FactorBits = std::bit_cast<uint32_t>(-3.26549339f);

// Compares every field, reserved included, so an output that copied the input's reserved value
// would not match.
bool SameRecord(const TensorInfo& a, const TensorInfo& b) {
  return a.dtype == b.dtype && a.layout == b.layout && a.dims[0] == b.dims[0] && a.dims[1] == b.dims[1] &&
         a.dims[2] == b.dims[2] && a.dims[3] == b.dims[3] && a.reserved == b.reserved;
}

// The harness is declared first because the resource members are created through it, and it owns
// them for the life of the fixture.
struct UpsampleInstance : ::testing::Test {
  OpHarness<UpsampleOp> h;
  ID3D12Resource* color = h.Resource("colour");
  ID3D12Resource* jitter = h.Resource("jitter");
  ID3D12Resource* upsampled = h.Resource("upsampled");
  ID3D12Resource* weight = h.Resource("weight");

  // Outputs go in as upsampled, then weight, the order in which create declares them. A refused
  // create returns null and skips prepare.
  void* CreateAndPrepare(const TensorInfo& info) {
    void* instance = h.Create({info, info});
    if (instance != nullptr) {
      h.Prepare(instance, {info, info}, {color, jitter}, h.declared_outputs, {upsampled, weight});
    }
    return instance;
  }
};

TEST_F(UpsampleInstance, Float16FullFrameRecordsItsOutputsViewsAndGrid) {
  // The reserved value 5 must not show up in the declared outputs, which expect 0.
  TensorInfo input{kDTypeFloat16, kLayoutNCHW, {1, 3, 540, 960}, 5};
  void* instance = CreateAndPrepare(input);
  ASSERT_NE(instance, nullptr);
  ASSERT_TRUE(h.reports.empty()) << h.reports[0].message;

  ASSERT_EQ(h.declared_outputs.size(), 2u);
  // Type and layout codes are spelled as numbers, so a changed value behind the named constants
  // would show here.
  EXPECT_TRUE(SameRecord(h.declared_outputs[0], TensorInfo{101, 240, {1, 3, 1080, 1920}, 0}));
  // The weight keeps the batch and the doubled size but has one channel, whatever the colour has.
  EXPECT_TRUE(SameRecord(h.declared_outputs[1], TensorInfo{101, 240, {1, 1, 1080, 1920}, 0}));
  const details::UpsampleConstants& c = h.Get(instance)->constants;
  // The factor is compared by its bits: a float that is off in the last place fails, and all eight
  // constants fit one integer list.
  EXPECT_EQ((std::vector<uint32_t>{c.src_height, c.src_width, c.dst_height, c.dst_width, c.input_planes,
                                   c.upsampled_planes, c.weight_planes, std::bit_cast<uint32_t>(c.exp2_input_factor)}),
            (std::vector<uint32_t>{540, 960, 1080, 1920, 3, 3, 1, kExp2FactorBits}));

  ASSERT_EQ(h.platform.compile_calls.size(), 1u);
  const fakes::CompileCall& compile = h.platform.compile_calls[0];
  EXPECT_EQ(compile.source_name, "ORXTAAUUpsample");
  EXPECT_EQ(compile.source, details::kUpsampleShader.source);
  EXPECT_EQ((std::map<std::string, std::string>{compile.macros.begin(), compile.macros.end()}),
            (std::map<std::string, std::string>{{"DATA_TYPE", "half"}, {"GROUP_SIZE", "8"}}));

  ASSERT_EQ(h.platform.serialize_calls.size(), 1u);
  const auto& parameters = h.platform.serialize_calls[0].parameters;
  ASSERT_EQ(parameters.size(), 5u);
  EXPECT_EQ(parameters[0].ParameterType, D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS);
  // Eight 32-bit values: four sizes, three plane counts and the factor. The count must grow with
  // the constants struct, or the shader would miss the tail.
  EXPECT_EQ(parameters[0].Constants.Num32BitValues, 8u);
  // Table p binds UAV register p, giving registers 1 to 4 for colour, jitter, upsampled and
  // weight.
  for (UINT p = 1; p < 5; ++p) {
    EXPECT_EQ(h.platform.serialize_calls[0].ranges[p][0].RangeType, D3D12_DESCRIPTOR_RANGE_TYPE_UAV);
    EXPECT_EQ(h.platform.serialize_calls[0].ranges[p][0].BaseShaderRegister, p);
  }

  EXPECT_EQ(h.descriptor_requests, std::vector<uint64_t>{4});
  ASSERT_EQ(h.device.view_calls.size(), 4u);
  const ID3D12Resource* resources[] = {color, jitter, upsampled, weight};
  // Colour 3 x 540 x 960 = 1555200, jitter 2, upsampled 3 x 1080 x 1920 = 6220800, weight 1080 x
  // 1920 = 2073600.
  const uint32_t counts[] = {1555200, 2, 6220800, 2073600};
  for (size_t v = 0; v < 4; ++v) {
    const fakes::ViewCall& view = h.device.view_calls[v];
    EXPECT_EQ(view.resource, resources[v]);
    // All four views share the colour's element type, the jitter's included.
    EXPECT_EQ(view.uav.Format, DXGI_FORMAT_R16_FLOAT);
    EXPECT_EQ(view.uav.ViewDimension, D3D12_UAV_DIMENSION_BUFFER);
    EXPECT_EQ(view.uav.Buffer.NumElements, counts[v]) << "view " << v;
    EXPECT_EQ(view.handle.ptr, kCpuSlotBase + 0x10 * v);
  }
  EXPECT_EQ(h.device.root_signatures[0]->name(), "ORXTAAUUpsample");
  EXPECT_EQ(h.device.pipeline_states[0]->name(), "ORXTAAUUpsample");

  {
    // Recording a frame must not allocate. The block closes before the expected strings are built.
    fakes::AllocationScope allocations;
    h.Dispatch(instance);
    EXPECT_EQ(allocations.count(), 0);
  }
  EXPECT_EQ(h.dispatched, 1);
  // The grid covers the input, not the doubled output: 960 / 8 = 120 and 540 / 8 = 67.5, rounded
  // up to 68.
  EXPECT_EQ(h.command_list.Described(),
            (std::vector<std::string>{"SetComputeRootSignature", "SetComputeRoot32BitConstants(0, 8 values, offset 0)",
                                      "SetComputeRootDescriptorTable(1, gpu " + std::to_string(kGpuSlotBase) + ")",
                                      "SetComputeRootDescriptorTable(2, gpu " + std::to_string(kGpuSlotBase + 8) + ")",
                                      "SetComputeRootDescriptorTable(3, gpu " + std::to_string(kGpuSlotBase + 16) + ")",
                                      "SetComputeRootDescriptorTable(4, gpu " + std::to_string(kGpuSlotBase + 24) + ")",
                                      "SetPipelineState", "Dispatch(120, 68, 1)"}));
  // The constants are read from the first byte of the instance, so they must remain at its start.
  EXPECT_EQ(h.command_list.calls()[1].data, instance);

  h.Destroy(instance);
  EXPECT_TRUE(h.device.LiveObjects().empty());
  EXPECT_TRUE(h.platform.LiveBlobs().empty());
}

TEST(UpsampleFrames, OutputShapesFormatsConstantsAndGrids) {
  struct Case {
    const char* name;
    TensorInfo input;
    TensorInfo upsampled, weight;
    DXGI_FORMAT format;
    const char* data_type;
    // Plane counts stop at three: the four-channel case declares four output channels but passes 3
    // for colour and upsampled. One channel gives 1.
    std::vector<uint32_t> constants;  // sizes, the planes the colour, upsampled and weight views hold, the factor
    UINT groups_x, groups_y;  // over the input: one thread per input pixel
  };
  // The NHWC case keeps its layout code in both outputs, yet its dims 2 x 5 x 9 x 3 are taken as 5
  // channels of 9 x 3. It is the last two extents that double, to 18 x 6, and the grid is 1 by
  // ceil(9 / 8) = 2.
  const Case cases[] = {
      {"3 x 5 into 6 x 10", Nchw(kDTypeFloat32, 1, 3, 3, 5), Nchw(kDTypeFloat32, 1, 3, 6, 10),
       Nchw(kDTypeFloat32, 1, 1, 6, 10), DXGI_FORMAT_R32_FLOAT, "float", {3, 5, 6, 10, 3, 3, 1, kExp2FactorBits}, 1, 1},
      {"four channels stay four", Nchw(kDTypeFloat16, 1, 4, 16, 8), Nchw(kDTypeFloat16, 1, 4, 32, 16),
       Nchw(kDTypeFloat16, 1, 1, 32, 16), DXGI_FORMAT_R16_FLOAT, "half", {16, 8, 32, 16, 3, 3, 1, kExp2FactorBits}, 1, 2},
      {"one channel: one plane", Nchw(kDTypeFloat32, 1, 1, 3, 5), Nchw(kDTypeFloat32, 1, 1, 6, 10),
       Nchw(kDTypeFloat32, 1, 1, 6, 10), DXGI_FORMAT_R32_FLOAT, "float", {3, 5, 6, 10, 1, 1, 1, kExp2FactorBits}, 1, 1},
      {"NHWC dims read as NCHW", TensorInfo{kDTypeFloat32, kLayoutNHWC, {2, 5, 9, 3}, 0},
       TensorInfo{kDTypeFloat32, kLayoutNHWC, {2, 5, 18, 6}, 0}, TensorInfo{kDTypeFloat32, kLayoutNHWC, {2, 1, 18, 6}, 0},
       DXGI_FORMAT_R32_FLOAT, "float", {9, 3, 18, 6, 3, 3, 1, kExp2FactorBits}, 1, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Index 0 of the compile calls and index 1 of the commands below rely on each case starting
    // with a fresh harness.
    OpHarness<UpsampleOp> h;
    ID3D12Resource* r[] = {h.Resource("colour"), h.Resource("jitter"), h.Resource("upsampled"), h.Resource("weight")};
    void* instance = h.Create({k.input, k.input});
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(h.declared_outputs.size(), 2u);
    EXPECT_TRUE(SameRecord(h.declared_outputs[0], k.upsampled));
    EXPECT_TRUE(SameRecord(h.declared_outputs[1], k.weight));
    h.Prepare(instance, {k.input, k.input}, {r[0], r[1]}, h.declared_outputs, {r[2], r[3]});
    ASSERT_TRUE(h.reports.empty()) << h.reports[0].message;
    const auto& macros = h.platform.compile_calls[0].macros;
    // at() throws when the macro is missing, which fails the test instead of comparing with an
    // empty string.
    EXPECT_EQ((std::map<std::string, std::string>{macros.begin(), macros.end()}).at("DATA_TYPE"), k.data_type);
    for (const fakes::ViewCall& view : h.device.view_calls) EXPECT_EQ(view.uav.Format, k.format);
    h.Dispatch(instance);
    const auto& values = h.command_list.calls()[1].values;
    // Compares just the leading entries that the case lists, in the order the shader receives
    // them.
    EXPECT_EQ(std::vector<uint32_t>(values.begin(), values.begin() + k.constants.size()), k.constants);
    const fakes::CommandCall& dispatch = h.command_list.calls().back();
    EXPECT_EQ(dispatch.x, k.groups_x);
    EXPECT_EQ(dispatch.y, k.groups_y);
    EXPECT_EQ(dispatch.z, 1u);
    h.Destroy(instance);
  }
}

// Three prepares on one instance: the second swaps the kernel, the third fails to compile and must
// leave the second one in place but unusable for dispatch.
TEST_F(UpsampleInstance, SecondPrepareReplacesTheKernelAndACompileFailureKeepsIt) {
  const TensorInfo info = Nchw(kDTypeFloat32, 1, 3, 4, 4);
  void* instance = CreateAndPrepare(info);
  ID3D12Resource* second[] = {h.Resource("colour 2"), h.Resource("jitter 2"), h.Resource("upsampled 2"),
                              h.Resource("weight 2")};
  h.Prepare(instance, {info, info}, {second[0], second[1]}, h.declared_outputs, {second[2], second[3]});
  ASSERT_TRUE(h.reports.empty());
  EXPECT_EQ(h.device.pipeline_states[0]->refs(), 0u) << "first kernel destroyed";
  EXPECT_EQ(h.device.root_signatures[0]->refs(), 0u);
  // Two prepares of four views each, so the second set starts at index 4.
  ASSERT_EQ(h.device.view_calls.size(), 8u);
  for (size_t v = 0; v < 4; ++v) EXPECT_EQ(h.device.view_calls[4 + v].resource, second[v]);
  h.Dispatch(instance);
  EXPECT_EQ(h.command_list.calls()[0].object, static_cast<ID3D12RootSignature*>(h.device.root_signatures[1].get()));

  // This is the second kernel; the first was released by the prepare above.
  const details::ComputeKernel* kept = h.Get(instance)->kernel.get();
  h.platform.compile_result = E_FAIL;
  h.Prepare(instance, {info, info}, {color, jitter}, h.declared_outputs, {upsampled, weight});
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].status, details::kStatusInternal);
  // No compiler text was set, so the message ends at the name, with no colon after it.
  EXPECT_EQ(h.reports[0].message, "Can't compile shader ORXTAAUUpsample");
  EXPECT_EQ(h.Get(instance)->kernel.get(), kept);
  // The kernel still holds its one reference to the second pipeline.
  EXPECT_EQ(h.device.pipeline_states[1]->refs(), 1u);

  // The successful dispatch above left commands behind, which would hide whether the blocked one
  // records any.
  h.command_list.Clear();
  h.Dispatch(instance);
  // The first report is the failed prepare's and the second is dispatch's, as the list was not
  // cleared in between.
  ASSERT_EQ(h.reports.size(), 2u);
  EXPECT_EQ(h.reports[1].message, kNotPrepared);
  EXPECT_TRUE(h.command_list.calls().empty());
  h.Destroy(instance);
  EXPECT_TRUE(h.device.LiveObjects().empty());
}

TEST_F(UpsampleInstance, DispatchBeforeAnyPrepareAndDestroyOfAnUnpreparedInstance) {
  void* instance = h.Create({Nchw(kDTypeFloat16, 1, 3, 2, 2), Nchw(kDTypeFloat16, 1, 1, 1, 2)});
  ASSERT_NE(instance, nullptr);
  h.Dispatch(instance);
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].status, details::kStatusInternal);
  EXPECT_EQ(h.reports[0].message, kNotPrepared);
  EXPECT_TRUE(h.command_list.calls().empty());
  EXPECT_EQ(h.dispatched, 0);
  h.Destroy(instance);
  // An instance that was not prepared has asked the device for no root signature, so destroy has
  // none to release.
  EXPECT_TRUE(h.device.root_signatures.empty());
}

TEST_F(UpsampleInstance, CreateRejectsSizesBeyond32Bits) {
  // The outputs hold four times the pixels: 3 x 20000 x 20000 is 1.2 billion and fits, but 4.8
  // billion passes 4294967295. Zero channels still leave a weight of 80000 x 80000. The entries
  // with a zero extent expect the size message, so that check must come before the one for empty
  // colours.
  const TensorInfo cases[] = {
      Nchw(kDTypeFloat32, 1, 1, 0x80000000u, 1),    // doubled height overflows
      Nchw(kDTypeFloat32, 1, 1, 1, 0x80000000u),    // doubled width overflows
      Nchw(kDTypeFloat32, 1, 3, 65536, 65536),      // input count
      Nchw(kDTypeFloat16, 1, 3, 20000, 20000),      // input fits, upsampled colour does not
      Nchw(kDTypeFloat32, 1, 0, 40000, 40000),      // no colour elements, but the weight overflows
      Nchw(kDTypeFloat16, 0, 3, 32768, 32768),      // empty, but an output plane wraps to 0
  };
  for (const TensorInfo& info : cases) {
    SCOPED_TRACE(std::to_string(info.dims[1]) + " x " + std::to_string(info.dims[2]) + " x " +
                 std::to_string(info.dims[3]));
    h.reports.clear();
    EXPECT_EQ(h.Create({info, info}), nullptr);
    ASSERT_EQ(h.reports.size(), 1u);
    EXPECT_EQ(h.reports[0].status, details::kStatusInvalidShape);
    EXPECT_EQ(h.reports[0].message, kTooLarge);
  }
  // Not cleared between the cases, so one declared output from any of them would show.
  EXPECT_TRUE(h.declared_outputs.empty());
  // 1 x 1 x 1 x 2^30 - 1 doubles into 2 x (2^31 - 2), a count that fits; its grid of 2^27
  // groups is what refuses it now.
  h.reports.clear();
  EXPECT_EQ(h.Create({Nchw(kDTypeFloat32, 1, 1, 1, (1u << 30) - 1), Nchw(kDTypeFloat32, 1, 1, 1, 2)}), nullptr);
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].message,
            "ORXTAAUUpsample: color width of 1073741823 needs 134217728 thread groups; a dispatch takes at most 65535 "
            "per dimension (color width at most 524280)");
}

// One thread per input pixel in groups of 8 x 8.
TEST(UpsampleGrid, CreateRefusesGridsBeyondWhatADispatchTakes) {
  const std::string beyond = "needs 65536 thread groups; a dispatch takes at most 65535 per dimension";
  // 65535 groups x 8 = 524280 pixels, and 524281 already rounds up to 65536 groups. The limit is
  // the same for width and height because a thread handles a single pixel in both directions.
  ExpectGridLimits<UpsampleOp>({
      {"widest row", Nchw(kDTypeFloat32, 1, 3, 1, 524280), "", 65535, 1},
      {"one pixel wider", Nchw(kDTypeFloat32, 1, 3, 1, 524281),
       "ORXTAAUUpsample: color width of 524281 " + beyond + " (color width at most 524280)"},
      {"a row of 1 x 3 x 1 x 524288", Nchw(kDTypeFloat16, 1, 3, 1, 524288),
       "ORXTAAUUpsample: color width of 524288 " + beyond + " (color width at most 524280)"},
      {"tallest column", Nchw(kDTypeFloat16, 1, 1, 524280, 1), "", 1, 65535},
      {"one pixel taller", Nchw(kDTypeFloat16, 1, 1, 524281, 1),
       "ORXTAAUUpsample: color height of 524281 " + beyond + " (color height at most 524280)"},
  });
}

// Covers a zero in each of the four extents, with an expected message that begins with the
// operator's own name.
TEST_F(UpsampleInstance, CreateRejectsEmptyColorsAndDeclaresNothing) { ExpectEmptyColorsRefused(h); }

// Neighbours of the two accepted codes, 239 and 242, are among those refused, as are 0 and a
// negative one.
TEST_F(UpsampleInstance, CreateRejectsUnknownLayoutsAndDeclaresNothing) { ExpectUnknownLayoutsRefused(h); }

}  // namespace
}  // namespace qvx::taau::testing
