/*
 * Checks reading, encoding and writing of EXR files in process. Images are made with the OpenEXR
 * library or with WriteExr and read back through ExrFile and ReadExr, and most expected pixels
 * come from one formula of channel and position, so the writing and checking sides need no shared
 * buffer. Other tests cut files short or patch bytes at known places in the format and require a
 * ToolError that names the file and the reason. Files written with the library must be closed
 * before they are read, hence the extra scopes around many writers. The memory test reads in
 * forked children, so that each read's peak can be measured by itself.
 */
#include "tools/io/exr.h"

#include <gtest/gtest.h>

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfStringAttribute.h>
#include <ImfTiledOutputFile.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <fstream>

#include "tests/tools/taau_process.h"

namespace qvx::taau::host {
namespace {

using testing::MakeArray;
using testing::TempDir;

// Channel i's value at (x, y) of the data window: exact in half.
float Expected(size_t i, int x, int y) { return 10.0f * static_cast<float>(i) + 0.25f * static_cast<float>(x + 10 * y); }

// An image written with the library, of Expected's values over the given data window.
struct Channel {
  std::string name;
  // HALF unless stated, so {"B"} in a channel list means a HALF channel named B.
  Imf::PixelType type = Imf::HALF;
};

void WriteWithLibrary(const std::string& path, const std::vector<Channel>& channels, Imath::Box2i data,
                      Imath::Box2i display) {
  // The library takes the display window first, the opposite of this function's parameter order.
  // Swapping the two would still compile.
  Imf::Header header(display, data);
  for (const Channel& c : channels) header.channels().insert(c.name, Imf::Channel(c.type));
  // A Box2i includes its max corner, hence the + 1: (-2, -1) to (5, 3) is 8 x 5 pixels.
  const int w = data.max.x - data.min.x + 1, h = data.max.y - data.min.y + 1;
  // All three buffers are filled for each channel, but only the one matching its type is written.
  // The frame buffer keeps plain pointers into them, so they have to live until writePixels
  // returns.
  std::vector<std::vector<float>> planes(channels.size());
  std::vector<std::vector<uint32_t>> uints(channels.size());
  std::vector<std::vector<Imath::half>> halves(channels.size());
  Imf::FrameBuffer frame;
  for (size_t i = 0; i < channels.size(); ++i) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // x and y count from the window's corner, not from the file's origin, so expected values
        // do not depend on where the window lies.
        planes[i].push_back(Expected(i, x, y));
        uints[i].push_back(static_cast<uint32_t>(x));
        halves[i].push_back(Imath::half(planes[i].back()));
      }
    }
    if (channels[i].type == Imf::UINT) {
      // Make takes the window to shift the base pointer, so the first element of the buffer is the
      // window's min corner even when its coordinates are not 0.
      frame.insert(channels[i].name, Imf::Slice::Make(Imf::UINT, uints[i].data(), data));
    } else if (channels[i].type == Imf::HALF) {
      frame.insert(channels[i].name, Imf::Slice::Make(Imf::HALF, halves[i].data(), data));
    } else {
      frame.insert(channels[i].name, Imf::Slice::Make(Imf::FLOAT, planes[i].data(), data));
    }
  }
  Imf::OutputFile file(path.c_str(), header);
  file.setFrameBuffer(frame);
  // Writes all h rows at once. The file is completed when the object is destroyed on return, so
  // callers can read it right away.
  file.writePixels(h);
}



