// EXR files against an implementation that is not ours: oiiotool writes files that taau reads,
// and reads (--dumpdata) the files that taau writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "tests/tools/taau_process.h"
#include "tools/io/exr.h"
#include "tools/io/npy.h"

namespace qvx::taau::host {
namespace {

using testing::MakeArray;
using testing::Quote;
using testing::RunTaau;
using testing::Slurp;
using testing::TempDir;

// Runs oiiotool with the arguments (a shell word list) and returns its output; fails the test
// on a non-zero status.
std::string Oiiotool(const std::string& args, const TempDir& dir) {
  // Each call overwrites the same log in dir, so only the latest output stays on disk. The
  // arguments reach the shell as they are, which is why callers pass paths through Quote; the case
  // names used as file names contain spaces.
  const std::string log = dir / "oiiotool.txt";
  const int status = std::system(("oiiotool " + args + " >" + Quote(log) + " 2>&1").c_str());
  // EXPECT rather than ASSERT, because gtest's fatal checks can only be used in functions
  // returning void. After a failure the test goes on with whatever was printed, and stderr is in
  // the log too, so the message shows the reason.
  EXPECT_EQ(status, 0) << "oiiotool " << args << ": " << Slurp(log);
  return Slurp(log);
}

// The pixels as oiiotool reads them: "Pixel (x, y): v0 v1 ..." per pixel of the data window.
std::map<std::pair<int, int>, std::vector<double>> DumpData(const std::string& path, const TempDir& dir) {
  // Keyed by (x, y) as printed, so a data window with a negative origin gives negative keys.
  std::map<std::pair<int, int>, std::vector<double>> pixels;
  std::istringstream lines(Oiiotool("--dumpdata " + Quote(path), dir));
  for (std::string line; std::getline(lines, line);) {
    int x = 0, y = 0, used = 0;
    // %n is not counted in sscanf's result, so a match returns 2. If the "):" were missing, used
    // would stay 0, the extraction below would stop at the word Pixel, and the line would add
    // nothing to the map.
    if (std::sscanf(line.c_str(), " Pixel (%d, %d):%n", &x, &y, &used) != 2) continue;
    std::istringstream values(line.substr(static_cast<size_t>(used)));
    // Reads up to the first token that is not a number. The values keep the order in which
    // oiiotool prints the channels.
    for (double v; values >> v;) pixels[{x, y}].push_back(v);
  }
  return pixels;
}

// Every value of array (1 x C x H x W, origin at (x0, y0)) equals what oiiotool prints for it
// (9 decimals, so within 1e-9 for values below 10).
void ExpectSameAsDump(const NpyArray& array, const std::map<std::pair<int, int>, std::vector<double>>& dump, int x0,
                      int y0) {
  const uint64_t c = array.shape[1], h = array.shape[2], w = array.shape[3];
  // Together with the lookup of each expected pixel below, the equal count also rules out extra
  // pixels in the dump. An ASSERT here leaves this function only; the calling test continues.
  ASSERT_EQ(dump.size(), h * w);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      // The array counts from 0 while the dump uses the file's coordinates. With the origin at
      // (-3, 2), array pixel (0, 0) is looked up as (-3, 2).
      const auto it = dump.find({x0 + static_cast<int>(x), y0 + static_cast<int>(y)});
      ASSERT_NE(it, dump.end()) << "pixel " << x << ", " << y;
      ASSERT_EQ(it->second.size(), c);
      for (uint64_t p = 0; p < c; ++p) {
        // The array is planar and the dump is interleaved. For a 13 x 7 image, plane 1 at x = 3, y
        // = 2 is element (1 * 7 + 2) * 13 + 3 = 120.
        ASSERT_NEAR(array.values[(p * h + y) * w + x], it->second[p], 1e-9) << "plane " << p << " at " << x << ", " << y;
      }
    }
  }
}

// The channels have different corner values, so swapped planes or a flipped image would change
// what is compared. The string ends in a space because callers append the size and channel count
// directly to it.
constexpr char kGradient[] =
    "--pattern fill:topleft=0.1,0.2,0.3,1:topright=1,0,0.5,0.5:bottomleft=0,1,0,0.25:bottomright=0.7,0,1,0 ";

