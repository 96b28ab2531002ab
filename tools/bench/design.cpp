/*
 * Sets an operator's device time and shader work against what a plain copy and a model GPU would
 * need, and prints the comparison. StaticCosts turns the probed kernels into costs per output
 * pixel, and MeasureInterleaved times the operator and the copy in shared rounds. The results
 * reach the two printers in DeviceFigure records, where the static costs are rescaled to a fixed
 * output size and run through the roofline just before printing. The kernel costs must all be per
 * pixel of the same output, because they are summed over kernels and multiplied by one pixel
 * count.
 */
#include "tools/bench/design.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

namespace qvx::taau::host::bench {
namespace {

// The output size of the roofline estimate.
constexpr uint32_t kRooflineWidth = 1920;
constexpr uint32_t kRooflineHeight = 1080;

// The reference GPU of the roofline: 40 compute units of 128 ALU lanes at 1 GHz, each issuing one
// 32-lane memory instruction and a quarter rate of transcendentals and divides per clock.
struct ReferenceGpu {
  double bytes_per_s = 500e9;
  // 40 units x 128 lanes x 1e9 clocks = 5.12e12. This rate and the two below follow from the same
  // GPU, so a new unit count or clock has to change all three.
  double alu_lanes_per_s = 5.12e12;
  // 40 units x 32 lanes x 1e9 clocks = 1.28e12; the special rate reaches the same number as a
  // quarter of 5.12e12.
  double memory_lanes_per_s = 1.28e12;
  double special_lanes_per_s = 1.28e12;  // transcendentals and divides
  // Charged once per kernel, so splitting the same work over more kernels raises the estimate.
  double dispatch_s = 2e-6;              // launch and drain of one dependent dispatch
};
constexpr ReferenceGpu kReferenceGpu;

struct Roofline {
  double floor_ms = 0;     // the tensors' bytes at full bandwidth
  double estimate_ms = 0;  // each kernel at its slowest resource, plus the dispatches
  // Points at a string literal, so it stays valid after Estimate returns; it remains empty for a
  // figure without kernels.
  const char* bound = "";  // the slowest resource of the costliest kernel
};

// The roofline at pixels output pixels of the operator on the reference GPU.
Roofline Estimate(const StaticFigure& s, double pixels) {
  const ReferenceGpu& gpu = kReferenceGpu;
  Roofline r;
  r.floor_ms = 1e3 * s.min_bytes * pixels / gpu.bytes_per_s;
  // Below any possible time, so that even a first kernel with zero cost sets the bound.
  double costliest = -1;
  for (const KernelCost& k : s.kernels) {
    // Seconds the kernel would keep each resource busy. Taking the largest assumes the four
    // overlap fully within a kernel. At 1920x1080 (2073600 pixels), 16 bytes per pixel take 66.4
    // us and 100 ALU lanes 40.5 us, so bandwidth decides.
    const std::pair<double, const char*> times[] = {
        {k.bytes * pixels / gpu.bytes_per_s, "bandwidth"},
        {k.cost.memory * pixels / gpu.memory_lanes_per_s, "memory_issue"},
        {k.cost.alu * pixels / gpu.alu_lanes_per_s, "alu"},
        {(k.cost.transcendental + k.cost.divide) * pixels / gpu.special_lanes_per_s, "special"},
    };
    const auto slowest = *std::max_element(std::begin(times), std::end(times));
    // Kernels are added up as if each waits for the one before. The example above adds 0.0664 +
    // 0.002 = 0.0684 ms.
    r.estimate_ms += 1e3 * (slowest.first + gpu.dispatch_s);
    if (slowest.first > costliest) {
      costliest = slowest.first;
      r.bound = slowest.second;
    }
  }
  return r;
}

// One entry per kernel in dispatch order, joined without spaces so the value stays a single word
// in the key=value lines. Values below 1, where a pixel takes several threads, keep two decimals:
// 64 and 0.25 give 64,0.25.
std::string OutputsPerThreadText(const StaticFigure& s) {
  std::string text;
  for (const KernelCost& k : s.kernels) {
    if (!text.empty()) text += ',';
    text += Fixed(k.outputs_per_thread, k.outputs_per_thread < 1 ? 2 : 0);
  }
  return text;
}

// The operator's output pixels when the bench's output is the roofline's size.
double RooflinePixels(const DeviceFigure& f, uint32_t width, uint32_t height) {
  // Scales by area, so an output smaller than the bench size keeps its share: at 960x540, a
  // 480x270 output of 129600 pixels becomes 518400. Starting from a double keeps the products out
  // of 32-bit arithmetic. f.statics must hold a value.
  return f.statics->pixels * kRooflineWidth * kRooflineHeight / (static_cast<double>(width) * height);
}

}  // namespace

std::optional<StaticFigure> StaticCosts(const ProbedOperator& probe, const CopyKernel& copy, uint64_t tensor_bytes,
                                        std::string* why) {
  const double pixels = static_cast<double>(probe.output_width) * probe.output_height;
  StaticFigure figure;
  for (const ProbedKernel& k : probe.kernels) {
    // One unreadable shader drops the whole figure, since a total over only some of the kernels
    // would look too cheap.
    const std::optional<ShaderCost> cost = CountShaderCost(k.bytecode, why);
    if (!cost) return std::nullopt;
    KernelCost kc;
    // The product of both axes: 2 outputs across and 2 down make 4 per thread.
    kc.outputs_per_thread = OutputsPerThreadAlong(probe.output_width, k.groups[0], cost->local_size[0]) *
                            OutputsPerThreadAlong(probe.output_height, k.groups[1], cost->local_size[1]);
    // Turns the count per thread into a count per output pixel: at 4 outputs per thread, 20 ALU
    // lanes become 5.
    kc.cost = cost->Scaled(1 / kc.outputs_per_thread);
    kc.bytes = static_cast<double>(k.bytes()) / pixels;
    figure.kernels.push_back(kc);
  }
  const std::optional<ShaderCost> copy_cost = CountShaderCost(copy.bytecode(), why);
  if (!copy_cost) return std::nullopt;
  // The copy runs one thread per element.
  figure.copy = copy_cost->Scaled(static_cast<double>(copy.element_count()) / pixels);
  // Same divisor as the kernels' bytes, so the two can be printed side by side as design and
  // minimum.
  figure.min_bytes = static_cast<double>(tensor_bytes) / pixels;
  figure.pixels = pixels;
  return figure;
}

Interleaved MeasureInterleaved(Host& host, const OperatorSpec& op, PreparedOperator& prepared, CopyKernel& copy,
                               NpyDType dtype, uint32_t repeat) {
  Device& device = host.device();
  Interleaved f;
  // The copy's counterpart of the tiny case below: one element, so its time is nearly all fixed
  // cost.
  CopyKernel copy_one(device, dtype, 1, 1);
  // The smallest case: a 1 x 1 render size puts every kernel on one group.
  const BenchCase tiny_case = MakeCase(op, 2, 2, dtype);
  const std::unique_ptr<PreparedOperator> tiny = Checked(std::string(op.name), [&] { return Prepare(host, tiny_case); });
  const std::vector<double> ms = Checked(std::string(op.name), [&] {
    // All four run in each round, so a drift in machine speed falls on the operator and the copy
    // alike. The callables hold references, so the tiny instance and both copies have to outlive
    // this call.
    return InterleavedMs(device, repeat,
                         {[&] { prepared.instance().Dispatch(); }, [&] { copy.Record(); },
                          [&] { tiny->instance().Dispatch(); }, [&] { copy_one.Record(); }});
  });
  prepared.Check();
  tiny->Check();
  // The indices follow the order of the callables above; moving one there changes which figure its
  // time lands in. design_bytes is not set here and stays 0 until the caller fills it.
  f.device_ms = ms[0];
  f.copy_ms = ms[1];
  f.fixed_ms = ms[2];
  f.copy_fixed_ms = ms[3];
  return f;
}

void PrintDesignTables(std::ostream& out, const std::vector<DeviceFigure>& figures, const std::string& threads,
                       const std::string& static_why, uint32_t width, uint32_t height) {
  char line[320];
  out << "\ndevice time with " << threads << " lavapipe threads, interleaved in each round with a copy kernel\n"
         "moving the bytes of every view the kernels bind (textures included); fixed_ms: the same on\n"
         "the smallest grid (one group per kernel), the fixed per-dispatch cost; net: both without it\n";
  // The heading repeats the column widths of the row format below, such as %9s over %9.3f, so the
  // two have to change together.
  std::snprintf(line, sizeof line, "%-24s %-5s %9s %9s %7s %9s %9s %7s %10s\n", "operator", "dtype", "device_ms",
                "copy_ms", "ratio", "fixed_ms", "copy_fix", "net", "design_MB");
  out << line;
  for (const DeviceFigure& f : figures) {
    const Interleaved& i = f.interleaved;
    // The net column is text because it can be na. Times of 5 and 3 ms with fixed costs of 1 ms
    // each give a ratio of 1.67 but a net of 4 / 2 = 2.00.
    std::snprintf(line, sizeof line, "%-24s %-5s %9.3f %9.3f %7.2f %9.3f %9.3f %7s %10.2f\n", f.op.c_str(),
                  DTypeName(f.dtype), i.device_ms, i.copy_ms, i.device_ms / i.copy_ms, i.fixed_ms, i.copy_fixed_ms,
                  i.NetRatioText().c_str(), i.design_bytes / 1e6);
    out << line;
  }
  // Both remaining tables are computed from the static figures, so without them the output ends
  // with the reason; the device times above need no shader counts.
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
    // The bracketed copy cost is per output pixel of the operator too, so the two numbers compare
    // directly.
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
    // width and height are the bench's output size, used only to rescale the pixel count to the
    // roofline's.
    const Roofline r = Estimate(*f.statics, RooflinePixels(f, width, height));
    std::snprintf(line, sizeof line, "%-24s %-5s %9.4f %11.4f %7.2f %13s\n", f.op.c_str(), DTypeName(f.dtype),
                  r.floor_ms, r.estimate_ms, r.estimate_ms / r.floor_ms, r.bound);
    out << line;
  }
}

void PrintDesignLines(std::ostream& out, const std::vector<DeviceFigure>& figures, const std::string& threads,
                      const std::string& size, uint32_t width, uint32_t height) {
  // A separate loop for each line kind keeps lines of a kind together, in the order of figures.
  for (const DeviceFigure& f : figures) {
    const Interleaved& i = f.interleaved;
    out << "bench device op=" << f.op << " dtype=" << DTypeName(f.dtype) << " size=" << size
        << " threads=" << threads << " device_ms=" << Fixed(i.device_ms, 3) << " copy_ms=" << Fixed(i.copy_ms, 3)
        << " ratio=" << Fixed(i.device_ms / i.copy_ms, 2) << " fixed_ms=" << Fixed(i.fixed_ms, 3)
        << " copy_fixed_ms=" << Fixed(i.copy_fixed_ms, 3) << " net_ratio=" << i.NetRatioText()
        << " design_MB=" << Fixed(i.design_bytes / 1e6, 2) << "\n";
  }
  for (const DeviceFigure& f : figures) {
    // A figure without static costs still has its device line above; only its static and roofline
    // lines are left out.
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

}  // namespace qvx::taau::host::bench
