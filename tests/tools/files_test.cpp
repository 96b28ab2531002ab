// The tool's file writing: failures reach the user naming the file, and an output set appears
// in its directory whole or not at all.
#include "tools/io/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include "tests/tools/taau_process.h"
#include "tools/image/image.h"
#include "tools/io/npy.h"

namespace qvx::taau::host {
namespace {

namespace fs = std::filesystem;
using testing::Listing;
using testing::MakeNode;
using testing::MakeArray;
using testing::Slurp;
using testing::TempDir;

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

TEST(Files, OutputSetAppearsWholeOnCommit) {
  TempDir dir("output_set");
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  WriteFile(out / "b.txt", "old b");
  {
    OutputSet set(out);
    EXPECT_EQ(set.Write("a.txt", "new a"), out / "a.txt");
    set.Write("b.txt", "new b");
    EXPECT_FALSE(fs::exists(out / "a.txt"));
    EXPECT_EQ(Slurp(out / "b.txt"), "old b");
    set.Commit();
  }
  EXPECT_EQ(Listing(out), (std::map<std::string, std::string>{{"a.txt", "new a"}, {"b.txt", "new b"}}));
}

TEST(Files, OutputSetLeavesTheDirectoryAsItWasAfterAFailure) {
  const auto old_files = [](const fs::path& out) {
    fs::create_directories(out);
    WriteFile(out / "a.txt", "old a");
    WriteFile(out / "b.txt", "old b");
  };
  const auto nothing = [](const fs::path&) {};
  struct Case {
    const char* what;
    const char* out;  // under the test's directory
    std::function<void(const fs::path&)> setup, before_commit;
    bool commit;
    const char* message;  // of the failed commit
  };
  const Case cases[] = {
      {"not committed, directories made for it", "new/deeper", nothing, nothing, false, ""},
      {"not committed, older files", "out", old_files, nothing, false, ""},
      {"a directory in the way", "out",
       [&](const fs::path& out) {
         old_files(out);
         fs::remove(out / "b.txt");
         fs::create_directory(out / "b.txt");
       },
       nothing, true, "b.txt: is a directory, not a file"},
      // b's temporary is gone, so b cannot be moved into place after a was: the new a is
      // taken away again and the old b put back.
      {"a move fails", "out",
       [&](const fs::path& out) {
         old_files(out);
         fs::remove(out / "a.txt");
       },
       [](const fs::path& out) {
         for (const auto& entry : fs::directory_iterator(out)) {
           if (entry.path().filename().string().rfind(".b.txt.", 0) == 0) fs::remove(entry.path());
         }
       },
       true, "b.txt: cannot write the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("output_set_failure");
    const fs::path out = dir.path() / c.out;
    c.setup(out);
    const auto before = Listing(dir.path());
    try {
      OutputSet set(out);
      set.Write("a.txt", "new a");
      set.Write("b.txt", "new b");
      c.before_commit(out);
      if (c.commit) {
        set.Commit();
        ADD_FAILURE() << "committed";
      }
    } catch (const ToolError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(Listing(dir.path()), before);
  }
}

// Encoders write straight into the set's files, from several threads at once, seeking back to
// fill in what they learn at the end (as EXR's offset table); the files are what the same
// encoder gives in memory. An encoder that throws leaves the directory as it was.
TEST(Files, OutputSetTakesEncodersFromSeveralThreads) {
  const auto encode = [](size_t n) {
    return [n](ByteSink& sink) {
      sink.Write("size=????;", 10);
      const std::string body(100000 + n, static_cast<char>('a' + n));
      sink.Write(body.data(), body.size());
      const uint64_t end = sink.Tell();
      sink.Seek(5);
      sink.Write(std::to_string(n).c_str(), 1);
      sink.Seek(end);
      sink.Write(";", 1);
    };
  };
  TempDir dir("output_set_sinks");
  const fs::path out = dir.path() / "out";
  std::map<std::string, std::string> expected;
  {
    OutputSet set(out);
    std::vector<std::thread> threads;
    for (size_t n = 0; n < 5; ++n) {
      StringSink memory;
      encode(n)(memory);
      expected[std::to_string(n) + ".bin"] = memory.bytes();
      threads.emplace_back([&set, &encode, n] { set.Write(std::to_string(n) + ".bin", encode(n)); });
    }
    for (std::thread& t : threads) t.join();
    set.Commit();
  }
  EXPECT_EQ(Listing(out), expected);
  EXPECT_EQ(expected["3.bin"].substr(0, 10), "size=3???;");

  const auto before = Listing(dir.path());
  try {
    OutputSet set(out);
    set.Write("0.bin", encode(7));
    set.Write("1.bin", [](ByteSink& sink) {
      sink.Write("x", 1);
      throw ToolError("1.bin: the encoder failed");
    });
    ADD_FAILURE() << "written";
  } catch (const ToolError& e) {
    EXPECT_STREQ(e.what(), "1.bin: the encoder failed");
  }
  EXPECT_EQ(Listing(dir.path()), before);
}

#if !defined(_WIN32)
// A device, a FIFO, a socket or a directory at an output's path, there before the set is
// written or put there before it is committed: the set fails naming the path and what is
// there, which stays as it was, and the directory keeps its old files.
TEST(Files, OutputSetNeverReplacesWhatIsNotARegularFile) {
  const struct {
    fs::file_type kind;
    const char* message;
  } kinds[] = {
      {fs::file_type::character, "is a character device, not a regular file; outputs replace regular files only"},
      {fs::file_type::fifo, "is a FIFO, not a regular file; outputs replace regular files only"},
      {fs::file_type::socket, "is a socket, not a regular file; outputs replace regular files only"},
      {fs::file_type::directory, "is a directory, not a file"},
  };
  for (const auto& k : kinds) {
    for (const bool before_write : {true, false}) {
      SCOPED_TRACE(std::string(k.message) + (before_write ? ", there before the write" : ", made before the commit"));
      TempDir dir("output_set_nodes");
      const fs::path out = dir.path() / "out";
      fs::create_directories(out);
      WriteFile(out / "a.txt", "old a");
      const fs::path node = out / "b.txt";
      if (before_write) {
        const int made = MakeNode(node, k.kind);
        if (made == EPERM && k.kind == fs::file_type::character) GTEST_SKIP() << "making a device needs root";
        ASSERT_EQ(made, 0) << std::strerror(made);
      }
      struct stat made_stat {};
      std::string message;
      std::map<std::string, std::string> before;
      try {
        OutputSet set(out);
        set.Write("a.txt", "new a");
        if (before_write) {
          ::lstat(node.c_str(), &made_stat);
          before = Listing(out);
        }
        set.Write("b.txt", "new b");
        if (!before_write) {
          const int made = MakeNode(node, k.kind);
          if (made == EPERM && k.kind == fs::file_type::character) GTEST_SKIP() << "making a device needs root";
          ASSERT_EQ(made, 0) << std::strerror(made);
          ::lstat(node.c_str(), &made_stat);
          before = Listing(out);
        }
        set.Commit();
      } catch (const ToolError& e) {
        message = e.what();
      }
      EXPECT_EQ(message, node.string() + ": " + k.message);
      struct stat after {};
      ASSERT_EQ(::lstat(node.c_str(), &after), 0);
      EXPECT_EQ(fs::symlink_status(node).type(), k.kind);
      EXPECT_EQ(after.st_ino, made_stat.st_ino);
      EXPECT_EQ(after.st_rdev, made_stat.st_rdev);
      // The set's temporary files, there when the listing was taken, are gone.
      std::erase_if(before, [](const auto& entry) { return entry.first.rfind('.', 0) == 0; });
      EXPECT_EQ(Listing(out), before);
      EXPECT_EQ(Slurp(out / "a.txt"), "old a");
    }
  }
}

// A write the file system refuses halfway (a file size limit here; a full disk fails the same
// way) names the output the user asked for, not its hidden temporary file, and leaves nothing.
TEST(Files, AFailedOutputWriteNamesTheOutput) {
  TempDir dir("output_write_fails");
  const fs::path out = dir.path() / "out";
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  const rlimit old_limit = limit;
  limit.rlim_cur = 4096;
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &limit);
  // Written whole, and through an encoder's sink.
  const std::function<void(OutputSet&)> writes[] = {
      [](OutputSet& set) { set.Write("big.npy", std::string(100000, 'x')); },
      [](OutputSet& set) {
        set.Write("big.npy", [](ByteSink& sink) {
          const std::string part(10000, 'x');
          for (int i = 0; i < 10; ++i) sink.Write(part.data(), part.size());
        });
      },
  };
  std::vector<std::string> messages;
  for (const auto& write : writes) {
    try {
      OutputSet set(out);
      write(set);
    } catch (const ToolError& e) {
      messages.push_back(e.what());
    }
  }
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  const std::string message = (out / "big.npy").string() + ": cannot write the file: File too large";
  EXPECT_EQ(messages, std::vector<std::string>(2, message));
  EXPECT_FALSE(fs::exists(out));
}
#endif

}  // namespace
}  // namespace qvx::taau::host
