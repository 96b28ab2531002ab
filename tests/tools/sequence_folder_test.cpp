// taau sequence and its output folder: inputs that are outputs, the record of what made the
// frames there, the temporary files a killed run left, resumes in another channel order, the
// contact sheet of files replaced since, and stops by signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "taau_version.h"
#include "tests/tools/taau_process.h"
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
using Json = nlohmann::json;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Name(uint32_t frame, const char* role, TensorFormat format = TensorFormat::kNpy) {
  return FrameFileName(frame, role, format);
}

// A capture of the demo's scene, small enough for the CPU twin; returns its manifest.
std::string MakeCapture(const TempDir& dir, uint32_t frames, const char* format = "npy", const char* size = "16x12") {
  // The size is width x height, so 16x12 gives tensors of 12 rows by 16 columns and upsampled ones
  // of 24 by 32.
  const auto run = RunTaau({"demo", "--capture", dir / "capture", "--frames", std::to_string(frames), "--format",
                            format, "--size", size, "--dtype", "f16"},
                           dir);
  // EXPECT and not ASSERT, which returns without a value and so does not compile in a function
  // that returns a string.
  EXPECT_EQ(run.status, 0) << run.err;
  return dir / "capture/manifest.json";
}

Json Load(const std::string& path) { return Json::parse(Slurp(path)); }
// The stream is a temporary, closed at the end of the statement, so the file is complete before
// taau is started on it.
void Save(const std::string& path, const Json& json) { std::ofstream(path) << json.dump(1); }

// The capture's manifest with its file names made absolute, edited by edit, saved as path.
std::string EditedManifest(const TempDir& dir, const std::string& path, const std::function<void(Json&)>& edit) {
  Json json = Load(dir / "capture/manifest.json");
  for (Json& frame : json["frames"]) {
    // The edited copy is kept outside capture/, where names relative to that folder would no
    // longer lead to the files.
    for (const char* key : {"color", "velocity"}) frame[key] = dir / ("capture/" + frame[key].get<std::string>());
  }
  // Runs after the names are rewritten, so what the edit sets is saved as it stands. A path it
  // adds, such as a history, must already be absolute.
  edit(json);
  Save(path, json);
  return path;
}

