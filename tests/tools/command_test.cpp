// The taau command run as a process: usage, bad files, bad command lines, compare, and runs
// on the CPU reference (no GPU needed).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tests/tools/taau_process.h"
#include "tools/io/npy.h"

namespace qvx::taau::host {
namespace {

using testing::MakeArray;
using testing::RunTaau;
using testing::TempDir;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Command, UsageExplainsEveryCommandWithAnExample) {
  TempDir dir("usage");
  // No arguments at all count as a request for help, with status 0 and the text on standard
  // output, unlike an unknown command, which ends in 2 and writes to standard error.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--help"}, {"help"}}) {
    const auto run = RunTaau(args, dir);
    EXPECT_EQ(run.status, 0);
    for (const char* command : {"taau run OP", "taau compare A.npy B.npy", "taau demo", "taau bench", "taau sequence"}) {
      EXPECT_TRUE(Contains(run.out, command)) << command;
    }
    // Counts each start of an example; resuming at at + 1 keeps find from returning the same hit
    // forever. Five is one for each command in the list above, so a new command with an example
    // means changing both.
    size_t examples = 0;
    for (size_t at = run.out.find("example: taau "); at != std::string::npos; at = run.out.find("example: taau ", at + 1)) {
      ++examples;
    }
    EXPECT_EQ(examples, 5u);
  }
  const auto one = RunTaau({"run", "--help"}, dir);
  EXPECT_EQ(one.status, 0);
  EXPECT_TRUE(Contains(one.out, "--reference"));
  EXPECT_TRUE(Contains(one.out, "within the README's bounds of the GPU's numbers"));
  EXPECT_FALSE(Contains(one.out, "taau bench"));

  const auto unknown = RunTaau({"frobnicate"}, dir);
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(Contains(unknown.err, "unknown command 'frobnicate'"));
}

