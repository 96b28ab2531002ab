// The taau command on the GPU (the plug-in through the reference host on the stand-in):
// runs against the CPU reference, operator errors, the demo's files and the benchmark's figures.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "cpu/copy_to_texture.h"
#include "cpu/reproject_history.h"
#include "tests/gpu/unjitter_upsample_compare.h"
#include "tests/tools/taau_process.h"
#include "taau_version.h"
#include "tools/run/compare.h"
#include "tools/io/npy.h"

namespace qvx::taau::host {
namespace {

using testing::MakeArray;
using testing::Random;
using testing::RunCase;
using testing::RunOnGpuAndReference;
using testing::RunTaau;
using testing::SmallCases;
using testing::TempDir;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Per element, how far the GPU may be from the CPU reference in absolute terms; empty where the
// operator tests' ulp tolerances apply as they are.
//  - Reprojected colour: the reference's own bound for the sampler's sub-texel precision.
//  - Upsample in float32: the operator tests allow 2 ulp against a reference fed the device's own
//    exp; the tool's reference uses std::exp, and D3D guarantees exp only to a relative 2^-21. Each
//    weight may thus be off by that much, which moves the normalised mean by up to twice that of
//    the largest input, and the temporal weight (one exp) by that of itself.
std::vector<float> Tolerance(const RunCase& c, size_t output, const NpyArray& cpu, NpyDType dtype) {
  const std::string op = c.op;
  const bool f16 = dtype == NpyDType::kFloat16;
  if (op == "ORXTAAUReprojectHistory" && output == 0) {
    const auto texture = reference::CopyToTexture(c.inputs[0].values, reference::MakeCopyConstants(12, 16), f16);
    return reference::ReprojectHistory(texture, c.inputs[1].values, {8, 6, 16, 12}, f16).tolerance;
  }
  if (op != "ORXTAAUUpsample" || f16) return {};
  float largest = 0;
  for (float v : c.inputs[0].values) largest = std::max(largest, std::fabs(v));
  constexpr float kExpError = 0x1p-21f;
  std::vector<float> tolerance;
  for (float v : cpu.values) {
    const float ulp = std::nextafter(std::fabs(v), INFINITY) - std::fabs(v);
    tolerance.push_back(gpu_tests::kFloat32Ulps * ulp + (output == 0 ? 2 * kExpError * largest : kExpError * std::fabs(v)));
  }
  return tolerance;
}

TEST(GpuTool, RunMatchesTheCpuReferenceForEveryOperator) {
  TempDir dir("gpu_run");
  for (const RunCase& c : SmallCases()) {
    for (NpyDType dtype : {NpyDType::kFloat32, NpyDType::kFloat16}) {
      SCOPED_TRACE(std::string(c.op) + " " + DTypeName(dtype));
      const std::vector<testing::ToolRun> runs = RunOnGpuAndReference(c, dtype, dir);
      ASSERT_EQ(runs[0].status, 0) << "gpu: " << runs[0].err;
      ASSERT_EQ(runs[1].status, 0) << "cpu: " << runs[1].err;
      std::map<std::string, std::string> out_dirs = {{"gpu", dir / "gpu"}, {"cpu", dir / "cpu"}};
      for (size_t o = 0; o < c.outputs.size(); ++o) {
        const std::string name = std::string(c.outputs[o]) + ".npy";
        const NpyArray gpu = ReadNpy(out_dirs["gpu"] + "/" + name);
        const NpyArray cpu = ReadNpy(out_dirs["cpu"] + "/" + name);
        ASSERT_EQ(gpu.shape, cpu.shape) << name;
        EXPECT_EQ(gpu.dtype, dtype);
        const std::vector<float> tolerance = Tolerance(c, o, cpu, dtype);
        testing::ExpectElementsWithin(name, gpu, cpu, [&](size_t i) {
          return tolerance.empty()
                     ? UlpDistance(gpu.values[i], cpu.values[i], dtype) <=
                           (dtype == NpyDType::kFloat16 ? gpu_tests::kFloat16Ulps : gpu_tests::kFloat32Ulps)
                     : std::fabs(gpu.values[i] - cpu.values[i]) <= tolerance[i];
        });
      }
    }
  }
}

// Extra leading extents of 1 are dropped, so the operator sees the same tensors.
TEST(GpuTool, InputsOfRankAboveFourWithLeadingOnesRunAsTheirFourExtents) {
  TempDir dir("gpu_rank5");
  const std::vector<float> color = Random(105, 0, 1, 5);
  WriteNpy(dir / "color.npy", MakeArray({1, 3, 5, 7}, color));
  WriteNpy(dir / "color5.npy", MakeArray({1, 1, 3, 5, 7}, color));
  WriteNpy(dir / "jitter.npy", MakeArray({2}, {0.25f, -0.4f}));
  WriteNpy(dir / "jitter6.npy", MakeArray({1, 1, 1, 1, 1, 2}, {0.25f, -0.4f}));
  for (const char* op : {"unjitter", "upsample"}) {
    const auto plain = RunTaau({"run", op, dir / "color.npy", dir / "jitter.npy", "--out", dir / "plain"}, dir);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const auto ranked = RunTaau({"run", op, dir / "color5.npy", dir / "jitter6.npy", "--out", dir / "ranked"}, dir);
    ASSERT_EQ(ranked.status, 0) << ranked.err;
    EXPECT_EQ(testing::Listing(dir / "ranked"), testing::Listing(dir / "plain")) << op;
  }
}

// The unjitter and the upsample work on the first three H x W planes of the colour in memory
// order, whatever image and channel they belong to, and on image 0's temporal weight: with two
// channels and two images, "plane 2" is image 1's channel 0, and it is read and written. The
// host fills the outputs with a sentinel, which the tool reads as 0: those are the elements
// no shader wrote. The inputs are at least 1, so every written element is above 0.
TEST(GpuTool, UnjitterAndUpsampleWriteTheFirstThreePlanesInMemoryOrder) {
  TempDir dir("planes");
  WriteNpy(dir / "jitter.npy", MakeArray({2}, {0.25f, -0.125f}));
  const std::vector<std::vector<uint64_t>> shapes = {{2, 2, 3, 4}, {3, 1, 3, 4}, {4, 1, 3, 4}, {1, 2, 3, 4}, {2, 4, 3, 4}};
  for (const std::vector<uint64_t>& shape : shapes) {
    const uint64_t planes = shape[0] * shape[1];
    WriteNpy(dir / "color.npy", MakeArray(shape, Random(planes * 12, 1, 2, 9)));
    for (const char* op : {"unjitter", "upsample"}) {
      SCOPED_TRACE(std::string(op) + " of " + ShapeText(shape));
      const auto run = RunTaau({"run", op, dir / "color.npy", dir / "jitter.npy", "--out", dir / "out"}, dir);
      ASSERT_EQ(run.status, 0) << run.err;
      const NpyArray color = ReadNpy(dir / (std::string(op) == "unjitter" ? "out/unjittered_color.npy"
                                                                         : "out/upsampled_color.npy"));
      std::vector<std::pair<const NpyArray*, uint64_t>> outputs = {{&color, std::min<uint64_t>(planes, 3)}};
      NpyArray weight;
      if (std::string(op) == "upsample") {
        weight = ReadNpy(dir / "out/temporal_weight.npy");
        outputs.push_back({&weight, 1});
      }
      for (const auto& [output, written] : outputs) {
        const uint64_t plane_size = output->shape[2] * output->shape[3];
        for (uint64_t p = 0; p < output->values.size() / plane_size; ++p) {
          const auto begin = output->values.begin() + static_cast<std::ptrdiff_t>(p * plane_size);
          const auto end = begin + static_cast<std::ptrdiff_t>(plane_size);
          // Written planes hold values above 0; the others exactly 0 (not the sentinel's NaN).
          const auto expected = std::count_if(begin, end, [&](float v) { return p < written ? v > 0 : v == 0; });
          EXPECT_EQ(static_cast<uint64_t>(expected), plane_size) << "plane " << p;
        }
      }
    }
  }
}

TEST(GpuTool, OperatorErrorsReportOperatorStatusAndMessage) {
  TempDir dir("gpu_error");
  WriteNpy(dir / "history.npy", MakeArray({1, 4, 8, 8}, std::vector<float>(256)));
  WriteNpy(dir / "velocity.npy", MakeArray({1, 2, 4, 4}, std::vector<float>(32)));
  const auto run = RunTaau({"run", "reproject", dir / "history.npy", dir / "velocity.npy", "--out", dir / "out"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Contains(run.err, "taau run: ORXTAAUReprojectHistory create failed with status -180: Bad input channel number"))
      << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "out/reprojected_color.npy"));
}

// The CPU twin refuses what the operator refuses, with the same status and message, so that no
// data is made from inputs the product rejects.
TEST(GpuTool, ReferenceRefusesWhatTheOperatorRefuses) {
  TempDir dir("gpu_twin_refusals");
  struct Case {
    const char* op;
    std::vector<uint64_t> first;
    std::vector<uint64_t> second;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"reproject", {1, 3, 2, 16386}, {1, 2, 1, 8193}, "create failed with status -140: Failed to allocate texture"},
      {"reproject", {1, 3, 16386, 2}, {1, 2, 8193, 1}, "create failed with status -140: Failed to allocate texture"},
      {"reproject", {1, 3, 4, 4}, {1, 2, 2, 3}, "status -180: Input history size must be 2x velocity size"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.op) + " " + ShapeText(c.first);
    auto zeros = [](const std::vector<uint64_t>& shape) {
      uint64_t count = 1;
      for (uint64_t d : shape) count *= d;
      return MakeArray(shape, std::vector<float>(count));
    };
    WriteNpy(dir / "first.npy", zeros(c.first));
    WriteNpy(dir / "second.npy", zeros(c.second));
    std::string lines[2];
    for (int cpu = 0; cpu < 2; ++cpu) {
      std::vector<std::string> args = {"run", c.op, dir / "first.npy", dir / "second.npy", "--out", dir / "out",
                                       "--dtype", "f16"};
      if (cpu) args.push_back("--reference");
      const auto run = RunTaau(args, dir);
      EXPECT_EQ(run.status, 1) << what << (cpu ? " (CPU)" : " (GPU)");
      EXPECT_TRUE(Contains(run.err, c.message)) << what << (cpu ? " (CPU): " : " (GPU): ") << run.err;
      lines[cpu] = run.err.substr(0, run.err.find('\n'));
    }
    EXPECT_EQ(lines[1], lines[0]) << what;
    EXPECT_FALSE(std::filesystem::exists(dir / "out")) << what;
  }
}