TEST(ExrInterop, ReadsWhatOiiotoolWrites) {
  TempDir dir("exr_from_oiio");
  struct Case {
    const char* name;
    std::string args;  // after the pattern
    NpyDType dtype;
    std::vector<uint64_t> shape;
    // Origin of the data window, where the array's first pixel lies in the file's coordinates.
    int x0, y0;
    std::vector<std::string> channels;
  };
  const std::vector<std::string> rgba = {"R", "G", "B", "A"};
  // oiiotool takes width x height while shapes are {1, C, H, W}, so 13x7 becomes 7, 13. In the
  // 37x21 case, tiles of 16 leave partial tiles 5 pixels wide at the right and 5 high at the
  // bottom.
  const Case cases[] = {
      {"half RGBA", "13x7 4 -d half", NpyDType::kFloat16, {1, 4, 7, 13}, 0, 0, rgba},
      {"float RGB", "13x7 3 -d float", NpyDType::kFloat32, {1, 3, 7, 13}, 0, 0, {"R", "G", "B"}},
      {"tiled half RGBA", "37x21 4 -d half --tile 16 16", NpyDType::kFloat16, {1, 4, 21, 37}, 0, 0, rgba},
      {"data window beyond the display window", "9x5 4 -d float --origin -3+2 --fullsize 4x4+0+0",
       NpyDType::kFloat32, {1, 4, 5, 9}, -3, 2, rgba},
      {"tiled data window inside the display window", "9x5 4 -d half --tile 4 4 --origin +6+3 --fullsize 32x16",
       NpyDType::kFloat16, {1, 4, 5, 9}, 6, 3, rgba},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (std::string(c.name) + ".exr");
    Oiiotool(std::string(kGradient) + c.args + " -o " + Quote(path), dir);
    ExrFile file(path);
    EXPECT_EQ(file.header().dtype, c.dtype);
    EXPECT_EQ(file.header().shape, c.shape);
    EXPECT_EQ(file.channels(), c.channels);
    // header() carries the type and shape; the values are read separately and put into a copy of
    // it for the comparison.
    NpyArray array = file.header();
    array.values = file.ReadValues();
    ExpectSameAsDump(array, DumpData(path, dir), c.x0, c.y0);
  }
  // Layer names: R, G and B found as the last component.
  const std::string layered = dir / "layered.exr";
  Oiiotool(std::string(kGradient) + "6x4 3 -d half --chnames diffuse.R,diffuse.G,diffuse.B -o " + Quote(layered), dir);
  // The result has the full names in the order asked for, B before R, and leaves out the G that
  // was not asked for.
  EXPECT_EQ(ExrFile(layered, {"B", "R"}).channels(), (std::vector<std::string>{"diffuse.B", "diffuse.R"}));
}

