// taau bench: device time of each operator against a copy kernel moving the same bytes, the
// host cost of one dispatch callback against the bare D3D12 calls it must make, allocations
// during dispatch, and prepare time; the static cost of the compiled shaders and a roofline
// estimate on a reference GPU.
#if defined(TAAU_GOOGLE_BENCHMARK)
#include <benchmark/benchmark.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "gpu/compute_kernel.h"
#include "gpu/shader_compiler.h"
#include "host/host.h"
#include "host/host_error.h"
#include "plugin/errors.h"
#include "tools/bench/alloc_count.h"
#include "tools/bench/probe.h"
#include "tools/bench/copy_shader.h"
#include "tools/bench/static_cost.h"
#include "tools/cli/commands.h"
#include "tools/run/gpu_runner.h"
#include "tools/run/reference_runner.h"
#include "tools/run/session.h"
#include "tools/cli/options.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace qvx::taau::host {
namespace {

using details::CompileShader;
using details::ComputeKernel;
using details::DefineTypeMacro;
using details::DefineUintMacro;
using details::kGroupSize;
using details::ShaderMacros;

constexpr NpyDType kDTypes[] = {NpyDType::kFloat32, NpyDType::kFloat16};
// Dispatch callbacks per round of the host-cost loop; the command list is emptied between rounds.
constexpr int64_t kRecordsPerList = 256;
// Dispatch callbacks over which allocations are counted.
constexpr uint64_t kAllocationSamples = 64;
// lavapipe's thread count unless --threads or LP_NUM_THREADS gives one.
constexpr uint32_t kDefaultLavapipeThreads = 4;
// The output size of the roofline estimate.
constexpr uint32_t kRooflineWidth = 1920;
constexpr uint32_t kRooflineHeight = 1080;

// The reference GPU of the roofline: 40 compute units of 128 ALU lanes at 1 GHz, each issuing one
// 32-lane memory instruction and a quarter rate of transcendentals and divides per clock.
struct ReferenceGpu {
  double bytes_per_s = 500e9;
  double alu_lanes_per_s = 5.12e12;
  double memory_lanes_per_s = 1.28e12;
  double special_lanes_per_s = 1.28e12;  // transcendentals and divides
  double dispatch_s = 2e-6;              // launch and drain of one dependent dispatch
};
constexpr ReferenceGpu kReferenceGpu;

int32_t Code(NpyDType dtype) { return dtype == NpyDType::kFloat16 ? kDTypeFloat16 : kDTypeFloat32; }

uint32_t Groups(uint32_t extent) { return (extent + kGroupSize - 1) / kGroupSize; }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

std::string Fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Runs f and turns the library's and the host's errors into ToolError with their text.
template <typename F>
auto Checked(const std::string& what, F&& f) {
  try {
    return f();
  } catch (const details::hresult_error& e) {
    throw ToolError(what + ": HRESULT " + HresultText(e.code()));
  } catch (const details::Exception& e) {
    throw ToolError(what + ": status " + std::to_string(e.code()) + ": " + e.what());
  } catch (const HostError& e) {
    throw ToolError(what + ": " + e.what());
  }
}

// The operators' tensors for an output (high-resolution) size, with deterministic contents.
struct BenchCase {
  const OperatorSpec* op;
  std::vector<TensorValue> inputs;
};

BenchCase MakeCase(const OperatorSpec& op, uint32_t width, uint32_t height, NpyDType dtype) {
  const int32_t code = Code(dtype);
  const uint32_t w = width / 2;
  const uint32_t h = height / 2;
  std::mt19937 random(7);
  auto values = [&](size_t count, float lo, float hi) {
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(count);
    for (float& x : v) x = d(random);
    return v;
  };
  const TensorValue jitter{NchwInfo(code, 1, 1, 1, 2), {0.3f, -0.2f}};
  if (op.name == kReprojectHistory) {
    return {&op,
            {{NchwInfo(code, 1, 3, height, width), values(size_t{3} * width * height, 0, 1)},
             {NchwInfo(code, 1, 2, h, w), values(size_t{2} * w * h, -3, 3)}}};
  }
  const TensorValue color{NchwInfo(code, 1, 3, h, w), values(size_t{3} * w * h, 0, 1)};
  return {&op, {color, jitter}};
}

// One operator instance with its tensors, created and prepared.
struct PreparedOp {
  std::unique_ptr<OperatorInstance> instance;
  std::vector<Tensor> inputs;
  double prepare_ms = 0;
  uint64_t bytes = 0;  // read and written through its tensors

