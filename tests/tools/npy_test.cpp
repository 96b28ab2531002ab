/*
 * Checks the .npy reader and writer against byte strings built by hand, so no sample files are
 * needed. Two helpers assemble the bytes: one gives a complete file with known values, the other
 * wraps a chosen header text and a chosen number of zero data bytes. The tests feed these to
 * ParseNpy, send arrays through EncodeNpy and back, and match error texts down to the file name in
 * front. The last test works on shapes alone, with no file involved.
 */
#include "tools/io/npy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace qvx::taau::host {
namespace {

// The bytes NumPy writes for np.save(f, np.array([[1.5, -2]], np.float16)): format 1.0, the
// header padded with spaces to a 64-byte boundary and ended by a newline.
std::string NumpyFloat16File() {
  std::string header = "{'descr': '<f2', 'fortran_order': False, 'shape': (1, 2), }";
  // 10 bytes of magic, version and length come before the header and 1 newline ends it, so the
  // header is 118 bytes and the data starts at byte 128.
  header.append(128 - 10 - header.size() - 1, ' ');
  header += '\n';
  std::string bytes = "\x93NUMPY";
  bytes += '\x01';
  bytes += '\x00';
  // 118 fits in one byte, so the high byte of the little-endian length is 0.
  bytes += static_cast<char>(header.size());
  bytes += '\x00';
  bytes += header;
  // The explicit length 4 is needed because the first byte is NUL, which would end a plain C
  // string at once.
  bytes += std::string("\x00\x3e\x00\xc0", 4);  // 1.5 and -2 as binary16
  return bytes;
}

// Builds a file around any header text, valid or not, with data_bytes zero bytes as data. The
// length field is 2 bytes for version 1 and 4 bytes above that, little-endian, with the upper two
// left at 0, so a header must stay under 65536 bytes.
std::string File(const std::string& header, size_t data_bytes, char version = 1) {
  std::string bytes = "\x93NUMPY";
  bytes += version;
  bytes += '\x00';
  const size_t length = header.size();
  bytes += static_cast<char>(length & 0xFF);
  bytes += static_cast<char>(length >> 8);
  if (version > 1) bytes += std::string(2, '\0');
  bytes += header;
  bytes += std::string(data_bytes, '\0');
  return bytes;
}

TEST(Npy, ReadsWhatNumpyWrites) {
  const NpyArray array = ParseNpy(NumpyFloat16File(), "a.npy");
  EXPECT_EQ(array.dtype, NpyDType::kFloat16);
  EXPECT_EQ(array.shape, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(array.values, (std::vector<float>{1.5f, -2.0f}));
}

TEST(Npy, RoundTripsBothTypesAndHeaderVersions) {
  for (NpyDType dtype : {NpyDType::kFloat32, NpyDType::kFloat16}) {
    NpyArray array;
    array.dtype = dtype;
    array.shape = {1, 3, 2, 5};
    // Quarter steps from -3 to 4.25 are exact in binary16 too, so the values can be compared for
    // equality after either type.
    for (int i = 0; i < 30; ++i) array.values.push_back(0.25f * i - 3.0f);
    const std::string bytes = EncodeNpy(array);
    EXPECT_EQ((bytes.size() - 30 * DTypeSize(dtype)) % 64, 0u) << "data starts 64-byte aligned";
    const NpyArray back = ParseNpy(bytes, "x.npy");
    EXPECT_EQ(back.dtype, dtype);
    EXPECT_EQ(back.shape, array.shape);
    EXPECT_EQ(back.values, array.values);
  }
  // Version 2 has a 4-byte header length; double quotes and no trailing comma are valid too.
  const NpyArray v2 = ParseNpy(File("{\"descr\": \"<f4\", \"fortran_order\": False, \"shape\": (2,)}\n", 8, 2), "v2.npy");
  EXPECT_EQ(v2.shape, (std::vector<uint64_t>{2}));
  // An empty shape has an element count of 1, hence the 4 data bytes. The header also goes without
  // padding and newline.
  const NpyArray scalar = ParseNpy(File("{'descr': '<f4', 'fortran_order': False, 'shape': (), }", 4), "s.npy");
  EXPECT_TRUE(scalar.shape.empty());
  EXPECT_EQ(scalar.values.size(), 1u);
}

TEST(Npy, Float16WritesRoundToNearestEven) {
  NpyArray array;
  array.dtype = NpyDType::kFloat16;
  array.shape = {2};
  // Halves just above 1 are 1/1024 apart. The first value ties between 1 and 1 + 1/1024 and goes
  // down to the even 1; the second ties between 1 + 1/1024 and 1 + 2/1024 and goes up. Truncating
  // would fail the second, rounding ties up the first.
  array.values = {1.0f + 1.0f / 2048, 1.0f + 3.0f / 2048};  // both halfway between halves
  const NpyArray back = ParseNpy(EncodeNpy(array), "h.npy");
  EXPECT_EQ(back.values, (std::vector<float>{1.0f, 1.0f + 2.0f / 1024}));
}

TEST(Npy, BadFilesNameTheFileAndTheFault) {
  // Shape (2, 3) of 4-byte floats needs 24 data bytes; the cases with 23 and 25 miss that by one
  // on either side.
  const std::string good_header = "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }";
  struct Case {
    const char* what;
    std::string bytes;
    // A part of the expected error text, searched for anywhere in it.
    const char* message;
  };
  const Case cases[] = {
      {"not npy", "PK\x03\x04 a zip file", "bad.npy: not a .npy file"},
      {"empty", "", "not a .npy file"},
      {"magic only", "\x93NUMPY\x01", "truncated header"},
      {"header cut", File(good_header, 24).substr(0, 30), "truncated header"},
      {"float64", File("{'descr': '<f8', 'fortran_order': False, 'shape': (2,), }", 16),
       "unsupported dtype '<f8': expected float32 ('<f4') or float16 ('<f2')"},
      {"int32", File("{'descr': '<i4', 'fortran_order': False, 'shape': (2,), }", 8), "unsupported dtype '<i4'"},
      {"big-endian", File("{'descr': '>f4', 'fortran_order': False, 'shape': (2,), }", 8),
       "big-endian data ('>f4') is not supported"},
      {"fortran", File("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 3), }", 24), "Fortran-order"},
      {"data cut", File(good_header, 23), "truncated data: shape (2, 3) needs 24 bytes, the file holds 23"},
      {"data long", File(good_header, 25), "1 unexpected bytes after the data"},
      {"no shape", File("{'descr': '<f4', 'fortran_order': False, }", 0), "no 'shape'"},
      {"bad shape", File("{'descr': '<f4', 'fortran_order': False, 'shape': (2, x), }", 0), "not a tuple of integers"},
      {"version 9", File(good_header, 24, 9), "unsupported .npy format version 9"},
  };
  for (const Case& c : cases) {
    try {
      ParseNpy(c.bytes, "bad.npy");
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const ToolError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
      // rfind with position 0 can match only at the start, so the file name has to lead the
      // message.
      EXPECT_EQ(std::string(e.what()).rfind("bad.npy: ", 0), 0u) << c.what << ": " << e.what();
    }
  }
}

TEST(Npy, MissingFileIsAnError) {
  EXPECT_THROW(ReadNpy("/nonexistent/dir/x.npy"), ToolError);
}

TEST(Npy, ShapeChecksForTensorsAndJitter) {
  NpyArray array;
  array.shape = {3, 4, 5};
  try {
    RequireNchw(array, "c.npy", "color");
    ADD_FAILURE() << "rank 3 accepted";
  } catch (const ToolError& e) {
    EXPECT_STREQ(e.what(), "c.npy: expected a 4-dimensional NCHW tensor for the color, got shape (3, 4, 5)");
  }
  // Extents are the operators' to refuse (an empty one with their own message), not the file's.
  for (std::vector<uint64_t> shape : {std::vector<uint64_t>{1, 3, 4, 5}, {1, 3, 0, 5}}) {
    // The values stay empty throughout, as the shape is what these checks look at.
    array.shape = shape;
    EXPECT_NO_THROW(RequireNchw(array, "c.npy", "color")) << ShapeText(shape);
  }

  // Two elements are enough whatever the rank.
  for (std::vector<uint64_t> shape : {std::vector<uint64_t>{2}, {1, 2}, {2, 1, 1}}) {
    array.shape = shape;
    EXPECT_NO_THROW(RequireJitter(array, "j.npy")) << ShapeText(shape);
  }
  array.shape = {3};
  try {
    RequireJitter(array, "j.npy");
    ADD_FAILURE() << "3 values accepted";
  } catch (const ToolError& e) {
    EXPECT_STREQ(e.what(), "j.npy: expected 2 values (x, y) for the jitter, got shape (3,)");
  }
}

}  // namespace
}  // namespace qvx::taau::host
