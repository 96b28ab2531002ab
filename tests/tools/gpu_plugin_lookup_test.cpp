// Which plug-in taau loads and what it refuses at load: --plugin values are files, a plug-in
// that is not the real one stops the run with its path and what qvxPluginInit returned, and
// without --plugin the one beside the program comes first. Linux and Windows (taau.exe).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/plugin_library.h"
#include "tests/tools/taau_process.h"
#include "tools/io/npy.h"

namespace qvx::taau::host {
namespace {

using testing::MakeArray;
using testing::RunTaau;
using testing::RunTool;
using testing::TempDir;

// Writes a small unjitter frame into dir; the run's arguments up to --plugin.
std::vector<std::string> UnjitterRun(const TempDir& dir) {
  WriteNpy(dir / "color.npy", MakeArray({1, 3, 2, 2}, std::vector<float>(12, 0.5f)));
  WriteNpy(dir / "jitter.npy", MakeArray({2}, {0.25f, -0.25f}));
  return {"run", "unjitter", dir / "color.npy", dir / "jitter.npy", "--out", dir / "out"};
}

TEST(TaauPlugin, RefusesAtLoadWhatIsNotTheRealPlugin) {
  const TempDir dir("plugin_refused");
  const std::vector<std::string> run = UnjitterRun(dir);
  const std::string truncated = dir / "truncated.plugin";
  std::filesystem::copy_file(TAAU_PLUGIN_PATH, truncated);
  std::filesystem::resize_file(truncated, 4096);
#if defined(_WIN32)
  const std::string system_library = "kernel32.dll";
#else
  const std::string system_library = "libm.so.6";
#endif
  const std::string fails = TAAU_FAKE_PLUGIN_FAILS, empty = TAAU_FAKE_PLUGIN_EMPTY, other = TAAU_FAKE_PLUGIN_OTHER;
  const struct {
    std::string plugin;
    std::string error;  // the line taau prints, up to its end or to "..."
  } cases[] = {
      {fails, "cannot start the GPU host: qvxPluginInit of " + fails + " failed with status -140"},
      {empty, "cannot start the GPU host: qvxPluginInit of " + empty + " returned 0 and registered no operator with kernels"},
      {other, other + " registers none of ORXTAAUUnjitterColor, ORXTAAUUpsample, ORXTAAUReprojectHistory with kernels "
                      "(qvxPluginInit returned 1; registered: ORXTAAUDownsample)"},
      {truncated, "cannot start the GPU host: cannot load " + truncated + ": ..."},
      // A name without a folder is a file in the working folder, not a library the loader finds.
      {system_library, "cannot start the GPU host: cannot load " + system_library +
                           ": cannot open the file: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin);
    std::vector<std::string> args = run;
    args.insert(args.end(), {"--plugin", c.plugin});
    const auto result = RunTaau(args, dir);
    EXPECT_EQ(result.status, 1);
    const std::string expected = "taau run: " + c.error;
    if (expected.ends_with("...")) {
      EXPECT_EQ(result.err.substr(0, expected.size() - 3), expected.substr(0, expected.size() - 3)) << result.err;
      EXPECT_NE(result.err.find("lies beyond the end of the file (4096 bytes)"), std::string::npos) << result.err;
    } else {
      EXPECT_EQ(result.err, expected + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  }
}

// A copy of taau with a plug-in beside it loads that one, not the one it was built with.
TEST(TaauPlugin, WithoutPluginLoadsTheOneBesideTheProgramFirst) {
  const TempDir dir("plugin_beside");
  const std::vector<std::string> run = UnjitterRun(dir);
  const std::filesystem::path tool = std::filesystem::path(dir / "bin") / testing::TaauToolPath().filename();
  std::filesystem::create_directories(tool.parent_path());
  std::filesystem::copy_file(testing::TaauToolPath(), tool);
  const std::filesystem::path beside = tool.parent_path() / kPluginFileName;

  std::filesystem::copy_file(TAAU_FAKE_PLUGIN_OTHER, beside);
  const auto refused = RunTool(tool, run, dir);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.rfind("taau run: " + beside.string() + " registers none of ", 0), 0u) << refused.err;

  std::filesystem::copy_file(TAAU_PLUGIN_PATH, beside, std::filesystem::copy_options::overwrite_existing);
  const auto ran = RunTool(tool, run, dir);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "out" / "unjittered_color.npy"));
}

}  // namespace
}  // namespace qvx::taau::host
