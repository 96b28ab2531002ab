// The tool's file writing: failures reach the user naming the file.
#include "tools/files.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/tools/taau_process.h"
#include "tools/image.h"
#include "tools/npy.h"

namespace qvx::taau::host {
namespace {

namespace fs = std::filesystem;
using testing::MakeArray;

TEST(Files, FailedWritesNameTheFile) {
  const NpyArray array = MakeArray({1, 3, 2, 2}, std::vector<float>(12, 0.5f));
  const Image image(4, 4, 3, 128);
  struct Case {
    const char* what;
    std::string path;
    std::function<void(const std::string&)> write;
  };
  const std::vector<Case> cases = {
      // The device takes the open and reports ENOSPC only when the buffered bytes are flushed.
      {".npy on a full device", "/dev/full", [&](const std::string& p) { WriteNpy(p, array); }},
      {"PNG on a full device", "/dev/full", [&](const std::string& p) { WritePng(p, image); }},
  };
  for (const Case& c : cases) {
    if (!fs::exists(c.path) && c.path == "/dev/full") GTEST_SKIP() << "no /dev/full here";
    try {
      c.write(c.path);
      ADD_FAILURE() << c.what << ": reported as written";
    } catch (const ToolError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.path + ": cannot ", 0), 0u) << c.what << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace qvx::taau::host
