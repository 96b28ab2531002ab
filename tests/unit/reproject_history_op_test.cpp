// ORXTAAUReprojectHistory through its boundary shell against the recording fakes: what create,
// prepare, dispatch and destroy hand the host and the device, and what each failure leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fakes/allocation_counter.h"
#include "fakes/fake_command_list.h"
#include "fakes/fake_device.h"
#include "fakes/fake_platform.h"
#include "ops/reproject_history.h"
#include "plugin/operator_shell.h"

namespace qvx::taau::testing {
namespace {

using details::kDTypeFloat16;
using details::kDTypeFloat32;
using details::kLayoutNCHW;
using details::ReprojectHistoryOp;
using details::TensorInfo;
using Shell = details::OperatorShell<ReprojectHistoryOp>;

// Arguments follow the order of the layout: batch, channels, height, width. The reserved word is
// set to 0, which matters because ExpectTensor compares whole records.
TensorInfo Nchw(int32_t dtype, uint32_t n, uint32_t c, uint32_t h, uint32_t w) {
  return TensorInfo{dtype, kLayoutNCHW, {n, c, h, w}, 0};
}

// Owns its text, so a report stays readable after the callback that delivered it has returned.
struct Report {
  int32_t status;
  std::string message;
};

// CPU slot k of allocate_descriptors call b is 0x10000 + 0x100 b + 0x10 k; its GPU handle is
// that value plus kGpuOffset. Dispatch hands the operator the GPU handles of every slot of the
// latest prepare, in hand-out order, as a host does.
constexpr UINT64 kGpuOffset = 0x900000;
// Slot 2 of batch 1 is 0x10000 + 0x100 + 0x20 = 0x10120. Batches do not overlap as long as one
// requests at most 16 slots; these tests see requests of 2 and 4.
constexpr SIZE_T CpuSlot(SIZE_T batch, SIZE_T k) { return 0x10000 + 0x100 * batch + 0x10 * k; }

// The host side of the operator's callbacks. The callbacks carry no user pointer, so they
// reach the one live harness.
class Harness {
 public:
  // Registers itself as the live harness, so two must not exist at once: the second would take
  // over the callbacks, and either destructor would clear the pointer.
  Harness() {
    current = this;
    // The platform, the device and the four resources write to the same log, which is what lets a
    // test check the order of compiles, descriptor requests and object creation in one list.
    platform.AttachLog(&device.log);
    for (const char* label : {"history", "velocity", "color", "mask"}) {
      auto& resource = resources.emplace_back(std::make_unique<fakes::FakeResource>());
      resource->AttachLog(&device.log, label);
    }
  }
  ~Harness() { current = nullptr; }

  void* Create(const std::vector<TensorInfo>& inputs) {
    details::OpCreateContext context{};
    context.inputs = inputs.data();
    context.device = &device;
    context.declare_output = &DeclareOutput;
    context.report_error = &ReportError;
    void* instance = Shell::Create(&context);
    // The recording platform is installed after create has finished, so it takes effect from the
    // first prepare on. Create itself reaches the outside through the fake device and the
    // callbacks.
    if (instance != nullptr) Op(instance)->platform = &api;
    return instance;
  }

  void Prepare(void* instance, const std::vector<TensorInfo>& inputs,
               const std::vector<TensorInfo>& outputs) {
    // Follows the order of resources: history and velocity are inputs, colour and mask are
    // outputs.
    ID3D12Resource* const input_resources[] = {resources[0].get(), resources[1].get()};
    ID3D12Resource* const output_resources[] = {resources[2].get(), resources[3].get()};
    details::OpPrepareContext context{};
    context.instance = instance;
    context.inputs = inputs.data();
    context.input_resources = input_resources;
    context.outputs = outputs.data();
    context.output_resources = output_resources;
    context.device = &device;
    context.allocate_descriptors = &AllocateDescriptors;
    context.report_error = &ReportError;
    // Cleared before the call because AllocateDescriptors appends. Dispatch then sees the handles
    // of the latest prepare and none from an earlier one, even if that prepare fails midway.
    gpu_handles.clear();
    Shell::Prepare(&context);
  }

  void Dispatch(void* instance) {
    // Reads gpu_handles as the last Prepare left it, so a Dispatch without one passes an empty
    // list.
    details::OpDispatchContext context{};
    context.instance = instance;
    context.gpu_descriptors = gpu_handles.data();
    context.command_list = &command_list;
    context.on_dispatched = &OnDispatched;
    context.report_error = &ReportError;
    Shell::Dispatch(&context);
  }

  static ReprojectHistoryOp* Op(void* instance) { return static_cast<ReprojectHistoryOp*>(instance); }

  fakes::FakeDevice device;
  fakes::RecordingPlatform platform;
  fakes::FakeCommandList command_list;
  // Held through unique_ptr so the addresses passed to the operator and compared in the view
  // checks stay fixed.
  std::vector<std::unique_ptr<fakes::FakeResource>> resources;  // history, velocity, color, mask
  // The recording platform, except that compile call number fail_compile (0-based, counted
  // over the harness's life) fails with E_FAIL and no blobs.
  details::PlatformApi api{&Compile, platform.api().serialize_root_signature};
  // The counter starts at 0, so -1 matches no call and every compile goes through.
  int fail_compile = -1;
  int compiles = 0;

  std::vector<Report> reports;
  std::vector<TensorInfo> declared;
  std::vector<uint64_t> requests;
  // Each batch owns its own storage, and growing the outer vector moves the batches without
  // relocating their elements. Pointers returned by AllocateDescriptors thus stay valid after
  // later requests.
  std::vector<std::vector<D3D12_CPU_DESCRIPTOR_HANDLE>> cpu_slots;  // one batch per request
  std::vector<D3D12_GPU_DESCRIPTOR_HANDLE> gpu_handles;             // the latest prepare's
  std::vector<size_t> dispatched_after;  // command-list call count at each on_dispatched

 private:
  // The static callbacks have no other way to find their harness. It is null between harnesses, so
  // a callback that arrives then has no object to work on.
  static inline Harness* current = nullptr;