  void Check() const {
    const CallLog& log = instance->log();
    if (!log.reports.empty()) {
      const Report& r = log.reports.front();
      throw OperatorError(instance->name(), StageName(r.stage), r.status, r.message);
    }
    if (!log.host_errors.empty()) throw ToolError(log.Describe(instance->name()));
  }
};

PreparedOp Prepare(Host& host, const BenchCase& c) {
  PreparedOp p;
  std::vector<TensorInfo> infos;
  for (const TensorValue& v : c.inputs) infos.push_back(v.info);
  p.instance = host.Create(c.op->name, infos);
  p.Check();
  std::vector<Tensor*> pointers;
  p.inputs.reserve(c.inputs.size());
  for (const TensorValue& v : c.inputs) {
    p.inputs.push_back(host.MakeTensor(v));
    p.bytes += ExtentProduct(v.info) * ElementSize(v.info.dtype);
  }
  for (Tensor& t : p.inputs) pointers.push_back(&t);
  for (const Tensor& t : p.instance->AllocateOutputs()) p.bytes += ExtentProduct(t.info()) * t.element_size();
  const auto start = std::chrono::steady_clock::now();
  p.instance->Prepare(pointers);
  p.prepare_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  p.Check();
  return p;
}

// The copy kernel over two buffers of count elements, laid out in rows of row_length.
class CopyKernel {
 public:
  CopyKernel(Device& device, NpyDType dtype, uint64_t count, uint32_t row_length)
      : device_(&device),
        rows_(static_cast<uint32_t>((count + row_length - 1) / row_length)),
        constants_{static_cast<uint32_t>(count), row_length, 0, 0},
        source_(device, NchwInfo(Code(dtype), 1, 1, rows_, row_length), count),
        destination_(device, NchwInfo(Code(dtype), 1, 1, rows_, row_length), count) {
    const std::optional<SlotRange> slots = device.descriptor_slots().Allocate(2);
    if (!slots) throw ToolError("bench: no free descriptor slots for the copy kernel");
    slots_ = *slots;
    ShaderMacros macros;
    DefineTypeMacro(macros, "DATA_TYPE", Code(dtype), 1);
    DefineUintMacro(macros, "GROUP_SIZE", kGroupSize);
    Checked("bench copy kernel", [&] {
      bytecode_ = CompileShader(details::kBenchCopyShader, macros);
      kernel_ = std::make_unique<ComputeKernel>(device.device(), bytecode_);
      kernel_->AddRootConstants(4);
      const DXGI_FORMAT format = details::BufferFormat(Code(dtype));
      kernel_->AddBufferUav(source_.resource(), static_cast<uint32_t>(count), format);
      kernel_->AddBufferUav(destination_.resource(), static_cast<uint32_t>(count), format);
      const D3D12_CPU_DESCRIPTOR_HANDLE cpu[2] = {device.descriptor_slots().Cpu(slots_.first),
                                                  device.descriptor_slots().Cpu(slots_.first + 1)};
      kernel_->Finalize(details::kBenchCopyShader.name, cpu);
      return 0;
    });
    gpu_[0] = device.descriptor_slots().Gpu(slots_.first);
    gpu_[1] = device.descriptor_slots().Gpu(slots_.first + 1);
  }
  CopyKernel(const CopyKernel&) = delete;
  CopyKernel& operator=(const CopyKernel&) = delete;
  ~CopyKernel() { device_->descriptor_slots().Free(slots_); }

  void Record() {
    kernel_->RecordDispatch(device_->command_list(), constants_, gpu_, Groups(constants_[1]), Groups(rows_), 1);
    device_->UavBarrier();
  }
  const std::vector<uint8_t>& bytecode() const { return bytecode_; }
  uint64_t element_count() const { return constants_[0]; }

 private:
  Device* device_;
  std::vector<uint8_t> bytecode_;
  uint32_t rows_;
  uint32_t constants_[4];
  Tensor source_;
  Tensor destination_;
  SlotRange slots_;
  std::unique_ptr<ComputeKernel> kernel_;
  D3D12_GPU_DESCRIPTOR_HANDLE gpu_[2];
};

// Median device time in ms of each recording, from timestamps around it, the recordings taken
// in turn in each of repeat rounds of one submission (after one warm-up submission), so that
// all of them see the machine in the same state.
std::vector<double> InterleavedMs(Device& device, uint32_t repeat, const std::vector<std::function<void()>>& records) {
  for (const auto& record : records) record();
  device.Submit();
  const uint32_t marks = 2 * static_cast<uint32_t>(records.size());
  GpuTimestamps timestamps(device, marks * repeat);
  for (uint32_t i = 0; i < repeat; ++i) {
    for (uint32_t r = 0; r < records.size(); ++r) {
      timestamps.Mark(i * marks + 2 * r);
      records[r]();
      timestamps.Mark(i * marks + 2 * r + 1);
    }
  }
  timestamps.Resolve(marks * repeat);
  device.Submit();
  const std::vector<uint64_t> ticks = timestamps.Read(marks * repeat);
  std::vector<double> medians;
  for (uint32_t r = 0; r < records.size(); ++r) {
    std::vector<double> ms;
    for (uint32_t i = 0; i < repeat; ++i) {
      ms.push_back(1e3 * timestamps.Seconds(ticks[i * marks + 2 * r], ticks[i * marks + 2 * r + 1]));
    }
    medians.push_back(Median(ms));
  }
  return medians;
}

double DeviceMs(Device& device, uint32_t repeat, std::function<void()> record) {
  return InterleavedMs(device, repeat, {std::move(record)}).front();
}

// Medians of the interleaved measurement.
struct Interleaved {
  double device_ms = 0;       // the operator
  double copy_ms = 0;         // the copy of the bytes its design moves
  double fixed_ms = 0;        // the operator on the smallest grid: its fixed per-dispatch cost
  double copy_fixed_ms = 0;   // the copy of one element
  uint64_t design_bytes = 0;  // read and written through every view its kernels bind

  // Device time against the copy's with the fixed costs taken off both; "na" when the copy's
  // time is within a tenth of its fixed cost (a size too small to tell).
  std::string NetRatioText() const {
    const double copy_net = copy_ms - copy_fixed_ms;
    if (copy_net <= 0.1 * copy_fixed_ms) return "na";
    return Fixed((device_ms - fixed_ms) / copy_net, 2);
  }
};

// Costs per output pixel of the operator.
struct KernelCost {
  double outputs_per_thread = 1;
  ShaderCost cost;
  double bytes = 0;  // through the kernel's views
};

struct StaticFigure {
  std::vector<KernelCost> kernels;
  ShaderCost copy;        // the copy of the design's bytes
  double min_bytes = 0;   // through the operator's tensors
  double pixels = 0;      // of the operator's first output