// Each case makes an input and an output the same file by another route: the same path, a linked
// folder, a hard link, or the manifest in the record's place. The run must fail with the exact
// message and leave the whole directory as it was.
TEST(SequenceFolder, AnInputThatIsAnOutputIsRefusedBeforeAnyFrameRuns) {
  TempDir dir("seq_in_out");
  MakeCapture(dir, 3);
  const std::string out = dir / "out";
  ASSERT_EQ(RunTaau({"sequence", dir / "capture/manifest.json", "--out", out, "--reference"}, dir).status, 0);
  const std::string up1 = out + "/" + Name(1, "upsampled_color");
  const std::string up2 = out + "/" + Name(2, "upsampled_color");
  fs::create_directory_symlink(out, dir / "link");
  // A hard link shares no part of its path with the output, so comparing names cannot find it; the
  // identity of the file has to be compared.
  fs::create_hard_link(up1, dir / "hard.npy");
  auto history = [&](const std::string& file) {
    // Captures file by value because the returned function outlives this call.
    return [file](Json& json) { json["frames"][2]["history"] = file; };
  };
  const std::string refusal = "; a sequence never writes over its inputs: write it into another folder than ";

  struct Case {
    const char* what;
    std::string manifest;
    std::string out;
    std::string message;  // after "taau sequence: "
  };
  const std::string m = dir / "m.json";
  const std::vector<Case> cases = {
      {"a frame's history is its own output", EditedManifest(dir, m, history(up2)), out,
       m + ": frame 2: \"history\": " + up2 + " is also frame 2's upsampled_color output (" + up2 + ")" + refusal + out},
      // An earlier run's output as the history, run into that run's folder named through a link.
      {"the output folder through a symbolic link", EditedManifest(dir, dir / "m_link.json", history(up1)), dir / "link",
       dir / "m_link.json" + ": frame 2: \"history\": " + up1 + " is also frame 1's upsampled_color output (" +
           dir / ("link/" + Name(1, "upsampled_color")) + ")" + refusal + dir / "link"},
      {"a hard link to an output", EditedManifest(dir, dir / "m_hard.json", history(dir / "hard.npy")), out,
       dir / "m_hard.json" + ": frame 2: \"history\": " + dir / "hard.npy" + " is also frame 1's upsampled_color output (" +
           up1 + ")" + refusal + out},
      {"the manifest is the record's name", EditedManifest(dir, dir / "elsewhere.json", [](Json&) {}), dir / "rec",
       ""},
  };
  // The last case: a manifest kept where the record goes.
  fs::create_directory(dir / "rec");
  // The manifest is moved to where the run would write its record. Its frame paths are absolute,
  // so it still works from there.
  fs::rename(dir / "elsewhere.json", dir / "rec/sequence_record.json");
  const std::string record_manifest = dir / "rec/sequence_record.json";
  // A copy, as the last case gets its manifest and message filled in here; an empty message marks
  // it.
  for (Case c : cases) {
    if (c.message.empty()) {
      c.manifest = record_manifest;
      c.message = record_manifest + ": the manifest " + record_manifest + " is also the sequence's record (" +
                  record_manifest + ")" + refusal + c.out;
    }
    // --force makes frames again but must not lift this refusal, or it would destroy the input.
    for (const bool force : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (force ? ", --force" : ""));
      const std::map<std::string, std::string> before = Listing(dir.path());
      std::vector<std::string> args = {"sequence", c.manifest, "--out", c.out, "--reference"};
      if (force) args.push_back("--force");
      const auto run = RunTaau(args, dir);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "taau sequence: " + c.message + "\n");
      std::map<std::string, std::string> after = Listing(dir.path());
      // The logs of the taau runs lie in the same directory and change with each run, so they are
      // set back to their earlier text before the comparison.
      for (const char* log : {"stdout.txt", "stderr.txt"}) after[log] = before.count(log) ? before.at(log) : "";
      EXPECT_TRUE(after == before) << "the folders changed";
    }
  }
}

