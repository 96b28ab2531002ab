// Drives the unjitter or upsample operator through its boundary shell against the recording
// fakes: a fake device, command list, resources and platform functions, and host callbacks
// that record what the operator hands the host. The callbacks carry no user pointer, so they
// reach the one live harness of each operator type.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_command_list.h"
#include "fakes/fake_device.h"
#include "fakes/fake_platform.h"
#include "plugin/operator_shell.h"
#include "plugin/records.h"

namespace qvx::taau::testing {

using details::TensorInfo;

struct HostReport {
  int32_t status;
  std::string message;
};

inline TensorInfo Nchw(int32_t dtype, uint32_t n, uint32_t c, uint32_t h, uint32_t w) {
  return TensorInfo{dtype, details::kLayoutNCHW, {n, c, h, w}, 0};
}

// CPU slot k of allocate_descriptors call b is kCpuSlotBase + 0x100 * b + 0x10 * k; the GPU
// handles handed to dispatch are kGpuSlotBase + 8 * k.
inline constexpr SIZE_T kCpuSlotBase = 0x10000;
inline constexpr UINT64 kGpuSlotBase = 0x900000;

template <typename Op>
class OpHarness {
 public:
  using Shell = details::OperatorShell<Op>;

  OpHarness() {
    current() = this;
    for (UINT64 k = 0; k < gpu_handles.size(); ++k) gpu_handles[k].ptr = kGpuSlotBase + 8 * k;
  }
  ~OpHarness() { current() = nullptr; }
  OpHarness(const OpHarness&) = delete;
  OpHarness& operator=(const OpHarness&) = delete;

  // A buffer resource owned by the harness; label names it in the device's log.
  ID3D12Resource* Resource(const std::string& label) {
    auto& resource = resources.emplace_back(std::make_unique<fakes::FakeResource>());
    resource->AttachLog(&device.log, label);
    return resource.get();
  }

  // create through the shell; on success the instance compiles with the recording platform.
  void* Create(const std::vector<TensorInfo>& inputs) {
    details::OpCreateContext context{};
    context.inputs = inputs.data();
    context.device = &device;
    context.declare_output = &DeclareOutput;
    context.report_error = &ReportError;
    void* instance = Shell::Create(&context);
    if (instance != nullptr) Get(instance)->platform = &platform.api();
    return instance;
  }

  void Prepare(void* instance, const std::vector<TensorInfo>& inputs,
               const std::vector<ID3D12Resource*>& input_resources, const std::vector<TensorInfo>& outputs,
               const std::vector<ID3D12Resource*>& output_resources) {
    details::OpPrepareContext context{};
    context.instance = instance;
    context.inputs = inputs.data();
    context.input_resources = input_resources.data();
    context.outputs = outputs.data();
    context.output_resources = output_resources.data();
    context.device = &device;
    context.allocate_descriptors = &AllocateDescriptors;
    context.report_error = &ReportError;
    Shell::Prepare(&context);
  }

  void Dispatch(void* instance) {
    details::OpDispatchContext context{};
    context.instance = instance;
    context.gpu_descriptors = gpu_handles.data();
    context.command_list = &command_list;
    context.on_dispatched = &OnDispatched;
    context.report_error = &ReportError;
    Shell::Dispatch(&context);
  }

  void Destroy(void* instance) { Shell::Destroy(instance); }

  static Op* Get(void* instance) { return static_cast<Op*>(instance); }

  fakes::FakeDevice device;
  fakes::RecordingPlatform platform;
  fakes::FakeCommandList command_list;
  std::vector<std::unique_ptr<fakes::FakeResource>> resources;
  std::vector<D3D12_GPU_DESCRIPTOR_HANDLE> gpu_handles = std::vector<D3D12_GPU_DESCRIPTOR_HANDLE>(8);

  // What the operator handed the host, in order.
  std::vector<HostReport> reports;
  std::vector<TensorInfo> declared_outputs;
  std::vector<uint64_t> descriptor_requests;
  std::deque<std::vector<D3D12_CPU_DESCRIPTOR_HANDLE>> cpu_slots;  // one batch per request
  int dispatched = 0;
  // allocate_descriptors returns null instead of slots.
  bool refuse_descriptors = false;

