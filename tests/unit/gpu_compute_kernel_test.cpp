// The compute kernel against recording fakes: root signatures, Finalize's order of calls and
// releases, views, dispatch recording, failures and reference counts.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fakes/allocation_counter.h"
#include "fakes/fake_command_list.h"
#include "fakes/fake_device.h"
#include "fakes/fake_platform.h"
#include "gpu/compute_kernel.h"
#include "plugin/errors.h"

namespace qvx::taau::details {
namespace {

using fakes::AllocationScope;
using fakes::CommandCall;
using fakes::DeviceCall;
using fakes::FakeCommandList;
using fakes::FakeDevice;
using fakes::FakeResource;
using fakes::RecordingPlatform;
using fakes::SerializeCall;
using fakes::ViewCall;
using Strings = std::vector<std::string>;

// The history sampler as the reprojection operator declares it. Register, space and
// visibility are the kernel's to set, so they start out wrong here.
D3D12_STATIC_SAMPLER_DESC HistorySampler() {
  D3D12_STATIC_SAMPLER_DESC sampler{};
  sampler.Filter = D3D12_FILTER_MIN_MAG_LINEAR_MIP_POINT;
  sampler.AddressU = D3D12_TEXTURE_ADDRESS_MODE_WRAP;
  sampler.AddressV = D3D12_TEXTURE_ADDRESS_MODE_WRAP;
  sampler.AddressW = D3D12_TEXTURE_ADDRESS_MODE_WRAP;
  sampler.MipLODBias = 0.0f;
  sampler.MaxAnisotropy = 16;
  sampler.ComparisonFunc = D3D12_COMPARISON_FUNC_LESS_EQUAL;
  sampler.BorderColor = D3D12_STATIC_BORDER_COLOR_OPAQUE_WHITE;
  sampler.MinLOD = 0.0f;
  sampler.MaxLOD = D3D12_FLOAT32_MAX;
  sampler.ShaderRegister = 99;
  sampler.RegisterSpace = 7;
  sampler.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  return sampler;
}

// A value other than ALL is printed as its number, so a wrong visibility can be read from the
// failed comparison.
std::string Visibility(D3D12_SHADER_VISIBILITY visibility) {
  return visibility == D3D12_SHADER_VISIBILITY_ALL ? "all stages" : "visibility " + std::to_string(visibility);
}

// Turns one range into text such as "UAV u2 space 0, 1 descriptor, appended", so a whole root
// signature can be compared as a list of strings and a mismatch names the field that differs.
std::string DescribeRange(const D3D12_DESCRIPTOR_RANGE& range) {
  std::string text;
  switch (range.RangeType) {
    case D3D12_DESCRIPTOR_RANGE_TYPE_SRV:
      text = "SRV t";
      break;
    case D3D12_DESCRIPTOR_RANGE_TYPE_UAV:
      text = "UAV u";
      break;
    case D3D12_DESCRIPTOR_RANGE_TYPE_CBV:
      text = "CBV b";
      break;
    case D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER:
      text = "sampler s";
      break;
  }
  text += std::to_string(range.BaseShaderRegister) + " space " + std::to_string(range.RegisterSpace) + ", " +
          std::to_string(range.NumDescriptors) + " descriptor, ";
  // The append marker is a special offset value and not a position, so it is written as a word.
  text += range.OffsetInDescriptorsFromTableStart == D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND
              ? std::string("appended")
              : "offset " + std::to_string(range.OffsetInDescriptorsFromTableStart);
  return text;
}

// Only the union member that ParameterType selects is read. A kind that the kernel is not expected
// to use, such as a root descriptor, turns into "parameter type" and its number, which matches no
// expected string.
std::string DescribeParameter(const D3D12_ROOT_PARAMETER& parameter) {
  switch (parameter.ParameterType) {
    case D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS:
      return "constants b" + std::to_string(parameter.Constants.ShaderRegister) + " space " +
             std::to_string(parameter.Constants.RegisterSpace) + ", " +
             std::to_string(parameter.Constants.Num32BitValues) + " values, " +
             Visibility(parameter.ShaderVisibility);
    case D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE: {
      std::string text = "table:";
      for (UINT i = 0; i < parameter.DescriptorTable.NumDescriptorRanges; ++i) {
        text += " " + DescribeRange(parameter.DescriptorTable.pDescriptorRanges[i]) + ",";
      }
      return text + " " + Visibility(parameter.ShaderVisibility);
    }
    default:
      return "parameter type " + std::to_string(parameter.ParameterType);
  }
}

// Parameters come first, in the order of their root indices, and static samplers follow because
// they take no root index. In the expected lists the position of a table is therefore the index
// that RecordDispatch must bind it to.
Strings DescribeRootSignature(const SerializeCall& call) {
  Strings described;
  for (const D3D12_ROOT_PARAMETER& parameter : call.parameters) described.push_back(DescribeParameter(parameter));
  for (const D3D12_STATIC_SAMPLER_DESC& sampler : call.samplers) {
    described.push_back("sampler s" + std::to_string(sampler.ShaderRegister) + " space " +
                        std::to_string(sampler.RegisterSpace) + ", " + Visibility(sampler.ShaderVisibility));
  }
  return described;
}

const std::string kB0 = "constants b0 space 0, ";
// Must build exactly the text that DescribeParameter gives for a table with one range: Table("UAV
// u1") is "table: UAV u1 space 0, 1 descriptor, appended, all stages".
std::string Table(const char* kind_and_register) {
  return std::string("table: ") + kind_and_register + " space 0, 1 descriptor, appended, all stages";
}

enum class Kernel { kCopy, kReproject, kUnjitter, kUpsample };

// Connects a ComputeKernel to a fake device, platform and command list and to five resources that
// the host would own. A typical test makes a kernel, declares its bindings, calls Finalize with
// descriptor slots and then compares what the fakes recorded. The kernels are locals of the test
// bodies, so they are gone by TearDown, which can then check that the reference counts are back
// where they started.
class ComputeKernelTest : public testing::Test {
 protected:
  void SetUp() override {
    // Platform and device write to one log, so tests can check the order of calls across both,
    // such as a blob released between two device calls.
    platform.AttachLog(&device.log);
    // The host's resources get no log, which keeps them out of the event lists; their reference
    // counts are checked in TearDown instead.
    for (FakeResource* resource : HostResources()) resource->AttachLog(nullptr, "");
  }

