// taau.exe as a user runs it on Windows' own D3D12: run on the GPU against run --reference,
// compare, the demo's sheets, and the benchmark's figures from D3D12 timestamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/gpu/unjitter_upsample_compare.h"
#include "cpu/copy_to_texture.h"
#include "cpu/reproject_history.h"
#include "taau_version.h"
#include "tests/tools/taau_process.h"
#include "tools/run/compare.h"
#include "tools/io/files.h"
#include "tools/io/npy.h"
#include "tools/sequence/output_folder.h"

namespace qvx::taau::host {
namespace {

using testing::MakeArray;
using testing::RunCase;
using testing::RunOnGpuAndReference;
using testing::RunTaau;
using testing::SmallCases;
using testing::TempDir;
using testing::ToolRun;

// Largest allowed |GPU - CPU| per element of one output, from what D3D12 guarantees:
//  - float16 outputs: one float16 ulp, as a store may round either way (vkd3d rounds toward
//    zero, the reference to nearest even); the float32 arithmetic before it is far finer.
//  - Reprojected colour: the reference's own bound for the sampler's 8 fractional bits of
//    sub-texel precision (it includes the float16 store); the mask is exact.
//  - Unjittered colour, float32: 2 ulp, a blend of two texels with no division.
//  - Upsample, float32: 2 ulp, plus what exp2's error allows (the reference uses std::exp2, D3D12
//    promises the weights only to kDeviceExpRelativeError): twice that of the largest input for
//    the normalised mean, that of itself for the temporal weight.
std::vector<float> Tolerance(const RunCase& c, size_t output, const NpyArray& cpu, NpyDType dtype) {
  const std::string op = c.op;
  const bool f16 = dtype == NpyDType::kFloat16;
  if (op == "ORXTAAUReprojectHistory" && output == 0) {
    const auto texture = reference::CopyToTexture(c.inputs[0].values, reference::MakeCopyConstants(12, 16), f16);
    return reference::ReprojectHistory(texture, c.inputs[1].values, {8, 6, 16, 12}, f16).tolerance;
  }
  float largest = 0;
  for (float v : c.inputs[0].values) largest = std::max(largest, std::fabs(v));
  std::vector<float> tolerance;
  for (float v : cpu.values) {
    const float a = std::fabs(v);
    if (op == "ORXTAAUReprojectHistory") {
      tolerance.push_back(0.0f);
    } else if (f16) {
      tolerance.push_back(std::ldexp(std::max(a, 0x1p-14f), -10));
    } else if (op == "ORXTAAUUnjitterColor") {
      tolerance.push_back(2 * (std::nextafter(a, INFINITY) - a));
    } else {
      const float exp_part = output == 0 ? 2 * gpu_tests::kDeviceExpRelativeError * largest
                                         : gpu_tests::kDeviceExpRelativeError * a;
      tolerance.push_back(gpu_tests::kFloat32Ulps * (std::nextafter(a, INFINITY) - a) + exp_part);
    }
  }
  return tolerance;
}

TEST(TaauExe, RunOnTheGpuMatchesRunOnTheReferenceAndCompareSaysBy) {
  TempDir dir("exe_run");
  for (const RunCase& c : SmallCases()) {
    for (NpyDType dtype : {NpyDType::kFloat32, NpyDType::kFloat16}) {
      SCOPED_TRACE(std::string(c.op) + " " + DTypeName(dtype));
      const std::vector<ToolRun> runs = RunOnGpuAndReference(c, dtype, dir);
      ASSERT_EQ(runs[0].status, 0) << "gpu: " << runs[0].err;
      ASSERT_EQ(runs[1].status, 0) << "cpu: " << runs[1].err;
      EXPECT_NE(runs[0].out.find("on the GPU (D3D12)"), std::string::npos) << runs[0].out;
      const std::string gpu_dir = dir / "gpu";
      const std::string cpu_dir = dir / "cpu";
      for (size_t o = 0; o < c.outputs.size(); ++o) {
        const std::string name = std::string(c.outputs[o]) + ".npy";
        const NpyArray gpu = ReadNpy(gpu_dir + "/" + name);
        const NpyArray cpu = ReadNpy(cpu_dir + "/" + name);
        ASSERT_EQ(gpu.shape, cpu.shape) << name;
        EXPECT_EQ(gpu.dtype, dtype);
        const std::vector<float> tolerance = Tolerance(c, o, cpu, dtype);
        testing::ExpectElementsWithin(name, gpu, cpu,
                                      [&](size_t i) { return std::fabs(gpu.values[i] - cpu.values[i]) <= tolerance[i]; });

        // compare prints the largest differences the files have.
        const ToolRun compared = RunTaau({"compare", gpu_dir + "/" + name, cpu_dir + "/" + name}, dir);
        ASSERT_EQ(compared.status, 0) << compared.err;
        const Comparison expected = Compare(gpu, "gpu", cpu, "cpu");
        EXPECT_NE(compared.out.find(std::to_string(expected.max_ulps)), std::string::npos) << compared.out;
        EXPECT_NE(compared.out.find(std::to_string(gpu.values.size())), std::string::npos) << compared.out;
      }
    }
  }
}

TEST(TaauExe, OperatorErrorsReportOperatorStatusAndMessage) {
  TempDir dir("exe_error");
  WriteNpy(dir / "history.npy", MakeArray({1, 4, 8, 8}, std::vector<float>(256)));
  WriteNpy(dir / "velocity.npy", MakeArray({1, 2, 4, 4}, std::vector<float>(32)));
  const ToolRun run = RunTaau({"run", "reproject", dir / "history.npy", dir / "velocity.npy", "--out", dir / "out"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("taau run: ORXTAAUReprojectHistory create failed with status -180: Bad input channel number"),
            std::string::npos)
      << run.err;
}

// This build has no OpenEXR: .exr inputs and --format exr are refused, saying what to use.
TEST(TaauExe, RefusesExrSayingItNeedsTheLinuxBuild) {
  TempDir dir("exe_exr");
  const std::string color = dir / "color.exr";
  std::ofstream(color, std::ios::binary) << "v/1\x01";
  WriteNpy(dir / "color.npy", MakeArray({1, 3, 4, 4}, std::vector<float>(48)));
  WriteNpy(dir / "jitter.npy", MakeArray({2}, {0.0f, 0.0f}));
  const std::string need = ": OpenEXR files need the Linux build of taau; this build has no OpenEXR";
  const ToolRun input = RunTaau({"run", "unjitter", color, dir / "jitter.npy", "--out", dir / "out"}, dir);
  EXPECT_EQ(input.status, 1);
  EXPECT_NE(input.err.find("taau run: " + color + need), std::string::npos) << input.err;
  const ToolRun output =
      RunTaau({"run", "unjitter", dir / "color.npy", dir / "jitter.npy", "--out", dir / "out", "--format", "exr"}, dir);
  EXPECT_EQ(output.status, 1);
  EXPECT_NE(output.err.find("taau run: --format exr" + need), std::string::npos) << output.err;
  const ToolRun compared = RunTaau({"compare", color, dir / "color.npy"}, dir);
  EXPECT_EQ(compared.status, 1);
  EXPECT_NE(compared.err.find(color + need), std::string::npos) << compared.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

// A run into a directory that holds the outputs of an earlier one replaces each file whole,
// as Windows moves a file over an existing name, and leaves no hidden file behind.
TEST(TaauExe, ASecondRunReplacesTheOutputs) {
  TempDir dir("exe_replace");
  WriteNpy(dir / "jitter.npy", MakeArray({2}, {0.25f, 0}));
  std::vector<std::string> written;
  for (int i = 0; i < 2; ++i) {
    const std::string color = dir / ("color" + std::to_string(i) + ".npy");
    WriteNpy(color, MakeArray({1, 3, 4, 4}, std::vector<float>(48, 0.25f * (i + 1))));
    const ToolRun run = RunTaau({"run", "upsample", color, dir / "jitter.npy", "--out", dir / "out", "--reference"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    written.push_back(testing::Slurp(std::filesystem::path(dir / "out") / "upsampled_color.npy"));
  }
  EXPECT_NE(written[0], written[1]);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "out")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"temporal_weight.npy", "upsampled_color.npy"}));
}

// Names that are not ASCII reach taau.exe as UTF-8 (from its wide command line, and in the
// manifest's JSON) and name wide paths; messages give them as UTF-8.
TEST(TaauExe, SequenceOpensNamesThatAreNotAsciiAndRefusesADeepManifest) {
  namespace fs = std::filesystem;
  TempDir dir("exe_sequence");
  const fs::path folder = dir.path() / fs::path(u8"кадры é");
  fs::create_directories(folder);
  std::string frames;
  for (int f = 0; f < 2; ++f) {
    const std::string n = std::to_string(f);
    WriteNpy(folder / fs::path(u8"цвет_" + std::u8string(n.begin(), n.end()) + u8".npy"),
             MakeArray({1, 3, 6, 8}, testing::Random(144, 0, 1, f)));
    WriteNpy(folder / fs::path(u8"скорость_" + std::u8string(n.begin(), n.end()) + u8".npy"),
             MakeArray({1, 2, 6, 8}, testing::Random(96, -1, 1, 10 + f)));
    frames += std::string(f ? ", " : "") + "{\"color\": \"цвет_" + n + ".npy\", \"velocity\": \"скорость_" + n +
              ".npy\", \"jitter\": [0.25, -0.125]}";
  }
  const fs::path manifest = folder / fs::path(u8"манифест.json");
  std::ofstream(manifest, std::ios::binary) << "{\"frames\": [" << frames << "]}";
  const fs::path out = dir.path() / fs::path(u8"выход ü");
  const ToolRun run = RunTaau({"sequence", PathToUtf8(manifest), "--out", PathToUtf8(out), "--reference"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("sequence: манифест: 2 frames, 2 to run"), std::string::npos) << run.out;
  EXPECT_TRUE(fs::exists(out / "frame_0001_reprojected_color.npy"));

  const fs::path missing = folder / fs::path(u8"нет.json");
  std::ofstream(missing, std::ios::binary)
      << "{\"frames\": [{\"color\": \"нет_0.npy\", \"velocity\": \"скорость_0.npy\", \"jitter\": [0, 0]}]}";
  const ToolRun absent = RunTaau({"sequence", PathToUtf8(missing), "--out", PathToUtf8(out), "--reference"}, dir);
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.err, "taau sequence: " + PathToUtf8(missing) + ": frame 0: \"color\": " +
                            PathToUtf8(folder / fs::path(u8"нет_0.npy")) + ": cannot open the file: it does not exist\n");

  // Deeper than any manifest (here 30000 levels): refused while parsing, before anything
  // recurses through it on the main thread's stack.
  const fs::path deep = folder / "deep.json";
  std::ofstream(deep, std::ios::binary) << "{\"name\": " << std::string(30000, '[') << std::string(30000, ']')
                                        << ", \"frames\": []}";
  const ToolRun refused = RunTaau({"sequence", PathToUtf8(deep), "--out", PathToUtf8(out), "--reference"}, dir);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "taau sequence: " + PathToUtf8(deep) +
                             ": arrays and objects nested more than 32 deep; a manifest's values nest 4 deep (the "
                             "frames, a frame, its jitter)\n");
}

// An output folder another process holds (here this test, with the lock a run takes) is refused
// by taau.exe at once, naming the folder and the holder, and left as it is; once free, it runs.
TEST(TaauExe, SequenceRefusesAFolderAnotherRunHolds) {
  namespace fs = std::filesystem;
  TempDir dir("exe_sequence_lock");
  WriteNpy(dir.path() / "c.npy", MakeArray({1, 3, 6, 8}, testing::Random(144, 0, 1, 1)));
  WriteNpy(dir.path() / "v.npy", MakeArray({1, 2, 6, 8}, testing::Random(96, -1, 1, 2)));
  std::ofstream(dir.path() / "m.json", std::ios::binary)
      << "{\"frames\": [{\"color\": \"c.npy\", \"velocity\": \"v.npy\", \"jitter\": [0.25, 0]}]}";
  const fs::path out = dir.path() / fs::path(u8"выход");
  const std::vector<std::string> args = {"sequence", PathToUtf8(dir.path() / "m.json"), "--out", PathToUtf8(out),
                                         "--reference"};
  {
    const OutputFolderLock held(out);
    const auto before = testing::Listing(out);
    const ToolRun refused = RunTaau(args, dir);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "taau sequence: " + PathToUtf8(out) + ": another sequence run (process " +
                               testing::ProcessId() +
                               ") is writing into this folder; wait for it to end, or write into another folder\n");
    EXPECT_TRUE(testing::Listing(out) == before);
  }
  const ToolRun run = RunTaau(args, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::exists(out / "frame_0000_upsampled_color.npy"));
  EXPECT_FALSE(fs::exists(out / kSequenceLockName));
}