  ShaderCost Total() const {
    ShaderCost sum;
    for (const KernelCost& k : kernels) sum += k.cost;
    return sum;
  }
  double Bytes() const {
    double sum = 0;
    for (const KernelCost& k : kernels) sum += k.bytes;
    return sum;
  }
};

struct DeviceFigure {
  std::string op;
  NpyDType dtype;
  std::string groups;  // of each kernel's dispatch
  double device_ms, copy_ms, prepare_ms;
  uint64_t bytes;
  double first_dispatch_ms = 0;  // the first dispatch after prepare, submitted and waited for
  double reference_ms = 0;       // one call of the CPU reference
  double gpu_ms = 0;             // one call through the GPU path on the prepared instance
  Interleaved interleaved;
  std::optional<StaticFigure> statics;
};

// The static costs per output pixel of what the probe saw; nothing (with *why) when this build
// cannot read its shaders.
std::optional<StaticFigure> StaticCosts(const ProbedOperator& probe, const CopyKernel& copy, uint64_t tensor_bytes,
                                        std::string* why) {
  const double pixels = static_cast<double>(probe.output_width) * probe.output_height;
  StaticFigure figure;
  for (const ProbedKernel& k : probe.kernels) {
    const std::optional<ShaderCost> cost = CountShaderCost(k.bytecode, why);
    if (!cost) return std::nullopt;
    KernelCost kc;
    kc.outputs_per_thread = OutputsPerThreadAlong(probe.output_width, k.groups[0], cost->local_size[0]) *
                            OutputsPerThreadAlong(probe.output_height, k.groups[1], cost->local_size[1]);
    kc.cost = cost->Scaled(1 / kc.outputs_per_thread);
    kc.bytes = static_cast<double>(k.bytes()) / pixels;
    figure.kernels.push_back(kc);
  }
  const std::optional<ShaderCost> copy_cost = CountShaderCost(copy.bytecode(), why);
  if (!copy_cost) return std::nullopt;
  // The copy runs one thread per element.
  figure.copy = copy_cost->Scaled(static_cast<double>(copy.element_count()) / pixels);
  figure.min_bytes = static_cast<double>(tensor_bytes) / pixels;
  figure.pixels = pixels;
  return figure;
}

struct Roofline {
  double floor_ms = 0;     // the tensors' bytes at full bandwidth
  double estimate_ms = 0;  // each kernel at its slowest resource, plus the dispatches
  const char* bound = "";  // the slowest resource of the costliest kernel
};

// The roofline at pixels output pixels of the operator on the reference GPU.
Roofline Estimate(const StaticFigure& s, double pixels) {
  const ReferenceGpu& gpu = kReferenceGpu;
  Roofline r;
  r.floor_ms = 1e3 * s.min_bytes * pixels / gpu.bytes_per_s;
  double costliest = -1;
  for (const KernelCost& k : s.kernels) {
    const std::pair<double, const char*> times[] = {
        {k.bytes * pixels / gpu.bytes_per_s, "bandwidth"},
        {k.cost.memory * pixels / gpu.memory_lanes_per_s, "memory_issue"},
        {k.cost.alu * pixels / gpu.alu_lanes_per_s, "alu"},
        {(k.cost.transcendental + k.cost.divide) * pixels / gpu.special_lanes_per_s, "special"},
    };
    const auto slowest = *std::max_element(std::begin(times), std::end(times));
    r.estimate_ms += 1e3 * (slowest.first + gpu.dispatch_s);
    if (slowest.first > costliest) {
      costliest = slowest.first;
      r.bound = slowest.second;
    }
  }
  return r;
}

// --- host cost -------------------------------------------------------------------------------

// The command list the dispatch callbacks record into; the on_dispatched callback has no
// user pointer, so it finds the list here.
ID3D12GraphicsCommandList* g_recording_list = nullptr;

void OnDispatched() {
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
  barrier.UAV.pResource = nullptr;
  g_recording_list->ResourceBarrier(1, &barrier);
}

int g_dispatch_reports = 0;
void CountReport(int32_t, const char*) { ++g_dispatch_reports; }

// A command list of its own that is emptied (closed and reset, never executed) between rounds.
class RecordingList {
 public:
  explicit RecordingList(Device& device) : heap_(device.descriptor_heap()) {
    ThrowIfFailed(device.device()->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                          IID_PPV_ARGS(allocator_.ReleaseAndGetAddressOf())),
                  "CreateCommandAllocator");
    ThrowIfFailed(device.device()->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator_.Get(), nullptr,
                                                     IID_PPV_ARGS(list_.ReleaseAndGetAddressOf())),
                  "CreateCommandList");
    list_->SetDescriptorHeaps(1, &heap_);
  }
  ~RecordingList() { list_->Close(); }
  ID3D12GraphicsCommandList* get() const { return list_.Get(); }
  void Empty() {
    ThrowIfFailed(list_->Close(), "ID3D12GraphicsCommandList::Close");
    ThrowIfFailed(allocator_->Reset(), "ID3D12CommandAllocator::Reset");
    ThrowIfFailed(list_->Reset(allocator_.Get(), nullptr), "ID3D12GraphicsCommandList::Reset");
    list_->SetDescriptorHeaps(1, &heap_);
  }

 private:
  ID3D12DescriptorHeap* heap_;
  ComPtr<ID3D12CommandAllocator> allocator_;
  ComPtr<ID3D12GraphicsCommandList> list_;
};

struct HostFigure {
  std::string op;
  double dispatch_ns = 0;
  double bare_ns = 0;
  double allocations = 0;  // per dispatch callback, beyond those of the bare calls
};

#if defined(TAAU_GOOGLE_BENCHMARK)
constexpr char kHostTimer[] = "Google Benchmark";

// Collects the per-iteration times of the runs instead of printing them.
class CollectingReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      ns[run.benchmark_name()] = run.GetAdjustedRealTime();
      if (run.error_occurred) errors[run.benchmark_name()] = run.error_message;
    }
  }
  std::map<std::string, double> ns;
  std::map<std::string, std::string> errors;
};
#else
constexpr char kHostTimer[] = "steady clock";

