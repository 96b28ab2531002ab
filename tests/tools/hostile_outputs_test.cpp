// taau's outputs under signals, concurrent runs into one directory and kills: every output
// name holds a whole old or a whole new file, and nothing hidden is left behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "tests/tools/taau_process.h"
#include "tools/io/npy.h"

namespace qvx::taau::host {
namespace {

namespace fs = std::filesystem;
using testing::Listing;
using testing::MakeArray;
using testing::TaauProcess;
using testing::TempDir;
using testing::ToolRun;

// The entries under dir, with the contents of small files and the size of others.
std::map<std::string, std::string> Summary(const fs::path& dir) {
  std::map<std::string, std::string> summary = Listing(dir);
  for (auto& [name, contents] : summary) {
    if (contents.size() > 64) contents = std::to_string(contents.size()) + " bytes";
  }
  return summary;
}

bool HasHidden(const fs::path& dir) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().rfind('.', 0) == 0) return true;
  }
  return false;
}

// Polls until ready(); false when the process ended first.
bool WaitFor(const std::function<bool()>& ready, const TaauProcess& process) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    if (process.Ended()) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// SIGINT, SIGTERM and SIGHUP while taau writes its outputs: the temporary files, the
// half-written output and the directories made for --out go; the old outputs stay.
TEST(HostileOutputs, SignalsLeaveTheOutputsAsTheyWere) {
  TempDir dir("signals");
  // Large enough that writing the outputs takes a while; the CPU reference needs no GPU.
  WriteNpy(dir / "color.npy", MakeArray({1, 3, 512, 512}, testing::Random(3 * 512 * 512, 0, 1, 5)));
  WriteNpy(dir / "jitter.npy", MakeArray({2}, {0.25f, -0.125f}));
  const fs::path old_out = dir.path() / "old";
  const fs::path new_out = dir.path() / "new" / "deeper";
  struct Signal {
    int number;
    int status;
  };
  const Signal signals[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  struct Command {
    const char* what;
    fs::path out;
    std::vector<std::string> args;
  };
  const Command commands[] = {
      {"run into a directory with old outputs", old_out,
       {"run", "upsample", dir / "color.npy", dir / "jitter.npy", "--out", old_out.string(), "--reference"}},
      {"run into a directory it makes", new_out,
       {"run", "upsample", dir / "color.npy", dir / "jitter.npy", "--out", new_out.string(), "--reference"}},
      {"demo into a directory with old outputs", old_out,
       {"demo", "--frames", "1000", "--size", "32x32", "--out", old_out.string(), "--reference"}},
  };
  for (const Command& c : commands) {
    for (const Signal& s : signals) {
      SCOPED_TRACE(std::string(c.what) + ", signal " + std::to_string(s.number));
      // Each attempt starts from the old outputs: one that finished before it could be caught
      // has replaced them.
      const auto reset = [&] {
        fs::remove_all(old_out);
        fs::remove_all(dir.path() / "new");
        fs::create_directories(old_out);
        for (const char* name : {"upsampled_color.npy", "temporal_weight.npy", "frame_000_sheet.png"}) {
          std::ofstream(old_out / name) << "old " << name;
        }
        return Summary(dir.path() / "old");
      };
      std::map<std::string, std::string> before;
      // The signal comes while a temporary file is there, some of it written.
      bool caught = false;
      for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        before = reset();
        TaauProcess process(c.args, dir, "taau");
        caught = WaitFor(
            [&] {
              std::error_code error;
              for (const auto& e : fs::directory_iterator(c.out, error)) {
                if (e.path().filename().string().rfind('.', 0) == 0 && fs::file_size(e.path(), error) > 0) return true;
              }
              return false;
            },
            process);
        if (!caught) continue;
        process.Signal(s.number);
        const ToolRun run = process.Wait();
        EXPECT_EQ(run.status, s.status) << run.err;
        EXPECT_NE(run.err.find("stopped by SIG"), std::string::npos) << run.err;
      }
      ASSERT_TRUE(caught) << "taau finished before its outputs could be caught half-written";
      EXPECT_EQ(Summary(dir.path() / "old"), before);
      EXPECT_FALSE(fs::exists(dir.path() / "new"));
    }
  }
}

// Two runs into the same existing --out, many times over: both succeed, each output is one
// run's whole file, and a reader finds a whole file under each name at every moment.
TEST(HostileOutputs, ConcurrentRunsIntoOneDirectoryBothSucceed) {
  TempDir dir("concurrent");
  const std::vector<NpyArray> colors = {MakeArray({1, 3, 4, 4}, testing::Random(48, 0, 1, 6)),
                                        MakeArray({1, 3, 4, 4}, testing::Random(48, 0, 1, 7))};
  WriteNpy(dir / "jitter.npy", MakeArray({2}, {0.25f, 0}));
  std::vector<std::string> expected;
  for (size_t i = 0; i < colors.size(); ++i) {
    WriteNpy(dir / ("color" + std::to_string(i) + ".npy"), colors[i]);
    const ToolRun run = testing::RunTaau({"run", "upsample", dir / ("color" + std::to_string(i) + ".npy"),
                                          dir / "jitter.npy", "--out", dir / ("alone" + std::to_string(i)),
                                          "--reference"},
                                         dir);
    ASSERT_EQ(run.status, 0) << run.err;
    expected.push_back(testing::Slurp(dir / ("alone" + std::to_string(i)) + "/upsampled_color.npy"));
  }
  const fs::path out = dir.path() / "out";
  fs::copy(dir / "alone0", out);

  std::atomic<bool> running{true};
  std::atomic<int> missing{0};
  std::thread reader([&] {
    while (running) {
      const std::string bytes = testing::Slurp(out / "upsampled_color.npy");
      if (bytes != expected[0] && bytes != expected[1]) ++missing;
    }
  });
  constexpr int kPairs = 50;
  int failed = 0;
  for (int pair = 0; pair < kPairs; ++pair) {
    std::vector<std::unique_ptr<TaauProcess>> runs;
    for (int i = 0; i < 2; ++i) {
      runs.push_back(std::make_unique<TaauProcess>(
          std::vector<std::string>{"run", "upsample", dir / ("color" + std::to_string(i) + ".npy"), dir / "jitter.npy",
                                   "--out", out.string(), "--reference"},
          dir, "run" + std::to_string(i)));
    }
    for (auto& run : runs) {
      const ToolRun result = run->Wait();
      if (result.status != 0 && failed++ < 3) ADD_FAILURE() << "pair " << pair << ": " << result.err;
    }
    const std::string now = testing::Slurp(out / "upsampled_color.npy");
    EXPECT_TRUE(now == expected[0] || now == expected[1]) << "pair " << pair;
  }
  running = false;
  reader.join();
  EXPECT_EQ(failed, 0) << "of " << 2 * kPairs << " runs";
  EXPECT_EQ(missing, 0) << "times a reader found no whole file";
  EXPECT_FALSE(HasHidden(out));
}