  // Every object the kernel created is released and every borrowed one is untouched.
  void TearDown() override {
    EXPECT_EQ(device.LiveObjects(), Strings{});
    EXPECT_EQ(platform.LiveBlobs(), Strings{});
    // One reference is the fake's own, so a higher count means that a kernel kept a reference and
    // a lower one that it released too often.
    EXPECT_EQ(device.refs(), 1u);
    EXPECT_EQ(command_list.refs(), 1u);
    for (FakeResource* resource : HostResources()) EXPECT_EQ(resource->refs(), 1u) << Label(resource);
  }

  std::vector<FakeResource*> HostResources() { return {&color, &jitter, &output, &mask, &history}; }

  std::string Label(const ID3D12Resource* resource) const {
    if (resource == &color) return "color";
    if (resource == &jitter) return "jitter";
    if (resource == &output) return "output";
    if (resource == &mask) return "mask";
    if (resource == &history) return "history";
    return resource == nullptr ? "null" : "unknown";
  }

  // Returned by pointer so that a test can destroy the kernel with reset() and look at the
  // releases before the fixture goes away.
  std::unique_ptr<ComputeKernel> MakeKernel(std::vector<uint8_t> bytecode = {0xC0, 0xDE, 0x01, 0x02}) {
    return std::make_unique<ComputeKernel>(&device, std::move(bytecode), platform.api());
  }

  // Declarations in the operators' register order.
  void Declare(Kernel kernel, ComputeKernel& k) {
    switch (kernel) {
      case Kernel::kCopy:
        k.AddRootConstants(8);
        k.AddBufferUav(&color, 48, DXGI_FORMAT_R32_FLOAT);
        k.AddTextureUav(&history);
        break;
      case Kernel::kReproject:
        k.AddRootConstants(4);
        k.AddTextureSrv(&history);
        k.AddBufferUav(&jitter, 32, DXGI_FORMAT_R16_FLOAT);
        k.AddBufferUav(&output, 48, DXGI_FORMAT_R16_FLOAT);
        k.AddBufferUav(&mask, 16, DXGI_FORMAT_R16_FLOAT);
        k.AddStaticSampler(HistorySampler());
        break;
      case Kernel::kUnjitter:
        k.AddRootConstants(2);
        k.AddBufferUav(&color, 48, DXGI_FORMAT_R32_FLOAT);
        k.AddBufferUav(&jitter, 2, DXGI_FORMAT_R32_FLOAT);
        k.AddBufferUav(&output, 48, DXGI_FORMAT_R32_FLOAT);
        break;
      case Kernel::kUpsample:
        k.AddRootConstants(4);
        // The counts are elements, not bytes: 48 elements of R32_FLOAT fill the 192 bytes of
        // color, 2 fill the 8 of jitter, 192 fill the 768 of output and 64 fill the 256 of mask.
        k.AddBufferUav(&color, 48, DXGI_FORMAT_R32_FLOAT);
        k.AddBufferUav(&jitter, 2, DXGI_FORMAT_R32_FLOAT);
        k.AddBufferUav(&output, 192, DXGI_FORMAT_R32_FLOAT);
        k.AddBufferUav(&mask, 64, DXGI_FORMAT_R32_FLOAT);
        break;
    }
  }