TEST(Command, BadInputFilesNameTheFileAndFail) {
  TempDir dir("badfiles");
  const std::string color = dir / "color.npy";
  const std::string jitter = dir / "jitter.npy";
  WriteNpy(color, MakeArray({1, 3, 2, 2}, std::vector<float>(12, 0.5f)));
  WriteNpy(jitter, MakeArray({2}, {0.1f, 0.2f}));
  const std::string good = EncodeNpy(MakeArray({1, 3, 2, 2}, std::vector<float>(12, 0.5f)));
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before its path is returned. Binary mode keeps the bytes exact on Windows, where text
  // mode would expand each newline.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  auto array = [&](const std::string& name, const NpyArray& a) {
    WriteNpy(dir / name, a);
    return dir / name;
  };
  // Three characters replace three, so the header keeps its declared length and stays readable. As
  // f8 the 12 elements would need 96 bytes where 48 follow, so the expected dtype message also
  // shows that the type is judged before the size.
  std::string f64 = good;
  f64.replace(f64.find("<f4"), 3, "<f8");
  std::string big = good;
  big.replace(big.find("<f4"), 3, ">f4");

  struct Case {
    const char* what;
    std::vector<std::string> inputs;
    std::string message;
  };
  // The initialisers write their files while the table is built, before the first run. The cut
  // file loses 5 of its 48 data bytes. The huge header's 40000 x 40000 floats at 4 bytes each make
  // the 6400000000 in the message, against 16 bytes appended. The rank 5 jitter leads with an
  // extent of 2, not 1, so its surplus extent cannot be dropped.
  const std::vector<Case> cases = {
      {"not npy", {write("text.npy", "just some text"), jitter}, "text.npy: not a .npy file"},
      {"float64", {write("f64.npy", f64), jitter}, "f64.npy: unsupported dtype '<f8'"},
      {"big-endian", {write("big.npy", big), jitter}, "big.npy: big-endian data ('>f4') is not supported"},
      {"truncated", {write("cut.npy", good.substr(0, good.size() - 5)), jitter}, "cut.npy: truncated data"},
      {"rank 3", {[&] { const std::string p = dir / "r3.npy"; WriteNpy(p, MakeArray({3, 2, 2}, std::vector<float>(12))); return p; }(), jitter},
       "r3.npy: expected a 4-dimensional NCHW tensor for the color, got shape (3, 2, 2)"},
      {"jitter of 3", {color, [&] { const std::string p = dir / "j3.npy"; WriteNpy(p, MakeArray({3}, {0, 0, 0})); return p; }()},
       "j3.npy: expected 2 values (x, y) for the jitter, got shape (3,)"},
      {"missing", {dir / "absent.npy", jitter}, "absent.npy: cannot open the file"},
      {"one input", {color}, "ORXTAAUUpsample takes 2 input files (color.npy jitter.npy), got 1"},
      {"directory", {dir.path().string(), jitter}, dir.path().string() + ": is a directory, not a file"},
      // Refused before a byte is read: an endless device must not be read to its end.
      {"device", {"/dev/zero", jitter}, "/dev/zero: not a regular file"},
      // The header is checked against the file's size before the data is read.
      {"header larger than the file",
       {write("huge.npy", EncodeNpy(MakeArray({1, 1, 40000, 40000}, {})) + std::string(16, '\0')), jitter},
       "huge.npy: truncated data: shape (1, 1, 40000, 40000) needs 6400000000 bytes, the file holds 16"},
      {"jitter of rank 5", {color, array("j5.npy", MakeArray({2, 1, 1, 1, 1}, {0.1f, 0.2f}))},
       "j5.npy: shape (2, 1, 1, 1, 1) has more than 4 extents; only leading extents of 1 may be added"},
      {"colour of rank 5", {array("c5.npy", MakeArray({1, 2, 1, 3, 2, 2}, std::vector<float>(24))), jitter},
       "c5.npy: shape (1, 2, 1, 3, 2, 2) has more than 4 extents"},
      // A header too short for any dictionary, the data right behind the length.
      {"header length 0", {write("len0.npy", std::string("\x93NUMPY\x01\x00\x00\x00", 10) + "{}"), jitter},
       "len0.npy: malformed header: its declared length of 0 bytes cannot hold the header's dictionary"},
      {"header length 1", {write("len1.npy", std::string("\x93NUMPY\x01\x00\x01\x00", 10) + "{"), jitter},
       "len1.npy: malformed header: its declared length of 1 bytes cannot hold the header's dictionary"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"run", "upsample"};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    args.insert(args.end(), {"--out", dir / "out", "--reference"});
    const auto run = RunTaau(args, dir);
    // Status 1 marks a run that failed on its inputs, 2 a command line that was refused. Too few
    // input files counts as the former, as the one-input case shows.
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_TRUE(Contains(run.err, "taau run: ")) << c.what << ": " << run.err;
    EXPECT_TRUE(Contains(run.err, c.message)) << c.what << ": " << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out")) << c.what;
  }
}

TEST(Command, BadCommandLinesPrintTheUsage) {
  TempDir dir("usage_errors");
  // Passed as the jitter too. Its 12 values would be refused as a jitter with status 1, so status
  // 2 shows that the options are judged before the inputs.
  const std::string color = dir / "color.npy";
  WriteNpy(color, MakeArray({1, 3, 2, 2}, std::vector<float>(12)));
  // The two large demo sizes reach different limits. 16384 doubled is 32768, over the texture
  // limit of 16384. 8192 doubled just meets it, so that size goes on to the contact sheet, where
  // 49168 x 49256 is about 2.42 billion pixels, over 2147483647 even at one byte per pixel.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"run", "upsample", color, color}, "--out DIR is required"},
      {{"run", "sharpen", color, "--out", dir / "o"}, "unknown operator 'sharpen'; known operators: ORXTAAUUnjitterColor (unjitter)"},
      {{"run", "upsample", color, color, "--out", dir / "o", "--dtype", "f64"}, "--dtype must be f32 or f16"},
      {{"run", "upsample", color, "--out"}, "--out needs a value"},
      {{"demo", "--frames", "zero"}, "--frames must be a whole number"},
      {{"demo", "--size", "100"}, "--size must be WIDTHxHEIGHT"},
      {{"run", "upsample", color, color, "--out", ""}, "run: --out is empty; it must name the directory to write into"},
      {{"demo", "--out", ""}, "demo: --out is empty; it must name the directory to write into"},
      {{"sequence", "m.json", "--out", ""}, "sequence: --out is empty; it must name the directory to write into"},
      // Refused before anything starts, not by a failed allocation later on.
      {{"demo", "--size", "16384x16384"},
       "demo: --size 16384x16384 is too large: the outputs are twice the render size, and the reprojection's "
       "history texture can be at most 16384x16384 (D3D12's limit), so the render size can be at most 8192x8192"},
      {{"demo", "--size", "8192x8192"},
       "demo: --size 8192x8192 is too large: its contact sheet of 49168x49256 pixels exceeds the PNG encoder's "
       "limit of 2147483647 bytes of pixels per image"},
      {{"bench", "--size", "33x20"}, "--size must be even"},
      {{"compare", color}, "compare: needs exactly two files"},
      {{"run", "upsample", color, color, "--out", dir / "o", "--reference", "--threads", "0"},
       "--threads must be a whole number from 1 to 256, got '0'"},
      {{"run", "upsample", color, color, "--out", dir / "o", "--reference", "--threads", "-3"},
       "--threads must be a whole number from 1 to 256, got '-3'"},
      {{"demo", "--reference", "--threads", "many"}, "--threads must be a whole number from 1 to 256, got 'many'"},
      {{"run", "upsample", color, color, "--out", dir / "o", "--threads", "4"},
       "run: --threads sets the CPU reference's threads and needs --reference"},
  };
  for (const Case& c : cases) {
    const auto run = RunTaau(c.args, dir);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    EXPECT_TRUE(Contains(run.err, "usage:")) << run.err;
  }
}