// A run killed outright at any moment, also amid its renames: each output name still holds
// the old or the new file, whole.
TEST(HostileOutputs, AKilledRunLeavesEachOutputOldOrNew) {
  TempDir dir("killed");
  WriteNpy(dir / "color.npy", MakeArray({1, 3, 64, 64}, testing::Random(3 * 64 * 64, 0, 1, 8)));
  WriteNpy(dir / "jitter.npy", MakeArray({2}, {0.25f, 0}));
  const std::vector<std::string> args = {"run", "upsample", dir / "color.npy", dir / "jitter.npy",
                                         "--out", dir / "out", "--reference"};
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(testing::RunTaau(args, dir).status, 0);
  const auto duration = std::chrono::steady_clock::now() - start;
  std::map<std::string, std::string> fresh;
  for (const char* name : {"upsampled_color.npy", "temporal_weight.npy"}) fresh[name] = testing::Slurp(dir / "out/" + name);

  // Kills spread over the run and a little beyond, many close to its end, where the renames are.
  constexpr int kKills = 150;
  int whole = 0;
  for (int k = 0; k < kKills; ++k) {
    for (const auto& [name, bytes] : fresh) std::ofstream(dir / "out/" + name) << "old";
    {
      TaauProcess process(args, dir, "taau");
      std::this_thread::sleep_for(duration * k / (kKills - 50));
      process.Signal(SIGKILL);
      process.Wait();
    }
    for (const auto& [name, bytes] : fresh) {
      const std::string now = testing::Slurp(dir / "out/" + name);
      EXPECT_TRUE(now == "old" || now == bytes) << name << " after a kill at " << k << "/" << kKills - 50 << " of a run";
      whole += now == bytes;
    }
  }
  EXPECT_GT(whole, 0) << "no run came to its end";
}

// Something that is not a regular file at an output's place (as root: a device node; the
// machine's /dev/null once became a regular file this way) is never replaced: every command
// that writes files refuses, naming the path and what is there, and changes nothing.
TEST(HostileOutputs, NoCommandReplacesADeviceAFifoOrASocket) {
  TempDir dir("nodes");
  WriteNpy(dir / "color.npy", MakeArray({1, 3, 4, 4}, testing::Random(48, 0, 1, 8)));
  WriteNpy(dir / "jitter.npy", MakeArray({2}, {0.25f, 0}));
  ASSERT_EQ(testing::RunTaau({"demo", "--capture", dir / "capture", "--format", "npy", "--frames", "2", "--size",
                              "16x16", "--reference"},
                             dir)
                .status,
            0);
  const fs::path outputs = dir.path() / "outputs";
  struct Case {
    const char* what;
    fs::file_type kind;
    const char* node;  // under outputs
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {"run", fs::file_type::character, "run/temporal_weight.npy",
       {"run", "upsample", dir / "color.npy", dir / "jitter.npy", "--out", (outputs / "run").string()},
       "is a character device, not a regular file"},
      {"demo", fs::file_type::fifo, "demo/frame_001_sheet.png",
       {"demo", "--frames", "2", "--size", "16x16", "--out", (outputs / "demo").string()},
       "is a FIFO, not a regular file"},
      {"demo --capture", fs::file_type::socket, "capture/manifest.json",
       {"demo", "--capture", (outputs / "capture").string(), "--frames", "2", "--size", "16x16"},
       "is a socket, not a regular file"},
      {"sequence", fs::file_type::fifo, "sequence/frame_0000_upsampled_color.npy",
       {"sequence", dir / "capture/manifest.json", "--out", (outputs / "sequence").string()},
       "is a FIFO, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(outputs);
    const fs::path node = outputs / c.node;
    fs::create_directories(node.parent_path());
    std::ofstream(node.parent_path() / "older.txt") << "older";
    const int made = testing::MakeNode(node, c.kind);
    if (made == EPERM) {
      std::printf("skipped %s: making a device needs root\n", c.what);
      continue;
    }
    ASSERT_EQ(made, 0) << std::strerror(made);
    const auto before = Listing(outputs);
    std::vector<std::string> args = c.args;
    args.push_back("--reference");
    const ToolRun run = testing::RunTaau(args, dir);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(node.string() + ": " + c.says), std::string::npos) << run.err;
    EXPECT_EQ(Listing(outputs), before);
  }
}

}  // namespace
}  // namespace qvx::taau::host