// Writes without naming the channels, then reads the whole file and a selection, once for each
// type. File names carry the type, so both files are still there for the directory check at the
// end.
TEST(Exr, RoundTripsBothTypesAndNamesPlanes) {
  TempDir dir("exr_round_trip");
  for (NpyDType dtype : {NpyDType::kFloat16, NpyDType::kFloat32}) {
    NpyArray a = MakeArray({1, 4, 3, 5}, testing::Random(60, -4, 4, 7), dtype);
    if (dtype == NpyDType::kFloat16) {
      // Below 4 the step of a half is at most 1/512, so multiples of 1/64 survive the conversion
      // unchanged.
      for (float& v : a.values) v = std::round(v * 64) / 64;  // exact halves
    }
    const std::string path = dir / (std::string("a_") + DTypeName(dtype) + ".exr");
    WriteExr(path, a);
    ExrFile file(path);
    EXPECT_EQ(file.header().dtype, dtype);
    EXPECT_EQ(file.header().shape, a.shape);
    // Four unnamed planes become R, G, B, A and come back in that order, although the library
    // keeps the channels sorted by name.
    EXPECT_EQ(file.channels(), (std::vector<std::string>{"R", "G", "B", "A"}));
    EXPECT_EQ(file.ReadValues(), a.values);
    // A chosen order and subset.
    const NpyArray ba = ReadExr(path, {"B", "A"});
    EXPECT_EQ(ba.shape, (std::vector<uint64_t>{1, 2, 3, 5}));
    // A plane is 3 * 5 = 15 values and B is plane 2 of the source, elements 30 to 44. It must now
    // come first, since it was asked for first.
    EXPECT_EQ(std::vector<float>(ba.values.begin(), ba.values.begin() + 15),
              std::vector<float>(a.values.begin() + 30, a.values.begin() + 45));
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "a_f16.exr"));
  // Any file left with another extension, such as one used while writing, fails here.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().extension(), ".exr") << "no temporary file is left: " << entry.path();
  }
}

TEST(Exr, ReadsTheDataWindowWithRgbFirstAndLayerNames) {
  TempDir dir("exr_window");
  const std::string path = dir / "w.exr";
  // Data window beyond the display window on every side; channels stored in name order.
  WriteWithLibrary(path, {{"beauty.A"}, {"beauty.B"}, {"beauty.G"}, {"beauty.R"}, {"depth", Imf::FLOAT}},
                   Imath::Box2i({-2, -1}, {5, 3}), Imath::Box2i({0, 0}, {3, 2}));
  ExrFile file(path);
  EXPECT_EQ(file.file_channels(), (std::vector<std::string>{"beauty.A", "beauty.B", "beauty.G", "beauty.R", "depth"}));
  EXPECT_EQ(file.channels(), (std::vector<std::string>{"beauty.R", "beauty.G", "beauty.B", "beauty.A", "depth"}));
  // One FLOAT channel among HALF ones decides the type of the whole array, because an array has a
  // single dtype.
  EXPECT_EQ(file.header().dtype, NpyDType::kFloat32) << "mixed HALF and FLOAT read as f32";
  // The shape follows the data window, 5 rows of 8, and not the display window of 4 x 3.
  EXPECT_EQ(file.header().shape, (std::vector<uint64_t>{1, 5, 5, 8}));
  const std::vector<float> v = file.ReadValues();
  const size_t file_plane[] = {3, 2, 1, 0, 4};  // plane i holds the file's channel file_plane[i]
  for (size_t p = 0; p < 5; ++p) {
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 8; ++x) {
        // For p = 1, x = 3, y = 2 the element is (1 * 5 + 2) * 8 + 3 = 59. Plane 1 is G, channel 2
        // of the file, so the value is 20 + 0.25 * 23 = 25.75.
        ASSERT_EQ(v[(p * 5 + y) * 8 + x], Expected(file_plane[p], x, y)) << p << " " << x << " " << y;
      }
    }
  }
  // G is found by its last component and depth by its full name, in one request.
  EXPECT_EQ(ReadExr(path, {"depth", "G"}).shape, (std::vector<uint64_t>{1, 2, 5, 8}));
}

// A mipmapped tiled file reads as its full-resolution level.
TEST(Exr, ReadsLevelZeroOfAMipmap) {
  TempDir dir("exr_mipmap");
  const std::string path = dir / "mip.exr";
  {
    Imf::Header header(10, 6);
    header.channels().insert("Y", Imf::Channel(Imf::FLOAT));
    // With 4 x 4 tiles, the 10 x 6 image takes 3 x 2 tiles at level 0.
    header.setTileDescription(Imf::TileDescription(4, 4, Imf::MIPMAP_LEVELS));
    Imf::TiledOutputFile file(path.c_str(), header);
    for (int level = 0; level < file.numLevels(); ++level) {
      const Imath::Box2i window = file.dataWindowForLevel(level);
      std::vector<float> values;
      // Adding 100 per level keeps the levels apart: level 0 reaches at most 0.25 * 59 = 14.75, so
      // a pixel taken from a smaller level would be at least 100.
      for (int y = window.min.y; y <= window.max.y; ++y) {
        for (int x = window.min.x; x <= window.max.x; ++x) values.push_back(100.0f * level + Expected(0, x, y));
      }
      Imf::FrameBuffer frame;
      frame.insert("Y", Imf::Slice::Make(Imf::FLOAT, values.data(), window));
      file.setFrameBuffer(frame);
      // Tile ranges include their last index, hence the - 1.
      file.writeTiles(0, file.numXTiles(level) - 1, 0, file.numYTiles(level) - 1, level);
    }
  }
  const NpyArray array = ReadExr(path);
  ASSERT_EQ(array.shape, (std::vector<uint64_t>{1, 1, 6, 10}));
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 10; ++x) ASSERT_EQ(array.values[y * 10 + x], Expected(0, x, y)) << x << " " << y;
  }
}