// Mean time of one call, in rounds of kRecordsPerList calls with the command list emptied
// (untimed) between rounds, until half a second has been timed.
template <typename F>
double NsPerCall(F&& call, RecordingList& list) {
  using Clock = std::chrono::steady_clock;
  Clock::duration timed{};
  int64_t calls = 0;
  while (timed < std::chrono::milliseconds(500)) {
    const Clock::time_point start = Clock::now();
    for (int64_t i = 0; i < kRecordsPerList; ++i) call();
    timed += Clock::now() - start;
    calls += kRecordsPerList;
    list.Empty();
  }
  return std::chrono::duration<double, std::nano>(timed).count() / static_cast<double>(calls);
}
#endif

struct HostSubject {
  std::string op;
  PreparedOp* prepared;
  const RegisteredOp* registered;
  // What the operator records, made with the bare D3D12 calls: what any implementation of its
  // dispatch has to do at least.
  std::vector<ProbedKernel> bare;
};

// One dispatch callback with a record built as the boundary lays it out.
class DispatchCall {
 public:
  DispatchCall(const HostSubject& s, ID3D12GraphicsCommandList* list) : kernels_(s.registered->kernels) {
    std::memset(&context_, 0, sizeof context_);
    for (void*& slot : context_.unused_8) slot = reinterpret_cast<void*>(kUnreadSlotPattern);
    context_.instance = s.prepared->instance->handle();
    context_.gpu_descriptors = s.prepared->instance->last_prepare().gpu_descriptors.data();
    context_.command_list = list;
    context_.on_dispatched = &OnDispatched;
    context_.report_error = &CountReport;
  }
  void operator()() { kernels_.dispatch(&context_); }

 private:
  details::OpKernelTable kernels_;
  details::OpDispatchContext context_;
};

std::vector<HostFigure> MeasureHost(Device& device, std::vector<HostSubject>& subjects,
                                    const std::vector<std::string>& benchmark_args) {
  RecordingList list(device);
  g_recording_list = list.get();
  const D3D12_GPU_DESCRIPTOR_HANDLE* handles = nullptr;

  std::vector<HostFigure> figures;
  for (HostSubject& s : subjects) {
    handles = s.prepared->instance->last_prepare().gpu_descriptors.data();
    auto dispatch = std::make_shared<DispatchCall>(s, list.get());
    const std::vector<ProbedKernel>* bare = &s.bare;
    auto bare_calls = [bare, handles, &list] {
      for (const ProbedKernel& k : *bare) {
        k.Record(list.get(), handles);
        OnDispatched();
      }
    };

    // Allocations: counted over many calls, the bare calls' own subtracted. A warm-up round as
    // long as the counted ones lets the command list's storage reach its size first.
    for (uint64_t i = 0; i < kAllocationSamples; ++i) (*dispatch)();
    list.Empty();
    const uint64_t before_dispatch = AllocationCount();
    for (uint64_t i = 0; i < kAllocationSamples; ++i) (*dispatch)();
    const uint64_t dispatch_allocations = AllocationCount() - before_dispatch;
    list.Empty();
    const uint64_t before_bare = AllocationCount();
    for (uint64_t i = 0; i < kAllocationSamples; ++i) bare_calls();
    const uint64_t bare_allocations = AllocationCount() - before_bare;
    list.Empty();

    HostFigure f;
    f.op = s.op;
    f.allocations = dispatch_allocations > bare_allocations
                        ? static_cast<double>(dispatch_allocations - bare_allocations) / kAllocationSamples
                        : 0.0;
#if defined(TAAU_GOOGLE_BENCHMARK)
    figures.push_back(f);
    benchmark::RegisterBenchmark(("dispatch/" + s.op).c_str(), [dispatch, &list](benchmark::State& state) {
      int64_t n = 0;
      for (auto _ : state) {
        (*dispatch)();
        if (++n % kRecordsPerList == 0) list.Empty();
      }
      list.Empty();
    });
    benchmark::RegisterBenchmark(("bare/" + s.op).c_str(), [bare_calls, &list](benchmark::State& state) {
      int64_t n = 0;
      for (auto _ : state) {
        bare_calls();
        if (++n % kRecordsPerList == 0) list.Empty();
      }
      list.Empty();
    });
#else
    f.dispatch_ns = NsPerCall(*dispatch, list);
    f.bare_ns = NsPerCall(bare_calls, list);
    figures.push_back(f);
#endif
  }

#if defined(TAAU_GOOGLE_BENCHMARK)
  std::vector<std::string> arg_storage = {"taau bench"};
  arg_storage.insert(arg_storage.end(), benchmark_args.begin(), benchmark_args.end());
  std::vector<char*> argv;
  for (std::string& a : arg_storage) argv.push_back(a.data());
  int argc = static_cast<int>(argv.size());
  benchmark::Initialize(&argc, argv.data());
  if (argc > 1) throw UsageError(std::string("bench: unknown option ") + argv[1]);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::ClearRegisteredBenchmarks();
  g_recording_list = nullptr;

  for (HostFigure& f : figures) {
    for (const char* kind : {"dispatch/", "bare/"}) {
      const std::string name = kind + f.op;
      if (reporter.errors.count(name)) throw ToolError("bench: " + name + ": " + reporter.errors[name]);
      if (!reporter.ns.count(name)) throw ToolError("bench: " + name + " did not run");
    }
    f.dispatch_ns = reporter.ns["dispatch/" + f.op];
    f.bare_ns = reporter.ns["bare/" + f.op];
  }
#else
  static_cast<void>(benchmark_args);
  g_recording_list = nullptr;
#endif
  if (g_dispatch_reports > 0) {
    throw ToolError("bench: the dispatch callbacks reported " + std::to_string(g_dispatch_reports) + " errors");
  }
  return figures;
}

std::string AllocationsText(double allocations) {
  return allocations == std::floor(allocations) ? Fixed(allocations, 0) : Fixed(allocations, 2);
}