  static HRESULT WINAPI Compile(LPCVOID data, SIZE_T size, LPCSTR name, const D3D_SHADER_MACRO* defines,
                                ID3DInclude* include, LPCSTR entry, LPCSTR target, UINT flags1,
                                UINT flags2, ID3DBlob** code, ID3DBlob** errors) {
    Harness& h = *current;
    // The counter advances on every call, failed or not. A prepare that runs through compiles
    // twice, so numbers 0 and 1 belong to the first prepare, 2 to the copy shader of the second
    // and 3 to its reprojection shader.
    if (h.compiles++ == h.fail_compile) {
      h.device.log.Add("failed D3DCompile");
      *code = nullptr;
      *errors = nullptr;
      // Both blobs are left null, so the operator has no diagnostics to append to its message.
      return E_FAIL;
    }
    return h.platform.api().compile(data, size, name, defines, include, entry, target, flags1, flags2,
                                    code, errors);
  }
  static void ReportError(int32_t status, const char* message) { current->reports.push_back({status, message}); }
  static void DeclareOutput(const TensorInfo* output) { current->declared.push_back(*output); }
  static D3D12_CPU_DESCRIPTOR_HANDLE* AllocateDescriptors(uint64_t count) {
    Harness& h = *current;
    h.device.log.Add("allocate_descriptors " + std::to_string(count));
    h.requests.push_back(count);
    // Taken before the new batch is added, so the first request is batch 0 and its slots start at
    // 0x10000.
    const SIZE_T batch = h.cpu_slots.size();
    auto& slots = h.cpu_slots.emplace_back(count);
    for (SIZE_T k = 0; k < count; ++k) {
      slots[k].ptr = CpuSlot(batch, k);
      // Appended in the same order as the CPU slots, so the position in gpu_handles is the
      // hand-out position over the whole prepare: the copy kernel has 0 and 1, the reprojection 2
      // to 5.
      h.gpu_handles.push_back({CpuSlot(batch, k) + kGpuOffset});
    }
    return slots.data();
  }
  // Saves how many commands were already recorded, which shows where in the command stream the
  // notification came.
  static void OnDispatched() { current->dispatched_after.push_back(current->command_list.calls().size()); }
};

// Float16 history 1 x 3 x 1080 x 1920 with velocity 1 x 2 x 540 x 960.
struct FullHdCase {
  // The history is exactly twice the velocity in height and width, as create demands. The outputs
  // match what create declares for these inputs.
  std::vector<TensorInfo> inputs{Nchw(kDTypeFloat16, 1, 3, 1080, 1920), Nchw(kDTypeFloat16, 1, 2, 540, 960)};
  std::vector<TensorInfo> outputs{Nchw(kDTypeFloat16, 1, 3, 1080, 1920), Nchw(kDTypeFloat16, 1, 1, 1080, 1920)};
};

void ExpectTensor(const TensorInfo& t, const TensorInfo& expected) {
  // Compares whole records, the reserved word included, and prints the fields of the actual tensor
  // on failure.
  EXPECT_EQ(std::memcmp(&t, &expected, sizeof t), 0)
      << "{" << t.dtype << ", " << t.layout << ", " << t.dims[0] << ", " << t.dims[1] << ", " << t.dims[2]
      << ", " << t.dims[3] << ", " << t.reserved << "}";
}

// Keeps the order of the remaining events, so the result can be compared with an expected build
// sequence.
std::vector<std::string> DeviceEvents(const fakes::EventLog& log) {
  // The calls that build kernels, without reference traffic and names.
  std::vector<std::string> events;
  for (const std::string& e : log.events) {
    // These words may appear anywhere in an event, since a log line starts with the object's
    // label, as in "resource 1 Release".
    if (e.find("AddRef") != std::string::npos || e.find("Release") != std::string::npos ||
        e.find("SetName") != std::string::npos) {
      continue;
    }
    events.push_back(e);
  }
  return events;
}

TEST(ReprojectHistoryOp, Float16FullHdFrame) {
  Harness h;
  FullHdCase c;
  void* instance = h.Create(c.inputs);
  ASSERT_NE(instance, nullptr);
  ASSERT_EQ(h.declared.size(), 2u);
  // The codes are written as plain numbers, 101 for float16 and 240 for NCHW, so that a changed
  // constant would be noticed. The colour output repeats the history's shape; the mask has the
  // same size with a single channel.
  ExpectTensor(h.declared[0], TensorInfo{101, 240, {1, 3, 1080, 1920}, 0});
  ExpectTensor(h.declared[1], TensorInfo{101, 240, {1, 1, 1080, 1920}, 0});

  // Create makes one GPU object, the texture that the copy kernel fills and the reprojection
  // kernel samples.
  ASSERT_EQ(h.device.committed_resource_calls.size(), 1u);
  const fakes::CommittedResourceCall& texture = h.device.committed_resource_calls[0];
  EXPECT_EQ(texture.heap.Type, D3D12_HEAP_TYPE_DEFAULT);
  EXPECT_EQ(texture.heap.CPUPageProperty, D3D12_CPU_PAGE_PROPERTY_UNKNOWN);
  EXPECT_EQ(texture.heap.MemoryPoolPreference, D3D12_MEMORY_POOL_UNKNOWN);
  EXPECT_EQ(texture.heap.CreationNodeMask, 1u);
  EXPECT_EQ(texture.heap.VisibleNodeMask, 1u);
  EXPECT_EQ(texture.heap_flags, D3D12_HEAP_FLAG_NONE);
  EXPECT_EQ(texture.desc.Dimension, D3D12_RESOURCE_DIMENSION_TEXTURE2D);
  EXPECT_EQ(texture.desc.Alignment, 0u);
  EXPECT_EQ(texture.desc.Width, 1920u);
  EXPECT_EQ(texture.desc.Height, 1080u);
  EXPECT_EQ(texture.desc.DepthOrArraySize, 1);
  // In Direct3D 12, 0 asks for the full mip chain. The views further down address level 0.
  EXPECT_EQ(texture.desc.MipLevels, 0);
  // Four channels per texel although the history has three, since there is no three-channel format
  // with 16-bit floats.
  EXPECT_EQ(texture.desc.Format, DXGI_FORMAT_R16G16B16A16_FLOAT);
  EXPECT_EQ(texture.desc.SampleDesc.Count, 1u);
  EXPECT_EQ(texture.desc.SampleDesc.Quality, 0u);
  EXPECT_EQ(texture.desc.Layout, D3D12_TEXTURE_LAYOUT_UNKNOWN);
  EXPECT_EQ(texture.desc.Flags, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  EXPECT_EQ(texture.state, D3D12_RESOURCE_STATE_COMMON);
  EXPECT_FALSE(texture.has_clear_value);
  EXPECT_EQ(texture.riid, __uuidof(ID3D12Resource));
  ASSERT_NE(texture.created, nullptr);
  ID3D12Resource* history_texture = texture.created;

  h.Prepare(instance, c.inputs, c.outputs);
  ASSERT_TRUE(h.reports.empty()) << h.reports[0].message;
  const ReprojectHistoryOp& op = *Harness::Op(instance);
  // The four extents are followed by the element strides for batch, channel, row and column: 3 *
  // 1080 * 1920 = 6220800, 1080 * 1920 = 2073600, 1920 and 1.
  const uint32_t copy_constants[8] = {1, 3, 1080, 1920, 6220800, 2073600, 1920, 1};
  // Sizes, then the float32 reciprocals of the velocity's and the output's extents.
  const uint32_t reproject_constants[8] = {960,        540,        1920,       1080,
                                           0x3a888889, 0x3af2b9d6, 0x3a088889, 0x3a72b9d6};
  EXPECT_EQ(std::memcmp(&op.copy_constants, copy_constants, sizeof copy_constants), 0);
  // Compared as raw bits, so the reciprocals must match exactly: 1/960 and 1/540 for the velocity,
  // then 1/1920 and 1/1080 for the output.
  EXPECT_EQ(std::memcmp(&op.reproject_constants, reproject_constants, sizeof reproject_constants), 0);

  // The copy kernel is complete, views and all, before the reprojection kernel is compiled;
  // each kernel's slots are asked for right before its Finalize.
  const std::vector<std::string> build_order = {
      "platform D3DCompile", "allocate_descriptors 2", "platform D3D12SerializeRootSignature",
      "device CreateRootSignature", "device CreateComputePipelineState", "device CreateUnorderedAccessView",
      "device CreateUnorderedAccessView", "platform D3DCompile", "allocate_descriptors 4",
      "platform D3D12SerializeRootSignature", "device CreateRootSignature", "device CreateComputePipelineState",
      "device CreateShaderResourceView", "device CreateUnorderedAccessView", "device CreateUnorderedAccessView",
      "device CreateUnorderedAccessView"};
  std::vector<std::string> events = DeviceEvents(h.device.log);
  ASSERT_FALSE(events.empty());
  // The texture dates from create, before any kernel work. It is taken off the list so that the
  // rest can be compared with the build order of prepare.
  EXPECT_EQ(events.front(), "device CreateCommittedResource");
  events.erase(events.begin());
  EXPECT_EQ(events, build_order);
  // Two slots for the copy (buffer in, texture out) and four for the reprojection (history
  // texture, velocity, colour, mask). The sampler takes none because it is static in the root
  // signature.
  EXPECT_EQ(h.requests, (std::vector<uint64_t>{2, 4}));

  // Both compiles: own source names, the same three macros.
  ASSERT_EQ(h.platform.compile_calls.size(), 2u);
  const std::vector<std::pair<std::string, std::string>> macros = {
      {"DATA_TYPE", "half"}, {"DATA_TYPE_VECTOR", "half4"}, {"GROUP_SIZE", "8"}};
  for (int k = 0; k < 2; ++k) {
    // Sorted on a copy, so the comparison does not depend on the order in which the operator
    // defines its macros.
    auto sorted = h.platform.compile_calls[k].macros;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, macros) << "compile " << k;
  }
  EXPECT_EQ(h.platform.compile_calls[0].source_name, "CustomCopyToTexture");
  EXPECT_EQ(h.platform.compile_calls[1].source_name, "ORXTAAUReprojectHistory");
  // Both kernels carry the operator's name.
  ASSERT_EQ(h.device.root_signatures.size(), 2u);
  ASSERT_EQ(h.device.pipeline_states.size(), 2u);
  for (int k = 0; k < 2; ++k) {
    // The names come from the operator, so the copy kernel's objects also carry
    // ORXTAAUReprojectHistory although its shader is CustomCopyToTexture.
    EXPECT_EQ(h.device.root_signatures[k]->name(), "ORXTAAUReprojectHistory");
    EXPECT_EQ(h.device.pipeline_states[k]->name(), "ORXTAAUReprojectHistory");
  }

  // Root signatures: copy b0 (8), u1, u2; reprojection b0 (4), t1, u2, u3, u4 and the sampler.
  ASSERT_EQ(h.platform.serialize_calls.size(), 2u);
  struct Parameter {
    D3D12_ROOT_PARAMETER_TYPE type;
    D3D12_DESCRIPTOR_RANGE_TYPE range;  // tables only
    UINT reg;
    UINT constants;  // constants only
  };
  constexpr auto kTable = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  constexpr auto kConstants = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  constexpr auto kUav = D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
  constexpr auto kSrv = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
  // For the constants entries kUav is a mere filler, as the range is not examined there. Likewise
  // the trailing 0 of the table entries is not compared.
  const std::vector<Parameter> kernels[2] = {
      {{kConstants, kUav, 0, 8}, {kTable, kUav, 1, 0}, {kTable, kUav, 2, 0}},
      {{kConstants, kUav, 0, 8}, {kTable, kSrv, 1, 0}, {kTable, kUav, 2, 0}, {kTable, kUav, 3, 0},
       {kTable, kUav, 4, 0}}};
  for (int k = 0; k < 2; ++k) {
    const fakes::SerializeCall& call = h.platform.serialize_calls[k];
    ASSERT_EQ(call.parameters.size(), kernels[k].size()) << "kernel " << k;
    for (size_t i = 0; i < kernels[k].size(); ++i) {
      const D3D12_ROOT_PARAMETER& p = call.parameters[i];
      const Parameter& e = kernels[k][i];
      // Asserted before going on because the type says which member of the parameter's union holds
      // valid data.
      ASSERT_EQ(p.ParameterType, e.type) << "kernel " << k << " parameter " << i;
      if (e.type == kConstants) {
        EXPECT_EQ(p.Constants.ShaderRegister, e.reg);
        EXPECT_EQ(p.Constants.Num32BitValues, e.constants);
      } else {
        // Each binding has a table of its own with one range of one descriptor. Dispatch can
        // therefore point each root parameter at its own GPU handle.
        ASSERT_EQ(p.DescriptorTable.NumDescriptorRanges, 1u);
        EXPECT_EQ(call.ranges[i][0].RangeType, e.range) << "kernel " << k << " parameter " << i;
        EXPECT_EQ(call.ranges[i][0].BaseShaderRegister, e.reg);
        EXPECT_EQ(call.ranges[i][0].NumDescriptors, 1u);
      }
    }
  }
  EXPECT_TRUE(h.platform.serialize_calls[0].samplers.empty());
  // The sampler belongs to the reprojection kernel alone; the copy works on exact texels and needs
  // none.
  ASSERT_EQ(h.platform.serialize_calls[1].samplers.size(), 1u);
  const D3D12_STATIC_SAMPLER_DESC& s = h.platform.serialize_calls[1].samplers[0];
  EXPECT_EQ(s.Filter, D3D12_FILTER_MIN_MAG_LINEAR_MIP_POINT);
  EXPECT_EQ(s.AddressU, D3D12_TEXTURE_ADDRESS_MODE_WRAP);
  EXPECT_EQ(s.AddressV, D3D12_TEXTURE_ADDRESS_MODE_WRAP);
  EXPECT_EQ(s.AddressW, D3D12_TEXTURE_ADDRESS_MODE_WRAP);
  EXPECT_EQ(s.MipLODBias, 0.0f);
  EXPECT_EQ(s.MaxAnisotropy, 16u);
  EXPECT_EQ(s.ComparisonFunc, D3D12_COMPARISON_FUNC_LESS_EQUAL);
  EXPECT_EQ(s.BorderColor, D3D12_STATIC_BORDER_COLOR_OPAQUE_WHITE);
  EXPECT_EQ(s.MinLOD, 0.0f);
  EXPECT_EQ(s.MaxLOD, D3D12_FLOAT32_MAX);
  // Must agree with register s5 of g_history_sampler in the shader text.
  EXPECT_EQ(s.ShaderRegister, 5u);
  EXPECT_EQ(s.RegisterSpace, 0u);
  EXPECT_EQ(s.ShaderVisibility, D3D12_SHADER_VISIBILITY_ALL);

  // Views: resource, slot, element count and format of each binding.
  ASSERT_EQ(h.device.view_calls.size(), 6u);
  // What one view creation should have received. The element count applies to buffers only, so the
  // two texture views carry 0 there.
  struct View {
    ID3D12Resource* resource;
    SIZE_T slot;
    UINT elements;
    DXGI_FORMAT format;
  };
  // Counts are whole tensors: 3 * 1080 * 1920 = 6220800 for history and colour, 2 * 540 * 960 =
  // 1036800 for velocity, 1080 * 1920 = 2073600 for the mask. The history texture appears twice,
  // as the copy's writable target and as the reprojection's readable source.
  const View views[6] = {
      {h.resources[0].get(), CpuSlot(0, 0), 6220800, DXGI_FORMAT_R16_FLOAT},
      {history_texture, CpuSlot(0, 1), 0, DXGI_FORMAT_UNKNOWN},
      {history_texture, CpuSlot(1, 0), 0, DXGI_FORMAT_R16G16B16A16_FLOAT},
      {h.resources[1].get(), CpuSlot(1, 1), 1036800, DXGI_FORMAT_R16_FLOAT},
      {h.resources[2].get(), CpuSlot(1, 2), 6220800, DXGI_FORMAT_R16_FLOAT},
      {h.resources[3].get(), CpuSlot(1, 3), 2073600, DXGI_FORMAT_R16_FLOAT}};
  for (int k = 0; k < 6; ++k) {
    const fakes::ViewCall& v = h.device.view_calls[k];
    EXPECT_EQ(v.resource, views[k].resource) << "view " << k;
    EXPECT_EQ(v.handle.ptr, views[k].slot) << "view " << k;
    ASSERT_TRUE(v.has_desc);
    if (k == 1) {
      EXPECT_EQ(v.uav.ViewDimension, D3D12_UAV_DIMENSION_TEXTURE2D);
      // For a UAV, the unknown format means the view takes the format of the resource itself.
      EXPECT_EQ(v.uav.Format, DXGI_FORMAT_UNKNOWN);
      EXPECT_EQ(v.uav.Texture2D.MipSlice, 0u);
    } else if (k == 2) {
      // The kind is asserted first because it decides whether srv or uav holds the recorded
      // description.
      ASSERT_EQ(v.kind, fakes::ViewCall::Kind::kSrv);
      EXPECT_EQ(v.srv.ViewDimension, D3D12_SRV_DIMENSION_TEXTURE2D);
      EXPECT_EQ(v.srv.Format, views[k].format);
      EXPECT_EQ(v.srv.Texture2D.MostDetailedMip, 0u);
      EXPECT_EQ(v.srv.Texture2D.MipLevels, 1u);
    } else {
      ASSERT_EQ(v.kind, fakes::ViewCall::Kind::kUav);
      EXPECT_EQ(v.uav.ViewDimension, D3D12_UAV_DIMENSION_BUFFER);
      EXPECT_EQ(v.uav.Format, views[k].format) << "view " << k;
      EXPECT_EQ(v.uav.Buffer.NumElements, views[k].elements) << "view " << k;
    }
  }

  // Dispatch: copy from GPU handle 0, on_dispatched, reprojection from handle 2, on_dispatched.
  h.dispatched_after.reserve(2);
  {
    // Recording a frame must not touch the heap. The harness's own vector had its room reserved
    // just above, so its two push_back calls do not count against the operator.
    fakes::AllocationScope allocations;
    h.Dispatch(instance);
    EXPECT_EQ(allocations.count(), 0);
  }
  ASSERT_TRUE(h.reports.empty()) << h.reports[0].message;
  const auto gpu = [](SIZE_T batch, SIZE_T k) { return std::to_string(CpuSlot(batch, k) + kGpuOffset); };
  // Both kernels cover the output in groups of 8 x 8 texels: 1920 / 8 = 240 and 1080 / 8 = 135.
  // Root parameter 0 holds the constants and the tables follow from 1.
  const std::vector<std::string> commands = {
      "SetComputeRootSignature", "SetComputeRoot32BitConstants(0, 8 values, offset 0)",
      "SetComputeRootDescriptorTable(1, gpu " + gpu(0, 0) + ")",
      "SetComputeRootDescriptorTable(2, gpu " + gpu(0, 1) + ")", "SetPipelineState", "Dispatch(240, 135, 1)",
      "SetComputeRootSignature", "SetComputeRoot32BitConstants(0, 8 values, offset 0)",
      "SetComputeRootDescriptorTable(1, gpu " + gpu(1, 0) + ")",
      "SetComputeRootDescriptorTable(2, gpu " + gpu(1, 1) + ")",
      "SetComputeRootDescriptorTable(3, gpu " + gpu(1, 2) + ")",
      "SetComputeRootDescriptorTable(4, gpu " + gpu(1, 3) + ")", "SetPipelineState", "Dispatch(240, 135, 1)"};
  EXPECT_EQ(h.command_list.Described(), commands);
  // The copy takes 6 commands and the reprojection 8, so the notifications fall after command 6
  // and command 14, each directly behind its Dispatch. The host can then place a barrier before
  // the reprojection reads the texture.
  EXPECT_EQ(h.dispatched_after, (std::vector<size_t>{6, 14}));
  const auto calls = h.command_list.calls();
  // Commands 0 and 6 set the root signatures and 1 and 7 the constants, so these checks tie each
  // half of the stream to its own kernel.
  EXPECT_EQ(calls[0].object, static_cast<ID3D12RootSignature*>(h.device.root_signatures[0].get()));
  EXPECT_EQ(calls[6].object, static_cast<ID3D12RootSignature*>(h.device.root_signatures[1].get()));
  EXPECT_EQ(std::memcmp(calls[1].values.data(), copy_constants, sizeof copy_constants), 0);
  EXPECT_EQ(std::memcmp(calls[7].values.data(), reproject_constants, sizeof reproject_constants), 0);

  // Destroy: reprojection kernel, copy kernel (pipeline state before root signature), texture.
  h.device.log.events.clear();
  Shell::Destroy(instance);
  // The log was cleared just before, so the list holds the releases of destroy alone. They run in
  // reverse order of creation.
  EXPECT_EQ(h.device.log.events,
            (std::vector<std::string>{"pipeline state 2 Release", "root signature 2 Release",
                                      "pipeline state 1 Release", "root signature 1 Release",
                                      "resource 1 Release"}));
  EXPECT_TRUE(h.device.LiveObjects().empty());
  EXPECT_TRUE(h.platform.LiveBlobs().empty());
}

TEST(ReprojectHistoryOp, ViewFormatsFollowEachTensorsOwnType) {
  Harness h;
  // The history is float32 and the velocity float16, so a view that borrowed the other tensor's
  // type would get the wrong format.
  const std::vector<TensorInfo> inputs = {Nchw(kDTypeFloat32, 1, 3, 6, 10), Nchw(kDTypeFloat16, 1, 2, 3, 5)};
  // The mask's unknown code 102 is still viewed as 16-bit, unlike the float32 colour.
  const std::vector<TensorInfo> outputs = {Nchw(kDTypeFloat32, 1, 3, 6, 10), Nchw(102, 1, 1, 6, 10)};
  void* instance = h.Create(inputs);
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(h.device.committed_resource_calls[0].desc.Format, DXGI_FORMAT_R32G32B32A32_FLOAT);
  h.Prepare(instance, inputs, outputs);
  ASSERT_TRUE(h.reports.empty()) << h.reports[0].message;
  ASSERT_EQ(h.device.view_calls.size(), 6u);
  const DXGI_FORMAT formats[6] = {DXGI_FORMAT_R32_FLOAT,         DXGI_FORMAT_UNKNOWN,
                                  DXGI_FORMAT_R32G32B32A32_FLOAT, DXGI_FORMAT_R16_FLOAT,
                                  DXGI_FORMAT_R32_FLOAT,         DXGI_FORMAT_R16_FLOAT};
  for (int k = 0; k < 6; ++k) {
    const fakes::ViewCall& v = h.device.view_calls[k];
    EXPECT_EQ(v.kind == fakes::ViewCall::Kind::kSrv ? v.srv.Format : v.uav.Format, formats[k]) << "view " << k;
  }
  // The shader's element type follows the float32 history, even though the velocity and mask views
  // are 16-bit.
  EXPECT_EQ(h.platform.compile_calls[0].macros[0].second, "float");
  // A 6 x 10 output: the copy's grid and the reprojection's are 2 x 1 x 1 over the output.
  h.Dispatch(instance);
  // Group counts are rounded up: width 10 needs 2 groups of 8, height 6 needs 1. Index 5 is the
  // last command of the copy and 13 the last of the reprojection.
  EXPECT_EQ(h.command_list.Described()[5], "Dispatch(2, 1, 1)");
  EXPECT_EQ(h.command_list.Described()[13], "Dispatch(2, 1, 1)");
  Shell::Destroy(instance);
}

TEST(ReprojectHistoryOp, CreateRejectsBadShapesInOrder) {
  constexpr int32_t kShape = details::kStatusInvalidShape;
  const TensorInfo history = Nchw(kDTypeFloat16, 1, 3, 1080, 1920);
  const TensorInfo velocity = Nchw(kDTypeFloat16, 1, 2, 540, 960);
  TensorInfo nhwc_history = history;
  nhwc_history.layout = details::kLayoutNHWC;
  TensorInfo nhwc_velocity = velocity;
  nhwc_velocity.layout = details::kLayoutNHWC;
  // One pair of inputs with the message create must report. Where a pair breaks several rules, the
  // message shows which check comes first.
  struct Case {
    const char* name;
    TensorInfo history;
    TensorInfo velocity;
    const char* message;
  };
  // The limits are worked out per case: 3 * 65536 * 32768 is over 6.4 billion, and 8192 * 2 * 512
  // * 512 is exactly 2^32, one more than 32 bits can hold. With batch 0 the element count is 0, so
  // the plane size 65536 * 65536 = 2^32 has to be caught separately. Size checks precede those for
  // extents of 0, since the wrapping case with height 0 reports the former.
  const Case cases[] = {
      {"history layout 241", nhwc_history, velocity, "Expected NCHW for history"},
      {"both layouts 241", nhwc_history, nhwc_velocity, "Expected NCHW for history"},
      {"velocity layout 241", history, nhwc_velocity, "Expected NCHW for velocity"},
      {"four-channel history", Nchw(kDTypeFloat16, 1, 4, 1080, 1920), velocity, "Bad input channel number"},
      {"three-channel velocity", history, Nchw(kDTypeFloat16, 1, 3, 540, 960), "Bad input channel number"},
      {"odd history height", Nchw(kDTypeFloat16, 1, 3, 1081, 1920), velocity,
       "Input history size must be 2x velocity size"},
      {"wrong velocity width", history, Nchw(kDTypeFloat16, 1, 2, 540, 961),
       "Input history size must be 2x velocity size"},
      // 2 * 2^31 wraps to 0 in 32 bits, so a zero-height history "matches" it.
      {"doubling wraps", Nchw(kDTypeFloat16, 1, 3, 0, 1920), Nchw(kDTypeFloat16, 1, 2, 0x80000000u, 960),
       "Tensor too large: element count exceeds 32 bits"},
      {"history too large", Nchw(kDTypeFloat16, 1, 3, 65536, 32768), Nchw(kDTypeFloat16, 1, 2, 32768, 16384),
       "Tensor too large: element count exceeds 32 bits"},
      {"velocity batch too large", Nchw(kDTypeFloat16, 1, 3, 1024, 1024), Nchw(kDTypeFloat16, 8192, 2, 512, 512),
       "Tensor too large: element count exceeds 32 bits"},
      // With batch 0 the history holds no elements, but its planes still index the copy.
      {"history plane wraps", Nchw(kDTypeFloat16, 0, 3, 65536, 65536), Nchw(kDTypeFloat16, 1, 2, 32768, 32768),
       "Tensor too large: element count exceeds 32 bits"},
      {"history planes wrap", Nchw(kDTypeFloat16, 0, 3, 65536, 32768), Nchw(kDTypeFloat16, 1, 2, 32768, 16384),
       "Tensor too large: element count exceeds 32 bits"},
      {"history batch 0", Nchw(kDTypeFloat16, 0, 3, 8, 8), Nchw(kDTypeFloat16, 1, 2, 4, 4),
       "ORXTAAUReprojectHistory: history has an extent of 0"},
      {"history and velocity height 0", Nchw(kDTypeFloat16, 1, 3, 0, 8), Nchw(kDTypeFloat16, 1, 2, 0, 4),
       "ORXTAAUReprojectHistory: history has an extent of 0"},
      {"velocity batch 0", Nchw(kDTypeFloat16, 1, 3, 8, 8), Nchw(kDTypeFloat16, 0, 2, 4, 4),
       "ORXTAAUReprojectHistory: velocity has an extent of 0"},
  };
  for (const Case& c : cases) {
    Harness h;
    // A fresh harness per case, so the counts below belong to this pair alone.
    EXPECT_EQ(h.Create({c.history, c.velocity}), nullptr) << c.name;
    ASSERT_EQ(h.reports.size(), 1u) << c.name;
    EXPECT_EQ(h.reports[0].status, kShape) << c.name;
    EXPECT_EQ(h.reports[0].message, c.message) << c.name;
    // Rejection happens before any side effect: no output is declared and no texture requested.
    EXPECT_TRUE(h.declared.empty()) << c.name;
    EXPECT_TRUE(h.device.committed_resource_calls.empty()) << c.name;
  }
}

TEST(ReprojectHistoryOp, CreateTakesTheBatchFromTheHistoryOnly) {
  Harness h;
  // The batches differ, 2 for the history and 1 for the velocity. Create accepts this, and both
  // declared outputs take 2.
  void* instance = h.Create({Nchw(kDTypeFloat32, 2, 3, 6, 10), Nchw(kDTypeFloat32, 1, 2, 3, 5)});
  ASSERT_NE(instance, nullptr);
  ASSERT_EQ(h.declared.size(), 2u);
  ExpectTensor(h.declared[0], TensorInfo{100, 240, {2, 3, 6, 10}, 0});
  ExpectTensor(h.declared[1], TensorInfo{100, 240, {2, 1, 6, 10}, 0});
  Shell::Destroy(instance);
}

TEST(ReprojectHistoryOp, TextureAllocationFailure) {
  // Running out of memory and a refused description lead to the same status and message; the
  // device's code does not show through.
  for (HRESULT hr : {E_OUTOFMEMORY, E_INVALIDARG}) {
    Harness h;
    h.device.FailNext(fakes::DeviceCall::kCreateCommittedResource, hr);
    FullHdCase c;
    EXPECT_EQ(h.Create(c.inputs), nullptr);
    ASSERT_EQ(h.reports.size(), 1u);
    EXPECT_EQ(h.reports[0].status, details::kStatusInternal);
    EXPECT_EQ(h.reports[0].message, "Failed to allocate texture");
    EXPECT_EQ(h.declared.size(), 2u);  // the outputs come first
    // The half-built instance must leave nothing alive on the device, since the host gets null
    // back and has nothing to destroy.
    EXPECT_TRUE(h.device.LiveObjects().empty());
  }
}

TEST(ReprojectHistoryOp, FailedCopyCompileKeepsTheEarlierKernels) {
  Harness h;
  FullHdCase c;
  void* instance = h.Create(c.inputs);
  h.Prepare(instance, c.inputs, c.outputs);
  ASSERT_TRUE(h.reports.empty());
  ReprojectHistoryOp& op = *Harness::Op(instance);
  // Kept as bare addresses for comparison after the second prepare, to tell a kept kernel from a
  // replaced one.
  const details::ComputeKernel* copy_kernel = op.copy_kernel.get();
  const details::ComputeKernel* reproject_kernel = op.reproject_kernel.get();
  // Zeroed so that the values seen later can only come from the second prepare.
  op.copy_constants = {};
  op.reproject_constants = {};

  h.fail_compile = 2;  // the copy shader of the second prepare
  h.Prepare(instance, c.inputs, c.outputs);
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].status, details::kStatusInternal);
  // The message ends after the shader's name because the failed compile delivered no error blob.
  EXPECT_EQ(h.reports[0].message, "Can't compile shader CustomCopyToTexture");
  EXPECT_EQ(op.copy_kernel.get(), copy_kernel);
  EXPECT_EQ(op.reproject_kernel.get(), reproject_kernel);
  EXPECT_EQ(op.copy_constants.dims_nchw[3], 1920u);  // refilled before the compile
  EXPECT_EQ(op.reproject_constants.dst_width, 0u);   // not reached
  // Slots are requested after a successful compile, so the count is still that of the first
  // prepare.
  EXPECT_EQ(h.requests.size(), 2u);                  // no slots asked for