TEST(Command, CompareReportsLargestDifferences) {
  TempDir dir("compare");
  // 24 elements fill shape 1, 2, 3, 4 in row-major order: flat index 7 is 1 * 4 + 3, and 13 is 1 *
  // 12 + 1, which gives the positions noted below.
  std::vector<float> a(24);
  for (size_t i = 0; i < a.size(); ++i) a[i] = 0.1f * i;
  std::vector<float> b = a;
  // Each call moves to the next float towards 10. Two steps near 0.7 are about 1.2e-7, far below
  // 0.25, so this element must not be the one reported as the largest absolute difference.
  b[7] = std::nextafter(b[7], 10.0f);
  b[7] = std::nextafter(b[7], 10.0f);  // 2 ulps at (0, 0, 1, 3)
  b[13] += 0.25f;                      // largest absolute difference at (0, 1, 0, 1)
  WriteNpy(dir / "a.npy", MakeArray({1, 2, 3, 4}, a));
  WriteNpy(dir / "b.npy", MakeArray({1, 2, 3, 4}, b));
  const auto run = RunTaau({"compare", dir / "a.npy", dir / "b.npy"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "largest absolute difference: 0.25")) << run.out;
  EXPECT_TRUE(Contains(run.out, "at (0, 1, 0, 1)")) << run.out;
  EXPECT_TRUE(Contains(run.out, "compare max_abs=0.25")) << run.out;
  EXPECT_TRUE(Contains(run.out, "elements=24")) << run.out;

  // The same 24 values with the last two extents swapped: the element counts agree, so only a
  // comparison of shapes can refuse the pair.
  WriteNpy(dir / "c.npy", MakeArray({1, 2, 4, 3}, a));
  const auto mismatch = RunTaau({"compare", dir / "a.npy", dir / "c.npy"}, dir);
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_TRUE(Contains(mismatch.err, "shapes differ")) << mismatch.err;
}