constexpr const char* kThreadsVariable = "LP_NUM_THREADS";
// Mesa's on-disk shader cache (this name in Mesa 22 and 25): off, so that every run compiles
// what prepare_ms and first_dispatch_ms count instead of finding it from an earlier run.
constexpr const char* kCacheVariable = "MESA_SHADER_CACHE_DISABLE";

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// What the driver measures under, as the driver itself reads it.
struct DriverSetting {
  std::string threads;  // lavapipe's thread count: a number, "default" (one per core) or "na"
  bool cache_off = false;
};

// lavapipe sizes its thread pool from LP_NUM_THREADS when the Vulkan instance is made, by default
// one thread per core: a fixed count keeps device times comparable between runs and machines
// whatever else runs. --threads wins over the environment, else 4.
std::string WantedThreads(const std::optional<std::string>& requested) {
  if (requested) return *requested;
  const std::string current = Getenv(kThreadsVariable);
  return current.empty() ? std::to_string(kDefaultLavapipeThreads) : current;
}

#if defined(_WIN32)
bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Under Wine, lavapipe and Mesa run on the Unix side and read the environment Wine was started
// with; this process's environment started as a copy of it, and a change to it (or a child
// process's) never reaches them. So the bench sets nothing and reports what the driver got.
DriverSetting SetDriverEnvironment(const std::string&) {
  if (!UnderWine()) return {"na", false};
  const std::string threads = Getenv(kThreadsVariable);
  return {threads.empty() ? "default" : threads, Getenv(kCacheVariable) == "true"};
}
#else
// Set before the device is made, which is when lavapipe and Mesa read them.
DriverSetting SetDriverEnvironment(const std::string& threads) {
  setenv(kThreadsVariable, threads.c_str(), 1);
  setenv(kCacheVariable, "true", 1);
  return {threads, true};
}
#endif

// The threads of the CPU reference: --threads, else lavapipe's count where it is a number, so
// that both sides of a `bench reference` line use as many; else one per core.
uint32_t ReferenceThreads(const std::optional<std::string>& requested, const DriverSetting& driver) {
  const std::string& t = requested ? *requested : driver.threads;
  if (!t.empty() && t.size() <= 3 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int value = std::stoi(t);
    if (value >= 1) return static_cast<uint32_t>(value);
  }
  return reference::DefaultThreadCount();
}

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Wall-clock time of the first dispatch callback after prepare, its submission and the wait
// for it: on lavapipe this compiles the pipelines.
double FirstDispatchMs(Device& device, PreparedOp& prepared) {
  const auto start = std::chrono::steady_clock::now();
  prepared.instance->Dispatch();
  device.Submit();
  const double ms = MsSince(start);
  prepared.Check();
  return ms;
}

// Median wall-clock times of one whole call, the GPU path's and the CPU reference's, from the
// inputs' element bytes to the outputs' as the Python sessions make it, in turn in each of
// repeat rounds after one warm-up round. On the GPU: upload the inputs to the prepared
// instance's tensors, dispatch, submit and wait, read the outputs back. On the CPU: decode the
// inputs, run the reference, encode the outputs.
std::pair<double, double> WholeCallMs(Device& device, PreparedOp& prepared, ReferenceRunner& twin,
                                      const BenchCase& c, NpyDType dtype, uint32_t repeat) {
  const int32_t code = Code(dtype);
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<std::vector<uint64_t>> shapes;
  for (const TensorValue& v : c.inputs) {
    bytes.push_back(EncodeElements(v.values, code));
    shapes.emplace_back(std::begin(v.info.dims), std::end(v.info.dims));
  }
  auto gpu_call = [&] {
    for (size_t i = 0; i < bytes.size(); ++i) prepared.inputs[i].UploadBytes(bytes[i]);
    prepared.instance->Dispatch();
    device.Submit();
    size_t read = 0;
    for (Tensor& t : prepared.instance->output_tensors()) read += t.ReadBytes().size();
    return read;
  };
  auto cpu_call = [&] {
    std::vector<NpyArray> arrays;
    for (size_t i = 0; i < bytes.size(); ++i) arrays.push_back({dtype, shapes[i], twin.DecodeElements(bytes[i], code)});
    size_t written = 0;
    for (const NpyArray& out : twin.Run(*c.op, arrays, dtype)) written += twin.EncodeElements(out.values, code).size();
    return written;
  };
  std::vector<double> gpu, cpu;
  for (uint32_t i = 0; i <= repeat; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (gpu_call() == 0) throw ToolError(std::string(c.op->name) + ": the GPU call read no outputs");
    prepared.Check();
    if (i > 0) gpu.push_back(MsSince(start));
    start = std::chrono::steady_clock::now();
    if (cpu_call() == 0) throw ToolError(std::string(c.op->name) + ": the CPU reference made no outputs");
    if (i > 0) cpu.push_back(MsSince(start));
  }
  return {Median(gpu), Median(cpu)};
}

// Times the operator and the copy of its design's bytes in the same rounds, each next to its
// fixed per-dispatch cost.
Interleaved MeasureInterleaved(Host& host, const OperatorSpec& op, PreparedOp& prepared, CopyKernel& copy,
                               NpyDType dtype, uint32_t repeat) {
  Device& device = host.device();
  Interleaved f;
  CopyKernel copy_one(device, dtype, 1, 1);
  // The smallest case: a 1 x 1 render size puts every kernel on one group.
  const BenchCase tiny_case = MakeCase(op, 2, 2, dtype);
  const PreparedOp tiny = Checked(std::string(op.name), [&] { return Prepare(host, tiny_case); });
  const std::vector<double> ms = Checked(std::string(op.name), [&] {
    return InterleavedMs(device, repeat,
                         {[&] { prepared.instance->Dispatch(); }, [&] { copy.Record(); },
                          [&] { tiny.instance->Dispatch(); }, [&] { copy_one.Record(); }});
  });
  prepared.Check();
  tiny.Check();
  f.device_ms = ms[0];
  f.copy_ms = ms[1];
  f.fixed_ms = ms[2];
  f.copy_fixed_ms = ms[3];
  return f;
}

