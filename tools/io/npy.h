// NumPy .npy files of little-endian float32 or float16 in C order (format versions 1 to 3).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/io/files.h"

namespace qvx::taau::host {

// Every failure of the tool: the message is complete and says which file or option is wrong.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class NpyDType { kFloat32, kFloat16 };

// "f32" / "f16"; the .npy descriptors are "<f4" / "<f2".
const char* DTypeName(NpyDType dtype);
size_t DTypeSize(NpyDType dtype);

struct NpyArray {
  NpyDType dtype = NpyDType::kFloat32;
  std::vector<uint64_t> shape;
  std::vector<float> values;  // float16 elements are widened exactly

  uint64_t ElementCount() const;
};

// An array as the element bytes of its type (float16 as halves), C order, viewed: what the
// sessions hand over, encoded without widening it to floats.
struct TypedElementView {
  NpyDType dtype = NpyDType::kFloat32;
  std::vector<uint64_t> shape;
  std::span<const uint8_t> bytes;
};

// values as element bytes of dtype; float16 rounded to nearest even.
std::vector<uint8_t> ElementBytes(const std::vector<float>& values, NpyDType dtype);

// "(1, 3, 4, 5)", "(2,)" or "()".
std::string ShapeText(const std::vector<uint64_t>& shape);

// Parses the bytes of a .npy file; name is used in error messages.
NpyArray ParseNpy(std::string_view bytes, const std::string& name);

// A .npy file opened for reading. Its header is read and checked, and the file's size compared
// with what the header declares, before any data is read; errors name the file.
class NpyFile {
 public:
  explicit NpyFile(const std::filesystem::path& path);

  const std::string& name() const { return file_.name(); }
  // The element type and shape; no values.
  const NpyArray& header() const { return header_; }
  std::vector<float> ReadValues();

 private:
  InputFile file_;
  NpyArray header_;
};

NpyArray ReadNpy(const std::filesystem::path& path);

// Format 1.0 (2.0 when the header needs it); float16 values are rounded to nearest even.
std::string EncodeNpy(const NpyArray& array);
// The same file from element bytes, copied as they are.
std::string EncodeNpy(const TypedElementView& array);
void WriteNpy(const std::filesystem::path& path, const NpyArray& array);

// Drops leading extents of 1 down to four extents; a shape that keeps more is refused naming
// the file.
void LimitRank(NpyArray& array, const std::string& name);

// A 4-dimensional NCHW tensor; role names it in the error ("history colour").
void RequireNchw(const NpyArray& array, const std::string& name, std::string_view role);
// Exactly two values (x, then y) in any shape.
void RequireJitter(const NpyArray& array, const std::string& name);

}  // namespace qvx::taau::host