// Runs f and requires a ToolError whose text contains all the parts. Other exception types are not
// caught here, so they reach gtest and fail the test. parts must not be empty, as the first one is
// used to report a missing error.
void ExpectError(const std::function<void()>& f, const std::vector<std::string>& parts) {
  try {
    f();
    ADD_FAILURE() << "no error; expected one containing " << parts[0];
  } catch (const ToolError& e) {
    for (const std::string& p : parts) EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
  }
}

TEST(Exr, RefusesWhatItCannotReadNamingTheFileAndReason) {
  TempDir dir("exr_refusals");
  const std::string good = dir / "good.exr";
  WriteWithLibrary(good, {{"B"}, {"G"}, {"R"}}, Imath::Box2i({0, 0}, {15, 7}), Imath::Box2i({0, 0}, {15, 7}));
  std::string bytes = testing::Slurp(good);

  const std::string truncated = dir / "truncated.exr";
  // Only the end of the file is cut, so the header is still whole and the failure comes while the
  // pixels are read.
  std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() - 40);
  const std::string header_only = dir / "header_only.exr";
  // 30 bytes end inside the header, in its channel list, so opening the file already fails.
  std::ofstream(header_only, std::ios::binary) << bytes.substr(0, 30);
  const std::string text = dir / "text.exr";
  std::ofstream(text) << "not an image\n";
  const std::string uint_file = dir / "uint.exr";
  WriteWithLibrary(uint_file, {{"R"}, {"id", Imf::UINT}}, Imath::Box2i({0, 0}, {3, 3}), Imath::Box2i({0, 0}, {3, 3}));
  const std::string layers = dir / "layers.exr";
  WriteWithLibrary(layers, {{"diffuse.R"}, {"specular.R"}}, Imath::Box2i({0, 0}, {3, 3}), Imath::Box2i({0, 0}, {3, 3}));
  const std::string multi = dir / "multi.exr";
  {
    // The library requires the parts of a multi-part file to have different names and a type. The
    // names appear again in the expected message.
    std::vector<Imf::Header> headers(2, Imf::Header(4, 4));
    headers[0].setName("beauty");
    headers[1].setName("motion");
    for (Imf::Header& h : headers) {
      h.setType(Imf::SCANLINEIMAGE);
      h.channels().insert("R", Imf::Channel(Imf::HALF));
    }
    Imf::MultiPartOutputFile file(multi.c_str(), headers.data(), 2);
    for (int part = 0; part < 2; ++part) {
      // 4 x 4 zeros, kept alive in the loop body until the part's pixels are written.
      std::vector<Imath::half> zeros(16);
      Imf::OutputPart out(file, part);
      Imf::FrameBuffer frame;
      frame.insert("R", Imf::Slice::Make(Imf::HALF, zeros.data(), headers[part].dataWindow()));
      out.setFrameBuffer(frame);
      out.writePixels(4);
    }
  }

  // ReadExr is needed here because this file opens without error. Most cases below fail in the
  // ExrFile constructor, before any pixels are asked for.
  ExpectError([&] { ReadExr(truncated); }, {truncated, "cannot read the pixels"});
  // Braces matter: as a statement, ExrFile(header_only); would declare a variable named
  // header_only instead of opening the file.
  ExpectError([&] { ExrFile{header_only}; }, {header_only, "cannot read the EXR file"});
  ExpectError([&] { ExrFile{text}; }, {text, "cannot read the EXR file"});
  ExpectError([&] { ExrFile{dir / "missing.exr"}; }, {"missing.exr", "does not exist"});
  ExpectError([&] { ExrFile{dir.path()}; }, {"is a directory"});
  ExpectError([&] { ExrFile(good, {"R", "Z"}); }, {good, "no channel 'Z'", "B, G, R"});
  ExpectError([&] { ExrFile(good, {"R", "R"}); }, {good, "channel R is chosen twice"});
  ExpectError([&] { ExrFile{uint_file}; }, {uint_file, "channel id is UINT", "only HALF and FLOAT"});
  // The UINT channel is an obstacle only when it is read; choosing R alone makes the same file
  // usable.
  EXPECT_EQ(ExrFile(uint_file, {"R"}).header().shape, (std::vector<uint64_t>{1, 1, 4, 4})) << "UINT not chosen";
  // Both layers end in R, so the short name does not decide between them. The full name in the
  // next check does.
  ExpectError([&] { ExrFile(layers, {"R"}); }, {layers, "'R' is ambiguous", "diffuse.R, specular.R"});
  EXPECT_EQ(ExrFile(layers, {"specular.R"}).channels(), (std::vector<std::string>{"specular.R"}));
  ExpectError([&] { ExrFile{multi}; }, {multi, "2 parts (beauty, motion)", "single-part"});
  // An uncompressed chunk shorter than its rows: the library would fill the rest of the rows
  // from memory it never wrote.
  const std::string short_chunk = dir / "short_chunk.exr";
  {
    // Each row is 4 halves, 8 bytes, and without compression each row is a chunk of its own.
    Imf::Header header(4, 2);
    header.compression() = Imf::NO_COMPRESSION;
    header.channels().insert("Y", Imf::Channel(Imf::HALF));
    std::vector<Imath::half> zeros(8);
    Imf::FrameBuffer frame;
    frame.insert("Y", Imf::Slice::Make(Imf::HALF, zeros.data(), header.dataWindow()));
    Imf::OutputFile file(short_chunk.c_str(), header);
    file.setFrameBuffer(frame);
    file.writePixels(2);
  }
  {
    std::string data = testing::Slurp(short_chunk);
    // Steps over the attribute's name with its NUL (18), the type "float" with its NUL (6), the
    // size field (4), the value (4) and the NUL that ends the header (1). The table of chunk
    // offsets starts right there.
    const size_t table = data.find("screenWindowWidth") + 18 + 6 + 4 + 4 + 1;  // after the header's last attribute
    uint64_t first_chunk = 0;
    // Table entries are 8-byte offsets from the start of the file. The format is little-endian, so
    // copying the bytes directly relies on a little-endian host.
    std::memcpy(&first_chunk, &data[table], 8);
    const int32_t shorter = 4;  // of the row's 8 bytes
    // A scan-line chunk begins with its row number in 4 bytes, followed by the size of its data in
    // 4 bytes. Only that size changes; the pixel bytes stay in the file.
    std::memcpy(&data[first_chunk + 4], &shorter, 4);
    std::ofstream(short_chunk, std::ios::binary | std::ios::trunc) << data;
  }
  ExpectError([&] { ReadExr(short_chunk); },
              {short_chunk, "the uncompressed chunk of rows 0 to 0 holds 4 bytes; its pixels need 8"});
  const std::string wide = dir / "wide.exr";
  // From -3 to 65533 is 65537 columns, one more than the limit. The display window is a single
  // pixel, so it is the data window that is being judged.
  WriteWithLibrary(wide, {{"R"}}, Imath::Box2i({-3, 0}, {65533, 0}), Imath::Box2i({0, 0}, {0, 0}));
  ExpectError([&] { ExrFile{wide}; }, {wide, "(-3, 0) to (65533, 0) is 65537 x 1 pixels", "1 to 65536 pixels"});
}