  // Not ready: dispatch records nothing.
  h.Dispatch(instance);
  // The reports were not cleared, so the prepare's failure is still entry 0 and the dispatch's is
  // entry 1.
  ASSERT_EQ(h.reports.size(), 2u);
  EXPECT_EQ(h.reports[1].status, details::kStatusInternal);
  EXPECT_EQ(h.reports[1].message, "ORXTAAUReprojectHistory: dispatch before a successful prepare");
  EXPECT_TRUE(h.command_list.calls().empty());
  EXPECT_TRUE(h.dispatched_after.empty());
  Shell::Destroy(instance);
  EXPECT_TRUE(h.device.LiveObjects().empty());
}

TEST(ReprojectHistoryOp, FailedReprojectionCompileComesAfterTheNewCopyKernel) {
  Harness h;
  FullHdCase c;
  void* instance = h.Create(c.inputs);
  h.Prepare(instance, c.inputs, c.outputs);
  ASSERT_TRUE(h.reports.empty());
  ReprojectHistoryOp& op = *Harness::Op(instance);
  const details::ComputeKernel* copy_kernel = op.copy_kernel.get();
  const details::ComputeKernel* reproject_kernel = op.reproject_kernel.get();
  // Clearing these alone is enough here: the reprojection constants must be written again before
  // its shader is compiled.
  op.reproject_constants = {};

  h.fail_compile = 3;  // the reprojection shader of the second prepare
  h.Prepare(instance, c.inputs, c.outputs);
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].message, "Can't compile shader ORXTAAUReprojectHistory");
  // The copy kernel is swapped in as soon as it is complete, without waiting for the reprojection
  // kernel. After this failure the operator holds a new copy kernel beside an old reprojection
  // kernel.
  EXPECT_NE(op.copy_kernel.get(), copy_kernel);
  EXPECT_TRUE(op.copy_kernel->IsReady());
  EXPECT_EQ(op.reproject_kernel.get(), reproject_kernel);
  EXPECT_EQ(op.reproject_constants.src_width, 960u);
  // The third request serves the new copy kernel. No fourth follows, since the reprojection
  // compile failed before its slots were due.
  EXPECT_EQ(h.requests, (std::vector<uint64_t>{2, 4, 2}));
  ASSERT_EQ(h.device.view_calls.size(), 8u);  // the new copy kernel's views, in the new slots
  // Views 0 to 5 come from the first prepare. The two new ones go to batch 2, not to the slots
  // used before.
  EXPECT_EQ(h.device.view_calls[6].handle.ptr, CpuSlot(2, 0));
  EXPECT_EQ(h.device.view_calls[7].handle.ptr, CpuSlot(2, 1));
  // The first copy kernel is gone.
  EXPECT_EQ(h.device.root_signatures[0]->refs(), 0u);
  // Replacing the kernel dropped the last reference to its objects, so the swap does not leak
  // them.
  EXPECT_EQ(h.device.pipeline_states[0]->refs(), 0u);

  h.Dispatch(instance);
  // Both kernels exist, but they stem from different prepares. Dispatch goes by whether the last
  // prepare ran to its end, so it reports an error and records nothing.
  EXPECT_EQ(h.reports.size(), 2u);
  EXPECT_TRUE(h.command_list.calls().empty());
  Shell::Destroy(instance);
  EXPECT_TRUE(h.device.LiveObjects().empty());
}