// Something other than a file at an output's place is never replaced: the run refuses, naming
// the path, and the directory keeps what it had.
TEST(TaauExe, AnOutputsPlaceTakenByADirectoryIsRefused) {
  TempDir dir("exe_taken");
  WriteNpy(dir / "color.npy", MakeArray({1, 3, 4, 4}, std::vector<float>(48, 0.5f)));
  WriteNpy(dir / "jitter.npy", MakeArray({2}, {0.25f, 0}));
  const std::filesystem::path out = dir.path() / "out";
  std::filesystem::create_directories(out / "temporal_weight.npy");
  std::ofstream(out / "upsampled_color.npy") << "older";
  const ToolRun run =
      RunTaau({"run", "upsample", dir / "color.npy", dir / "jitter.npy", "--out", out.string(), "--reference"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find((out / "temporal_weight.npy").string() + ": is a directory, not a file"), std::string::npos)
      << run.err;
  EXPECT_EQ(testing::Listing(out),
            (std::map<std::string, std::string>{{"temporal_weight.npy", "<directory>"}, {"upsampled_color.npy", "older"}}));
}

TEST(TaauExe, DemoWritesTheContactSheetsItNames) {
  TempDir dir("exe_demo");
  const ToolRun run = RunTaau({"demo", "--frames", "2", "--size", "48x32", "--out", dir / "demo"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* frame : {"frame_000", "frame_001"}) {
    const std::filesystem::path sheet = std::filesystem::path(dir / "demo") / (std::string(frame) + "_sheet.png");
    EXPECT_NE(run.out.find(sheet.string()), std::string::npos) << run.out;
    EXPECT_GT(std::filesystem::file_size(sheet), 0u) << sheet;
  }
}

TEST(TaauExe, BenchPrintsTheTableAndEveryFigureFromGpuTimestamps) {
  TempDir dir("exe_bench");
  const ToolRun run = RunTaau({"bench", "--size", "32x16", "--repeat", "2", "--threads", "2"}, dir);
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_NE(run.out.find("on the GPU (D3D12)"), std::string::npos) << run.out;
  const std::string number = "[0-9]+(\\.[0-9]+)?";
  const std::string end_of_line = "\r?\n";  // the text mode of Windows' C runtime writes \r\n
  // lavapipe reads its thread count from the environment Wine was started with, which this
  // process's environment copies; --threads sets only the CPU reference's.
  const char* variable = std::getenv("LP_NUM_THREADS");
  const std::string lavapipe = variable != nullptr && *variable ? variable : "default";
  for (const char* op : {"ORXTAAUUnjitterColor", "ORXTAAUUpsample", "ORXTAAUReprojectHistory"}) {
    for (const char* dtype : {"f32", "f16"}) {
      const std::regex device("bench op=" + std::string(op) + " dtype=" + dtype + " size=32x16 device_ms=" + number +
                              " copy_ms=" + number + " ratio=" + number + end_of_line);
      EXPECT_TRUE(std::regex_search(run.out, device)) << op << " " << dtype << "\n" << run.out;
      const std::regex prepare("bench prepare op=" + std::string(op) + " dtype=" + dtype +
                               " size=32x16 prepare_ms=" + number + " first_dispatch_ms=" + number + end_of_line);
      EXPECT_TRUE(std::regex_search(run.out, prepare)) << op << " " << dtype;
      // The same device lines as on Linux, with the thread count lavapipe got.
      const std::regex device_line("bench device op=" + std::string(op) + " dtype=" + dtype +
                                   " size=32x16 threads=" + lavapipe + " device_ms=" + number + " copy_ms=" + number +
                                   " ratio=" + number + " fixed_ms=" + number + " copy_fixed_ms=" + number +
                                   " net_ratio=(-?" + number + "|na) design_MB=" + number + end_of_line);
      EXPECT_TRUE(std::regex_search(run.out, device_line)) << op << " " << dtype << "\n" << run.out;
      const std::regex reference("bench reference op=" + std::string(op) + " dtype=" + dtype +
                                 " size=32x16 threads=2 lavapipe_threads=" + lavapipe + " reference_ms=" + number +
                                 " gpu_ms=" + number + " ratio=" + number + " bytes_MB=" + number +
                                 " GB_per_s=" + number + " memcpy_GB_per_s=" + number + " memcpy_share=" + number +
                                 end_of_line);
      EXPECT_TRUE(std::regex_search(run.out, reference)) << op << " " << dtype;
    }
    const std::regex host("bench host op=" + std::string(op) + " dispatch_ns=" + number + " bare_ns=" + number +
                          " ratio=" + number + " allocations=0" + end_of_line);
    EXPECT_TRUE(std::regex_search(run.out, host)) << op << "\n" << run.out;
  }
  EXPECT_NE(run.out.find("lavapipe threads " + lavapipe + " (LP_NUM_THREADS as the driver reads it)"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(std::string("bench build version=") + build::kVersion + " git="), std::string::npos) << run.out;
  if (lavapipe != "2") {
    EXPECT_NE(run.out.find("--threads 2 sets the CPU reference's threads only"), std::string::npos) << run.out;
  }
  // The static cost table reads SPIR-V: the Windows build says why it has none.
  EXPECT_NE(run.out.find("needs the Linux build"), std::string::npos) << run.out;
  // Options of Google Benchmark, which the Windows build lacks, are refused by name.
  const ToolRun refused = RunTaau({"bench", "--benchmark_min_time=0.001"}, dir);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("--benchmark_min_time=0.001 needs Google Benchmark"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace qvx::taau::host