// Every prefix of a file, and every byte of its header changed, reads or fails with a ToolError
// naming the file: the library's exceptions never escape and nothing crashes.
TEST(Exr, DamagedFilesFailWithToolErrors) {
  TempDir dir("exr_damaged");
  const std::string whole = dir / "whole.exr";
  WriteExr(whole, MakeArray({1, 3, 6, 5}, testing::Random(90, 0, 1, 9), NpyDType::kFloat16));
  const std::string bytes = testing::Slurp(whole);
  const std::string damaged = dir / "damaged.exr";
  // Overwrites the same file with the content and tells whether it could be read. A ToolError must
  // begin with the path; any other exception passes through and fails the test.
  const auto read = [&](const std::string& content) {
    std::ofstream(damaged, std::ios::binary | std::ios::trunc) << content;
    try {
      ReadExr(damaged);
      return true;
    } catch (const ToolError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(damaged + ": ", 0), 0u) << e.what();
      return false;
    }
  };
  // From the empty file to one lacking just its last byte, each prefix has to fail.
  for (size_t size = 0; size < bytes.size(); ++size) EXPECT_FALSE(read(bytes.substr(0, size))) << size;
  const size_t header_end = bytes.find("\0\0", bytes.find("screenWindowWidth")) + 10;
  for (size_t at = 0; at < header_end && at < bytes.size(); ++at) {
    // Flips the lowest bit, the highest bit, or all eight bits of the byte.
    for (const char flip : {'\x01', '\x80', '\xff'}) {
      std::string changed = bytes;
      changed[at] = static_cast<char>(changed[at] ^ flip);
      // The result is ignored on purpose: a changed byte can still leave a readable file. What
      // counts is that a failure has the right type and message, which the lambda checks.
      read(changed);
    }
  }
}