TEST(ReprojectHistoryOp, SecondPrepareReplacesBothKernelsAndKeepsTheTexture) {
  Harness h;
  FullHdCase c;
  void* instance = h.Create(c.inputs);
  h.Prepare(instance, c.inputs, c.outputs);
  h.Prepare(instance, c.inputs, c.outputs);
  ASSERT_TRUE(h.reports.empty());
  // Each prepare asks for its own slots, which become batches 2 and 3 for the second one.
  EXPECT_EQ(h.requests, (std::vector<uint64_t>{2, 4, 2, 4}));
  // The texture belongs to create, so preparing again must not allocate another.
  EXPECT_EQ(h.device.committed_resource_calls.size(), 1u);
  // First kernels released; texture, second kernels alive.
  EXPECT_EQ(h.device.LiveObjects(),
            (std::vector<std::string>{"root signature 3 (1)", "root signature 4 (1)", "pipeline state 3 (1)",
                                      "pipeline state 4 (1)", "resource 1 (1)"}));

  h.Dispatch(instance);
  ASSERT_TRUE(h.reports.empty());
  const auto calls = h.command_list.calls();
  ASSERT_EQ(calls.size(), 14u);
  // Commands 2 and 3 are the copy's tables and must point at batch 2, not at the slots of the
  // first prepare.
  EXPECT_EQ(calls[2].handle.ptr, CpuSlot(2, 0) + kGpuOffset);
  EXPECT_EQ(calls[3].handle.ptr, CpuSlot(2, 1) + kGpuOffset);
  for (UINT i = 1; i <= 4; ++i) {
    // Command 7 sets the reprojection constants, so table i is command 7 + i and uses slot i - 1
    // of batch 3.
    EXPECT_EQ(calls[7 + i].index, i);
    EXPECT_EQ(calls[7 + i].handle.ptr, CpuSlot(3, i - 1) + kGpuOffset) << "table " << i;
  }
  Shell::Destroy(instance);
  EXPECT_TRUE(h.device.LiveObjects().empty());
}

