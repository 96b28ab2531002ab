// taau bench: device time of each operator against a copy kernel moving the same bytes, the
// host cost of one dispatch callback against the bare D3D12 calls it must make, allocations
// during dispatch, and prepare time; the static cost of the compiled shaders and a roofline
// estimate on a reference GPU. Here: the command, the driver's settings and the whole calls;
// the measurements are in measure, host_cost and design.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "tools/bench/bench.h"

#include "taau_version.h"
#include "tools/bench/design.h"
#include "tools/bench/host_cost.h"
#include "tools/bench/measure.h"
#include "tools/bench/probe.h"
#include "tools/process/options.h"
#include "tools/run/gpu_runner.h"
#include "tools/run/reference_runner.h"
#include "tools/io/files.h"
#include "tools/run/session.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace qvx::taau::host {
namespace bench {
namespace {

// lavapipe's thread count unless --threads or LP_NUM_THREADS gives one.
constexpr uint32_t kDefaultLavapipeThreads = 4;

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

// Wall-clock time of the first dispatch callback after prepare, its submission and the wait
// for it: on lavapipe this compiles the pipelines.
double FirstDispatchMs(Device& device, PreparedOperator& prepared) {
  const auto start = std::chrono::steady_clock::now();
  prepared.instance().Dispatch();
  device.Submit();
  const double ms = MsSince(start);
  prepared.Check();
  return ms;
}

// Median wall-clock times of one whole call, the GPU path's and the CPU reference's, from the
// inputs' element bytes to the outputs' as the Python sessions make it, in turn in each of
// repeat rounds after one warm-up round, and the element bytes the reference's call reads and
// writes. On the GPU, the prepared operator's call as the GPU session makes it: upload the
// inputs, dispatch, submit and wait, read the outputs back. On the CPU: the reference's kernels
// read the input bytes and write the output bytes themselves (float16 included), into outputs
// kept between the calls.
struct WholeCall {
  double gpu_ms;
  double reference_ms;
  uint64_t reference_bytes;
};
WholeCall WholeCallMs(PreparedOperator& prepared, ReferenceRunner& twin, const BenchCase& c, NpyDType dtype,
                      uint32_t repeat) {
  const int32_t code = DTypeCode(dtype);
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<ElementView> views;
  std::vector<std::vector<uint64_t>> shapes;
  uint64_t moved = 0;
  for (const TensorValue& v : c.inputs) {
    bytes.push_back(EncodeElements(v.values, code));
    shapes.emplace_back(std::begin(v.info.dims), std::end(v.info.dims));
    moved += bytes.back().size();
  }
  for (size_t i = 0; i < bytes.size(); ++i) views.push_back({shapes[i], bytes[i]});
  std::vector<std::vector<uint8_t>> outputs;
  std::vector<std::span<uint8_t>> output_spans;
  for (const std::vector<uint64_t>& shape : OutputShapes(*c.op, shapes, code)) {
    uint64_t count = 1;
    for (const uint64_t e : shape) count *= e;
    outputs.emplace_back(count * DTypeSize(dtype));
    moved += outputs.back().size();
  }
  for (std::vector<uint8_t>& o : outputs) output_spans.push_back(o);
  std::vector<InputArray> inputs;
  for (size_t i = 0; i < bytes.size(); ++i) inputs.push_back({shapes[i], bytes[i]});
  auto gpu_call = [&] {
    prepared.RunInto(inputs, output_spans);
    size_t read = 0;
    for (const std::span<uint8_t>& out : output_spans) read += out.size();
    return read;
  };
  std::vector<double> gpu, cpu;
  for (uint32_t i = 0; i <= repeat; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (gpu_call() == 0) throw ToolError(std::string(c.op->name) + ": the GPU call read no outputs");
    prepared.Check();
    if (i > 0) gpu.push_back(MsSince(start));
    start = std::chrono::steady_clock::now();
    twin.RunElements(*c.op, views, code, output_spans);
    if (i > 0) cpu.push_back(MsSince(start));
  }
  return {Median(gpu), Median(cpu), moved};
}

// The memory bandwidth a plain copy reaches on threads threads, in GB/s with the bytes read
// and written both counted (the way the reference's bytes are): a 256 MiB buffer copied in
// bands over a pool of that many threads, the median of repeat copies after a warm-up one.
double MemcpyGBps(uint32_t threads, uint32_t repeat) {
  constexpr size_t kBytes = size_t{256} << 20;
  constexpr uint32_t kBand = 1u << 20;
  std::vector<uint8_t> from(kBytes, 1);
  std::vector<uint8_t> to(kBytes, 0);
  reference::RowPool pool(threads);
  std::vector<double> ms;
  for (uint32_t i = 0; i <= std::max(repeat, 3u); ++i) {
    const auto start = std::chrono::steady_clock::now();
    pool.ForRows(static_cast<uint32_t>(kBytes / kBand), [&](reference::RowRange r) {
      std::memcpy(to.data() + size_t{r.begin} * kBand, from.data() + size_t{r.begin} * kBand,
                  size_t{r.end - r.begin} * kBand);
    });
    if (i > 0) ms.push_back(MsSince(start));
  }
  return 2.0 * kBytes / (Median(ms) * 1e6);
}

}  // namespace
}  // namespace bench

int BenchCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  using namespace bench;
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
    err << "taau: " << e.what() << "\n\nusage:\n" << kBenchUsage;
    return 2;
  }

  try {
    const DriverSetting driver = SetDriverEnvironment(WantedThreads(threads));
    const std::string& lavapipe_threads = driver.threads;
    ReferenceRunner twin(ReferenceThreads(threads, driver));
    const std::filesystem::path plugin_path = plugin ? PathFromUtf8(*plugin) : DefaultPluginPath();
    GpuRunner runner(plugin_path);
    Host& host = runner.session().host();
    Device& device = host.device();
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    out << "bench build version=" << build::kVersion << " git=" << build::kGitRevision
        << " plugin=" << PathToUtf8(plugin_path) << "\n";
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
    std::vector<std::unique_ptr<PreparedOperator>> keep;  // the float32 instances, for the host cost
    std::vector<HostSubject> subjects;
    for (const OperatorSpec& op : Operators()) {
      for (NpyDType dtype : kDTypes) {
        const BenchCase c = MakeCase(op, width, height, dtype);
        std::unique_ptr<PreparedOperator> prepared = Checked(std::string(op.name), [&] { return Prepare(host, c); });
        DeviceFigure f;
        f.op = std::string(op.name);
        f.dtype = dtype;
        f.prepare_ms = prepared->prepare_ms();
        f.bytes = prepared->tensor_bytes();
        f.first_dispatch_ms = Checked(std::string(op.name), [&] { return FirstDispatchMs(device, *prepared); });
        f.device_ms = Checked(std::string(op.name), [&] {
          return DeviceMs(device, repeat, [&] { prepared->instance().Dispatch(); });
        });
        prepared->Check();
        // The copy moves the same bytes: it reads half of them and writes the other half.
        const uint64_t elements = (f.bytes / DTypeSize(dtype) + 1) / 2;
        CopyKernel copy(device, dtype, elements, width);
        f.copy_ms = Checked("bench copy kernel", [&] { return DeviceMs(device, repeat, [&] { copy.Record(); }); });
        ProbedOperator probe = Checked(std::string(op.name), [&] { return ProbeOperator(host, op.name, c.inputs); });
        for (const ProbedKernel& k : probe.kernels) {
          if (!f.groups.empty()) f.groups += ',';
          f.groups += std::to_string(k.groups[0]) + "x" + std::to_string(k.groups[1]);
        }
        // The copy of the design's bytes reads half of them and writes the other half.
        CopyKernel design_copy(device, dtype, (probe.bytes() / DTypeSize(dtype) + 1) / 2, width);
        f.interleaved = MeasureInterleaved(host, op, *prepared, design_copy, dtype, repeat);
        f.interleaved.design_bytes = probe.bytes();
        f.statics = StaticCosts(probe, design_copy, prepared->tensor_bytes(), &static_why);
        const WholeCall call =
            Checked(std::string(op.name), [&] { return WholeCallMs(*prepared, twin, c, dtype, repeat); });
        f.gpu_ms = call.gpu_ms;
        f.reference_ms = call.reference_ms;
        f.reference_bytes = call.reference_bytes;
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
    // The roof for the reference's GB/s: a copy on as many threads, in this run.
    const double memcpy_gbps = MemcpyGBps(twin.threads(), repeat);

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
        << " threads\n(its kernels read and write the bytes) against the GPU path on the prepared instance (upload,\n"
           "dispatch, submit and wait, read back); the reference's element bytes read and written, their rate, and\n"
           "its share of a memcpy's on as many threads ("
        << Fixed(memcpy_gbps, 1) << " GB/s, read and write counted)\n";
    std::snprintf(line, sizeof line, "%-24s %-5s %12s %9s %7s %9s %8s %7s\n", "operator", "dtype", "reference_ms",
                  "gpu_ms", "ratio", "MB_moved", "GB/s", "memcpy");
    out << line;
    for (const DeviceFigure& f : device_figures) {
      const double gbps = f.reference_bytes / (f.reference_ms * 1e6);
      std::snprintf(line, sizeof line, "%-24s %-5s %12.2f %9.2f %7.2f %9.2f %8.2f %6.1f%%\n", f.op.c_str(),
                    DTypeName(f.dtype), f.reference_ms, f.gpu_ms, f.reference_ms / f.gpu_ms, f.reference_bytes / 1e6,
                    gbps, 100.0 * gbps / memcpy_gbps);
      out << line;
    }
    out << "\nhost cost of one dispatch callback (" << HostTimer() << ", recording into a command list) against\n"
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
          << " ratio=" << Fixed(f.reference_ms / f.gpu_ms, 2) << " bytes_MB=" << Fixed(f.reference_bytes / 1e6, 2)
          << " GB_per_s=" << Fixed(f.reference_bytes / (f.reference_ms * 1e6), 2)
          << " memcpy_GB_per_s=" << Fixed(memcpy_gbps, 2)
          << " memcpy_share=" << Fixed(f.reference_bytes / (f.reference_ms * 1e6) / memcpy_gbps, 3) << "\n";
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
    err << "taau: " << e.what() << "\n\nusage:\n" << kBenchUsage;
    return 2;
  } catch (const std::exception& e) {
    err << "taau bench: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace qvx::taau::host