TEST(GpuTool, DemoWritesThePngsItNames) {
  TempDir dir("gpu_demo");
  const auto run = RunTaau({"demo", "--frames", "2", "--size", "48x32", "--out", dir / "demo"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  // Every sheet the progress lines name exists.
  const std::regex named("-> (\\S+\\.png)");
  std::set<std::string> printed;
  for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), named); it != std::sregex_iterator(); ++it) {
    printed.insert((*it)[1]);
  }
  EXPECT_EQ(printed.size(), 2u) << run.out;
  struct Expected {
    const char* name;
    int width, height;
    bool first_frame;
  } expected[] = {
      {"input_color", 48, 32, true},      {"velocity", 48, 32, true},         {"unjittered_color", 48, 32, true},
      {"upsampled_color", 96, 64, true},  {"temporal_weight", 96, 64, true},  {"reference", 96, 64, true},
      {"reprojected_color", 96, 64, false}, {"onscreen_mask", 96, 64, false},
  };
  for (int frame = 0; frame < 2; ++frame) {
    const std::string prefix = dir / ("demo/frame_00" + std::to_string(frame) + "_");
    EXPECT_TRUE(printed.count(prefix + "sheet.png")) << prefix;
    for (const Expected& e : expected) {
      const std::string path = prefix + e.name + ".png";
      if (frame == 0 && !e.first_frame) {
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
        continue;
      }
      EXPECT_TRUE(Contains(run.out, e.name)) << "the legend explains " << e.name;
      int w = 0, h = 0, n = 0;
      unsigned char* pixels = stbi_load(path.c_str(), &w, &h, &n, 0);
      ASSERT_NE(pixels, nullptr) << path << ": " << stbi_failure_reason();
      EXPECT_EQ(w, e.width) << path;
      EXPECT_EQ(h, e.height) << path;
      if (std::string(e.name) == "onscreen_mask") {
        // The history covers most of the screen; only pixels that came in from an edge are off.
        int on = 0;
        for (int i = 0; i < w * h; ++i) on += pixels[i * n] == 255;
        EXPECT_GT(on, w * h * 8 / 10);
      }
      stbi_image_free(pixels);
    }
    int w = 0, h = 0, n = 0;
    ASSERT_TRUE(stbi_info((prefix + "sheet.png").c_str(), &w, &h, &n));
    EXPECT_GE(w, 3 * 96);  // three panels of the output size side by side
    EXPECT_GE(h, 3 * 64);
  }
}

