// taau sequence against taau run, frame by frame on the same inputs, on the GPU and on the
// CPU twin: one session for the whole sequence gives what a fresh process per operator gives.
#include <gtest/gtest.h>

#include "tests/tools/taau_process.h"
#include "tools/io/npy.h"
#include "tools/sequence/manifest.h"
#include "tools/sequence/sequence_runner.h"

namespace qvx::taau::host {
namespace {

using testing::Listing;
using testing::MakeArray;
using testing::RunTaau;
using testing::TempDir;

// Runs the taau tool on small captures made by its own demo command and compares the files it
// leaves, byte for byte. In the first test the manifest of a capture feeds one sequence run, then
// supplies the inputs of separate runs for each frame, and Name turns a single run's output role
// into the file name the sequence gave it. The second test keeps one capture, changes only the
// engine flags, and checks the first line printed, the files written and the flag combinations
// turned away.
std::string Name(uint32_t frame, const char* role) { return FrameFileName(frame, role, TensorFormat::kNpy); }

TEST(Sequence, OutputsEqualPerFrameRunsOnTheSameInputs) {
  for (const bool reference : {false, true}) {
    SCOPED_TRACE(reference ? "CPU twin" : "GPU");
    TempDir dir("seq_equal");
    const auto capture =
        RunTaau({"demo", "--capture", dir / "capture", "--frames", "3", "--size", "16x12", "--dtype", "f16"}, dir);
    ASSERT_EQ(capture.status, 0) << capture.err;
    const Manifest manifest = ReadManifest(dir / "capture/manifest.json");
    // Every taau run: the same element type, and the same runner.
    auto taau = [&](std::vector<std::string> args) {
      // The flag goes on the sequence run and the single runs alike, so a difference in bytes
      // can't come from comparing one runner with the other.
      if (reference) args.push_back("--reference");
      return RunTaau(args, dir);
    };
    const auto run = taau({"sequence", manifest.path.string(), "--out", dir / "out"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::map<std::string, std::string> sequence = Listing(dir / "out");
    // Frame 0 has no previous frame to reproject, so it gives 3 files; frames 1 and 2 give 5 each,
    // and the record makes 14.
    EXPECT_EQ(sequence.size(), 3u + 5u + 5u + 1u);  // and the record of what made them
    EXPECT_TRUE(sequence.count("sequence_record.json"));

    for (uint32_t f = 0; f < 3; ++f) {
      const std::string color = manifest.frames[f].color.string();
      const std::string jitter = dir / ("jitter" + std::to_string(f) + ".npy");
      WriteNpy(jitter, MakeArray({2}, {manifest.frames[f].jitter[0], manifest.frames[f].jitter[1]}));
      // The runs of one frame share this directory, so one listing collects all their outputs; a
      // count below 3 or 5 would mean that one run replaced another's file.
      const std::string single = dir / ("single" + std::to_string(f));
      for (const char* op : {"unjitter", "upsample"}) {
        const auto one = taau({"run", op, color, jitter, "--out", single, "--dtype", "f16"});
        ASSERT_EQ(one.status, 0) << one.err;
      }
      if (f > 0) {
        // The history is the sequence's own upsampled color of the frame before, which was
        // compared when the loop handled that frame. Each frame is therefore checked on its own,
        // and a mismatch points to the frame and operator that caused it.
        const std::string history = dir / ("out/" + Name(f - 1, "upsampled_color"));
        const auto one = taau({"run", "reproject", history, manifest.frames[f].velocity.string(), "--out", single});
        ASSERT_EQ(one.status, 0) << one.err;
      }
      const std::map<std::string, std::string> singles = Listing(single);
      EXPECT_EQ(singles.size(), f > 0 ? 5u : 3u);
      for (const auto& [file, bytes] : singles) {
        // For example, upsampled_color.npy of frame 1 is looked up as Name(1, "upsampled_color").
        const std::string name = Name(f, std::filesystem::path(file).stem().string().c_str());
        ASSERT_TRUE(sequence.count(name)) << name;
        // EXPECT_TRUE on the comparison keeps the raw tensor bytes out of a failure's output; the
        // two names are enough to find the files.
        EXPECT_TRUE(sequence.at(name) == bytes) << name << " differs from taau run's " << file;
      }
    }
  }
}

// The stand-in's device is lavapipe, a software one: auto takes the twin, says so on the first
// line, and writes what --engine cpu and --reference write.
TEST(Sequence, EngineAutoTakesTheTwinOnASoftwareDeviceAndSaysWhy) {
  TempDir dir("seq_engine");
  const auto capture =
      RunTaau({"demo", "--capture", dir / "capture", "--frames", "2", "--size", "16x12", "--dtype", "f16"}, dir);
  ASSERT_EQ(capture.status, 0) << capture.err;
  const std::string manifest = dir / "capture/manifest.json";
  struct Case {
    std::vector<std::string> engine;
    std::string says;
  };
  const Case cases[] = {
      {{"--engine", "auto"}, "on the CPU reference (--engine auto: the D3D12 adapter llvmpipe"},
      {{"--engine", "cpu"}, "on the CPU reference, writing"},
      {{"--reference"}, "on the CPU reference, writing"},
      {{"--reference", "--engine", "cpu"}, "on the CPU reference, writing"},
      {{"--engine", "gpu"}, "on the GPU (D3D12), writing"},
      {{}, "on the GPU (D3D12), writing"},
  };
  std::map<std::string, std::string> cpu;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    std::vector<std::string> args = {"sequence", manifest, "--out", dir / ("out" + std::to_string(i))};
    args.insert(args.end(), c.engine.begin(), c.engine.end());
    const auto run = RunTaau(args, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    // If the output had no newline, find would give npos and the whole output would count as the
    // first line.
    const std::string first = run.out.substr(0, run.out.find('\n'));
    EXPECT_NE(first.find(c.says), std::string::npos) << first;
    if (i == 0) {
      EXPECT_NE(first.find("is a software one)"), std::string::npos) << first;
    }
    const auto files = Listing(dir / ("out" + std::to_string(i)));
    // The GPU cases stop here: their exit status and first line are checked, but their files are
    // not held against the twin's.
    if (c.says.find("CPU") == std::string::npos) continue;
    // Case 0, the auto engine, fills the reference, so the three explicit CPU cases are compared
    // with what auto wrote. The whole listing has to match, file names included.
    if (cpu.empty()) cpu = files;
    EXPECT_TRUE(files == cpu) << "the CPU engines wrote different files";
  }

  // Only --engine cpu may accompany --reference, as the accepted cases above show; even auto is
  // refused, though it would take the twin on this device.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--engine", "fast"}, "--engine must be gpu, cpu or auto, got 'fast'"},
      {{"--engine", "gpu", "--reference"}, "--reference is --engine cpu; it cannot go with --engine gpu"},
      {{"--engine", "auto", "--reference"}, "--reference is --engine cpu; it cannot go with --engine auto"},
  };
  for (const auto& [engine, message] : refused) {
    std::vector<std::string> args = {"sequence", manifest, "--out", dir / "refused"};
    args.insert(args.end(), engine.begin(), engine.end());
    const auto run = RunTaau(args, dir);
    EXPECT_EQ(run.status, 2) << message;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    // Refusal has to come before the output directory is made, which also lets all the cases share
    // this one path.
    EXPECT_FALSE(std::filesystem::exists(dir / "refused"));
  }
}

}  // namespace
}  // namespace qvx::taau::host