std::string OutputsPerThreadText(const StaticFigure& s) {
  std::string text;
  for (const KernelCost& k : s.kernels) {
    text += (text.empty() ? "" : ",") + Fixed(k.outputs_per_thread, k.outputs_per_thread < 1 ? 2 : 0);
  }
  return text;
}

// The operator's output pixels when the bench's output is the roofline's size.
double RooflinePixels(const DeviceFigure& f, uint32_t width, uint32_t height) {
  return f.statics->pixels * kRooflineWidth * kRooflineHeight / (static_cast<double>(width) * height);
}

void PrintDesignTables(std::ostream& out, const std::vector<DeviceFigure>& figures, const std::string& threads,
                       const std::string& static_why, uint32_t width, uint32_t height) {
  char line[320];
  out << "\ndevice time with " << threads << " lavapipe threads, interleaved in each round with a copy kernel\n"
         "moving the bytes of every view the kernels bind (textures included); fixed_ms: the same on\n"
         "the smallest grid (one group per kernel), the fixed per-dispatch cost; net: both without it\n";
  std::snprintf(line, sizeof line, "%-24s %-5s %9s %9s %7s %9s %9s %7s %10s\n", "operator", "dtype", "device_ms",
                "copy_ms", "ratio", "fixed_ms", "copy_fix", "net", "design_MB");
  out << line;
  for (const DeviceFigure& f : figures) {
    const Interleaved& i = f.interleaved;
    std::snprintf(line, sizeof line, "%-24s %-5s %9.3f %9.3f %7.2f %9.3f %9.3f %7s %10.2f\n", f.op.c_str(),
                  DTypeName(f.dtype), i.device_ms, i.copy_ms, i.device_ms / i.copy_ms, i.fixed_ms, i.copy_fixed_ms,
                  i.NetRatioText().c_str(), i.design_bytes / 1e6);
    out << line;
  }
  if (figures.empty() || !figures.front().statics) {
    out << "\nstatic cost table and roofline: " << static_why << "\n";
    return;
  }
  out << "\nstatic cost per output pixel from the compiled shaders (interior thread / outputs per thread;\n"
         "a loop counts its trips); the copy kernel of the design's bytes in brackets\n";
  std::snprintf(line, sizeof line, "%-24s %-5s %7s %15s %17s %7s %7s %13s\n", "operator", "dtype", "out/thr",
                "memory", "alu_lanes", "transc", "divide", "bytes des/min");
  out << line;
  for (const DeviceFigure& f : figures) {
    const StaticFigure& s = *f.statics;
    const ShaderCost t = s.Total();
    const std::string memory = Fixed(t.memory, 2) + " [" + Fixed(s.copy.memory, 2) + "]";
    const std::string alu = Fixed(t.alu, 1) + " [" + Fixed(s.copy.alu, 1) + "]";
    const std::string bytes = Fixed(s.Bytes(), 1) + " / " + Fixed(s.min_bytes, 1);
    std::snprintf(line, sizeof line, "%-24s %-5s %7s %15s %17s %7.2f %7.2f %13s\n", f.op.c_str(), DTypeName(f.dtype),
                  OutputsPerThreadText(s).c_str(), memory.c_str(), alu.c_str(), t.transcendental, t.divide,
                  bytes.c_str());
    out << line;
  }
  const ReferenceGpu& gpu = kReferenceGpu;
  out << "\nroofline at " << kRooflineWidth << "x" << kRooflineHeight << " output on a reference GPU of "
      << Fixed(gpu.bytes_per_s / 1e9, 0) << " GB/s, " << Fixed(gpu.alu_lanes_per_s / 1e12, 2) << " T ALU lanes/s, "
      << Fixed(gpu.memory_lanes_per_s / 1e12, 2) << " T memory lanes/s,\n"
      << Fixed(gpu.special_lanes_per_s / 1e12, 2) << " T transcendental and divide lanes/s, "
      << Fixed(gpu.dispatch_s * 1e6, 0) << " us per dispatch; floor: the tensors' bytes at full bandwidth\n";
  std::snprintf(line, sizeof line, "%-24s %-5s %9s %11s %7s %13s\n", "operator", "dtype", "floor_ms", "estimate_ms",
                "ratio", "bound");
  out << line;
  for (const DeviceFigure& f : figures) {
    const Roofline r = Estimate(*f.statics, RooflinePixels(f, width, height));
    std::snprintf(line, sizeof line, "%-24s %-5s %9.4f %11.4f %7.2f %13s\n", f.op.c_str(), DTypeName(f.dtype),
                  r.floor_ms, r.estimate_ms, r.estimate_ms / r.floor_ms, r.bound);
    out << line;
  }
}