// Each case makes a finished folder, changes one setting or input, and goes through four runs: a
// plain rerun is refused and changes nothing, a rerun with --force succeeds, a run into an empty
// folder gives the files to compare with, and a last one there finds nothing left to do.
TEST(SequenceFolder, ARerunSkipsOnlyFramesMadeByTheSameSettingsFromTheSameInputs) {
  struct Case {
    const char* what;
    // Null where the arguments of the rerun are the whole change.
    std::function<void(const TempDir& dir)> change;  // after the first run
    std::vector<std::string> args;                   // of the rerun
    // Empty where the text needs paths inside the case's own directory, which does not exist yet;
    // the loop then builds it from what.
    std::string message;                             // after "taau sequence: <out>"
  };
  const std::string advice = "; --force makes every frame again with these, or give another --out";
  const std::vector<Case> cases = {
      {"another element type", nullptr, {"--dtype", "f32"},
       ": its frames were made with other settings (dtype f16 then, f32 now)" + advice},
      {"another format", nullptr, {"--format", "exr"},
       ": its frames were made with other settings (format npy then, exr now)" + advice},
      {"frames made by another version of taau",
       [](const TempDir& dir) {
         Json json = Load(dir / "out/sequence_record.json");
         // The version must be the current one before it is replaced, or the expected text below
         // would prove nothing.
         EXPECT_EQ(json["settings"]["version"], build::kVersion);
         json["settings"]["version"] = "0.0.1";
         Save(dir / "out/sequence_record.json", json);
       },
       {},
       std::string(": its frames were made with other settings (version 0.0.1 then, ") + build::kVersion + " now)" +
           advice},
      {"a velocity scale in the manifest",
       [](const TempDir& dir) {
         Json json = Load(dir / "capture/manifest.json");
         json["velocity_scale"] = {-1, -1};
         Save(dir / "capture/manifest.json", json);
       },
       {},
       ": its frames were made with other settings (velocity_scale [1.0,1.0] then, [-1.0,-1.0] now)" + advice},
      {"a frame's jitter edited",
       [](const TempDir& dir) {
         Json json = Load(dir / "capture/manifest.json");
         // Frame 2 had the Halton point of index 3: 3/4 - 1/2 = 0.25 and 1/9 - 1/2 = -0.38888...,
         // which the message shows with the digits of a float.
         json["frames"][2]["jitter"] = {0.5, 0.5};
         Save(dir / "capture/manifest.json", json);
       },
       {},
       ": frame 2's files were made from other inputs (jitter [0.25,-0.3888888955116272] then, [0.5,0.5] now)" +
           advice},
      {"a colour file written again",
       [](const TempDir& dir) {
         const std::string color = dir / ("capture/" + Name(1, "color"));
         NpyArray array = ReadNpy(color);
         // The file keeps its name, shape and type and differs just in its values, so the record
         // has to notice a change in the file itself.
         for (float& v : array.values) v = 1.0f - v;
         WriteNpy(color, array);
       },
       {},
       ""},  // filled in below: names the file
      {"no record", [](const TempDir& dir) { fs::remove(dir / "out/sequence_record.json"); }, {}, ""},
      {"a record that is not one", [](const TempDir& dir) { std::ofstream(dir / "out/sequence_record.json") << "[]"; },
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, so that no change carries over into the next one.
    TempDir dir("seq_record");
    const std::string manifest = MakeCapture(dir, 4);
    const std::string out = dir / "out";
    ASSERT_EQ(RunTaau({"sequence", manifest, "--out", out, "--reference"}, dir).status, 0);
    if (c.change) c.change(dir);
    std::string message = out + c.message;
    if (c.message.empty()) {
      const std::string what = c.what;
      message = what == "no record"
                    ? out + ": frames 0, 1, 2, 3 have their files there but no record of what made them (" + out +
                          "/sequence_record.json is missing)" + advice
                : what == "a record that is not one"
                    ? out + "/sequence_record.json: not a record of a sequence's settings and frames; --force makes "
                            "every frame again"
                    : out + ": frame 1's files were made from other inputs (color " +
                          (dir / ("capture/" + Name(1, "color"))) + " has changed since)" + advice;
    }
    // Taken after the change, so the comparison below sees what the refused run did and not the
    // edit.
    const std::map<std::string, std::string> before = Listing(out);
    std::vector<std::string> args = {"sequence", manifest, "--out", out, "--reference"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto refused = RunTaau(args, dir);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "taau sequence: " + message + "\n");
    EXPECT_TRUE(Listing(out) == before);

    // --force makes every frame again: what a clean run with these settings writes.
    args.push_back("--force");
    const auto forced = RunTaau(args, dir);
    ASSERT_EQ(forced.status, 0) << forced.err;
    // Overwrites --force with a second --reference, which leaves the settings as they were;
    // args[3] is the folder after --out. The clean run thus differs from the forced one just in
    // its folder and in not being forced.
    args.back() = "--reference";
    args[3] = dir / "clean";
    ASSERT_EQ(RunTaau(args, dir).status, 0);
    std::map<std::string, std::string> left = Listing(out);
    // Files of another format are not this run's: they stay, as the user's.
    for (auto it = left.begin(); it != left.end();) it = Listing(dir / "clean").count(it->first) ? std::next(it) : left.erase(it);
    // The record is among the files compared, so it too must come out the same whether the frames
    // were forced or made in an empty folder.
    EXPECT_TRUE(left == Listing(dir / "clean"));
    const auto again = RunTaau(args, dir);
    // The record a run has just written must be accepted by the next run with the same settings.
    EXPECT_TRUE(Contains(again.out, "4 frames, 0 to run, 4 already there")) << again.out;
  }
}

// The new frame 3 has to take its history from the file of frame 2, since the frames before it are
// skipped. A loss on that way through the disk would show against the clean run.
TEST(SequenceFolder, ALongerManifestRunsOnlyTheNewFramesAndGivesWhatACleanRunGives) {
  TempDir dir("seq_longer");
  const std::string manifest = MakeCapture(dir, 4);
  // Drops frame 3, the last of four; the other three stay identical in both manifests, so their
  // files remain valid.
  const std::string first3 = EditedManifest(dir, dir / "first3.json", [](Json& json) { json["frames"].erase(3); });
  const std::string all4 = EditedManifest(dir, dir / "all4.json", [](Json&) {});
  ASSERT_EQ(RunTaau({"sequence", first3, "--out", dir / "out", "--reference"}, dir).status, 0);
  const auto longer = RunTaau({"sequence", all4, "--out", dir / "out", "--reference"}, dir);
  ASSERT_EQ(longer.status, 0) << longer.err;
  EXPECT_TRUE(Contains(longer.out, "4 frames, 1 to run, 3 already there")) << longer.out;
  ASSERT_EQ(RunTaau({"sequence", all4, "--out", dir / "clean", "--reference"}, dir).status, 0);
  EXPECT_TRUE(Listing(dir / "out") == Listing(dir / "clean"));
}

// Removing one frame from the middle forces the run to read frame 1's upsampled colour back as the
// history of frame 2. If it were read in another order than it was written in, red and blue would
// trade places in the new frame 2.
TEST(SequenceFolder, AResumeInAnotherChannelOrderReadsTheHistoryBackInThatOrder) {
  TempDir dir("seq_bgr");
  MakeCapture(dir, 4, "exr");
  const std::string manifest =
      EditedManifest(dir, dir / "bgr.json", [](Json& json) { json["channels"] = "B,G,R"; });
  const std::string out = dir / "out";
  ASSERT_EQ(RunTaau({"sequence", manifest, "--out", out, "--reference"}, dir).status, 0);
  const std::map<std::string, std::string> first = Listing(out);
  // Frame 3 keeps its files, so it counts as there although the frame before it is made again.
  for (const char* role : kSequenceOutputs) fs::remove(out + "/" + Name(2, role, TensorFormat::kExr));
  const auto resumed = RunTaau({"sequence", manifest, "--out", out, "--reference", "--sheet", "2"}, dir);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_TRUE(Contains(resumed.out, "4 frames, 1 to run, 3 already there")) << resumed.out;
  // The first run drew no sheet, so this one is removed before the folders are compared.
  fs::remove(out + "/" + SheetFileName(2));
  EXPECT_TRUE(Listing(out) == first) << "frame 2 and 3 differ from the run that did not stop";
}

// Replaces one output of a finished run with an array of another shape and asks for a sheet that
// needs it. The run must name that file and the shape it wanted.
TEST(SequenceFolder, TheSheetRefusesFilesThatDoNotFitItsFrame) {
  struct Case {
    const char* what;
    // Differs from sheet in the history case: the sheet of frame 1 shows the upsampled colour of
    // frame 0.
    uint32_t frame;     // whose file is replaced
    const char* role;
    NpyArray array;
    uint32_t sheet;     // the frame drawn
    std::string shape;  // what the message expects
  };
  const std::vector<Case> cases = {
      {"a smaller upsampled colour", 1, "upsampled_color", MakeArray({1, 3, 4, 4}, std::vector<float>(48)), 1,
       "N x 3 x 24 x 32 (the upsampled colour) to draw the contact sheet, got shape (1, 3, 4, 4)"},
      {"a narrower temporal weight", 1, "temporal_weight", MakeArray({1, 1, 24, 16}, std::vector<float>(384)), 1,
       "N x 1 x 24 x 32 (the temporal weight) to draw the contact sheet, got shape (1, 1, 24, 16)"},
      {"an unjittered colour of 2 planes", 1, "unjittered_color", MakeArray({1, 2, 12, 16}, std::vector<float>(384)),
       1, "N x 3 x 12 x 16 (the unjittered colour) to draw the contact sheet, got shape (1, 2, 12, 16)"},
      {"a smaller history: the previous frame's upsampled colour", 0, "upsampled_color",
       MakeArray({1, 3, 2, 2}, std::vector<float>(12)), 1,
       "N x 3 x 24 x 32 (the history, twice the colour's size) to draw the contact sheet, got shape (1, 3, 2, 2)"},
      {"a smaller on-screen mask", 2, "onscreen_mask", MakeArray({1, 1, 1, 1}, {1.0f}), 2,
       "N x 1 x 24 x 32 (the on-screen mask) to draw the contact sheet, got shape (1, 1, 1, 1)"},
  };
  TempDir dir("seq_sheet");
  const std::string manifest = MakeCapture(dir, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir / "out";
    // The case before has left a replaced file here, so each one starts again from an empty
    // folder.
    fs::remove_all(out);
    ASSERT_EQ(RunTaau({"sequence", manifest, "--out", out, "--reference"}, dir).status, 0);
    const std::string file = out + "/" + Name(c.frame, c.role);
    // The array is a valid .npy file, so reading it succeeds and the shape is what must stop the
    // sheet.
    WriteNpy(file, c.array);
    const auto run = RunTaau({"sequence", manifest, "--out", out, "--reference", "--sheet", std::to_string(c.sheet)}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "taau sequence: " + file + ": expected " + c.shape + "\n");
    // A refused sheet must not leave an image behind, not even a partial one.
    EXPECT_FALSE(fs::exists(out + "/" + SheetFileName(c.sheet)));
  }
}

// A name is cleaned up when it is a dot, the name of a file this sequence writes, a dot, digits
// and .tmp. Frame 2's colour with 123456789 fits; with 12a, without the number or without the
// leading dot it does not, and frame 7 is beyond the 3 frames here.
TEST(SequenceFolder, AFinishedRerunRemovesTheTemporaryFilesOfItsOwnOutputsOnly) {
  TempDir dir("seq_temporaries");
  const std::string manifest = MakeCapture(dir, 3);
  const std::string out = dir / "out";
  ASSERT_EQ(RunTaau({"sequence", manifest, "--out", out, "--reference"}, dir).status, 0);
  // What a kill leaves: a frame's file, the record's or a sheet's under its temporary name.
  const std::vector<std::string> left = {"." + Name(2, "upsampled_color") + ".123456789.tmp",
                                         ".sequence_record.json.5.tmp", "." + SheetFileName(1) + ".42.tmp"};
  // Not this sequence's temporary files: other names, other formats, other frames, not hidden.
  const std::vector<std::string> kept = {"." + Name(2, "upsampled_color") + ".tmp",
                                         "." + Name(2, "upsampled_color") + ".12a.tmp",
                                         Name(2, "upsampled_color") + ".1.tmp",
                                         "." + Name(2, "upsampled_color", TensorFormat::kExr) + ".3.tmp",
                                         "." + Name(7, "upsampled_color") + ".1.tmp",
                                         ".notes.txt.1.tmp"};
  for (const std::string& name : left) std::ofstream(out + "/" + name) << "partial";
  for (const std::string& name : kept) std::ofstream(out + "/" + name) << "the user's";
  // Links and directories of such names are never removed either.
  fs::create_symlink(manifest, out + "/." + Name(0, "unjittered_color") + ".7.tmp");
  fs::create_directory(out + "/." + Name(0, "temporal_weight") + ".8.tmp");
  // Taken once the leftovers, the user's files, the link and the directory are in place; taking
  // out the names in left gives the folder that the rerun should leave.
  std::map<std::string, std::string> expected = Listing(out);
  for (const std::string& name : left) expected.erase(name);

  // The rerun has no frames to make, so the cleaning must not depend on writing anything. It asks
  // for no sheet either, yet the sheet's temporary file has to go.
  const auto rerun = RunTaau({"sequence", manifest, "--out", out, "--reference"}, dir);
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_TRUE(Listing(out) == expected);
  for (const std::string& name : left) EXPECT_FALSE(fs::exists(out + "/" + name)) << name;
  // is_symlink looks at the link itself and does not follow it to the manifest.
  EXPECT_TRUE(fs::is_symlink(out + "/." + Name(0, "unjittered_color") + ".7.tmp"));
}

// taau in the background, its standard output read as it comes, its errors into err_file.
struct Background {
  pid_t pid = -1;
  int output = -1;
  // Everything read so far, kept so that a text split over two reads is still found.
  std::string text;

  // Starts taau at once, with standard output going to a pipe that this object holds. Wait must be
  // called once at the end: it closes the pipe and collects the process.
  Background(const std::vector<std::string>& args, const std::string& err_file) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid = fork();
    if (pid == 0) {
      // The write end of the pipe takes the place of standard output before execv, which keeps it
      // open for taau.
      dup2(fds[1], STDOUT_FILENO);
      const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, STDERR_FILENO);
      close(fds[0]);
      // The pointers lead into args, which the child keeps until execv replaces it; the list must
      // end with a null pointer.
      std::vector<char*> argv = {const_cast<char*>(TAAU_TOOL_PATH)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(TAAU_TOOL_PATH, argv.data());
      // Reached when execv fails. _exit skips the exit handlers and buffered output copied from
      // the test process, and 127 is the shell's code for a command not found.
      _exit(127);
    }
    // The parent must give up its own write end, or read would never report the end of the output
    // after taau has exited.
    close(fds[1]);
    output = fds[0];
  }
  // Reads until the output holds until, or ends.
  void ReadUntil(const std::string& until) {
    char buffer[4096];
    // The text is searched before each read, so a marker that has already arrived returns at once
    // and does not block. End of output and a read error both end the loop without the marker.
    for (ssize_t n; !Contains(text, until) && (n = read(output, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  int Wait() {
    // Reading on to the end also keeps taau from blocking on a full pipe while it is waited for.
    // The marker is a control character that the progress text does not contain.
    ReadUntil("\x01");  // to the end
    close(output);
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal exit gives its own status and a death by signal gives 128 plus its number, as in a
    // shell: SIGKILL, 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TEST(SequenceFolder, AKilledRunResumedGivesWhatACleanRunGives) {
  TempDir dir("seq_killed");
  const std::string manifest = MakeCapture(dir, 120, "npy", "64x36");
  const std::string out = dir / "out";
  // Two kills in the same folder, one near the start and one later, so the second run itself
  // begins from what a killed one left.
  for (const char* at : {"done (3/120)", "done (40/120)"}) {
    SCOPED_TRACE(at);
    Background run({"sequence", manifest, "--out", out, "--reference"}, dir / "killed.err");
    run.ReadUntil(at);
    // If the run has already ended, its process id is still held until Wait collects it, so the
    // signal cannot reach another process.
    kill(run.pid, SIGKILL);
    // A run that finished before the signal would give 0 here, so this also proves that the kill
    // came in time.
    EXPECT_EQ(run.Wait(), 128 + SIGKILL);
  }
  const auto resumed = RunTaau({"sequence", manifest, "--out", out, "--reference"}, dir);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  ASSERT_EQ(RunTaau({"sequence", manifest, "--out", dir / "clean", "--reference"}, dir).status, 0);
  // Equal listings also mean that no temporary file or lock of the killed runs is left in the
  // folder.
  EXPECT_TRUE(Listing(out) == Listing(dir / "clean"));
}

// Unlike a kill, these signals must let the run finish what it has begun. The test reads the
// number of frames from the summary and holds the files, the error message and the record to that
// one number.
TEST(SequenceFolder, SigintAndSigtermStopAfterTheFramesInFlightAreWritten) {
  const std::pair<int, const char*> signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}};
  TempDir dir("seq_signals");
  // 300 frames leave enough work for the signal to arrive well before the end.
  const std::string manifest = MakeCapture(dir, 300, "npy", "64x36");
  for (const auto& [signal, name] : signals) {
    SCOPED_TRACE(name);
    const std::string out = dir / (std::string("out_") + name);
    Background run({"sequence", manifest, "--out", out, "--reference"}, dir / "stopped.err");
    run.ReadUntil("done (2/300)");
    kill(run.pid, signal);
    // SIGINT gives 130 and SIGTERM 143.
    EXPECT_EQ(run.Wait(), 128 + signal) << run.text;

    // Whole frames 0 to N - 1 and their record, N the frames the summary says were run.
    const size_t at = run.text.find(" frames run, 0 skipped");
    ASSERT_NE(at, std::string::npos) << run.text;
    // at is the space after the number. Searching back from the character before it finds the
    // space in front, so a summary with "12 frames run" yields 12.
    const uint32_t written = static_cast<uint32_t>(std::stoul(run.text.substr(run.text.rfind(' ', at - 1) + 1)));
    std::map<uint32_t, size_t> files;
    for (const auto& [file, bytes] : Listing(out)) {
      if (file == kSequenceRecordName) continue;
      ASSERT_EQ(file.rfind("frame_", 0), 0u) << file;
      // "frame_" is 6 characters, so the 4 digits of the frame number start at index 6: frame_0012
      // counts for frame 12.
      ++files[static_cast<uint32_t>(std::stoul(file.substr(6, 4)))];
    }
    // Two frames were reported done before the signal was sent, so fewer would mean that finished
    // work was lost.
    EXPECT_GE(written, 2u);
    EXPECT_LT(written, 300u);
    EXPECT_EQ(files.size(), written);
    // Frame 0 has no frame before it to reproject, so it has 3 files; later frames add the
    // reprojected history and its on-screen mask.
    for (const auto& [frame, count] : files) EXPECT_EQ(count, frame == 0 ? 3u : 5u) << frame;
    EXPECT_EQ(Slurp(dir / "stopped.err"), std::string("taau sequence: stopped by ") + name + " before frame " +
                                              std::to_string(written) + "; the frames before it are written\n");
    // The record has each of them.
    const Json record = Load(out + "/" + kSequenceRecordName);
    // Fatal on a mismatch, because the loop below indexes that many entries.
    ASSERT_EQ(record["frames"].size(), written);
    for (uint32_t f = 0; f < written; ++f) EXPECT_EQ(record["frames"][f]["frame"], f);
  }
}


// One run at a time per output folder, whatever spelling names it: a second run is refused at
// once, naming the folder and the holder, and changes nothing; after the holder is killed the
// next run takes the folder.
TEST(SequenceFolder, ASecondRunIntoAFolderInUseIsRefusedUntilTheFirstIsGone) {
  TempDir dir("seq_lock");
  const std::string manifest = MakeCapture(dir, 300, "npy", "64x36");
  const std::string out = dir / "out";
  // The link is made before its target exists; the first run creates the folder.
  fs::create_directory_symlink(out, dir / "link");
  Background first({"sequence", manifest, "--out", out, "--reference"}, dir / "first.err");
  // Once frames are reported done, the first run is known to hold the folder.
  first.ReadUntil("done (2/300)");
  // Stopped but not ended, the holder keeps its lock and writes nothing more, so a change in the
  // folder could come just from the second run.
  kill(first.pid, SIGSTOP);
  const auto before = Listing(out);
  ASSERT_TRUE(before.count(kSequenceLockName));
  // The right-hand text is how the message names the folder: as it was given, with the link and
  // the dots kept, less a trailing slash. The third one leads through the link into out, up to its
  // parent and down into out again.
  const std::pair<std::string, std::string> spellings[] = {
      {out, out}, {dir / "link", dir / "link"}, {dir / "link/../out/", dir / "link/../out"}};
  for (const auto& [spelling, named] : spellings) {
    SCOPED_TRACE(spelling);
    // --force is given to show that it does not override the lock.
    const auto second = RunTaau({"sequence", manifest, "--out", spelling, "--reference", "--force"}, dir);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "taau sequence: " + named + ": another sequence run (process " + std::to_string(first.pid) +
                              ") is writing into this folder; wait for it to end, or write into another folder\n");
    EXPECT_TRUE(Listing(out) == before);
  }
  // SIGKILL ends a stopped process at once, while a signal such as SIGTERM would wait until it is
  // continued.
  kill(first.pid, SIGKILL);
  EXPECT_EQ(first.Wait(), 128 + SIGKILL);
  // The killed process had no chance to remove its lock file, so the next run has to see that the
  // holder is gone and take over.
  const auto next = RunTaau({"sequence", manifest, "--out", out, "--reference"}, dir);
  EXPECT_EQ(next.status, 0) << next.err;
  // A run that ends normally clears its lock away.
  EXPECT_FALSE(fs::exists(out + "/" + kSequenceLockName));
}

}  // namespace
}  // namespace qvx::taau::host
