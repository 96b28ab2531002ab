#include "tools/bench/host_cost.h"

#if defined(TAAU_GOOGLE_BENCHMARK)
#include <benchmark/benchmark.h>
#endif

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include "tools/bench/alloc_count.h"
#include "tools/process/options.h"

namespace qvx::taau::host::bench {
namespace {

// Dispatch callbacks per round of the host-cost loop; the command list is emptied between rounds.
constexpr int64_t kRecordsPerList = 256;
// Dispatch callbacks over which allocations are counted.
constexpr uint64_t kAllocationSamples = 64;

// --- host cost -------------------------------------------------------------------------------

// What the dispatch callbacks act on while a measurement runs: the command list their barriers
// go into and the count of errors they report. on_dispatched and report_error carry no user
// pointer, so they find the recorder of their thread through current_, set only for the
// recorder's life (a nested recorder restores the outer one).
class CallbackRecorder {
 public:
  explicit CallbackRecorder(ID3D12GraphicsCommandList* list) : list_(list), previous_(current_) { current_ = this; }
  CallbackRecorder(const CallbackRecorder&) = delete;
  CallbackRecorder& operator=(const CallbackRecorder&) = delete;
  ~CallbackRecorder() { current_ = previous_; }

  int reports() const { return reports_; }
  void Barrier() const {
    D3D12_RESOURCE_BARRIER barrier{};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
    barrier.UAV.pResource = nullptr;
    list_->ResourceBarrier(1, &barrier);
  }

  static void OnDispatched() { current_->Barrier(); }
  static void CountReport(int32_t, const char*) { ++current_->reports_; }

 private:
  inline static thread_local CallbackRecorder* current_ = nullptr;
  ID3D12GraphicsCommandList* list_;
  CallbackRecorder* previous_;
  int reports_ = 0;
};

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

// One dispatch callback with a record built as the boundary lays it out.
class DispatchCall {
 public:
  DispatchCall(const HostSubject& s, ID3D12GraphicsCommandList* list) : kernels_(s.registered->kernels) {
    std::memset(&context_, 0, sizeof context_);
    for (void*& slot : context_.unused_8) slot = reinterpret_cast<void*>(kUnreadSlotPattern);
    context_.instance = s.prepared->instance().handle();
    context_.gpu_descriptors = s.prepared->instance().last_prepare().gpu_descriptors.data();
    context_.command_list = list;
    context_.on_dispatched = &CallbackRecorder::OnDispatched;
    context_.report_error = &CallbackRecorder::CountReport;
  }
  void operator()() { kernels_.dispatch(&context_); }

 private:
  details::OpKernelTable kernels_;
  details::OpDispatchContext context_;
};

}  // namespace

const char* HostTimer() { return kHostTimer; }

std::vector<HostFigure> MeasureHost(Device& device, std::vector<HostSubject>& subjects,
                                    const std::vector<std::string>& benchmark_args) {
  RecordingList list(device);
  const CallbackRecorder recorder(list.get());
  const D3D12_GPU_DESCRIPTOR_HANDLE* handles = nullptr;

  std::vector<HostFigure> figures;
  for (HostSubject& s : subjects) {
    handles = s.prepared->instance().last_prepare().gpu_descriptors.data();
    auto dispatch = std::make_shared<DispatchCall>(s, list.get());
    const std::vector<ProbedKernel>* bare = &s.bare;
    auto bare_calls = [bare, handles, &list, &recorder] {
      for (const ProbedKernel& k : *bare) {
        k.Record(list.get(), handles);
        recorder.Barrier();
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
#endif
  if (recorder.reports() > 0) {
    throw ToolError("bench: the dispatch callbacks reported " + std::to_string(recorder.reports()) + " errors");
  }
  return figures;
}

std::string AllocationsText(double allocations) {
  return allocations == std::floor(allocations) ? Fixed(allocations, 0) : Fixed(allocations, 2);
}

}  // namespace qvx::taau::host::bench