void PrintDesignLines(std::ostream& out, const std::vector<DeviceFigure>& figures, const std::string& threads,
                      const std::string& size, uint32_t width, uint32_t height) {
  for (const DeviceFigure& f : figures) {
    const Interleaved& i = f.interleaved;
    out << "bench device op=" << f.op << " dtype=" << DTypeName(f.dtype) << " size=" << size
        << " threads=" << threads << " device_ms=" << Fixed(i.device_ms, 3) << " copy_ms=" << Fixed(i.copy_ms, 3)
        << " ratio=" << Fixed(i.device_ms / i.copy_ms, 2) << " fixed_ms=" << Fixed(i.fixed_ms, 3)
        << " copy_fixed_ms=" << Fixed(i.copy_fixed_ms, 3) << " net_ratio=" << i.NetRatioText()
        << " design_MB=" << Fixed(i.design_bytes / 1e6, 2) << "\n";
  }
  for (const DeviceFigure& f : figures) {
    if (!f.statics) continue;
    const StaticFigure& s = *f.statics;
    const ShaderCost t = s.Total();
    out << "bench static op=" << f.op << " dtype=" << DTypeName(f.dtype) << " outputs_per_thread="
        << OutputsPerThreadText(s) << " memory=" << Fixed(t.memory, 2) << " alu=" << Fixed(t.alu, 1)
        << " transcendental=" << Fixed(t.transcendental, 2) << " divide=" << Fixed(t.divide, 2)
        << " bytes=" << Fixed(s.Bytes(), 1) << " min_bytes=" << Fixed(s.min_bytes, 1)
        << " copy_memory=" << Fixed(s.copy.memory, 2) << " copy_alu=" << Fixed(s.copy.alu, 1)
        << " loops=" << t.loops << " unknown_trips=" << t.unknown_trips << "\n";
  }
  for (const DeviceFigure& f : figures) {
    if (!f.statics) continue;
    const Roofline r = Estimate(*f.statics, RooflinePixels(f, width, height));
    out << "bench roofline op=" << f.op << " dtype=" << DTypeName(f.dtype) << " size=" << kRooflineWidth << "x"
        << kRooflineHeight << " floor_ms=" << Fixed(r.floor_ms, 4) << " estimate_ms=" << Fixed(r.estimate_ms, 4)
        << " ratio=" << Fixed(r.estimate_ms / r.floor_ms, 2) << " bound=" << r.bound << "\n";
  }
}

}  // namespace