TEST(ReprojectHistoryOp, PrepareWithAnotherHistorySizeBuildsNothingAndBlocksDispatch) {
  Harness h;
  FullHdCase c;
  void* instance = h.Create(c.inputs);
  h.Prepare(instance, c.inputs, c.outputs);
  ASSERT_TRUE(h.reports.empty());
  // Both counts are snapshots taken after a good prepare, to show below that the refused ones
  // added nothing.
  const size_t compiles = h.platform.compile_calls.size();
  const size_t events = h.device.log.events.size();

  // Changes the width alone, then the height alone. The velocity is halved along with it, 961 and
  // 539, so the 2x rule still holds and the difference from the texture made at create is the sole
  // reason to refuse.
  for (const TensorInfo history : {Nchw(kDTypeFloat16, 1, 3, 1080, 1922), Nchw(kDTypeFloat16, 1, 3, 1078, 1920)}) {
    const std::vector<TensorInfo> inputs = {history, Nchw(kDTypeFloat16, 1, 2, history.dims[2] / 2, history.dims[3] / 2)};
    h.reports.clear();
    h.Prepare(instance, inputs, c.outputs);
    ASSERT_EQ(h.reports.size(), 1u);
    EXPECT_EQ(h.reports[0].status, details::kStatusInvalidShape);
    EXPECT_EQ(h.reports[0].message, "History size differs from the size at create");
  }
  EXPECT_EQ(h.platform.compile_calls.size(), compiles);
  EXPECT_EQ(h.requests.size(), 2u);
  // The constants also keep their old values, so the size is checked before anything in the
  // operator is written.
  EXPECT_EQ(Harness::Op(instance)->copy_constants.dims_nchw[3], 1920u);
  EXPECT_EQ(Harness::Op(instance)->reproject_constants.src_width, 960u);
  // Only the texture's GetDesc was called: nothing created, released or named.
  EXPECT_EQ(h.device.log.events.size(), events);

  // The prepare did not complete: the kernels of the earlier one no longer record, since the
  // host may have handed out their descriptors again.
  h.reports.clear();
  h.Dispatch(instance);
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].message, "ORXTAAUReprojectHistory: dispatch before a successful prepare");
  EXPECT_TRUE(h.command_list.calls().empty());
  EXPECT_TRUE(h.dispatched_after.empty());

  h.reports.clear();
  // The block is not permanent: a prepare with the original size makes dispatch work again on the
  // same instance.
  h.Prepare(instance, c.inputs, c.outputs);
  h.Dispatch(instance);
  EXPECT_TRUE(h.reports.empty());
  // Exactly one frame's worth of commands, since the refused dispatch above recorded none.
  EXPECT_EQ(h.command_list.calls().size(), 14u);
  Shell::Destroy(instance);
}