// Read in strips of one chunk's rows up to the whole image, every layout gives the values it
// was written with: scan lines of each block height, bottom-up files, tiles, a data window off
// the origin, HALF and FLOAT channels mixed (a last strip shorter than the others, too).
TEST(Exr, ReadsEveryLayoutInStripsValueForValue) {
  TempDir dir("exr_strips");
  const Imath::Box2i window({-3, 5}, {33, 49});  // 37 x 45
  // Listed in the order in which the planes are expected back, so the index i serves both for
  // writing a channel and for its plane.
  const std::vector<Channel> channels = {{"R"}, {"G", Imf::FLOAT}, {"B"}, {"Z"}};
  struct Layout {
    const char* name;
    Imf::Compression compression;
    Imf::LineOrder order;
    int tile;  // 0: scan lines
  };
  // The image size is no multiple of any block of more than one row: 45 rows make blocks of 16, 16
  // and 13, or 32 and 13. Tiles of 8 and 12 leave partial tiles at the right and the bottom.
  const Layout layouts[] = {
      {"uncompressed", Imf::NO_COMPRESSION, Imf::INCREASING_Y, 0},
      {"ZIP, 16 rows a block", Imf::ZIP_COMPRESSION, Imf::INCREASING_Y, 0},
      {"PIZ, 32 rows a block, bottom up", Imf::PIZ_COMPRESSION, Imf::DECREASING_Y, 0},
      {"ZIPS, one row a block", Imf::ZIPS_COMPRESSION, Imf::INCREASING_Y, 0},
      {"tiles of 8, RLE", Imf::RLE_COMPRESSION, Imf::INCREASING_Y, 8},
      {"tiles of 12, random order", Imf::ZIP_COMPRESSION, Imf::RANDOM_Y, 12},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    // One path serves all layouts; each is written, closed and read before the next replaces it.
    const std::string path = dir / "layout.exr";
    Imf::Header header(window, window);
    header.compression() = l.compression;
    header.lineOrder() = l.order;
    for (const Channel& c : channels) header.channels().insert(c.name, Imf::Channel(c.type));
    const int w = 37, h = 45;
    std::vector<std::vector<float>> floats(channels.size());
    std::vector<std::vector<Imath::half>> halves(channels.size());
    Imf::FrameBuffer frame;
    for (size_t i = 0; i < channels.size(); ++i) {
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          floats[i].push_back(Expected(i, x, y));
          // The largest value is 30 + 0.25 * 476 = 149, where a half still has steps of 1/8, so
          // quarters are exact. That is why the float copies can be the expected values for HALF
          // channels too.
          halves[i].push_back(Imath::half(floats[i].back()));
        }
      }
      frame.insert(channels[i].name, channels[i].type == Imf::FLOAT
                                         ? Imf::Slice::Make(Imf::FLOAT, floats[i].data(), window)
                                         : Imf::Slice::Make(Imf::HALF, halves[i].data(), window));
    }
    if (l.tile > 0) {
      // The tile description has to be in the header before the file object is built from it.
      header.setTileDescription(Imf::TileDescription(l.tile, l.tile));
      Imf::TiledOutputFile file(path.c_str(), header);
      file.setFrameBuffer(frame);
      file.writeTiles(0, file.numXTiles() - 1, 0, file.numYTiles() - 1);
    } else {
      Imf::OutputFile file(path.c_str(), header);
      file.setFrameBuffer(frame);
      file.writePixels(h);
    }
    // The planes in the default order: R, G, B, then Z.
    std::vector<float> expected;
    for (size_t i = 0; i < channels.size(); ++i) expected.insert(expected.end(), floats[i].begin(), floats[i].end());
    // One byte is less than a row and forces the smallest strips. The second size is 20 rows of 37
    // pixels with 4 channels of 4 bytes, 11840 bytes, and 20 is no multiple of the larger blocks
    // or the tiles, so strip and block borders do not coincide.
    for (const uint64_t strip_bytes : {uint64_t{1}, uint64_t{37 * 4 * 4 * 20}, ExrFile::kStripBytes}) {
      // Opened anew for each strip size, so no read depends on the state another one left behind.
      ExrFile file(path);
      ASSERT_EQ(file.header().shape, (std::vector<uint64_t>{1, 4, 45, 37}));
      EXPECT_EQ(file.ReadValues(strip_bytes), expected) << "strips of about " << strip_bytes << " bytes";
    }
  }
}