int BenchCommand(const Arguments& args, std::ostream& out, std::ostream& err) {
  uint32_t width = 1920;
  uint32_t height = 1080;
  uint32_t repeat = 10;
  std::optional<std::string> threads;
  std::optional<std::string> plugin;
  std::vector<std::string> benchmark_args;
  try {
    const Options options(args, "bench", {}, {"--size", "--repeat", "--threads", "--plugin"}, "--benchmark_");
    if (!options.positional().empty()) throw UsageError("bench: unexpected argument " + options.positional()[0]);
    if (const auto v = options.Value("--size")) ParseSize("--size", *v, width, height);
    if (const auto v = options.Value("--repeat")) repeat = ParseCount("--repeat", *v, 1, 1000);
    if (const auto v = options.Value("--threads")) {
      threads = std::to_string(ParseCount("--threads", *v, 1, reference::kMaxThreads));
    }
    if (width % 2 || height % 2 || width < 16 || height < 16) {
      throw UsageError("bench: --size must be even in both extents and at least 16x16 (the render size is half)");
    }
    plugin = options.Value("--plugin");
    benchmark_args = options.passed();
#if !defined(TAAU_GOOGLE_BENCHMARK)
    if (!benchmark_args.empty()) {
      throw UsageError("bench: " + benchmark_args[0] + " needs Google Benchmark, which this build lacks");
    }
#endif
  } catch (const UsageError& e) {
    err << "taau: " << e.what() << "\n\nusage:\n" << CommandUsage("bench");
    return 2;
  }

  try {
    const DriverSetting driver = SetDriverEnvironment(WantedThreads(threads));
    const std::string& lavapipe_threads = driver.threads;
    ReferenceRunner twin(ReferenceThreads(threads, driver));
    GpuRunner runner(plugin ? std::filesystem::path(*plugin) : DefaultPluginPath());
    Host& host = runner.session().host();
    Device& device = host.device();
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    out << "bench: " << size << " output (" << width / 2 << "x" << height / 2 << " render), median of " << repeat
        << " timed runs, on the " << runner.Description() << "\n"
        << "bench: lavapipe threads " << lavapipe_threads << " (" << kThreadsVariable << " as the driver reads it)"
        << ", Mesa's shader cache " << (driver.cache_off ? "off" : "on") << " (" << kCacheVariable << ")"
        << ", CPU reference threads " << twin.threads() << "\n";
    if (threads && *threads != lavapipe_threads && lavapipe_threads != "na") {
      out << "bench: --threads " << *threads << " sets the CPU reference's threads only: under Wine lavapipe reads "
          << kThreadsVariable << " from the environment Wine was started with\n";
    }
    if (!driver.cache_off && lavapipe_threads != "na") {
      out << "bench: prepare_ms and first_dispatch_ms may come from Mesa's on-disk cache: under Wine set "
          << kCacheVariable << "=true in the environment Wine is started with\n";
    }
    out << std::flush;

    std::vector<DeviceFigure> device_figures;
    std::string static_why;
    std::vector<std::unique_ptr<PreparedOp>> keep;  // the float32 instances, for the host cost
    std::vector<HostSubject> subjects;
    for (const OperatorSpec& op : Operators()) {
      for (NpyDType dtype : kDTypes) {
        const BenchCase c = MakeCase(op, width, height, dtype);
        auto prepared = std::make_unique<PreparedOp>(Checked(std::string(op.name), [&] { return Prepare(host, c); }));
        DeviceFigure f{std::string(op.name), dtype, "", 0, 0, prepared->prepare_ms, prepared->bytes, 0, 0, 0, {}, {}};
        f.first_dispatch_ms = Checked(std::string(op.name), [&] { return FirstDispatchMs(device, *prepared); });
        f.device_ms = Checked(std::string(op.name), [&] {
          return DeviceMs(device, repeat, [&] { prepared->instance->Dispatch(); });
        });
        prepared->Check();
        // The copy moves the same bytes: it reads half of them and writes the other half.
        const uint64_t elements = (f.bytes / DTypeSize(dtype) + 1) / 2;
        CopyKernel copy(device, dtype, elements, width);
        f.copy_ms = Checked("bench copy kernel", [&] { return DeviceMs(device, repeat, [&] { copy.Record(); }); });
        ProbedOperator probe = Checked(std::string(op.name), [&] { return ProbeOperator(host, op.name, c.inputs); });
        for (const ProbedKernel& k : probe.kernels) {
          f.groups += (f.groups.empty() ? "" : ",") + std::to_string(k.groups[0]) + "x" + std::to_string(k.groups[1]);
        }
        // The copy of the design's bytes reads half of them and writes the other half.
        CopyKernel design_copy(device, dtype, (probe.bytes() / DTypeSize(dtype) + 1) / 2, width);
        f.interleaved = MeasureInterleaved(host, op, *prepared, design_copy, dtype, repeat);
        f.interleaved.design_bytes = probe.bytes();
        f.statics = StaticCosts(probe, design_copy, prepared->bytes, &static_why);
        std::tie(f.gpu_ms, f.reference_ms) =
            Checked(std::string(op.name), [&] { return WholeCallMs(device, *prepared, twin, c, dtype, repeat); });
        device_figures.push_back(f);
        out << "bench: " << op.name << " " << DTypeName(dtype) << " timed\n" << std::flush;
        if (dtype == NpyDType::kFloat32) {
          subjects.push_back({std::string(op.name), prepared.get(), &host.Op(op.name), std::move(probe.kernels)});
          keep.push_back(std::move(prepared));
        }
      }
    }
    const std::vector<HostFigure> host_figures =
        Checked("bench host cost", [&] { return MeasureHost(device, subjects, benchmark_args); });

    char line[256];
    out << "\ndevice time per dispatch callback (GPU timestamps) against a copy kernel moving the same bytes\n";
    std::snprintf(line, sizeof line, "%-24s %-5s %-15s %9s %9s %7s %11s %11s %9s\n", "operator", "dtype", "groups",
                  "device_ms", "copy_ms", "ratio", "prepare_ms", "first_disp", "MB_moved");
    out << line;
    for (const DeviceFigure& f : device_figures) {
      std::snprintf(line, sizeof line, "%-24s %-5s %-15s %9.3f %9.3f %7.2f %11.1f %11.1f %9.2f\n", f.op.c_str(),
                    DTypeName(f.dtype), f.groups.c_str(), f.device_ms, f.copy_ms, f.device_ms / f.copy_ms, f.prepare_ms,
                    f.first_dispatch_ms, f.bytes / 1e6);
      out << line;
    }
    out << "\none whole call from input bytes to output bytes, wall clock: the CPU reference on " << twin.threads()
        << " threads\n(decode, run, encode) against the GPU path on the prepared instance (upload, dispatch, submit\n"
           "and wait, read back)\n";
    std::snprintf(line, sizeof line, "%-24s %-5s %12s %9s %7s\n", "operator", "dtype", "reference_ms", "gpu_ms", "ratio");
    out << line;
    for (const DeviceFigure& f : device_figures) {
      std::snprintf(line, sizeof line, "%-24s %-5s %12.2f %9.2f %7.2f\n", f.op.c_str(), DTypeName(f.dtype),
                    f.reference_ms, f.gpu_ms, f.reference_ms / f.gpu_ms);
      out << line;
    }
    out << "\nhost cost of one dispatch callback (" << kHostTimer << ", recording into a command list) against\n"
           "the bare D3D12 calls it must make; allocations per callback beyond the bare calls' own\n";
    std::snprintf(line, sizeof line, "%-24s %11s %9s %7s %11s\n", "operator", "dispatch_ns", "bare_ns", "ratio",
                  "allocations");
    out << line;
    for (const HostFigure& f : host_figures) {
      std::snprintf(line, sizeof line, "%-24s %11.0f %9.0f %7.2f %11s\n", f.op.c_str(), f.dispatch_ns, f.bare_ns,
                    f.dispatch_ns / f.bare_ns, AllocationsText(f.allocations).c_str());
      out << line;
    }
    PrintDesignTables(out, device_figures, lavapipe_threads, static_why, width, height);
    out << "\n";
    for (const DeviceFigure& f : device_figures) {
      out << "bench op=" << f.op << " dtype=" << DTypeName(f.dtype) << " size=" << size
          << " device_ms=" << Fixed(f.device_ms, 3) << " copy_ms=" << Fixed(f.copy_ms, 3)
          << " ratio=" << Fixed(f.device_ms / f.copy_ms, 2) << "\n";
    }
    for (const DeviceFigure& f : device_figures) {
      out << "bench prepare op=" << f.op << " dtype=" << DTypeName(f.dtype) << " size=" << size
          << " prepare_ms=" << Fixed(f.prepare_ms, 1) << " first_dispatch_ms=" << Fixed(f.first_dispatch_ms, 1)
          << "\n";
    }
    for (const DeviceFigure& f : device_figures) {
      out << "bench reference op=" << f.op << " dtype=" << DTypeName(f.dtype) << " size=" << size
          << " threads=" << twin.threads() << " lavapipe_threads=" << lavapipe_threads
          << " reference_ms=" << Fixed(f.reference_ms, 2) << " gpu_ms=" << Fixed(f.gpu_ms, 2)
          << " ratio=" << Fixed(f.reference_ms / f.gpu_ms, 2) << "\n";
    }
    for (const HostFigure& f : host_figures) {
      out << "bench host op=" << f.op << " dispatch_ns=" << Fixed(f.dispatch_ns, 0) << " bare_ns=" << Fixed(f.bare_ns, 0)
          << " ratio=" << Fixed(f.dispatch_ns / f.bare_ns, 2) << " allocations=" << AllocationsText(f.allocations)
          << "\n";
    }
    PrintDesignLines(out, device_figures, lavapipe_threads, size, width, height);
    keep.clear();
    return 0;
  } catch (const UsageError& e) {
    err << "taau: " << e.what() << "\n\nusage:\n" << CommandUsage("bench");
    return 2;
  } catch (const std::exception& e) {
    err << "taau bench: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace qvx::taau::host