TEST(ReprojectHistoryOp, DispatchBeforePrepareRecordsNothing) {
  Harness h;
  FullHdCase c;
  void* instance = h.Create(c.inputs);
  // Create alone leaves the instance without kernels. Dispatch must report that through the
  // callback instead of using the missing kernels.
  h.Dispatch(instance);
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].status, details::kStatusInternal);
  EXPECT_EQ(h.reports[0].message, "ORXTAAUReprojectHistory: dispatch before a successful prepare");
  EXPECT_TRUE(h.command_list.calls().empty());
  // The host must not be told of a dispatch that was not recorded, or it would count work that
  // does not exist.
  EXPECT_TRUE(h.dispatched_after.empty());
  Shell::Destroy(instance);
}

TEST(ReprojectHistoryOp, DestroyOfAnUnpreparedInstanceReleasesOnlyTheTexture) {
  Harness h;
  FullHdCase c;
  void* instance = h.Create(c.inputs);
  // These are the resources the device created, here the history texture, as opposed to
  // h.resources, which belong to the host.
  ASSERT_EQ(h.device.resources.size(), 1u);
  EXPECT_EQ(h.device.resources[0]->refs(), 1u);
  h.device.log.events.clear();
  Shell::Destroy(instance);
  // With no kernels built, the texture's release is the one event destroy may cause.
  EXPECT_EQ(h.device.log.events, (std::vector<std::string>{"resource 1 Release"}));
  EXPECT_EQ(h.device.resources[0]->refs(), 0u);
  // The operator must not drop references it does not own, so the host's four resources keep their
  // count of 1.
  for (const auto& r : h.resources) EXPECT_EQ(r->refs(), 1u) << r->label();  // the host's, untouched
  Shell::Destroy(nullptr);  // ignored
}

}  // namespace
}  // namespace qvx::taau::testing
