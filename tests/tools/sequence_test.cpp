// taau sequence run as a process on the CPU twin: outputs against per-frame runs, resume and
// --force, a failing frame, manifest errors, and progress on a terminal and elsewhere.
#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "tests/tools/taau_process.h"
#include "tools/io/exr.h"
#include "tools/io/npy.h"
#include "tools/sequence/output_folder.h"
#include "tools/sequence/sequence_runner.h"

namespace qvx::taau::host {
namespace {

using testing::Listing;
using testing::MakeArray;
using testing::RunTaau;
using testing::Slurp;
using testing::TempDir;

namespace fs = std::filesystem;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Builds names such as frame_0002_velocity.npy: six characters of prefix, four digits, an
// underscore, then the role. Tests below cut these names at offsets 6, 10 and 11, so the layout
// matters to them.
std::string Name(uint32_t frame, const char* role) { return FrameFileName(frame, role, TensorFormat::kNpy); }

// A capture of the demo's scene, small enough for the CPU twin.
std::string MakeCapture(const TempDir& dir, uint32_t frames, const char* dtype = "f32") {
  const auto run = RunTaau({"demo", "--capture", dir / "capture", "--frames", std::to_string(frames), "--size",
                            "16x12", "--dtype", dtype},
                           dir);
  // gtest's ASSERT macros need a function returning void, so a failed capture is only recorded
  // here and the caller carries on to its own sequence run.
  EXPECT_EQ(run.status, 0) << run.err;
  return dir / "capture/manifest.json";
}


TEST(Sequence, RerunSkipsFramesThatAreThereAndReadsTheirHistoryBack) {
  TempDir dir("seq_resume");
  const std::string manifest = MakeCapture(dir, 4);
  const std::string out = dir / "out";
  ASSERT_EQ(RunTaau({"sequence", manifest, "--out", out, "--reference"}, dir).status, 0);
  // Listing maps each file name to its bytes, so the comparisons below catch changed contents as
  // well as added or lost files.
  const std::map<std::string, std::string> first = Listing(out);

  // Frame 2 without one of its files runs again, on frame 1's upsampled colour read back.
  fs::remove(out + "/" + Name(2, "onscreen_mask"));
  // Frame 3 keeps all its files and must still be skipped although the frame before it runs again,
  // hence one frame to run and three there.
  fs::remove(out + "/" + Name(2, "upsampled_color"));
  const auto again = RunTaau({"sequence", manifest, "--out", out, "--reference"}, dir);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(Contains(again.out, "4 frames, 1 to run, 3 already there")) << again.out;
  // The number in brackets is the frame's position counted from 1, so frame 1 is 2 of 4.
  EXPECT_TRUE(Contains(again.out, "sequence: frame 1 skipped, its outputs are there (2/4)\n")) << again.out;
  EXPECT_TRUE(Contains(again.out, "sequence: frame 2 done (3/4)\n")) << again.out;
  EXPECT_TRUE(Contains(again.out, "1 frames run, 3 skipped")) << again.out;
  // The recomputed frame has to match the first run byte for byte, which holds only if the history
  // read back from disk equals the one kept in memory.
  EXPECT_TRUE(Listing(out) == first);

  const auto forced = RunTaau({"sequence", manifest, "--out", out, "--reference", "--force"}, dir);
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_TRUE(Contains(forced.out, "4 frames run, 0 skipped")) << forced.out;
  EXPECT_TRUE(Listing(out) == first);
}

// The manifest's frame numbers (from "first_frame", or each frame's own) name the outputs, the
// progress, the sheet and a failing frame; the numbers change no value.
TEST(Sequence, FramesAreNumberedAsTheManifestNumbersThem) {
  TempDir dir("seq_numbers");
  const std::string manifest = MakeCapture(dir, 4);
  ASSERT_EQ(RunTaau({"sequence", manifest, "--out", dir / "plain", "--reference"}, dir).status, 0);
  const std::map<std::string, std::string> plain = Listing(dir / "plain");

  std::string text = Slurp(manifest);
  // The gap lies between the second and third frames. The numbers have four digits like the plain
  // names, so the same offsets cut both.
  const std::vector<uint32_t> numbers = {1001, 1002, 1005, 1006};
  struct Variant {
    const char* what;
    std::function<std::string(std::string)> edit;
  };
  const std::vector<Variant> variants = {
      {"frame numbers", [&](std::string t) {
         // The search text, for example {"color":"frame_0001_, relies on the capture's compact
         // JSON with color as the first key of a frame. Only the opening brace is replaced, by
         // {"frame": 1002, and a space. If the text were not found, replace would throw
         // std::out_of_range.
         for (size_t i = 0; i < numbers.size(); ++i) {
           const std::string from = "{\"color\":\"" + Name(static_cast<uint32_t>(i), "").substr(0, 11);
           t.replace(t.find(from), 1, "{\"frame\": " + std::to_string(numbers[i]) + ", ");
         }
         return t;
       }},
      {"first_frame and one gap", [&](std::string t) {
         // The first brace opens the manifest itself. Frames 0 and 1 then count up from 1001,
         // frame 2 states 1005, and frame 3 goes on from there to 1006, which gives the same four
         // numbers as the first variant.
         t.replace(t.find('{'), 1, "{\"first_frame\": 1001, ");
         const std::string third = "{\"color\":\"" + Name(2, "").substr(0, 11);
         return t.replace(t.find(third), 1, "{\"frame\": 1005, ");
       }},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.what);
    // The temporary stream closes at the end of this statement, so the manifest is complete on
    // disk before taau reads it. The edit takes its text by value, so each variant starts from the
    // unedited manifest.
    std::ofstream(dir / "capture/numbered.json") << v.edit(text);
    const std::string out = dir / "numbered";
    // Both variants write to the same folder. Outputs left by the first would let the second skip
    // its frames, and the "done" line expected below would not appear.
    fs::remove_all(out);
    const auto run = RunTaau({"sequence", dir / "capture/numbered.json", "--out", out, "--reference", "--sheet", "1005"}, dir);
    ASSERT_EQ(run.status, 0) << run.err << "\n" << v.edit(text);
    // The name comes from the manifest but the progress count stays positional: 1005 is the third
    // of four frames.
    EXPECT_TRUE(Contains(run.out, "sequence: frame 1005 done (3/4)\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "contact sheet of frame 1005: " + out + "/frame_1005_sheet.png")) << run.out;
    std::map<std::string, std::string> renamed;
    // Builds the expected folder from the plainly numbered run: frame_0002_upsampled_color.npy
    // gives index 2, number 1005, and so frame_1005_upsampled_color.npy with the same bytes. Files
    // without the frame_ prefix are left out.
    for (const auto& [name, bytes] : plain) {
      if (name.rfind("frame_", 0) != 0) continue;
      const uint32_t index = static_cast<uint32_t>(std::stoul(name.substr(6, 4)));
      renamed["frame_" + std::to_string(numbers[index]) + name.substr(10)] = bytes;
    }
    std::map<std::string, std::string> written = Listing(out);
    // The plain run made no sheet, and the record was left out of the expected files, so both go
    // before the comparison.
    written.erase("frame_1005_sheet.png");
    written.erase(kSequenceRecordName);
    EXPECT_TRUE(written == renamed);

    // Position 3 exists in this sequence but number 3 does not, so a lookup by position would
    // wrongly succeed here. With a gap in the numbers the message lists them one by one.
    const auto sheet = RunTaau({"sequence", dir / "capture/numbered.json", "--out", out, "--reference", "--sheet", "3"}, dir);
    EXPECT_EQ(sheet.status, 1);
    EXPECT_TRUE(Contains(sheet.err, "--sheet 3: the sequence has frames 1001, 1002, 1005, 1006")) << sheet.err;

    // A rerun reads frame 1002's output back as frame 1005's history, and a failure names the number.
    fs::remove(out + "/frame_1005_upsampled_color.npy");
    // Frame 1002's file is spoiled but still present. The error is expected at frame 1005, so
    // frame 1002 must be skipped as done and its file opened only when it is needed as history.
    std::ofstream(out + "/frame_1002_upsampled_color.npy") << "not an array";
    const auto failed = RunTaau({"sequence", dir / "capture/numbered.json", "--out", out, "--reference"}, dir);
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(Contains(failed.err, "taau sequence: frame 1005: " + out + "/frame_1002_upsampled_color.npy: not a .npy"))
        << failed.err;
  }
}

TEST(Sequence, AFailingFrameStopsTheRunAndEarlierFramesStayWhole) {
  struct Case {
    const char* what;
    std::function<void(const std::string& out)> spoil;  // after a first full run
    std::vector<uint32_t> rerun;                          // frames whose outputs are removed first
    std::string message;                                  // after the output folder's path
  };
  // Each case breaks one side of frame 2: first a path it has to write, then the file it has to
  // read as history. Frame 1 is not run again in the second case, so its broken file is not
  // replaced.
  const std::vector<Case> cases = {
      {"an output path is a directory",
       [](const std::string& out) { fs::create_directory(out + "/" + Name(2, "temporal_weight")); },
       {2, 3},
       Name(2, "temporal_weight") + ": is a directory, not a file"},
      {"the history to read back is not .npy",
       [](const std::string& out) { std::ofstream(out + "/" + Name(1, "upsampled_color")) << "not an array"; },
       {2, 3},
       Name(1, "upsampled_color") + ": not a .npy file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each case keeps one case's damage out of the next.
    TempDir dir("seq_fail");
    const std::string manifest = MakeCapture(dir, 4);
    const std::string out = dir / "out";
    ASSERT_EQ(RunTaau({"sequence", manifest, "--out", out, "--reference"}, dir).status, 0);
    // Removing the outputs makes frames 2 and 3 due again. It has to come before the spoiling,
    // since the first case creates a directory at a path that a file held until now.
    for (uint32_t f : c.rerun) {
      for (const char* role : kSequenceOutputs) fs::remove(out + "/" + Name(f, role));
    }
    c.spoil(out);
    // Taken after the spoiling, so the damage itself is part of the expected state and only what
    // the failing run does can make a difference.
    const std::map<std::string, std::string> before = Listing(out);

    const auto run = RunTaau({"sequence", manifest, "--out", out, "--reference"}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.err, "taau sequence: ")) << run.err;
    EXPECT_TRUE(Contains(run.err, "taau sequence: frame 2: " + out + "/" + c.message)) << run.err;
    // Frames 0 and 1 as they were, nothing of frames 2 and 3, no temporary file left.
    EXPECT_TRUE(Listing(out) == before);
  }
}

TEST(Sequence, ManifestErrorsNameTheManifestTheFrameAndTheKeyBeforeAnyFrameRuns) {
  TempDir dir("seq_manifest");
  MakeCapture(dir, 2);
  // File names in a manifest are relative to the manifest's folder. The test's m.json lies one
  // level above the capture, so they need the capture/ prefix.
  const std::string c0 = "capture/" + Name(0, "color").substr(0, 11) + "color.npy";
  const std::string v0 = "capture/" + Name(0, "velocity");
  // The capture's colour has shape (1, 3, 12, 16). Each array here is well formed by itself and
  // wrong only in its role: another width for a colour, three planes for a velocity, and the
  // colour's own size where a history needs 24 x 32.
  WriteNpy(dir / "wide.npy", MakeArray({1, 3, 12, 20}, std::vector<float>(720)));
  WriteNpy(dir / "v3.npy", MakeArray({1, 3, 12, 16}, std::vector<float>(576)));
  WriteNpy(dir / "h_small.npy", MakeArray({1, 3, 12, 16}, std::vector<float>(576)));
  // The extra text goes between the jitter and the closing brace, so it has to start with a comma.
  auto frame = [&](const std::string& extra) {
    return "{\"color\": \"" + c0 + "\", \"velocity\": \"" + v0 + "\", \"jitter\": [0.1, 0.2]" + extra + "}";
  };
  const std::string good = frame("");
  struct Case {
    const char* what;
    std::string json;
    // The expected text follows the test folder's path. Frames in these messages are named by
    // position, not by number: with two frames both numbered 7, the error is at frame 1 and refers
    // to frame 0's number 7.
    std::string message;
  };
  // Some expected values are derived. The broken JSON is 12 characters long, so the parser stops
  // at column 13. 1e39 fits a double but exceeds the largest float, about 3.4e38. The long string
  // is 100000 characters plus two quotes, hence 100002 bytes, and it is cut after 200: the opening
  // quote and 199 letters. Two frames numbered 7 show that an equal number is refused as well as a
  // smaller one.
  const std::vector<Case> cases = {
      {"not JSON", "{\"frames\": [", "m.json: not valid JSON: parse error at line 1, column 13: syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
      {"no frames", "{\"name\": \"a\"}", "m.json: missing \"frames\" (a list of frames)"},
      {"empty frames", "{\"frames\": []}", "m.json: \"frames\": expected a list of at least one frame"},
      {"unknown key", "{\"frames\": [" + good + "], \"velocity_sclae\": [1, 1]}",
       "m.json: unknown key \"velocity_sclae\" (known: name, channels, velocity_channels, velocity_scale, convention, "
       "first_frame, frames)"},
      {"unknown convention", "{\"convention\": \"maya\", \"frames\": [" + good + "]}",
       "m.json: \"convention\": expected \"blender\", got \"maya\""},
      {"negative first frame", "{\"first_frame\": -1, \"frames\": [" + good + "]}",
       "m.json: \"first_frame\": expected a frame number from 0 to 999999999, got -1"},
      {"fractional frame", "{\"frames\": [" + frame(", \"frame\": 1.5") + "]}",
       "m.json: frame 0: \"frame\": expected a frame number from 0 to 999999999, got 1.5"},
      {"frame against first_frame", "{\"first_frame\": 3, \"frames\": [" + frame(", \"frame\": 4") + "]}",
       "m.json: frame 0: \"frame\": 4 differs from \"first_frame\" 3"},
      {"numbers going back", "{\"frames\": [" + frame(", \"frame\": 7") + ", " + frame(", \"frame\": 7") + "]}",
       "m.json: frame 1: \"frame\": 7 is not after frame 0's number 7; frame numbers increase"},
      {"no jitter", "{\"frames\": [" + good + ", {\"color\": \"" + c0 + "\", \"velocity\": \"" + v0 + "\"}]}",
       "m.json: frame 1: missing \"jitter\" (2 numbers [x, y])"},
      {"jitter of 3", "{\"frames\": [" + good + ", " + good + ", {\"color\": \"" + c0 + "\", \"velocity\": \"" + v0 +
                          "\", \"jitter\": [1, 2, 3]}]}",
       "m.json: frame 2: \"jitter\": expected 2 numbers [x, y], got [1,2,3]"},
      {"velocity not a name", "{\"frames\": [{\"color\": \"" + c0 + "\", \"velocity\": 5, \"jitter\": [0, 0]}]}",
       "m.json: frame 0: \"velocity\": expected a file name, got 5"},
      {"scale of 1", "{\"velocity_scale\": [2], \"frames\": [" + good + "]}",
       "m.json: \"velocity_scale\": expected 2 numbers [x, y], got [2]"},
      {"name with a slash", "{\"name\": \"a/b\", \"frames\": [" + good + "]}",
       "m.json: \"name\": expected a name usable as a folder name, got \"a/b\""},
      {"missing file", "{\"frames\": [" + good + ", {\"color\": \"absent.npy\", \"velocity\": \"" + v0 +
                           "\", \"jitter\": [0, 0]}]}",
       "m.json: frame 1: \"color\": " + (dir / "absent.npy") + ": cannot open the file: it does not exist"},
      {"other colour shape", "{\"frames\": [" + good + ", {\"color\": \"wide.npy\", \"velocity\": \"" + v0 +
                                 "\", \"jitter\": [0, 0]}]}",
       "m.json: frame 1: \"color\": " + (dir / "wide.npy") +
           ": shape (1, 3, 12, 20) differs from frame 0's (1, 3, 12, 16); a sequence has one colour shape"},
      {"velocity of 3 planes", "{\"frames\": [{\"color\": \"" + c0 + "\", \"velocity\": \"v3.npy\", \"jitter\": [0, 0]}]}",
       "m.json: frame 0: \"velocity\": " + (dir / "v3.npy") +
           ": expected N x 2 x 12 x 16 (x and y at the colour's size), got shape (1, 3, 12, 16)"},
      {"history at the colour's size", "{\"frames\": [" + frame(", \"history\": \"h_small.npy\"") + "]}",
       "m.json: frame 0: \"history\": " + (dir / "h_small.npy") +
           ": expected N x 3 x 24 x 32 (twice the colour's size), got shape (1, 3, 12, 16)"},
      {"an empty last channel name", "{\"channels\": \"R,G,\", \"frames\": [" + good + "]}",
       "m.json: \"channels\": a channel name is empty in \"R,G,\""},
      {"a NUL in a file name", "{\"frames\": [{\"color\": \"c0.npy\\u0000.exr\", \"velocity\": \"" + v0 +
                                   "\", \"jitter\": [0, 0]}]}",
       "m.json: frame 0: \"color\": a file name cannot hold a NUL character, got \"c0.npy\\u0000.exr\""},
      {"a NUL in the name", "{\"name\": \"a\\u0000b\", \"frames\": [" + good + "]}",
       "m.json: \"name\": expected a name usable as a folder name, got \"a\\u0000b\""},
      {"a jitter beyond the float range", "{\"frames\": [" + frame("").replace(frame("").find("[0.1, 0.2]"), 10, "[1e39, 0]") + "]}",
       "m.json: frame 0: \"jitter\": expected finite numbers, got [1e+39,0]"},
      // Deeper than any manifest: refused while parsing, before anything recurses into it.
      {"a name nested 100000 deep", "{\"name\": " + std::string(100000, '[') + std::string(100000, ']') +
                                        ", \"frames\": [" + good + "]}",
       "m.json: arrays and objects nested more than 32 deep; a manifest's values nest 4 deep (the frames, a frame, its "
       "jitter)"},
      {"a long value is quoted cut short", "{\"frames\": [" + frame("").replace(frame("").find("[0.1, 0.2]"), 10,
                                                                               "\"" + std::string(100000, 'x') + "\"") + "]}",
       "m.json: frame 0: \"jitter\": expected 2 numbers [x, y], got \"" + std::string(199, 'x') + "... (100002 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(dir / "m.json") << c.json;
    const auto run = RunTaau({"sequence", dir / "m.json", "--out", dir / "out", "--reference"}, dir);
    EXPECT_EQ(run.status, 1);
    // The whole of standard error is compared, so a second message or an extra line fails the case
    // too.
    EXPECT_EQ(run.err, "taau sequence: " + (dir / "") + c.message + "\n");
    // The output folder must not even be created. All cases share its path, so a case that created
    // it would make the later ones fail here as well.
    EXPECT_FALSE(fs::exists(dir / "out"));
  }

  // m.json still holds the last bad manifest, yet status 2 is expected and not 1: mistakes on the
  // command line are reported before the manifest is read.
  const auto usage = RunTaau({"sequence", dir / "m.json"}, dir);
  EXPECT_EQ(usage.status, 2);
  EXPECT_TRUE(Contains(usage.err, "sequence: --out DIR is required")) << usage.err;
  // The first case names no engine, so --threads is refused whatever its value. The second adds
  // --reference to get past that check and reach the range check.
  const std::pair<std::vector<std::string>, std::string> usage_cases[] = {
      {{"--threads", "2"}, "sequence: --threads sets the CPU reference's threads and needs --engine cpu or auto (or --reference)"},
      {{"--reference", "--threads", "0"}, "--threads must be a whole number from 1 to 256, got '0'"},
      {{"--convention", "maya"}, "--convention must be blender, got 'maya'"},
      {{"--compression", "b44"}, "--compression must be one of the lossless EXR compressions"},
  };
  for (const auto& [options, message] : usage_cases) {
    std::vector<std::string> args = {"sequence", dir / "m.json", "--out", dir / "out"};
    args.insert(args.end(), options.begin(), options.end());
    const auto run = RunTaau(args, dir);
    EXPECT_EQ(run.status, 2) << message;
    EXPECT_TRUE(Contains(run.err, "taau: " + message)) << run.err;
  }
  // From here the manifest is valid, with a single frame numbered 0. A --sheet number can be
  // judged only against the manifest's frames, so it fails with status 1, while the bad --format
  // is a usage error with status 2.
  std::ofstream(dir / "m.json") << "{\"frames\": [" << good << "]}";
  const auto sheet = RunTaau({"sequence", dir / "m.json", "--out", dir / "out", "--reference", "--sheet", "1"}, dir);
  EXPECT_EQ(sheet.status, 1);
  EXPECT_EQ(sheet.err, "taau sequence: --sheet 1: the sequence has frames 0 to 0\n");
  EXPECT_FALSE(fs::exists(dir / "out"));
  const auto format = RunTaau({"sequence", dir / "m.json", "--out", dir / "out", "--format", "png"}, dir);
  EXPECT_EQ(format.status, 2);
  EXPECT_TRUE(Contains(format.err, "--format must be npy or exr, got 'png'")) << format.err;
}

// The operators' own create checks and the output format run on every frame's shapes in the
// plan: a sequence whose second frame would fail at its reprojection is refused before frame 0.
TEST(Sequence, ShapesTheOperatorsOrTheOutputFormatRefuseStopThePlanBeforeFrameZero) {
  TempDir dir("seq_operator_shapes");
  // 8193 wide: its upsampled colour, the next frame's history, is wider than a texture can be.
  WriteNpy(dir / "wide.npy", MakeArray({1, 3, 2, 8193}, std::vector<float>(3 * 2 * 8193)));
  // The velocity matches the colour's size, so the width of the doubled history, 2 x 8193 = 16386,
  // is the only thing wrong with this pair.
  WriteNpy(dir / "wide_v.npy", MakeArray({1, 2, 2, 8193}, std::vector<float>(2 * 2 * 8193)));
  WriteNpy(dir / "c.npy", MakeArray({1, 3, 4, 6}, std::vector<float>(72)));
  WriteNpy(dir / "v.npy", MakeArray({1, 2, 4, 6}, std::vector<float>(48)));
  // A batch extent of 0 means no values at all: the file is a valid array, and it is the
  // operator's create check that has to refuse it.
  WriteNpy(dir / "v_empty.npy", MakeArray({0, 2, 4, 6}, {}));
  WriteNpy(dir / "c2.npy", MakeArray({2, 3, 4, 6}, std::vector<float>(144)));
  WriteNpy(dir / "v2.npy", MakeArray({2, 2, 4, 6}, std::vector<float>(96)));
  WriteNpy(dir / "h2.npy", MakeArray({2, 3, 8, 12}, std::vector<float>(576)));
  auto frame = [](const char* color, const char* velocity, const std::string& extra = "") {
    return std::string("{\"color\": \"") + color + "\", \"velocity\": \"" + velocity + "\", \"jitter\": [0, 0]" + extra +
           "}";
  };
  const std::string batch_note = ": a batch of 2 images; an EXR output holds one image (write the outputs with --format npy)";
  struct Case {
    const char* what;
    std::string frames;
    std::vector<std::string> options;
    std::string message;
  };
  // The first two cases repeat or follow a frame that is fine alone. Frame 0 has no history to
  // reproject, so the refusal belongs to frame 1. In the last case colour and velocity hold one
  // image each and only the given history holds two, so the message must name the history.
  const std::vector<Case> cases = {
      {"history beyond the texture limit", frame("wide.npy", "wide_v.npy") + ", " + frame("wide.npy", "wide_v.npy"), {},
       "m.json: frame 1: \"color\": " + (dir / "wide.npy") +
           ": ORXTAAUReprojectHistory create failed with status -140: Failed to allocate texture"},
      {"empty velocity", frame("c.npy", "v.npy") + ", " + frame("c.npy", "v_empty.npy"), {},
       "m.json: frame 1: \"velocity\": " + (dir / "v_empty.npy") +
           ": ORXTAAUReprojectHistory create failed with status -180: ORXTAAUReprojectHistory: velocity has an extent of 0"},
      {"a batch of 2 in EXR", frame("c2.npy", "v2.npy"), {"--format", "exr"},
       "m.json: frame 0: \"color\": " + (dir / "c2.npy") + batch_note},
      {"a history batch of 2 in EXR", frame("c.npy", "v.npy", ", \"history\": \"h2.npy\""), {"--format", "exr"},
       "m.json: frame 0: \"history\": " + (dir / "h2.npy") + batch_note},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(dir / "m.json") << "{\"frames\": [" << c.frames << "]}";
    std::vector<std::string> args = {"sequence", dir / "m.json", "--out", dir / "out", "--reference"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto run = RunTaau(args, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "taau sequence: " + (dir / "") + c.message + "\n");
    // No folder means that frame 0, which could have run, was not started before frame 1 was
    // refused.
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
  // A batch of 2 is fine in .npy outputs.
  std::ofstream(dir / "m.json") << "{\"frames\": [" << frame("c2.npy", "v2.npy") << ", " << frame("c2.npy", "v2.npy")
                                << "]}";
  // Two frames are used so that the batch of 2 also passes through a frame that takes the previous
  // output as its history.
  const auto npy = RunTaau({"sequence", dir / "m.json", "--out", dir / "out", "--reference"}, dir);
  EXPECT_EQ(npy.status, 0) << npy.err;
  EXPECT_TRUE(fs::exists(dir / ("out/" + Name(1, "onscreen_mask"))));
}

TEST(Sequence, AnInterruptStopsAfterTheFramesInFlightAndLeavesThemWhole) {
  TempDir dir("seq_interrupt");
  // The sequence is long enough for the signal, sent after the second frame, to arrive while many
  // frames are still to run.
  const auto capture = RunTaau({"demo", "--capture", dir / "capture", "--frames", "300", "--size", "64x36"}, dir);
  ASSERT_EQ(capture.status, 0) << capture.err;
  const std::string out = dir / "out";
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // RunTaau hands back the result of a finished run, whereas this test has to signal the process
  // while it works, so it starts the child itself and reads its output through a pipe.
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    const std::string manifest = dir / "capture/manifest.json";
    // The argument list is variadic, so its end needs a null of pointer type, hence the cast.
    execl(TAAU_TOOL_PATH, TAAU_TOOL_PATH, "sequence", manifest.c_str(), "--out", out.c_str(), "--reference",
          static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit leaves at once, without running the test program's exit
    // handlers in the forked copy.
    _exit(127);
  }
  // The parent has to drop its copy of the write end. While it is open, read never reports the end
  // of the output and the loop below would hang after the child exits.
  close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  bool signalled = false;
  // Reading goes on after the signal until the child closes its output, so the child cannot block
  // on a full pipe while it finishes its frames.
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
    // The search covers all text so far, so a progress line split between two reads is still
    // found. The flag limits the test to a single interrupt.
    if (!signalled && Contains(text, "done (2/300)")) {
      kill(child, SIGINT);
      signalled = true;
    }
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // The tool has to handle the signal and exit by itself; being killed by SIGINT would fail here.
  // Status 130 is the usual 128 plus SIGINT's number, 2.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130) << text;

  // Whole frames from 0 on and their record, nothing else.
  std::map<uint32_t, size_t> files;
  for (const auto& [name, bytes] : Listing(out)) {
    if (name == kSequenceRecordName) continue;
    // A file without the frame_ prefix fails here, and a stray one with it raises that frame's
    // count above what is expected below.
    ASSERT_EQ(name.rfind("frame_", 0), 0u) << name;
    ++files[static_cast<uint32_t>(std::stoul(name.substr(6, 4)))];
  }
  // Two frames were reported done before the signal was sent, so at least those must be on disk.
  ASSERT_GE(files.size(), 2u);
  EXPECT_LT(files.size(), 300u);
  for (const auto& [frame, count] : files) {
    // The first frame has no history and writes three files; each later frame writes five. Any
    // other count means a frame was left half written.
    EXPECT_EQ(count, frame == 0 ? 3u : 5u) << frame;
    // If every one of N different numbers is below N, they are exactly 0 to N-1. Frames 0, 1 and 3
    // would fail, since 3 is not below 3.
    EXPECT_LT(frame, files.size()) << "frames written out of order";
  }
}

// Outputs of a sequence as arrays, by file stem.
std::map<std::string, NpyArray> Arrays(const std::string& dir) {
  std::map<std::string, NpyArray> arrays;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const fs::path& p = entry.path();
    if (p.filename() == kSequenceRecordName) continue;
    // The key has no extension, so an .exr output and its .npy counterpart fall under the same
    // name and can be compared.
    arrays[p.stem().string()] = p.extension() == ".exr" ? ReadExr(p) : ReadNpy(p);
    LimitRank(arrays[p.stem().string()], p.string());
  }
  return arrays;
}

void ExpectSameArrays(const std::map<std::string, NpyArray>& a, const std::map<std::string, NpyArray>& b) {
  // Equal sizes, together with every name of one map being found in the other, make the two sets
  // of names equal. A failed ASSERT leaves only this helper, not the calling test.
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [name, array] : a) {
    ASSERT_TRUE(b.count(name)) << name;
    EXPECT_EQ(array.shape, b.at(name).shape) << name;
    EXPECT_EQ(array.dtype, b.at(name).dtype) << name;
    // Values are compared as numbers, not bytes: 0 equals -0, and a NaN would differ even from
    // itself.
    EXPECT_TRUE(array.values == b.at(name).values) << name;
  }
}

TEST(Sequence, ExrCapturesAndOutputsHoldWhatNpyOnesHold) {
  TempDir dir("seq_exr");
  for (const char* format : {"npy", "exr"}) {
    const auto run = RunTaau({"demo", "--capture", dir / format, "--format", format, "--frames", "3", "--size",
                              "16x12", "--dtype", "f16"},
                             dir);
    ASSERT_EQ(run.status, 0) << run.err;
  }
  const std::string npy = dir / "npy/manifest.json";
  const std::string exr = dir / "exr/manifest.json";
  ASSERT_EQ(RunTaau({"sequence", npy, "--out", dir / "from_npy", "--reference"}, dir).status, 0);
  // Without --format the outputs take the capture's format, which the "writing .exr files" line
  // confirms. The run after it overrides that with npy.
  const auto from_exr = RunTaau({"sequence", exr, "--out", dir / "from_exr", "--reference"}, dir);
  ASSERT_EQ(from_exr.status, 0) << from_exr.err;
  EXPECT_TRUE(Contains(from_exr.out, "writing .exr files")) << from_exr.out;
  ASSERT_EQ(RunTaau({"sequence", exr, "--out", dir / "exr_to_npy", "--reference", "--format", "npy"}, dir).status, 0);
  ExpectSameArrays(Arrays(dir / "from_npy"), Arrays(dir / "from_exr"));
  ExpectSameArrays(Arrays(dir / "from_npy"), Arrays(dir / "exr_to_npy"));
  EXPECT_EQ(ExrFile(dir / ("from_exr/" + FrameFileName(1, "onscreen_mask", TensorFormat::kExr))).channels(),
            std::vector<std::string>{"mask"});

  // Velocity of the opposite sign in UV units (a 16 x 12 frame), with the scale that converts it.
  const Manifest manifest = ReadManifest(npy);
  std::string json = Slurp(npy);
  for (uint32_t f = 0; f < 3; ++f) {
    NpyArray velocity = ReadNpy(manifest.frames[f].velocity);
    const size_t plane = velocity.values.size() / 2;
    // The first half of the values is the x plane and the second half y. An x velocity of 4 pixels
    // becomes 4 / -16 = -0.25, and the manifest's scale of -16 turns it back into 4.
    for (size_t i = 0; i < velocity.values.size(); ++i) velocity.values[i] /= i < plane ? -16.0f : -12.0f;
    // Dividing by 12 is often inexact in binary, so the quotients are kept in 32 bits; half
    // precision would lose more and the results could differ from the original run.
    velocity.dtype = NpyDType::kFloat32;
    WriteNpy(dir / ("npy/uv" + std::to_string(f) + ".npy"), velocity);
    const std::string name = manifest.frames[f].velocity.filename().string();
    // The new arrays are written beside the manifest, so replacing the bare file name is enough
    // for them to be found.
    json.replace(json.find(name), name.size(), "uv" + std::to_string(f) + ".npy");
  }
  // Puts the scale in front of the frames key and writes that key back. The 8 is the key's length
  // with its quotes.
  json.replace(json.find("\"frames\""), 8, "\"velocity_scale\": [-16, -12], \"frames\"");
  std::ofstream(dir / "npy/uv.json") << json;
  ASSERT_EQ(RunTaau({"sequence", dir / "npy/uv.json", "--out", dir / "from_uv", "--reference"}, dir).status, 0);
  ExpectSameArrays(Arrays(dir / "from_npy"), Arrays(dir / "from_uv"));
}

// Runs taau with a terminal as its standard output and returns what it wrote there.
std::string RunOnTerminal(const std::vector<std::string>& args) {
  int terminal = -1;
  // The child gets the new terminal as standard input, output and error, so the returned text
  // includes its error messages too.
  const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child == 0) {
    // execv wants pointers to non-const characters and a null at the end. The strings belong to
    // args, which stays alive until the program is replaced.
    std::vector<char*> argv = {const_cast<char*>(TAAU_TOOL_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(TAAU_TOOL_PATH, argv.data());
    _exit(127);
  }
  std::string text;
  char buffer[4096];
  // On Linux, reading the terminal's master side fails with an error once the child has closed its
  // side, instead of returning 0, so the loop treats a negative count as the end as well.
  for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(terminal);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  return text;
}

TEST(Sequence, ProgressRewritesOneLineOnATerminalAndPrintsPlainLinesElsewhere) {
  TempDir dir("seq_progress");
  const std::string manifest = MakeCapture(dir, 3);
  const std::string text = RunOnTerminal({"sequence", manifest, "--out", dir / "tty", "--reference", "--sheet", "2"});
  // The terminal line counts frames from 1 and starts with a carriage return, which takes the
  // cursor back so that each update overwrites the last.
  for (const char* part : {"\rframe 1/3, ", "\rframe 3/3, ", " frames/s, time left 0:00"}) {
    EXPECT_TRUE(Contains(text, part)) << part << " in " << text;
  }
  EXPECT_FALSE(Contains(text, "sequence: frame 0 done")) << text;
  // The leading newline checks that the rewritten progress line is ended before the next message.
  // The message's own line end is left out, as a terminal by default turns it into a carriage
  // return and a newline.
  EXPECT_TRUE(Contains(text, "\nsequence: contact sheet of frame 2: " + (dir / "tty/frame_0002_sheet.png"))) << text;
  // A PNG file starts with one non-text byte followed by these three letters, hence offset 1.
  EXPECT_EQ(Slurp(dir / "tty/frame_0002_sheet.png").substr(1, 3), "PNG");

  const auto plain = RunTaau({"sequence", manifest, "--out", dir / "plain", "--reference"}, dir);
  EXPECT_EQ(plain.status, 0);
  // Output that is not a terminal must hold no carriage returns, so that logs stay readable line
  // by line.
  EXPECT_FALSE(Contains(plain.out, "\r"));
  for (const char* line : {"sequence: frame 0 done (1/3)\n", "sequence: frame 1 done (2/3)\n",
                           "sequence: frame 2 done (3/3)\n"}) {
    EXPECT_TRUE(Contains(plain.out, line)) << line << " in " << plain.out;
  }
}

}  // namespace
}  // namespace qvx::taau::host