  FakeDevice device;
  RecordingPlatform platform;
  FakeCommandList command_list;
  FakeResource color{fakes::BufferDesc(192)};
  FakeResource jitter{fakes::BufferDesc(8)};
  FakeResource output{fakes::BufferDesc(768)};
  FakeResource mask{fakes::BufferDesc(256)};
  FakeResource history{fakes::Texture2DDesc(8, 4, DXGI_FORMAT_R32G32B32A32_FLOAT)};
  // CPU handles step by 32 and GPU handles by 1 from different starts, so a handle taken from the
  // wrong array or the wrong slot is visible in the recorded text.
  const std::array<D3D12_CPU_DESCRIPTOR_HANDLE, 8> cpu{{{1000}, {1032}, {1064}, {1096}, {1128}, {1160}, {1192}, {1224}}};
  const std::array<D3D12_GPU_DESCRIPTOR_HANDLE, 8> gpu{{{500}, {501}, {502}, {503}, {504}, {505}, {506}, {507}}};
};

TEST_F(ComputeKernelTest, RootSignaturesOfTheFourKernels) {
  struct Case {
    Kernel kernel;
    const char* name;
    Strings root_signature;
  };
  const Case cases[] = {
      {Kernel::kCopy,
       "CustomCopyToTexture",
       {kB0 + "8 values, all stages", Table("UAV u1"), Table("UAV u2")}},
      {Kernel::kReproject,
       "ORXTAAUReprojectHistory",
       {kB0 + "4 values, all stages", Table("SRV t1"), Table("UAV u2"), Table("UAV u3"), Table("UAV u4"),
        "sampler s5 space 0, all stages"}},
      {Kernel::kUnjitter,
       "ORXTAAUUnjitterColor",
       {kB0 + "2 values, all stages", Table("UAV u1"), Table("UAV u2"), Table("UAV u3")}},
      {Kernel::kUpsample,
       "ORXTAAUUpsample",
       {kB0 + "4 values, all stages", Table("UAV u1"), Table("UAV u2"), Table("UAV u3"), Table("UAV u4")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kernel = MakeKernel();
    Declare(c.kernel, *kernel);
    kernel->Finalize(c.name, cpu.data());
    EXPECT_TRUE(kernel->IsReady());

    ASSERT_FALSE(platform.serialize_calls.empty());
    // The platform is shared by all rounds, so the last call is the one made by this round's
    // kernel.
    const SerializeCall& call = platform.serialize_calls.back();
    EXPECT_EQ(DescribeRootSignature(call), c.root_signature);
    EXPECT_EQ(call.version, D3D_ROOT_SIGNATURE_VERSION_1);
    EXPECT_EQ(call.flags, D3D12_ROOT_SIGNATURE_FLAG_NONE);
    // The kernel does not ask for the serializer's error text, so a failure is known by its
    // HRESULT alone.
    EXPECT_FALSE(call.error_blob_requested);
    // Takes the constants and the samplers off the list, as neither is a binding that needs a
    // descriptor. The reprojection kernel has 6 entries, less 1 and less 1, which leaves 4
    // bindings.
    EXPECT_EQ(kernel->binding_count(), c.root_signature.size() - 1 - call.samplers.size());
    EXPECT_EQ(device.root_signatures.back()->name(), c.name);
    EXPECT_EQ(device.pipeline_states.back()->name(), c.name);
  }
}

TEST_F(ComputeKernelTest, StaticSamplerKeepsEveryFieldAtTheNextRegister) {
  auto kernel = MakeKernel();
  Declare(Kernel::kReproject, *kernel);
  kernel->Finalize("ORXTAAUReprojectHistory", cpu.data());

  ASSERT_EQ(platform.serialize_calls.size(), 1u);
  ASSERT_EQ(platform.serialize_calls[0].samplers.size(), 1u);
  const D3D12_STATIC_SAMPLER_DESC& s = platform.serialize_calls[0].samplers[0];
  EXPECT_EQ(s.Filter, D3D12_FILTER_MIN_MAG_LINEAR_MIP_POINT);
  // Pins the number as well as the name, so the test does not rest on the header's enumerator
  // alone.
  EXPECT_EQ(s.Filter, 0x14);
  EXPECT_EQ(s.AddressU, D3D12_TEXTURE_ADDRESS_MODE_WRAP);
  EXPECT_EQ(s.AddressV, D3D12_TEXTURE_ADDRESS_MODE_WRAP);
  EXPECT_EQ(s.AddressW, D3D12_TEXTURE_ADDRESS_MODE_WRAP);
  EXPECT_EQ(s.MipLODBias, 0.0f);
  EXPECT_EQ(s.MaxAnisotropy, 16u);
  EXPECT_EQ(s.ComparisonFunc, D3D12_COMPARISON_FUNC_LESS_EQUAL);
  EXPECT_EQ(s.BorderColor, D3D12_STATIC_BORDER_COLOR_OPAQUE_WHITE);
  EXPECT_EQ(s.MinLOD, 0.0f);
  uint32_t max_lod_bits;
  // Compares the bits and not the float: 0x7F7FFFFF is the largest finite value, so the limit
  // passed through the kernel without any rounding.
  std::memcpy(&max_lod_bits, &s.MaxLOD, sizeof max_lod_bits);
  EXPECT_EQ(max_lod_bits, 0x7F7FFFFFu);
  // HistorySampler sets register 99, space 7 and pixel visibility, and the kernel must replace all
  // three. Register 5 is the next free one after the constants at 0, the SRV at 1 and the UAVs at
  // 2 to 4.
  EXPECT_EQ(s.ShaderRegister, 5u);
  EXPECT_EQ(s.RegisterSpace, 0u);
  EXPECT_EQ(s.ShaderVisibility, D3D12_SHADER_VISIBILITY_ALL);
}

TEST_F(ComputeKernelTest, OneRegisterCounterServesEveryClass) {
  auto kernel = MakeKernel();
  kernel->AddStaticSampler(HistorySampler());
  kernel->AddRootConstants(3);
  kernel->AddTextureSrv(&history);
  kernel->AddStaticSampler(HistorySampler());
  kernel->AddTextureUav(&history);
  kernel->Finalize("registers", cpu.data());

  ASSERT_EQ(platform.serialize_calls.size(), 1u);
  // Each declaration takes the next number whatever its class: sampler 0, constants 1, SRV 2,
  // sampler 3, UAV 4. With a counter per class the SRV would be t0. Samplers use up registers but
  // no root parameters, so the constants are still parameter 0.
  EXPECT_EQ(DescribeRootSignature(platform.serialize_calls[0]),
            (Strings{"constants b1 space 0, 3 values, all stages", Table("SRV t2"), Table("UAV u4"),
                     "sampler s0 space 0, all stages", "sampler s3 space 0, all stages"}));
}

TEST_F(ComputeKernelTest, RangesStayValidWhileTheParameterListGrows) {
  auto kernel = MakeKernel();
  kernel->AddRootConstants(1);
  Strings expected{kB0 + "1 values, all stages"};
  // A table parameter points to its descriptor range. Adding 24 of them makes a growing list move
  // its elements several times, and a pointer left behind by such a move would show up as a wrong
  // register in the text below.
  for (int i = 1; i <= 24; ++i) {
    kernel->AddBufferUav(&output, static_cast<uint32_t>(i), DXGI_FORMAT_R32_FLOAT);
    expected.push_back(Table(("UAV u" + std::to_string(i)).c_str()));
  }
  // Finalize writes one view per binding and so needs 24 slots. Their values do not matter here,
  // so all are the same.
  std::vector<D3D12_CPU_DESCRIPTOR_HANDLE> handles(24, D3D12_CPU_DESCRIPTOR_HANDLE{2000});
  kernel->Finalize("many tables", handles.data());

  ASSERT_EQ(platform.serialize_calls.size(), 1u);
  EXPECT_EQ(DescribeRootSignature(platform.serialize_calls[0]), expected);
}

TEST_F(ComputeKernelTest, FinalizeCreatesNamesAndReleasesInOrder) {
  const std::vector<uint8_t> bytecode{0xC0, 0xDE, 0x11, 0x22, 0x33};
  auto kernel = MakeKernel(bytecode);
  Declare(Kernel::kUnjitter, *kernel);
  kernel->Finalize("ORXTAAUUnjitterColor", cpu.data());

  // The blob is needed only until the root signature exists and is released before the pipeline
  // state is created. Views are written last, after both objects that can fail to be created.
  EXPECT_EQ(device.log.events, (Strings{
                                   "platform D3D12SerializeRootSignature",
                                   "device CreateRootSignature",
                                   "root signature 1 SetName ORXTAAUUnjitterColor",
                                   "serialized blob 1 Release",
                                   "device CreateComputePipelineState",
                                   "pipeline state 1 SetName ORXTAAUUnjitterColor",
                                   "device CreateUnorderedAccessView",
                                   "device CreateUnorderedAccessView",
                                   "device CreateUnorderedAccessView",
                               }));

  ASSERT_EQ(device.root_signature_calls.size(), 1u);
  const fakes::RootSignatureCall& root = device.root_signature_calls[0];
  const fakes::FakeBlob& blob = *platform.blobs.at(0);
  EXPECT_EQ(root.node_mask, 0u);
  // Equal pointers show that the device was given the blob's own memory and not a copy.
  EXPECT_EQ(root.blob, blob.bytes().data());
  EXPECT_EQ(root.size, blob.bytes().size());
  EXPECT_EQ(root.bytes, blob.bytes());
  EXPECT_TRUE(root.riid == __uuidof(ID3D12RootSignature));

  ASSERT_EQ(device.pipeline_state_calls.size(), 1u);
  const fakes::PipelineStateCall& pipeline = device.pipeline_state_calls[0];
  // The pipeline must be built with the root signature created just before it, because
  // RecordDispatch later sets the two together.
  EXPECT_EQ(pipeline.desc.pRootSignature, device.root_signatures.at(0).get());
  EXPECT_EQ(pipeline.bytecode, bytecode);
  EXPECT_EQ(pipeline.desc.CS.BytecodeLength, bytecode.size());
  EXPECT_EQ(pipeline.desc.NodeMask, 0u);
  EXPECT_EQ(pipeline.desc.CachedPSO.pCachedBlob, nullptr);
  EXPECT_EQ(pipeline.desc.CachedPSO.CachedBlobSizeInBytes, 0u);
  EXPECT_EQ(pipeline.desc.Flags, D3D12_PIPELINE_STATE_FLAG_NONE);
  EXPECT_TRUE(pipeline.riid == __uuidof(ID3D12PipelineState));

  EXPECT_EQ(device.root_signatures.at(0)->set_name_calls(), 1);
  EXPECT_EQ(device.pipeline_states.at(0)->set_name_calls(), 1);
  // A count of 1 means the kernel holds the only reference and that creating the pipeline left no
  // extra one on the root signature.
  EXPECT_EQ(device.root_signatures.at(0)->refs(), 1u);
  EXPECT_EQ(device.pipeline_states.at(0)->refs(), 1u);

  // Clears the log so that it shows only the destruction, where the pipeline state goes before the
  // root signature it was built with.
  device.log.events.clear();
  kernel.reset();
  EXPECT_EQ(device.log.events, (Strings{"pipeline state 1 Release", "root signature 1 Release"}));
}

TEST_F(ComputeKernelTest, FinalizeAgainReplacesBothObjects) {
  auto kernel = MakeKernel();
  Declare(Kernel::kCopy, *kernel);
  kernel->Finalize("CustomCopyToTexture", cpu.data());
  device.log.events.clear();
  // The second call takes different slots, starting at the third handle, and a new name; the
  // declarations stay as they were.
  kernel->Finalize("ORXTAAUReprojectHistory", cpu.data() + 2);

  // An old object is released only when its replacement is about to be created: the old root
  // signature goes after the new one was serialized, and the old pipeline state after the new root
  // signature was named. No object of the first Finalize remains at the end.
  EXPECT_EQ(device.log.events, (Strings{
                                   "platform D3D12SerializeRootSignature",
                                   "root signature 1 Release",
                                   "device CreateRootSignature",
                                   "root signature 2 SetName ORXTAAUReprojectHistory",
                                   "serialized blob 2 Release",
                                   "pipeline state 1 Release",
                                   "device CreateComputePipelineState",
                                   "pipeline state 2 SetName ORXTAAUReprojectHistory",
                                   "device CreateUnorderedAccessView",
                                   "device CreateUnorderedAccessView",
                               }));
  EXPECT_EQ(device.LiveObjects(), (Strings{"root signature 2 (1)", "pipeline state 2 (1)"}));
  EXPECT_TRUE(kernel->IsReady());
}

TEST_F(ComputeKernelTest, ViewsOfTheThreeBindingFormsInBindingOrder) {
  FakeResource half_texture{fakes::Texture2DDesc(8, 4, DXGI_FORMAT_R16G16B16A16_FLOAT)};
  // 1 * 2 * 4 * 4 gives the count of 32 expected for jitter, and float16 becomes format 54.
  TensorInfo nchw{kDTypeFloat16, kLayoutNCHW, {1, 2, 4, 4}, 0};
  // Layout 242 is neither NCHW nor NHWC, so ElementCount is 0. The view is still created, with 0
  // elements and the format of its dtype.
  TensorInfo unknown_layout{kDTypeFloat32, 242, {1, 3, 4, 4}, 0};

  auto kernel = MakeKernel();
  kernel->AddRootConstants(4);
  kernel->AddTextureSrv(&history);
  kernel->AddBufferUav(&jitter, ElementCount(nchw), BufferFormat(nchw.dtype));
  kernel->AddBufferUav(&output, ElementCount(unknown_layout), BufferFormat(unknown_layout.dtype));
  kernel->AddTextureUav(&half_texture);
  kernel->AddTextureSrv(&half_texture);
  kernel->Finalize("views", cpu.data());

  // Describes one view as text. The descriptions hold unions, so the lambda reads only the members
  // that belong to the recorded kind and dimension.
  auto describe = [&](const ViewCall& view) {
    std::string resource = &half_texture == view.resource ? "half texture" : Label(view.resource);
    std::string text = resource + " -> cpu " + std::to_string(view.handle.ptr) + ": ";
    if (!view.has_desc) return text + "no description";
    if (view.kind == ViewCall::Kind::kSrv) {
      const D3D12_SHADER_RESOURCE_VIEW_DESC& d = view.srv;
      return text + "SRV format " + std::to_string(d.Format) + " dimension " + std::to_string(d.ViewDimension) +
             " mapping " + std::to_string(d.Shader4ComponentMapping) + " mip " +
             std::to_string(d.Texture2D.MostDetailedMip) + " levels " + std::to_string(d.Texture2D.MipLevels) +
             " plane " + std::to_string(d.Texture2D.PlaneSlice) + " clamp " +
             std::to_string(d.Texture2D.ResourceMinLODClamp);
    }
    const D3D12_UNORDERED_ACCESS_VIEW_DESC& d = view.uav;
    text += std::string("UAV counter ") + (view.counter == nullptr ? "none" : "set") + " format " +
            std::to_string(d.Format) + " dimension " + std::to_string(d.ViewDimension);
    if (d.ViewDimension == D3D12_UAV_DIMENSION_BUFFER) {
      return text + " first " + std::to_string(d.Buffer.FirstElement) + " count " +
             std::to_string(d.Buffer.NumElements) + " stride " + std::to_string(d.Buffer.StructureByteStride) +
             " counter offset " + std::to_string(d.Buffer.CounterOffsetInBytes) + " flags " +
             std::to_string(d.Buffer.Flags);
    }
    return text + " mip " + std::to_string(d.Texture2D.MipSlice) + " plane " + std::to_string(d.Texture2D.PlaneSlice);
  };
  Strings described;
  for (const ViewCall& view : device.view_calls) described.push_back(describe(view));

  // Formats: 2 = R32G32B32A32_FLOAT, 10 = R16G16B16A16_FLOAT, 54 = R16_FLOAT, 41 = R32_FLOAT,
  // 0 = UNKNOWN; 5768 = 0x1688, the default component mapping.
  EXPECT_EQ(described, (Strings{
                           "history -> cpu 1000: SRV format 2 dimension 4 mapping 5768 mip 0 levels 1 plane 0 "
                           "clamp 0.000000",
                           "jitter -> cpu 1032: UAV counter none format 54 dimension 1 first 0 count 32 stride 0 "
                           "counter offset 0 flags 0",
                           "output -> cpu 1064: UAV counter none format 41 dimension 1 first 0 count 0 stride 0 "
                           "counter offset 0 flags 0",
                           "half texture -> cpu 1096: UAV counter none format 0 dimension 4 mip 0 plane 0",
                           "half texture -> cpu 1128: SRV format 10 dimension 4 mapping 5768 mip 0 levels 1 plane 0 "
                           "clamp 0.000000",
                       }));
  EXPECT_EQ(D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING, 0x1688);
  // The texture was asked for its description once, for its single SRV, which needs a concrete
  // format. Buffer views get their format from the caller, and the texture UAV leaves it at
  // UNKNOWN, which takes the format of the resource.
  EXPECT_EQ(history.get_desc_calls, 1);
  EXPECT_EQ(kernel->kernel_bindings().size(), 5u);
  // TearDown does not know this local texture, so its references are checked here once the kernel
  // has dropped its own.
  kernel.reset();
  EXPECT_EQ(half_texture.refs(), 1u);
}

TEST_F(ComputeKernelTest, RecordDispatchBindsTablesInOrderAndConstantsAtOffsetZero) {
  {
    // The counter must see allocations, or the zero below would prove nothing.
    AllocationScope probe;
    auto allocated = std::make_unique<int>(1);
    EXPECT_EQ(probe.count(), 1);
  }
  struct Case {
    Kernel kernel;
    size_t first_handle;  // a second kernel's slots follow the first kernel's
    std::array<uint32_t, 8> constants;
    // Thread group counts, rounded up to whole groups of 8: (3840 + 7) / 8 is 480 and (2160 + 7) /
    // 8 is 270, as the last expected command shows.
    uint32_t x, y;
    Strings expected;
  };
  const Case cases[] = {
      {Kernel::kUnjitter,
       0,
       {4, 6},
       1,
       1,
       {"SetComputeRootSignature", "SetComputeRoot32BitConstants(0, 2 values, offset 0)",
        "SetComputeRootDescriptorTable(1, gpu 500)", "SetComputeRootDescriptorTable(2, gpu 501)",
        "SetComputeRootDescriptorTable(3, gpu 502)", "SetPipelineState", "Dispatch(1, 1, 1)"}},
      {Kernel::kCopy,
       0,
       {1, 3, 4, 8, 96, 32, 8, 1},
       1,
       1,
       {"SetComputeRootSignature", "SetComputeRoot32BitConstants(0, 8 values, offset 0)",
        "SetComputeRootDescriptorTable(1, gpu 500)", "SetComputeRootDescriptorTable(2, gpu 501)",
        "SetPipelineState", "Dispatch(1, 1, 1)"}},
      {Kernel::kReproject,
       2,
       {4, 2, 8, 4},
       1,
       1,
       {"SetComputeRootSignature", "SetComputeRoot32BitConstants(0, 4 values, offset 0)",
        "SetComputeRootDescriptorTable(1, gpu 502)", "SetComputeRootDescriptorTable(2, gpu 503)",
        "SetComputeRootDescriptorTable(3, gpu 504)", "SetComputeRootDescriptorTable(4, gpu 505)",
        "SetPipelineState", "Dispatch(1, 1, 1)"}},
      {Kernel::kUpsample,
       0,
       {1080, 1920, 2160, 3840},
       (3840 + 7) / 8,
       (2160 + 7) / 8,
       {"SetComputeRootSignature", "SetComputeRoot32BitConstants(0, 4 values, offset 0)",
        "SetComputeRootDescriptorTable(1, gpu 500)", "SetComputeRootDescriptorTable(2, gpu 501)",
        "SetComputeRootDescriptorTable(3, gpu 502)", "SetComputeRootDescriptorTable(4, gpu 503)",
        "SetPipelineState", "Dispatch(480, 270, 1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.back());
    auto kernel = MakeKernel();
    Declare(c.kernel, *kernel);
    kernel->Finalize("dispatch", cpu.data());
    // The command list is shared by all rounds and would otherwise still hold the commands of the
    // previous kernel.
    command_list.Clear();

    int64_t allocations;
    {
      // The scope encloses RecordDispatch alone, and the count is copied out before it ends,
      // because building the strings for the checks allocates too.
      AllocationScope scope;
      // Root index 0 holds the constants, so binding i goes to index i + 1 and takes the handle at
      // first_handle + i. The reprojection kernel starts at 2, so its tables 1 to 4 receive the
      // GPU handles 502 to 505.
      kernel->RecordDispatch(&command_list, c.constants.data(), gpu.data() + c.first_handle, c.x, c.y, 1);
      allocations = scope.count();
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(command_list.Described(), c.expected);

    const auto calls = command_list.calls();
    ASSERT_EQ(calls.size(), c.expected.size());
    EXPECT_EQ(calls.front().object, device.root_signatures.back().get());
    // The constants are handed on from the caller's array without a copy in between, which is part
    // of how recording manages without allocations.
    EXPECT_EQ(calls[1].data, c.constants.data());
    // Runs over the recorded count and not the array's size, since the array has room for 8 values
    // and the unjitter kernel sends only 2.
    for (uint32_t i = 0; i < calls[1].count; ++i) EXPECT_EQ(calls[1].values[i], c.constants[i]) << i;
    EXPECT_EQ(calls[calls.size() - 2].object, device.pipeline_states.back().get());
  }
}

TEST_F(ComputeKernelTest, KernelThatIsNotReadyRecordsNothing) {
  const uint32_t constants[2] = {1, 1};
  auto kernel = MakeKernel();
  Declare(Kernel::kUnjitter, *kernel);
  EXPECT_FALSE(kernel->IsReady());
  // Without a root signature and a pipeline state the whole sequence is left out, so the list
  // never holds tables or a dispatch that lack them.
  kernel->RecordDispatch(&command_list, constants, gpu.data(), 1, 1, 1);
  EXPECT_TRUE(command_list.calls().empty());
}

// Failing calls of Finalize, each as the check of a platform result raises it and as the
// boundary guard reports it.
TEST_F(ComputeKernelTest, FailedPlatformCallsAreRaisedAndReleaseEverything) {
  enum class Failing { kSerialize, kRootSignature, kPipelineState };
  struct Case {
    Failing failing;
    HRESULT hr;
    Strings events;  // of the failing Finalize
  };
  // The three lists show how far Finalize gets. A failed serialization leaves no blob to release;
  // a failed root signature still releases the blob; a failed pipeline state comes after the root
  // signature was named and the blob released.
  const Strings serialize_failed{"platform D3D12SerializeRootSignature"};
  const Strings root_failed{"platform D3D12SerializeRootSignature", "device CreateRootSignature",
                            "serialized blob 1 Release"};
  const Strings pipeline_failed{"platform D3D12SerializeRootSignature", "device CreateRootSignature",
                                "root signature 1 SetName ORXTAAUUpsample", "serialized blob 1 Release",
                                "device CreateComputePipelineState"};
  const Case cases[] = {
      {Failing::kSerialize, E_OUTOFMEMORY, serialize_failed},
      {Failing::kSerialize, E_INVALIDARG, serialize_failed},
      {Failing::kRootSignature, E_OUTOFMEMORY, root_failed},
      {Failing::kRootSignature, E_FAIL, root_failed},
      {Failing::kPipelineState, E_OUTOFMEMORY, pipeline_failed},
      {Failing::kPipelineState, static_cast<HRESULT>(0x887A0005), pipeline_failed},  // device removed
  };
  // Static, because the report callback is a plain function pointer and its lambda can therefore
  // capture nothing.
  static std::vector<std::pair<int32_t, std::string>> reports;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "failing call " << static_cast<int>(c.failing) << ", hr 0x" << std::hex
                                    << static_cast<uint32_t>(c.hr));
    // A new device for each case, so its log is empty and its objects are numbered from 1 again.
    FakeDevice failing_device;
    platform.AttachLog(&failing_device.log);
    platform.serialize_result = c.failing == Failing::kSerialize ? c.hr : S_OK;
    // FailNext has to be set again before each of the two Finalize calls of a case, whereas
    // serialize_result keeps its value for both.
    auto arm = [&] {
      if (c.failing == Failing::kRootSignature) failing_device.FailNext(DeviceCall::kCreateRootSignature, c.hr);
      if (c.failing == Failing::kPipelineState) failing_device.FailNext(DeviceCall::kCreateComputePipelineState, c.hr);
    };
    {
      arm();
      ComputeKernel kernel(&failing_device, {1, 2, 3}, platform.api());
      Declare(Kernel::kUpsample, kernel);
      try {
        kernel.Finalize("ORXTAAUUpsample", cpu.data());
        ADD_FAILURE() << "Finalize did not fail";
      } catch (const std::bad_alloc&) {
        EXPECT_EQ(c.hr, E_OUTOFMEMORY);
      } catch (const hresult_error& error) {
        // Out of memory has an exception type of its own, so an hresult_error must never carry
        // E_OUTOFMEMORY.
        EXPECT_NE(c.hr, E_OUTOFMEMORY);
        EXPECT_EQ(error.code(), c.hr);
      }
      // The blob numbering restarts per device log; compare only what this kernel did.
      Strings events = failing_device.log.events;
      for (std::string& event : events) {
        if (event.rfind("serialized blob ", 0) == 0) event = "serialized blob 1 Release";
      }
      EXPECT_EQ(events, c.events);
      // When the pipeline state fails, the root signature already exists, so being ready has to
      // depend on both objects.
      EXPECT_FALSE(kernel.IsReady());
      EXPECT_TRUE(failing_device.view_calls.empty());
      const uint32_t constants[4] = {};
      kernel.RecordDispatch(&command_list, constants, gpu.data(), 1, 1, 1);
      EXPECT_TRUE(command_list.calls().empty());
      EXPECT_EQ(platform.LiveBlobs(), Strings{});
    }
    // Checked after the kernel's block has closed, since a root signature made before the pipeline
    // state failed is released by the kernel's destructor.
    EXPECT_EQ(failing_device.LiveObjects(), Strings{});

    reports.clear();
    {
      arm();
      ComputeKernel kernel(&failing_device, {1, 2, 3}, platform.api());
      Declare(Kernel::kUpsample, kernel);
      // Repeats the failure through the boundary guard, which must turn either exception type into
      // one report with kStatusInternal.
      RunGuarded([](int32_t status, const char* message) { reports.emplace_back(status, message); },
                 [&] { kernel.Finalize("ORXTAAUUpsample", cpu.data()); });
    }
    // The text of an HRESULT depends on the platform, so the expected message is built with the
    // same class and not written out.
    const std::string text = c.hr == E_OUTOFMEMORY ? "bad allocation" : hresult_error(c.hr).narrowed_message();
    EXPECT_EQ(reports, (std::vector<std::pair<int32_t, std::string>>{{kStatusInternal, text}}));
    EXPECT_EQ(failing_device.LiveObjects(), Strings{});
    EXPECT_EQ(platform.LiveBlobs(), Strings{});
    EXPECT_EQ(failing_device.refs(), 1u);
    // The platform still points to the log of failing_device, which ends with this iteration, so
    // it has to go back to the fixture's log first.
    platform.AttachLog(&device.log);
  }
}

TEST_F(ComputeKernelTest, MissingDeviceOrSlotsAreReportedNotDereferenced) {
  {
    ComputeKernel kernel(nullptr, {1}, platform.api());
    kernel.AddRootConstants(2);
    try {
      // The kernel accepts a null device when it is built, and the error comes only from Finalize,
      // with the kernel's name in the text.
      kernel.Finalize("ORXTAAUUnjitterColor", cpu.data());
      ADD_FAILURE() << "Finalize did not fail";
    } catch (const Exception& e) {
      EXPECT_EQ(e.code(), kStatusInternal);
      EXPECT_STREQ(e.what(), "Can't finalize kernel ORXTAAUUnjitterColor: no device");
    }
  }
  auto kernel = MakeKernel();
  Declare(Kernel::kUnjitter, *kernel);
  try {
    kernel->Finalize("ORXTAAUUnjitterColor", nullptr);
    ADD_FAILURE() << "Finalize did not fail";
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), kStatusInternal);
    // The number in the message counts the bindings and leaves out the constants: unjitter
    // declares three buffers.
    EXPECT_STREQ(e.what(), "Can't finalize kernel ORXTAAUUnjitterColor: no descriptor slots for 3 views");
  }
  // Both checks come before the first platform call, so nothing had been created that would need
  // releasing.
  EXPECT_TRUE(platform.serialize_calls.empty());
  EXPECT_FALSE(kernel->IsReady());
  try {
    kernel->AddTextureSrv(nullptr);
    ADD_FAILURE() << "AddTextureSrv accepted a null resource";
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), kStatusInternal);
  }
  EXPECT_EQ(kernel->binding_count(), 3u);
  // The rejected texture left no trace: one parameter for the constants and three for the tables,
  // as declared before it.
  EXPECT_EQ(kernel->parameters().size(), 4u);
}

// An allocation failing anywhere inside a declaration leaves the kernel as it was: every
// table still has its binding.
TEST_F(ComputeKernelTest, FailedAllocationInADeclarationChangesNothing) {
  for (int binding_form = 0; binding_form < 3; ++binding_form) {
    // Fails the first allocation, then the second and so on, until a run finishes without reaching
    // the chosen one. The loop thus covers each allocation of the declaration without knowing how
    // many there are.
    for (int64_t failing = 0;; ++failing) {
      SCOPED_TRACE(testing::Message() << "form " << binding_form << ", allocation " << failing);
      // A new kernel for each run, set up before the scope opens, so that only the allocations of
      // the tested declaration are numbered.
      auto kernel = MakeKernel();
      kernel->AddRootConstants(4);
      kernel->AddBufferUav(&color, 48, DXGI_FORMAT_R32_FLOAT);
      bool failed;
      {
        AllocationScope scope;
        scope.FailAllocation(failing);
        try {
          if (binding_form == 0) kernel->AddBufferUav(&output, 48, DXGI_FORMAT_R32_FLOAT);
          if (binding_form == 1) kernel->AddTextureUav(&history);
          if (binding_form == 2) kernel->AddTextureSrv(&history);
        } catch (const std::bad_alloc&) {
        }
        failed = scope.failed();
      }
      // The setup declared one binding. A failed run must still have just that one and a complete
      // run has 2, with one parameter more in both cases for the constants. A table without its
      // binding would make the two numbers disagree.
      const size_t bindings = failed ? 1 : 2;
      EXPECT_EQ(kernel->binding_count(), bindings);
      EXPECT_EQ(kernel->parameters().size(), bindings + 1);
      if (!failed) break;
    }
  }
}

}  // namespace
}  // namespace qvx::taau::details