TEST(GpuTool, BenchPrintsEveryFigure) {
  TempDir dir("gpu_bench");
  const auto run =
      RunTaau({"bench", "--size", "32x16", "--repeat", "2", "--threads", "3", "--benchmark_min_time=0.001"}, dir);
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  const std::string number = "[0-9]+(\\.[0-9]+)?";
  for (const char* op : {"ORXTAAUUnjitterColor", "ORXTAAUUpsample", "ORXTAAUReprojectHistory"}) {
    for (const char* dtype : {"f32", "f16"}) {
      const std::regex device("bench op=" + std::string(op) + " dtype=" + dtype + " size=32x16 device_ms=" + number +
                              " copy_ms=" + number + " ratio=" + number + "\n");
      EXPECT_TRUE(std::regex_search(run.out, device)) << op << " " << dtype << "\n" << run.out;
      const std::regex prepare("bench prepare op=" + std::string(op) + " dtype=" + dtype +
                               " size=32x16 prepare_ms=" + number + " first_dispatch_ms=" + number + "\n");
      EXPECT_TRUE(std::regex_search(run.out, prepare)) << op << " " << dtype;
    }
    const std::regex host("bench host op=" + std::string(op) + " dispatch_ns=" + number + " bare_ns=" + number +
                          " ratio=" + number + " allocations=" + number + "\n");
    EXPECT_TRUE(std::regex_search(run.out, host)) << op << "\n" << run.out;
  }

  // Every figure line is "bench [kind] key=value ..."; the design figures name each operator and
  // element type once per kind, with these keys.
  const std::map<std::string, std::vector<std::string>> keys = {
      {"device", {"size", "threads", "device_ms", "copy_ms", "ratio", "fixed_ms", "copy_fixed_ms", "net_ratio",
                  "design_MB"}},
      {"static", {"outputs_per_thread", "memory", "alu", "transcendental", "divide", "bytes", "min_bytes",
                  "copy_memory", "copy_alu", "loops", "unknown_trips"}},
      {"roofline", {"size", "floor_ms", "estimate_ms", "ratio", "bound"}},
      {"prepare", {"size", "prepare_ms", "first_dispatch_ms"}},
      {"reference", {"size", "threads", "lavapipe_threads", "reference_ms", "gpu_ms", "ratio", "bytes_MB", "GB_per_s",
                     "memcpy_GB_per_s", "memcpy_share"}},
  };
  std::map<std::string, int> seen;
  std::map<std::string, std::vector<std::map<std::string, std::string>>> printed;  // by kind
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("bench ", 0) != 0 || line.find('=') == std::string::npos) continue;
    std::istringstream words(line.substr(6));
    std::string kind;
    std::map<std::string, std::string> values;
    for (std::string word; words >> word;) {
      const size_t eq = word.find('=');
      if (eq == std::string::npos && values.empty() && kind.empty()) {
        kind = word;
        continue;
      }
      ASSERT_TRUE(eq != std::string::npos && eq > 0 && eq + 1 < word.size())
          << "not key=value: " << word << "\n" << line;
      values[word.substr(0, eq)] = word.substr(eq + 1);
    }
    printed[kind].push_back(values);
    if (!keys.count(kind)) continue;
    for (const std::string& key : keys.at(kind)) EXPECT_TRUE(values.count(key)) << key << " missing in\n" << line;
    ++seen[kind + " " + values["op"] + " " + values["dtype"]];
  }
  for (const auto& [kind, _] : keys) {
    for (const char* op : {"ORXTAAUUnjitterColor", "ORXTAAUUpsample", "ORXTAAUReprojectHistory"}) {
      for (const char* dtype : {"f32", "f16"}) {
        EXPECT_EQ(seen[kind + " " + op + " " + dtype], 1) << kind << " " << op << " " << dtype << "\n" << run.out;
      }
    }
  }
  // One line names the build the figures are of.
  ASSERT_EQ(printed["build"].size(), 1u) << run.out;
  EXPECT_EQ(printed["build"][0]["version"], build::kVersion);
  EXPECT_TRUE(std::regex_match(printed["build"][0]["git"], std::regex("[0-9a-f]{12}(-dirty)?|unknown"))) << run.out;
  // Found from the program's own path, the build's plug-in.
  EXPECT_EQ(printed["build"][0]["plugin"], TAAU_PLUGIN_PATH);
  EXPECT_TRUE(Contains(run.out, "lavapipe threads 3")) << run.out;
  EXPECT_TRUE(Contains(run.out, "Mesa's shader cache off")) << run.out;
  // The CPU reference runs on as many threads as lavapipe.
  EXPECT_TRUE(Contains(run.out, " threads=3 lavapipe_threads=3 ")) << run.out;

  // The figure lines the help shows have the keys the bench prints, and where the help gives a
  // value rather than "..." (or an example of a setting), every line of that kind has it.
  const auto help = RunTaau({"bench", "--help"}, dir);
  std::istringstream help_lines(help.out);
  int shown = 0;
  for (std::string line; std::getline(help_lines, line);) {
    const size_t at = line.find("  bench ");
    if (at == std::string::npos || line.find('=') == std::string::npos) continue;
    ++shown;
    std::istringstream words(line.substr(at + 8));
    std::string kind;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::string word; words >> word;) {
      const size_t eq = word.find('=');
      if (eq == std::string::npos) {
        kind = word;
      } else {
        pairs.push_back({word.substr(0, eq), word.substr(eq + 1)});
      }
    }
    ASSERT_FALSE(printed[kind].empty()) << "no lines of the kind of\n" << line;
    for (const auto& [key, value] : pairs) {
      for (const auto& values : printed[kind]) {
        ASSERT_TRUE(values.count(key)) << key << " of the help's\n" << line;
        if (value != "..." && key != "op" && key != "size" && key != "dtype" && key != "threads") {
          EXPECT_EQ(values.at(key), value) << key << " of the help's\n" << line;
        }
      }
    }
  }
  EXPECT_EQ(shown, 8) << help.out;
}

}  // namespace
}  // namespace qvx::taau::host
