// libFuzzer target: one operator driven through the boundary, as a host would and as a careless
// host might, with arbitrary tensor records on the recording fakes.
//
// The operator is chosen at build time (TAAU_FUZZ_OPERATOR, its registered name). Each input
// decodes into: the input count given to type inference, the TensorInfo records of create (and
// optionally other ones for prepare), which platform calls fail, and how often dispatch runs.
// Invariants checked on every input (a violation aborts, which libFuzzer reports as a finding):
//   - every callback makes at most one report_error, with a non-null message; a create that
//     reports returns null, one that does not returns an instance that declared all outputs;
//   - type inference declares no output type once it has reported;
//   - a dispatch after a prepare that reported nothing records each kernel once, with only the
//     descriptor handles handed out;
//   - after destroy every object the plug-in created on the fake device and every blob of the
//     fake platform is released, and no fake saw a call it does not implement.
// AddressSanitizer and UndefinedBehaviorSanitizer watch every read of the records.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_command_list.h"
#include "fakes/fake_device.h"
#include "fakes/fake_platform.h"
#include "plugin/records.h"

extern "C" int32_t qvxPluginInit(const qvx::taau::details::PluginHostApi* api);

namespace qvx::taau::fuzz {
namespace {

using namespace qvx::taau::details;
using fakes::CommandCall;
using fakes::DeviceCall;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz invariant broken (%s): %s\n", TAAU_FUZZ_OPERATOR, what.c_str());
  std::abort();
}

// The platform functions the library imports, answered by the live recording platform.
fakes::RecordingPlatform* g_platform = nullptr;

// Reads the fuzz input; past its end every byte is 0.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }
  uint32_t Word() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= uint32_t{Byte()} << (8 * i);
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

// Biased towards the codes and extents that matter, with any 32-bit value still reachable.
TensorInfo ReadTensor(Reader& in) {
  TensorInfo t{};
  switch (in.Byte() % 4) {
    case 0: t.dtype = kDTypeFloat32; break;
    case 1: t.dtype = kDTypeFloat16; break;
    case 2: t.dtype = kDTypeInt32; break;
    default: t.dtype = static_cast<int32_t>(in.Word()); break;
  }
  switch (in.Byte() % 3) {
    case 0: t.layout = kLayoutNCHW; break;
    case 1: t.layout = kLayoutNHWC; break;
    default: t.layout = static_cast<int32_t>(in.Word()); break;
  }
  for (uint32_t& d : t.dims) {
    const uint8_t selector = in.Byte();
    switch (selector % 8) {
      case 0: d = 0; break;
      case 1: d = 1; break;
      case 2: d = 2; break;
      case 3: d = 3; break;
      case 4: d = in.Byte(); break;
      case 5: d = in.Byte() | (uint32_t{in.Byte()} << 8); break;
      case 6: d = 0xFFFFFFFFu; break;
      default: d = in.Word(); break;
    }
  }
  t.reserved = 0xA5A5A5A5u;  // not read
  return t;
}

// The host side: the callbacks of the context records land here. They carry no user pointer,
// so they find the one host of the running input through a global of this target.
struct Host {
  uint32_t reports = 0;
  int32_t status = 0;  // of the last report
  uint32_t output_types = 0;
  std::vector<TensorInfo> declared;
  bool refuse_descriptors = false;
  std::vector<std::unique_ptr<D3D12_CPU_DESCRIPTOR_HANDLE[]>> cpu_handles;
  std::vector<D3D12_GPU_DESCRIPTOR_HANDLE> gpu_handles;
  uint64_t next_slot = 0;
  uint32_t dispatched = 0;
};
Host* g_host = nullptr;

void ReportError(int32_t status, const char* message) {
  if (message == nullptr) Fail("report_error with a null message");
  (void)std::strlen(message);
  if (status >= 0) Fail("report_error with a non-negative status");
  ++g_host->reports;
  g_host->status = status;
}
void SetOutputType(int32_t, int32_t) { ++g_host->output_types; }

// The status a stage may report: type inference rejects inputs, create shapes or the texture,
// prepare and dispatch fail to build or run.
void CheckStatus(const Host& host, const char* stage, std::initializer_list<int32_t> allowed) {
  if (host.reports == 0) return;
  for (int32_t status : allowed) {
    if (host.status == status) return;
  }
  Fail(std::string(stage) + " reported status " + std::to_string(host.status));
}
void DeclareOutput(const TensorInfo* info) {
  if (info == nullptr) Fail("declare_output with a null record");
  if (info->reserved != 0) Fail("declared TensorInfo with a non-zero reserved word");
  g_host->declared.push_back(*info);
}
D3D12_CPU_DESCRIPTOR_HANDLE* AllocateDescriptors(uint64_t count) {
  if (g_host->refuse_descriptors || count > 64) return nullptr;
  // Exactly count handles, so that a write past them is caught.
  auto handles = std::make_unique<D3D12_CPU_DESCRIPTOR_HANDLE[]>(count == 0 ? 1 : count);
  for (uint64_t i = 0; i < count; ++i) {
    handles[i].ptr = 0x10000 + 32 * g_host->next_slot;
    g_host->gpu_handles.push_back({0x900000 + 32 * g_host->next_slot});
    ++g_host->next_slot;
  }
  g_host->cpu_handles.push_back(std::move(handles));
  return g_host->cpu_handles.back().get();
}
void OnDispatched() { ++g_host->dispatched; }

struct Registered {
  OpInfo info{};
  OpKernelTable kernels{};
  bool found = false;
};
Registered* g_registered = nullptr;

void RegisterOp(const OpInfo* info, int32_t* id) {
  *id = 7;
  if (std::string_view(info->name) == TAAU_FUZZ_OPERATOR) {
    g_registered->info = *info;
    g_registered->found = true;
  }
}
void RegisterKernels(int32_t backend, const OpKernelTable* table) {
  if (backend != kBackendCode) Fail("kernels registered for another backend");
  if (g_registered->found && g_registered->kernels.create == nullptr) g_registered->kernels = *table;
}

uint32_t OutputCount() {
  return std::string_view(TAAU_FUZZ_OPERATOR) == "ORXTAAUUnjitterColor" ? 1 : 2;
}
uint32_t KernelCount() {
  return std::string_view(TAAU_FUZZ_OPERATOR) == "ORXTAAUReprojectHistory" ? 2 : 1;
}

void CheckReleased(const fakes::FakeDevice& device, const fakes::RecordingPlatform& platform, const char* when) {
  const std::vector<std::string> objects = device.LiveObjects();
  if (!objects.empty()) Fail(std::string("objects still referenced ") + when + ": " + objects.front());
  const std::vector<std::string> blobs = platform.LiveBlobs();
  if (!blobs.empty()) Fail(std::string("blobs still referenced ") + when + ": " + blobs.front());
}

void CheckBlobsReleased(const fakes::RecordingPlatform& platform, const char* when) {
  const std::vector<std::string> blobs = platform.LiveBlobs();
  if (!blobs.empty()) Fail(std::string("blobs still referenced ") + when + ": " + blobs.front());
}

// A dispatch after a clean prepare: each kernel recorded once, on handed-out slots only.
void CheckRecorded(const fakes::FakeCommandList& list, const Host& host) {
  uint32_t dispatches = 0;
  for (const CommandCall& call : list.calls()) {
    if (call.kind == CommandCall::Kind::kDispatch) ++dispatches;
    if (call.kind != CommandCall::Kind::kSetComputeRootDescriptorTable) continue;
    bool handed_out = false;
    for (const D3D12_GPU_DESCRIPTOR_HANDLE& handle : host.gpu_handles) handed_out |= handle.ptr == call.handle.ptr;
    if (!handed_out) Fail("a descriptor table bound to a slot that was never handed out");
  }
  if (dispatches != KernelCount()) Fail("dispatch recorded " + std::to_string(dispatches) + " kernels");
}

void RunOne(Reader& in) {
  const uint8_t count_selector = in.Byte();
  const uint8_t flags = in.Byte();
  const uint8_t faults = in.Byte();
  const uint8_t fault_skip = in.Byte();
  static constexpr uint64_t kCounts[8] = {2, 2, 2, 2, 0, 1, 3, 0xFFFFFFFF00000002ull};
  const uint64_t input_count = kCounts[count_selector % 8];
  const bool own_prepare_inputs = flags & 0x01;
  const bool prepare_twice = flags & 0x02;
  const bool dispatch_without_descriptors = flags & 0x08;
  const uint32_t dispatch_count = (flags >> 4) & 0x03;
  const bool create_after_report = flags & 0x40;

  fakes::RecordingPlatform platform;
  g_platform = &platform;
  fakes::FakeDevice device;
  Host host;
  host.refuse_descriptors = flags & 0x04;
  g_host = &host;

  const HRESULT device_failure = (faults & 0x40) ? E_OUTOFMEMORY : E_FAIL;
  const uint32_t skip = fault_skip % 4;
  if (faults & 0x01) platform.compile_result = (fault_skip & 0x10) ? E_OUTOFMEMORY : E_FAIL;
  if (faults & 0x02) platform.compile_messages = "fuzz.hlsl(1,1): error X0000: injected";
  if (faults & 0x04) platform.serialize_result = E_INVALIDARG;
  if (faults & 0x08) device.FailNext(DeviceCall::kCreateRootSignature, device_failure, skip);
  if (faults & 0x10) device.FailNext(DeviceCall::kCreateComputePipelineState, device_failure, skip);
  if (faults & 0x20) device.FailNext(DeviceCall::kCreateCommittedResource, device_failure, 0);

  Registered registered;
  g_registered = &registered;
  const PluginHostApi api{&RegisterOp, &RegisterKernels};
  if (qvxPluginInit(&api) != 7) Fail("qvxPluginInit did not return the last id");
  if (!registered.found || registered.kernels.create == nullptr) Fail("operator not registered");

  // Exactly as many records as the count names (at most four), so that reading past the
  // array is caught.
  const size_t held = static_cast<size_t>(std::min<uint64_t>(input_count, 4));
  std::unique_ptr<TensorInfo[]> inputs(held != 0 ? new TensorInfo[held] : nullptr);
  for (size_t i = 0; i < held; ++i) inputs[i] = ReadTensor(in);

  TypeInferenceContext infer{};
  infer.input_count = input_count;
  infer.inputs = inputs.get();
  infer.set_output_type = &SetOutputType;
  infer.report_error = &ReportError;
  registered.info.infer_types(&infer);
  if (host.reports > 1) Fail("type inference reported twice");
  CheckStatus(host, "type inference", {kStatusInvalidInput});
  if (host.reports == 1 && host.output_types != 0) Fail("type inference declared output types and reported");
  if (host.reports == 0 && host.output_types != OutputCount()) Fail("type inference declared the wrong number of outputs");
  // create reads two records; a host creates only after type inference accepted them, a
  // careless one anyway.
  if (input_count != 2 || (host.reports != 0 && !create_after_report)) return;

  host.reports = 0;
  OpCreateContext create{};
  create.inputs = inputs.get();
  create.device = &device;
  create.declare_output = &DeclareOutput;
  create.report_error = &ReportError;
  void* instance = registered.kernels.create(&create);
  if (host.reports > 1) Fail("create reported twice");
  CheckStatus(host, "create", {kStatusInvalidShape, kStatusInternal});
  if ((instance == nullptr) != (host.reports == 1)) Fail("create returned an instance and reported, or neither");
  if (instance == nullptr) {
    registered.kernels.destroy(nullptr);
    CheckReleased(device, platform, "after a failed create");
    return;
  }
  if (host.declared.size() != OutputCount()) Fail("create declared " + std::to_string(host.declared.size()) + " outputs");

  std::unique_ptr<TensorInfo[]> prepare_inputs(new TensorInfo[2]);
  for (size_t i = 0; i < 2; ++i) prepare_inputs[i] = own_prepare_inputs ? ReadTensor(in) : inputs[i];
  std::unique_ptr<TensorInfo[]> outputs(new TensorInfo[host.declared.size()]);
  for (size_t i = 0; i < host.declared.size(); ++i) outputs[i] = host.declared[i];
  std::vector<std::unique_ptr<fakes::FakeResource>> buffers;
  std::unique_ptr<ID3D12Resource*[]> input_resources(new ID3D12Resource*[2]);
  std::unique_ptr<ID3D12Resource*[]> output_resources(new ID3D12Resource*[host.declared.size()]);
  for (size_t i = 0; i < 2; ++i) input_resources[i] = buffers.emplace_back(std::make_unique<fakes::FakeResource>()).get();
  for (size_t i = 0; i < host.declared.size(); ++i) {
    output_resources[i] = buffers.emplace_back(std::make_unique<fakes::FakeResource>()).get();
  }

  fakes::FakeCommandList command_list;
  for (int round = 0; round < (prepare_twice ? 2 : 1); ++round) {
    host.reports = 0;
    host.cpu_handles.clear();
    host.gpu_handles.clear();
    OpPrepareContext prepare{};
    prepare.instance = instance;
    prepare.inputs = prepare_inputs.get();
    prepare.input_resources = input_resources.get();
    prepare.outputs = outputs.get();
    prepare.output_resources = output_resources.get();
    prepare.device = &device;
    prepare.allocate_descriptors = &AllocateDescriptors;
    prepare.report_error = &ReportError;
    registered.kernels.prepare(&prepare);
    if (host.reports > 1) Fail("prepare reported twice");
    CheckStatus(host, "prepare", {kStatusInternal, kStatusInvalidShape});
    const bool prepared = host.reports == 0;
    CheckBlobsReleased(platform, "after prepare");

    // Exactly the handles handed out, or none at all.
    std::unique_ptr<D3D12_GPU_DESCRIPTOR_HANDLE[]> gpu;
    if (!host.gpu_handles.empty() && !dispatch_without_descriptors) {
      gpu.reset(new D3D12_GPU_DESCRIPTOR_HANDLE[host.gpu_handles.size()]);
      std::memcpy(gpu.get(), host.gpu_handles.data(), host.gpu_handles.size() * sizeof gpu[0]);
    }
    for (uint32_t d = 0; d < dispatch_count; ++d) {
      host.reports = 0;
      host.dispatched = 0;
      command_list.Clear();
      OpDispatchContext dispatch{};
      dispatch.instance = instance;
      dispatch.gpu_descriptors = gpu.get();
      dispatch.command_list = &command_list;
      dispatch.on_dispatched = &OnDispatched;
      dispatch.report_error = &ReportError;
      registered.kernels.dispatch(&dispatch);
      if (host.reports > 1) Fail("dispatch reported twice");
      CheckStatus(host, "dispatch", {kStatusInternal});
      if (prepared && gpu != nullptr) {
        if (host.reports != 0) Fail("dispatch after a clean prepare reported");
        if (host.dispatched != KernelCount()) Fail("on_dispatched not called once per kernel");
        CheckRecorded(command_list, host);
      }
    }
  }
  registered.kernels.destroy(instance);
  CheckReleased(device, platform, "after destroy");
}

}  // namespace
}  // namespace qvx::taau::fuzz

extern "C" HRESULT WINAPI D3DCompile(LPCVOID src_data, SIZE_T src_data_size, LPCSTR source_name,
                                     const D3D_SHADER_MACRO* defines, ID3DInclude* include, LPCSTR entrypoint,
                                     LPCSTR target, UINT flags1, UINT flags2, ID3DBlob** code,
                                     ID3DBlob** error_msgs) {
  return qvx::taau::fuzz::g_platform->api().compile(src_data, src_data_size, source_name, defines, include,
                                                     entrypoint, target, flags1, flags2, code, error_msgs);
}

extern "C" HRESULT WINAPI D3D12SerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC* desc,
                                                      D3D_ROOT_SIGNATURE_VERSION version, ID3DBlob** blob,
                                                      ID3DBlob** error_blob) {
  return qvx::taau::fuzz::g_platform->api().serialize_root_signature(desc, version, blob, error_blob);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvx::taau::fuzz::Reader in(data, size);
  qvx::taau::fuzz::RunOne(in);
  // The fakes report calls they do not implement, and misuse, as test failures.
  if (::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) {
    qvx::taau::fuzz::Fail("a fake saw a call it does not implement or a misuse (see above)");
  }
  return 0;
}