// A damaged header fails the read having cost about the memory of what the file holds: a data
// window changed to 16000 x 16000 on a file of 960 x 540 claims 3 GB of values and fails at the
// first chunk the file does not have; tiles of 26116 x 1024 pixels on an image of 96 x 54 are
// refused before the library allocates them; an attribute whose size says 2 GB (the library
// reads an attribute's value into memory of that size) is refused before the library reads it.
// Each read runs in a child process, whose peak memory the parent reads.
TEST(Exr, ADamagedHeaderCostsTheMemoryOfWhatTheFileHolds) {
  TempDir dir("exr_claims");
  const std::string whole = dir / "whole.exr";
  {
    Imf::Header header(960, 540);
    header.compression() = Imf::PIZ_COMPRESSION;
    // A string attribute with no effect on the pixels; one of the cases below changes its declared
    // size.
    header.insert("owner", Imf::StringAttribute("a capture"));
    for (const char* c : {"R", "G", "B"}) header.channels().insert(c, Imf::Channel(Imf::HALF));
    const std::vector<float> noise = testing::Random(960 * 540, 0, 1, 11);
    std::vector<Imath::half> plane(noise.begin(), noise.end());
    Imf::FrameBuffer frame;
    // The three channels share one buffer, so their planes are equal. Only the size of the file
    // matters here, not its values.
    for (const char* c : {"R", "G", "B"}) frame.insert(c, Imf::Slice::Make(Imf::HALF, plane.data(), header.dataWindow()));
    Imf::OutputFile file(whole.c_str(), header);
    file.setFrameBuffer(frame);
    file.writePixels(540);
  }
  const std::string tiled = dir / "tiled.exr";
  {
    Imf::Header header(96, 54);
    header.setTileDescription(Imf::TileDescription(16, 16));
    header.channels().insert("R", Imf::Channel(Imf::FLOAT));
    std::vector<float> plane(96 * 54, 0.5f);
    Imf::FrameBuffer frame;
    frame.insert("R", Imf::Slice::Make(Imf::FLOAT, plane.data(), header.dataWindow()));
    Imf::TiledOutputFile file(tiled.c_str(), header);
    file.setFrameBuffer(frame);
    file.writeTiles(0, file.numXTiles() - 1, 0, file.numYTiles() - 1);
  }
  const std::string bytes = testing::Slurp(whole);
  // Returns a copy of the file with some 32-bit words replaced. An attribute is stored as its
  // name, NUL, type, NUL, a 4-byte size and then the value, so offset 0 after the two names
  // changes the size and offset 4 changes the value. An empty original stands for the large PIZ
  // file.
  const auto patched = [&](const std::string& attribute, size_t offset, const std::vector<int32_t>& words,
                           const std::string& original = {}) {
    std::string changed = original.empty() ? bytes : original;
    const size_t at = changed.find(attribute);
    EXPECT_NE(at, std::string::npos) << attribute;
    std::memcpy(&changed[at + attribute.size() + offset], words.data(), words.size() * sizeof(int32_t));
    return changed;
  };
  // The attribute strings contain NUL bytes, so they are built with explicit lengths: 10 + 1 + 5 +
  // 1 = 17 for dataWindow and box2i. A plain literal would end at the first NUL. 0x7ffffff0 is the
  // 2147483632 of the message.
  const struct {
    const char* what;
    std::string bytes;
    std::string message;  // after the file's name
  } cases[] = {
      {"data window", patched(std::string("dataWindow\0box2i\0", 17), 4, {0, 0, 15999, 15999}),
       "cannot read the pixels: "},
      {"attribute size", patched(std::string("owner\0string\0", 13), 0, {0x7ffffff0}),
       "cannot read the EXR file: its header attribute 'owner' (string) declares 2147483632 bytes, which the file of "},
      // The library allocates several whole tiles before it reads one.
      {"tile size", patched(std::string("tiles\0tiledesc\0", 15), 4, {26116, 1024}, testing::Slurp(tiled)),
       "cannot read the pixels: its tiles of 26116 x 1024 pixels are larger than the image of 96 x 54; tiles larger "
       "than the image are read up to 1048576 pixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "claims.exr";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    // The child's exception cannot cross into the parent, so its text is sent through this pipe.
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    // The child ends with _exit, which runs no destructors or exit handlers. Otherwise its copy of
    // dir could clean up files the parent still uses, and gtest could carry on in two processes.
    if (child == 0) {
      // Sent when the read succeeds. It matches none of the expected messages, so an unexpected
      // success fails the check in the parent.
      std::string message = "read";
      try {
        ReadExr(path);
      } catch (const std::exception& e) {
        message = e.what();
      }
      (void)!::write(pipe_ends[1], message.data(), message.size());
      ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string message;
    char buffer[4096];
    // Ends when read returns 0, which happens only once all write ends are closed; the parent
    // therefore closes its own first. Draining the pipe before waiting also means that a long
    // message cannot block the child.
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<size_t>(n));
    ::close(pipe_ends[0]);
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child. A figure for all children together would keep the
    // highest peak of earlier cases.
    ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
    // A child that dies before writing leaves the message empty, which fails here as well.
    EXPECT_EQ(message.rfind(path + ": " + c.message, 0), 0u) << message;
    // Linux gives ru_maxrss in KiB, so the limit is 256 MiB, far below the 3 GB or 2 GB that two
    // of the damaged headers claim.
    EXPECT_LT(usage.ru_maxrss, 256 * 1024) << "peak KiB of the child";
  }
}

TEST(Exr, EncodeRefusesShapesAndNamesThatDoNotFit) {
  const NpyArray batch = MakeArray({2, 1, 2, 2}, std::vector<float>(8));
  ExpectError([&] { EncodeExr(batch, {}, "o.exr"); }, {"o.exr", "one image", "(2, 1, 2, 2)"});
  // Three dimensions are accepted as planes, rows and columns: two planes of 2 x 2, with no batch
  // dimension.
  const NpyArray two = MakeArray({2, 2, 2}, std::vector<float>(8));
  EXPECT_NO_THROW(EncodeExr(two, {}, "o.exr"));
  ExpectError([&] { EncodeExr(two, {"x"}, "o.exr"); }, {"o.exr", "1 channel names (x) for 2 planes"});
  ExpectError([&] { EncodeExr(two, {"x", "x"}, "o.exr"); }, {"o.exr", "x is given twice"});
  // Names the library would keep differently (255 bytes, up to a NUL) would merge two planes.
  const std::string longest(255, 'n');
  // Both names are 256 bytes and differ only in the last one, so cutting them to 255 would make
  // them equal.
  ExpectError([&] { EncodeExr(two, {longest + "a", longest + "b"}, "o.exr"); },
              {"o.exr", "is 256 bytes long; OpenEXR keeps at most 255 bytes of a name"});
  // The explicit length 3 keeps the NUL and the letter after it in the string. The message shows
  // the NUL as a backslash and a 0.
  ExpectError([&] { EncodeExr(two, {std::string("R\0a", 3), std::string("R\0b", 3)}, "o.exr"); },
              {"o.exr", "channel name 'R\\0a' holds a NUL byte, where OpenEXR would end it"});
  // Exactly 255 bytes each and different only in the last byte, so names at the limit are accepted
  // and still told apart.
  EXPECT_NO_THROW(EncodeExr(two, {longest, longest.substr(1) + "m"}, "o.exr"));
  // Two planes get numbered names, while three are taken as colour.
  EXPECT_EQ(DefaultChannelNames(2), (std::vector<std::string>{"c0", "c1"}));
  EXPECT_EQ(DefaultChannelNames(3), (std::vector<std::string>{"R", "G", "B"}));
}

}  // namespace
}  // namespace qvx::taau::host