TEST(ExrInterop, OiiotoolReadsWhatTaauWrites) {
  TempDir dir("exr_to_oiio");
  for (NpyDType dtype : {NpyDType::kFloat16, NpyDType::kFloat32}) {
    // 140 is 1 * 4 * 5 * 7, one value per element of the shape.
    NpyArray a = MakeArray({1, 4, 5, 7}, testing::Random(140, -2, 2, 11), dtype);
    if (dtype == NpyDType::kFloat16) {
      // A half has 10 fraction bits, so between 1 and 2 its step is 1/1024 and smaller values have
      // finer steps. Multiples of 1/1024 in this range are therefore stored exactly; unrounded
      // values would change when written as half and miss the 1e-9 tolerance.
      for (float& v : a.values) v = std::round(v * 1024) / 1024;
    }
    const std::string path = dir / (std::string(DTypeName(dtype)) + ".exr");
    WriteExr(path, a);
    EXPECT_NE(Oiiotool("--info -v " + Quote(path), dir).find(dtype == NpyDType::kFloat16 ? "half openexr" : "float openexr"),
              std::string::npos);
    ExpectSameAsDump(a, DumpData(path, dir), 0, 0);
  }

  // taau run's outputs: the same values as its .npy outputs, channels named for what they hold.
  const std::string color = dir / "color.exr";
  Oiiotool(std::string(kGradient) + "12x6 4 -d half -o " + Quote(color), dir);
  const std::string jitter = dir / "jitter.npy";
  WriteNpy(jitter, MakeArray({2}, {0.25f, -0.375f}));
  for (const char* format : {"exr", "npy"}) {
    // The output directory is named after the format, so the two runs leave their results side by
    // side in exr/ and npy/. The loop below pairs them by output name.
    const testing::ToolRun run =
        RunTaau({"run", "upsample", color, jitter, "--out", dir / format, "--format", format, "--reference"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
  }
  for (const char* output : {"upsampled_color", "temporal_weight"}) {
    SCOPED_TRACE(output);
    // One side is a std::string so that the text is compared, not two pointers.
    const bool weight = output == std::string("temporal_weight");
    const std::string exr = dir / (std::string("exr/") + output + ".exr");
    NpyArray expected = ReadNpy(dir / (std::string("npy/") + output + ".npy"));
    EXPECT_EQ(expected.dtype, NpyDType::kFloat16);
    if (!weight) {
      // The colour's A plane, which the operator leaves 0, is not written to the image.
      const size_t plane = expected.shape[2] * expected.shape[3];
      // Comparing the whole tail with one plane of zeros also shows that there are exactly four
      // planes.
      EXPECT_EQ(std::vector<float>(expected.values.begin() + 3 * plane, expected.values.end()),
                std::vector<float>(plane, 0.0f));
      // Drop the A plane from both the shape and the values, because ExpectSameAsDump requires the
      // dump to have as many channels as the array.
      expected.shape[1] = 3;
      expected.values.resize(3 * plane);
    }
    ExpectSameAsDump(expected, DumpData(exr, dir), 0, 0);
    const std::string info = Oiiotool("--info -v " + Quote(exr), dir);
    // The newline is part of the searched text, so a longer list such as R, G, B, A does not
    // match.
    EXPECT_NE(info.find(weight ? "channel list: weight\n" : "channel list: R, G, B\n"), std::string::npos) << info;
    EXPECT_NE(info.find("half openexr"), std::string::npos) << info;
    EXPECT_NE(info.find("compression: \"piz\""), std::string::npos) << info;
    // compare takes either format: every plane.
    const std::string npy = dir / (std::string(output) + ".npy");
    // Written from the trimmed array, so it has the same planes as the EXR file. It lies directly
    // in dir and does not replace the run's own output under npy/.
    WriteNpy(npy, expected);
    const testing::ToolRun compared = RunTaau({"compare", exr, npy}, dir);
    EXPECT_EQ(compared.status, 0) << compared.err;
    // The space after the element count ends the number; without it 12 would also match 120.
    EXPECT_NE(compared.out.find("compare max_abs=0 max_ulps=0 ulp_dtype=f16 elements=" +
                                std::to_string(expected.values.size()) + " "),
              std::string::npos)
        << compared.out;
  }
}

// Velocity in another convention, named channels: --velocity-channels and --velocity-scale turn
// it into the same reprojection as the operators' own convention in a .npy file.
TEST(ExrInterop, VelocityChannelsAndScaleConvertACapture) {
  TempDir dir("exr_velocity");
  constexpr uint64_t kW = 8, kH = 4;  // low resolution: powers of two keep UV and back exact
  // The history is twice the velocity's size in each direction, 16 x 8 against 8 x 4. 3 * 4 * kW *
  // kH = 384 counts its three planes.
  const NpyArray history = MakeArray({1, 3, 2 * kH, 2 * kW}, testing::Random(3 * 4 * kW * kH, 0, 1, 5));
  NpyArray velocity = MakeArray({1, 2, kH, kW}, testing::Random(2 * kW * kH, -2, 2, 6));
  // Multiples of 1/8 stay exact when divided by 8 or 4 and multiplied back, so the two runs can be
  // compared for equality.
  for (float& v : velocity.values) v = std::round(v * 8) / 8;
  // The capture: motion from this frame back to the previous one, in UV units, behind a depth
  // channel that sorts first.
  NpyArray capture = MakeArray({1, 3, kH, kW}, std::vector<float>(3 * kW * kH, 7.0f));
  // Plane 0 keeps the depth filler 7; u starts at element 32 and v at 64. A velocity of 1.5 in x
  // is stored as -1.5 / 8 = -0.1875, and the scale of -8 turns it back into 1.5.
  for (uint64_t i = 0; i < kW * kH; ++i) {
    capture.values[kW * kH + i] = -velocity.values[i] / kW;
    capture.values[2 * kW * kH + i] = -velocity.values[kW * kH + i] / kH;
  }
  WriteExr(dir / "history.exr", history);
  // Taking the first two channels of this file would pick up depth as motion, so the run below has
  // to select them by name.
  WriteExr(dir / "capture.exr", capture, {"depth", "motion.u", "motion.v"});
  WriteNpy(dir / "velocity.npy", velocity);

  // The baseline: the same history with the velocity in its original units, needing no channel
  // choice or scale.
  const testing::ToolRun own =
      RunTaau({"run", "reproject", dir / "history.exr", dir / "velocity.npy", "--out", dir / "own", "--reference"}, dir);
  ASSERT_EQ(own.status, 0) << own.err;
  const testing::ToolRun converted =
      RunTaau({"run", "reproject", dir / "history.exr", dir / "capture.exr", "--out", dir / "converted", "--reference",
               "--velocity-channels", "u,v", "--velocity-scale", "-8,-4"},
              dir);
  ASSERT_EQ(converted.status, 0) << converted.err;
  // The options say u,v, and the output reports the full names those were matched to.
  EXPECT_NE(converted.out.find("channels motion.u,motion.v"), std::string::npos) << converted.out;
  for (const char* output : {"reprojected_color", "onscreen_mask"}) {
    const NpyArray a = ReadExr(dir / (std::string("own/") + output + ".exr"));
    const NpyArray b = ReadExr(dir / (std::string("converted/") + output + ".exr"));
    // Exact equality, with no tolerance: a conversion that rounded anywhere could show up here.
    EXPECT_EQ(a.values, b.values) << output;
  }
  const NpyArray mask = ReadExr(dir / "own/onscreen_mask.exr");
  // The mask has one plane at the history's size, 16 x 8, not at the velocity's.
  EXPECT_EQ(mask.shape, (std::vector<uint64_t>{1, 1, 2 * kH, 2 * kW}));
  EXPECT_EQ(ExrFile(dir / "own/onscreen_mask.exr").channels(), (std::vector<std::string>{"mask"}));
}

// Files taau cannot use: exit status 1, the file and the reason named, no output written.
TEST(ExrInterop, RunRefusesBrokenFilesNamingFileAndReason) {
  TempDir dir("exr_broken");
  const std::string good = dir / "good.exr";
  Oiiotool(std::string(kGradient) + "16x8 3 -d half -o " + Quote(good), dir);
  const std::string bytes = Slurp(good);
  const std::string truncated = dir / "truncated.exr";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is used.
  std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  const std::string not_exr = dir / "not.exr";
  // A .npy file under an .exr name, so the refusal has to come from the content.
  WriteNpy(not_exr, MakeArray({1, 3, 2, 2}, std::vector<float>(12)));
  const std::string uint_file = dir / "uint.exr";
  Oiiotool("--pattern constant:color=1,2,3 4x4 3 -d uint32 -o " + Quote(uint_file), dir);
  const std::string multi = dir / "multi.exr";
  // Joins the image to itself as a second subimage, which gives a file of two parts.
  Oiiotool(Quote(good) + " " + Quote(good) + " --siappend -o " + Quote(multi), dir);
  const std::string jitter = dir / "jitter.npy";
  WriteNpy(jitter, MakeArray({2}, {0.0f, 0.0f}));

  struct Case {
    // The first entry is the colour input; any others are options added at the end of the command
    // line.
    std::vector<std::string> args;
    // Each of these texts must occur somewhere in stderr.
    std::vector<std::string> message;
  };
  const Case cases[] = {
      {{truncated}, {truncated + ": cannot read the EXR file", "end of file"}},
      {{not_exr}, {not_exr + ": cannot read the EXR file"}},
      {{uint_file}, {uint_file + ": channel R is UINT; only HALF and FLOAT channels are read"}},
      {{multi}, {multi + ": the file has 2 parts", "only single-part files are read"}},
      {{good, "--channels", "R,G,Z"}, {good + ": no channel 'Z'; the file has B, G, R"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"run", "unjitter", c.args[0], jitter, "--out", dir / "out", "--reference"};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    const testing::ToolRun run = RunTaau(args, dir);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(run.status, 1) << run.err;
    for (const std::string& m : c.message) EXPECT_NE(run.err.find(m), std::string::npos) << run.err;
    // As no case may create the directory, all of them can share the same output path.
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  }
  // A batch cannot become EXR outputs: refused before anything runs.
  const std::string batch = dir / "batch.npy";
  WriteNpy(batch, MakeArray({2, 3, 4, 4}, std::vector<float>(96)));
  // The test never creates none.so. Getting the message about the batch shows that the shape is
  // checked before a missing plugin can end the run.
  const testing::ToolRun batched =
      RunTaau({"run", "unjitter", batch, jitter, "--out", dir / "out", "--format", "exr", "--plugin", dir / "none.so"}, dir);
  EXPECT_EQ(batched.status, 1);
  EXPECT_NE(batched.err.find(batch + ": a batch of 2 images; an EXR output holds one image"), std::string::npos)
      << batched.err;
  // Channel options on a .npy input say that they apply to EXR files.
  const std::string npy = dir / "color.npy";
  WriteNpy(npy, MakeArray({1, 3, 4, 4}, std::vector<float>(48)));
  // The option is refused with the input's name rather than silently ignored.
  const testing::ToolRun run = RunTaau({"run", "unjitter", npy, jitter, "--out", dir / "out", "--channels", "R"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(npy + ": channels are chosen in EXR files only"), std::string::npos) << run.err;
}

// Exit status 2 marks a malformed command line, as opposed to the 1 for unusable files above.
// h.exr and v.exr are never created, so the refusal must come from the options alone.
TEST(ExrOptions, MalformedValuesAreUsageErrors) {
  TempDir dir("exr_options");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--format", "png"}, "--format must be npy or exr, got 'png'"},
      {{"--channels", "R,,B"}, "--channels must be channel names separated by commas, got 'R,,B'"},
      {{"--channels", ""}, "--channels must be channel names separated by commas, got ''"},
      {{"--velocity-channels", "X"}, "--velocity-channels must name 2 channels, got 'X'"},
      {{"--velocity-channels", "X,Y,Z"}, "--velocity-channels must name 2 channels, got 'X,Y,Z'"},
      {{"--velocity-scale", "1"}, "--velocity-scale must be two numbers SX,SY, e.g. 1,-1, got '1'"},
      {{"--velocity-scale", "1,2,3"}, "--velocity-scale must be two numbers SX,SY, e.g. 1,-1, got '1,2,3'"},
      {{"--velocity-scale", "1,inf"}, "--velocity-scale must be two numbers SX,SY, e.g. 1,-1, got '1,inf'"},
      // Finite as a double, an infinity as the float it is applied as.
      {{"--velocity-scale", "1e39,1"}, "--velocity-scale must be two numbers SX,SY, e.g. 1,-1, got '1e39,1'"},
      {{"--velocity-scale", "x,1"}, "--velocity-scale must be two numbers SX,SY, e.g. 1,-1, got 'x,1'"},
  };
  for (const auto& [options, message] : cases) {
    std::vector<std::string> args = {"run", "reproject", "h.exr", "v.exr", "--out", dir / "out"};
    args.insert(args.end(), options.begin(), options.end());
    const testing::ToolRun run = RunTaau(args, dir);
    EXPECT_EQ(run.status, 2) << message;
    // rfind with position 0 tests for a prefix: stderr has to begin with exactly this line, and
    // more text may follow it.
    EXPECT_EQ(run.err.rfind("taau: " + message + "\n", 0), 0u) << run.err;
  }
}

}  // namespace
}  // namespace qvx::taau::host