TEST(Command, ReferenceRunWritesOutputsNamedByRole) {
  TempDir dir("reference_run");
  // Height 3 and width 5 differ so that swapped extents would show: the doubled output must be 6
  // by 10, not 10 by 6.
  WriteNpy(dir / "color.npy", MakeArray({1, 3, 3, 5}, std::vector<float>(45, 0.5f)));
  WriteNpy(dir / "jitter.npy", MakeArray({2}, {0, 0}));
  const auto run = RunTaau({"run", "ORXTAAUUpsample", dir / "color.npy", dir / "jitter.npy", "--out", dir / "out",
                            "--reference", "--dtype", "f16"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const NpyArray upsampled = ReadNpy(dir / "out/upsampled_color.npy");
  const NpyArray weight = ReadNpy(dir / "out/temporal_weight.npy");
  EXPECT_EQ(upsampled.dtype, NpyDType::kFloat16);
  EXPECT_EQ(upsampled.shape, (std::vector<uint64_t>{1, 3, 6, 10}));
  EXPECT_EQ(weight.shape, (std::vector<uint64_t>{1, 1, 6, 10}));
  // A constant picture must stay at 0.5, borders included, which needs filter weights that sum to
  // one. Half floats between 0.5 and 1 are about 0.0005 apart, so 1e-3 allows for rounding and
  // little more.
  for (float v : upsampled.values) EXPECT_NEAR(v, 0.5f, 1e-3f);
  for (float v : weight.values) EXPECT_NEAR(v, 0.75357f, 1e-3f);  // the zero-jitter centre weight
  EXPECT_TRUE(Contains(run.out, "upsampled_color.npy (1, 3, 6, 10) f16")) << run.out;
  EXPECT_EQ(testing::Listing(dir / "out").size(), 2u) << "no temporary files are left";
}

TEST(Command, FailedRunsLeaveTheOutputDirectoryAsItWas) {
  TempDir dir("failed_runs");
  WriteNpy(dir / "color.npy", MakeArray({1, 3, 4, 4}, std::vector<float>(48, 0.5f)));
  WriteNpy(dir / "jitter.npy", MakeArray({2}, {0.25f, 0}));
  // Four channels are what the reprojection refuses. The 8 x 8 size is twice the velocity's 4 x 4,
  // as required, so the size check has nothing to object to.
  WriteNpy(dir / "history.npy", MakeArray({1, 4, 8, 8}, std::vector<float>(256)));
  WriteNpy(dir / "velocity.npy", MakeArray({1, 2, 4, 4}, std::vector<float>(32)));
  const std::filesystem::path outputs = dir.path() / "outputs";
  struct Case {
    const char* what;
    // Deferred as a function because it must run after the loop has wiped outputs; done while the
    // table is built, its files would be gone before the run.
    std::function<void()> setup;
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      // The first output could be written, the second not: neither replaces what was there.
      {"an output's place is taken",
       [&] {
         std::filesystem::create_directories(outputs / "run/temporal_weight.npy");
         std::ofstream(outputs / "run/upsampled_color.npy") << "older";
       },
       {"run", "upsample", dir / "color.npy", dir / "jitter.npy", "--out", (outputs / "run").string()},
       "run/temporal_weight.npy: is a directory, not a file"},
      {"the operator fails", [] {},
       {"run", "reproject", dir / "history.npy", dir / "velocity.npy", "--out", (outputs / "new/deeper").string()},
       "create failed with status -180: Bad input channel number"},
      // Every frame's images appear at the end or not at all.
      {"the demo's last image has no place",
       [&] { std::filesystem::create_directories(outputs / "demo/frame_001_sheet.png"); },
       {"demo", "--frames", "2", "--size", "16x16", "--out", (outputs / "demo").string()},
       "demo/frame_001_sheet.png: is a directory, not a file"},
  };
  for (const Case& c : cases) {
    // The order matters: wipe what the previous case left, set up, then take the listing, so that
    // the comparison after the run sees only what this run changed.
    std::filesystem::remove_all(outputs);
    c.setup();
    const auto before = testing::Listing(outputs);
    std::vector<std::string> args = c.args;
    args.push_back("--reference");
    const auto run = RunTaau(args, dir);
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_TRUE(Contains(run.err, c.message)) << c.what << ": " << run.err;
    EXPECT_EQ(testing::Listing(outputs), before) << c.what;
  }
}

TEST(Command, OperatorErrorsShowOperatorStatusAndMessage) {
  TempDir dir("operator_error");
  WriteNpy(dir / "history.npy", MakeArray({1, 3, 8, 8}, std::vector<float>(192)));
  // Three history channels pass the channel check that stops four, so the size check is reached:
  // width 3 doubled is 6, not the history's 8, while the height matches.
  WriteNpy(dir / "velocity.npy", MakeArray({1, 2, 4, 3}, std::vector<float>(24)));
  const auto run = RunTaau({"run", "reproject", dir / "history.npy", dir / "velocity.npy", "--out", dir / "out",
                            "--reference"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Contains(run.err, "ORXTAAUReprojectHistory create failed with status -180: "
                                "Input history size must be 2x velocity size")) << run.err;
}

#if !defined(_WIN32)
// A shape the operator refuses is refused from the headers alone, with the operator's status
// and message, on the GPU and the CPU reference alike: the data (sparse files of up to 9.6 GB
// here) is never read, decoded or held.
TEST(Command, ShapesTheOperatorRefusesCostNoMemoryForTheirData) {
  TempDir dir("refused_shapes");
  // Writes the header alone, then grows the file by 2 bytes per half-float element, so its size
  // agrees with the header and it does not count as truncated. For 1, 3, 40000, 40000 that is 4.8
  // billion elements, or 9.6 GB of length. The stream is closed before file_size is asked, or the
  // buffered header might not be counted.
  auto sparse = [&](const std::string& name, std::vector<uint64_t> shape) {
    const NpyArray header = MakeArray(std::move(shape), {}, NpyDType::kFloat16);
    const std::string path = dir / name;
    std::ofstream(path, std::ios::binary) << EncodeNpy(header);
    std::filesystem::resize_file(path, std::filesystem::file_size(path) + 2 * header.ElementCount());
    return path;
  };
  const std::string jitter = dir / "jitter.npy";
  WriteNpy(jitter, MakeArray({2}, {0.1f, 0.2f}));
  struct Case {
    const char* op;
    std::vector<std::string> inputs;
    const char* message;
  };
  // The 32-bit limit is about 4.29 billion elements. The unjitter's input alone has 4.8 billion.
  // The upsample's has 1.6 billion and fits, but its doubled output has 6.4 billion, so outputs
  // must be checked too. The third pair has the right 2x ratio and fails on its four channels.
  const Case cases[] = {
      {"unjitter", {sparse("wide.npy", {1, 3, 40000, 40000}), jitter},
       "ORXTAAUUnjitterColor create failed with status -180: Tensor too large: element count exceeds 32 bits"},
      {"upsample", {sparse("doubled.npy", {1, 1, 40000, 40000}), jitter},
       "ORXTAAUUpsample create failed with status -180: Tensor too large: element count exceeds 32 bits"},
      {"reproject", {sparse("four.npy", {1, 4, 8192, 8192}), sparse("velocity.npy", {1, 2, 4096, 4096})},
       "ORXTAAUReprojectHistory create failed with status -180: Bad input channel number"},
  };
  for (const Case& c : cases) {
    for (const bool reference : {false, true}) {
      SCOPED_TRACE(std::string(c.op) + (reference ? " on the reference" : " on the GPU"));
      std::vector<std::string> args = {"run", c.op};
      args.insert(args.end(), c.inputs.begin(), c.inputs.end());
      args.insert(args.end(), {"--out", dir / "out"});
      if (reference) args.push_back("--reference");
      // Uses TaauProcess directly because the peak memory is needed as well as the result. It is
      // read after Wait, once the process has ended and the peak is final; the bound of 256 * 1024
      // kB is 256 MiB.
      testing::TaauProcess process(args, dir, "taau");
      const testing::ToolRun run = process.Wait();
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(Contains(run.err, std::string("taau run: ") + c.message)) << run.err;
      // The smallest of these inputs would take 1 GiB decoded.
      EXPECT_LT(process.max_rss_kb(), 256 * 1024);
      EXPECT_FALSE(std::filesystem::exists(dir / "out"));
    }
  }
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer reserves more address space than the limit
// A size within the demo's limits that this machine cannot hold says so, naming the size; here
// the address space is capped at 600 MB for a demo that needs about 2.5 GB.
TEST(Command, DemoOutOfMemoryNamesTheSize) {
  TempDir dir("demo_memory");
  // The limit is set in the shell that std::system starts, so it binds that shell and the tool but
  // not the test process. ulimit -v counts in units of 1024 bytes.
  const std::string command = "ulimit -v 600000; " + testing::Quote(TAAU_TOOL_PATH) +
                              " demo --frames 1 --size 2048x2048 --reference --out " + testing::Quote(dir / "demo") +
                              " 2>" + testing::Quote(dir / "err.txt") + " >/dev/null";
  // This is a wait status, not an exit code, hence the macros. An uncaught bad_alloc would abort
  // the tool by a signal, so status 1 shows that the failure was handled and reported.
  const int raw = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << raw;
  EXPECT_EQ(testing::Slurp(dir / "err.txt"), "taau demo: out of memory at --size 2048x2048; try a smaller size\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "demo"));
}
#endif
#endif

}  // namespace
}  // namespace qvx::taau::host