 private:
  static OpHarness*& current() {
    static OpHarness* harness = nullptr;
    return harness;
  }
  static void ReportError(int32_t status, const char* message) {
    current()->reports.push_back({status, message});
  }
  static void DeclareOutput(const TensorInfo* output) { current()->declared_outputs.push_back(*output); }
  static D3D12_CPU_DESCRIPTOR_HANDLE* AllocateDescriptors(uint64_t count) {
    OpHarness& h = *current();
    h.descriptor_requests.push_back(count);
    if (h.refuse_descriptors) return nullptr;
    const SIZE_T batch = h.cpu_slots.size();
    auto& slots = h.cpu_slots.emplace_back(count);
    for (SIZE_T k = 0; k < count; ++k) slots[k].ptr = kCpuSlotBase + 0x100 * batch + 0x10 * k;
    return slots.data();
  }
  static void OnDispatched() { ++current()->dispatched; }
};

// Create of a colour with an extent of 0, in each position and whatever the layout, reports
// -180 naming the operator and the colour and declares nothing.
template <typename Op>
void ExpectEmptyColorsRefused(OpHarness<Op>& h) {
  const std::string message = std::string(Op::kName) + ": color has an extent of 0";
  for (const TensorInfo& info : {Nchw(details::kDTypeFloat32, 0, 3, 4, 4), Nchw(details::kDTypeFloat32, 1, 0, 4, 4),
                                 Nchw(details::kDTypeFloat16, 1, 3, 0, 4), Nchw(details::kDTypeFloat16, 1, 3, 4, 0),
                                 TensorInfo{details::kDTypeFloat32, 7, {1, 3, 4, 0}, 0}}) {
    SCOPED_TRACE(std::to_string(info.dims[0]) + " x " + std::to_string(info.dims[1]) + " x " +
                 std::to_string(info.dims[2]) + " x " + std::to_string(info.dims[3]));
    h.reports.clear();
    EXPECT_EQ(h.Create({info, Nchw(details::kDTypeFloat32, 1, 1, 1, 2)}), nullptr);
    ASSERT_EQ(h.reports.size(), 1u);
    EXPECT_EQ(h.reports[0].status, details::kStatusInvalidShape);
    EXPECT_EQ(h.reports[0].message, message);
  }
  EXPECT_TRUE(h.declared_outputs.empty());
}

// A colour of a layout code other than NCHW (240) and NHWC (241) would be bound with 0
// elements: create refuses it, and so do the checks the CPU twin makes, with one message.
template <typename Op>
void ExpectUnknownLayoutsRefused(OpHarness<Op>& h) {
  for (const int32_t layout : {0, 7, 239, 242, -1}) {
    SCOPED_TRACE("layout " + std::to_string(layout));
    const TensorInfo info{details::kDTypeFloat16, layout, {1, 3, 4, 4}, 0};
    const std::string message = std::string(Op::kName) + ": color has layout code " + std::to_string(layout) +
                                "; expected NCHW (240) or NHWC (241)";
    h.reports.clear();
    EXPECT_EQ(h.Create({info, Nchw(details::kDTypeFloat16, 1, 1, 1, 2)}), nullptr);
    ASSERT_EQ(h.reports.size(), 1u);
    EXPECT_EQ(h.reports[0].status, details::kStatusInvalidShape);
    EXPECT_EQ(h.reports[0].message, message);
    try {
      Op::CheckInputs(info);
      ADD_FAILURE() << "CheckInputs accepted it";
    } catch (const details::Exception& e) {
      EXPECT_EQ(e.code(), details::kStatusInvalidShape);
      EXPECT_EQ(e.what(), message);
    }
  }
  EXPECT_TRUE(h.declared_outputs.empty());
}

// The dispatch grid at and beyond the most thread groups D3D12 takes per dimension: a colour
// whose grid fits is created, prepared and dispatched with exactly its grid; one group more is
// refused at create with -180 and the message, and by the checks the CPU twin makes alike.
struct GridCase {
  const char* name;
  TensorInfo color;
  std::string refusal;  // empty: accepted and dispatched as groups_x x groups_y x 1
  UINT groups_x = 0, groups_y = 0;
};

template <typename Op>
void ExpectGridLimits(const std::vector<GridCase>& cases) {
  for (const GridCase& k : cases) {
    SCOPED_TRACE(k.name);
    OpHarness<Op> h;
    const TensorInfo jitter = Nchw(k.color.dtype, 1, 1, 1, 2);
    void* instance = h.Create({k.color, jitter});
    if (!k.refusal.empty()) {
      EXPECT_EQ(instance, nullptr);
      ASSERT_EQ(h.reports.size(), 1u);
      EXPECT_EQ(h.reports[0].status, details::kStatusInvalidShape);
      EXPECT_EQ(h.reports[0].message, k.refusal);
      EXPECT_TRUE(h.declared_outputs.empty());
      try {
        Op::CheckInputs(k.color);
        ADD_FAILURE() << "CheckInputs accepted it";
      } catch (const details::Exception& e) {
        EXPECT_EQ(e.code(), details::kStatusInvalidShape);
        EXPECT_EQ(e.what(), k.refusal);
      }
      continue;
    }
    ASSERT_NE(instance, nullptr) << h.reports.at(0).message;
    std::vector<ID3D12Resource*> outputs;
    for (size_t i = 0; i < h.declared_outputs.size(); ++i) outputs.push_back(h.Resource("output"));
    h.Prepare(instance, {k.color, jitter}, {h.Resource("colour"), h.Resource("jitter")}, h.declared_outputs, outputs);
    h.Dispatch(instance);
    ASSERT_TRUE(h.reports.empty()) << h.reports[0].message;
    const fakes::CommandCall& dispatch = h.command_list.calls().back();
    EXPECT_EQ(dispatch.x, k.groups_x);
    EXPECT_EQ(dispatch.y, k.groups_y);
    EXPECT_EQ(dispatch.z, 1u);
    h.Destroy(instance);
  }
}

}  // namespace qvx::taau::testing
