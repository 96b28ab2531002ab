/*
 * Reads and writes NumPy .npy files of float32 or float16 elements, which NpyArray holds as float
 * in both cases. Bytes in memory (ParseNpy) and files (NpyFile) take the same steps: HeaderEnd
 * finds where the data starts, ParseHeader turns the dictionary into a dtype and shape,
 * CheckDataSize compares the shape with the bytes present, and then Decode fills the values.
 * Writing goes the other way, with NpyHeader building the padded front and the elements appended
 * to it. The checks at the end hold shapes to what operators take. Problems found here are thrown
 * as ToolError starting with the name of the input.
 */
#include "tools/io/npy.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>

#include "host/half.h"

namespace qvx::taau::host {
namespace {

constexpr std::string_view kMagic = "\x93NUMPY";

[[noreturn]] void Fail(const std::string& name, const std::string& what) {
  throw ToolError(name + ": " + what);
}

// The header is a Python dict literal: {'descr': '<f4', 'fortran_order': False, 'shape': (1, 3), }
class HeaderParser {
 public:
  // Both arguments are kept by reference, so the header text and the name must outlive the parser.
  HeaderParser(std::string_view text, const std::string& name) : text_(text), name_(name) {}

  // Keys may come in any order, and a repeated key overwrites the earlier value. The optionals
  // tell a missing key from one whose value is False or an empty shape.
  void Parse() {
    Expect('{');
    while (!Accept('}')) {
      const std::string key = ParseString();
      Expect(':');
      if (key == "descr") {
        descr = ParseString();
      } else if (key == "fortran_order") {
        fortran_order = ParseBool();
      } else if (key == "shape") {
        shape = ParseTuple();
      } else {
        Fail(name_, "unexpected header key '" + key + "'");
      }
      // A comma may be followed by another key or by the closing brace, so the trailing comma
      // NumPy writes is accepted.
      if (!Accept(',')) {
        Expect('}');
        break;
      }
    }
    // The padding spaces and the newline at the end of the header are consumed here; what is left
    // after them is an error.
    SkipSpace();
    if (pos_ != text_.size()) Fail(name_, "malformed header: text after the dictionary");
    if (!descr) Fail(name_, "malformed header: no 'descr'");
    if (!fortran_order) Fail(name_, "malformed header: no 'fortran_order'");
    if (!shape) Fail(name_, "malformed header: no 'shape'");
  }

  std::optional<std::string> descr;
  std::optional<bool> fortran_order;
  std::optional<std::vector<uint64_t>> shape;

 private:
  void SkipSpace() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  // Skips white space even when the character does not match, which is harmless because white
  // space between tokens has no meaning here.
  bool Accept(char c) {
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void Expect(char c) {
    if (!Accept(c)) Fail(name_, std::string("malformed header: expected '") + c + "'");
  }
  // Takes the text up to the next quote of the same kind. Backslashes are kept as ordinary
  // characters, so an escaped quote would end the string.
  std::string ParseString() {
    SkipSpace();
    if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"')) {
      Fail(name_, "malformed header: expected a quoted string");
    }
    const char quote = text_[pos_++];
    const size_t end = text_.find(quote, pos_);
    if (end == std::string_view::npos) Fail(name_, "malformed header: unterminated string");
    std::string value(text_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return value;
  }
  bool ParseBool() {
    SkipSpace();
    for (const auto& [word, value] : {std::pair{std::string_view("True"), true}, {"False", false}}) {
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return value;
      }
    }
    Fail(name_, "malformed header: 'fortran_order' is not True or False");
  }
  // Accepts "()" as a scalar's empty shape, and "(3,)" as well as "(3)" as one extent of 3. Signs
  // and other non-digits are refused.
  std::vector<uint64_t> ParseTuple() {
    Expect('(');
    std::vector<uint64_t> dims;
    while (!Accept(')')) {
      SkipSpace();
      uint64_t value = 0;
      const size_t start = pos_;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
        const uint64_t digit = static_cast<uint64_t>(text_[pos_] - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161 a digit 5 gives exactly the 64-bit maximum and passes, while a 6 is
        // refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
          Fail(name_, "malformed header: shape extent too large");
        }
        value = value * 10 + digit;
        ++pos_;
      }
      if (pos_ == start) Fail(name_, "malformed header: shape is not a tuple of integers");
      dims.push_back(value);
      if (!Accept(',')) {
        Expect(')');
        break;
      }
    }
    return dims;
  }

  std::string_view text_;
  const std::string& name_;
  size_t pos_ = 0;
};

// The caller ensures that offset + width lies inside bytes, and width is at most 4. Bytes 0x76
// 0x00 at width 2 give 118.
uint32_t ReadLittleEndian(std::string_view bytes, size_t offset, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

}  // namespace

const char* DTypeName(NpyDType dtype) { return dtype == NpyDType::kFloat16 ? "f16" : "f32"; }
size_t DTypeSize(NpyDType dtype) { return dtype == NpyDType::kFloat16 ? 2 : 4; }

// An empty shape is a scalar and counts 1; an extent of 0 makes the count 0. The product is not
// checked here: ParseHeader has bounded it for shapes read from a file.
uint64_t NpyArray::ElementCount() const {
  uint64_t count = 1;
  for (uint64_t d : shape) count *= d;
  return count;
}

// Python's tuple notation, used in messages and in written headers alike. One extent needs the
// trailing comma, "(3,)", because "(3)" is a plain integer in Python.
std::string ShapeText(const std::vector<uint64_t>& shape) {
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  if (shape.size() == 1) text += ",";
  return text + ")";
}

namespace {

// Bytes enough for the magic string, the version and the header length of every version.
constexpr size_t kPrefixSize = 12;
// Elements decoded at a time from a file.
constexpr uint64_t kChunkElements = uint64_t{1} << 20;

// Checks the magic string and the version in the first bytes of a file (up to kPrefixSize)
// and returns where the data starts.
size_t HeaderEnd(std::string_view prefix, const std::string& name) {
  if (prefix.substr(0, kMagic.size()) != kMagic) {
    Fail(name, "not a .npy file (it does not start with the NumPy magic string)");
  }
  // Ten bytes cover the magic string, the two version bytes and the 2-byte length of version 1.
  // Later versions have a 4-byte length and are checked again below.
  if (prefix.size() < 10) Fail(name, "truncated header");
  const unsigned major = static_cast<unsigned char>(prefix[6]);
  if (major < 1 || major > 3) Fail(name, "unsupported .npy format version " + std::to_string(major));
  const size_t length_width = major == 1 ? 2 : 4;
  if (prefix.size() < 8 + length_width) Fail(name, "truncated header");
  const uint32_t length = ReadLittleEndian(prefix, 8, length_width);
  // Besides being the length of "{}", 2 is what keeps the result at 12 or more, so NpyFile can
  // subtract the prefix it has already read without going below zero.
  if (length < 2) {
    Fail(name, "malformed header: its declared length of " + std::to_string(length) +
                   " bytes cannot hold the header's dictionary");
  }
  return 8 + length_width + length;
}

// The element type and shape of the header that ends at bytes.size().
NpyArray ParseHeader(std::string_view bytes, const std::string& name) {
  // Relies on HeaderEnd having accepted the version and on bytes reaching the end of the header.
  const size_t header_start = static_cast<unsigned char>(bytes[6]) == 1 ? 10 : 12;
  HeaderParser header(bytes.substr(header_start), name);
  header.Parse();

  NpyArray array;
  const std::string& descr = *header.descr;
  if (descr == "<f4") {
    array.dtype = NpyDType::kFloat32;
  } else if (descr == "<f2") {
    array.dtype = NpyDType::kFloat16;
  } else if (descr == ">f4" || descr == ">f2") {
    Fail(name, "big-endian data ('" + descr + "') is not supported; save it little-endian ('<f" +
                   descr.substr(2) + "')");
  } else {
    Fail(name, "unsupported dtype '" + descr + "': expected float32 ('<f4') or float16 ('<f2')");
  }
  if (*header.fortran_order) Fail(name, "Fortran-order data is not supported; save it in C order");
  array.shape = *header.shape;
  uint64_t count = 1;
  for (uint64_t d : array.shape) {
    // Keeps the product within a sixteenth of the 64-bit range, so multiplying by an element size
    // of 2 or 4 later cannot overflow. The test for 0 avoids a division by zero.
    if (d != 0 && count > std::numeric_limits<uint64_t>::max() / 16 / d) {
      Fail(name, "shape " + ShapeText(array.shape) + " is too large");
    }
    count *= d;
  }
  return array;
}

// The data that follows the header must be exactly what its shape needs.
void CheckDataSize(const NpyArray& header, uint64_t present, const std::string& name) {
  // For example, shape (1, 3) of float32 needs 12 bytes. Both too few and too many are errors, so
  // a wrong shape does not pass as a shorter read.
  const uint64_t needed = header.ElementCount() * DTypeSize(header.dtype);
  if (present < needed) {
    Fail(name, "truncated data: shape " + ShapeText(header.shape) + " needs " + std::to_string(needed) +
                   " bytes, the file holds " + std::to_string(present));
  }
  if (present > needed) {
    Fail(name, std::to_string(present - needed) + " unexpected bytes after the data of shape " +
                   ShapeText(header.shape));
  }
}

// Copies with memcpy because the data need not be aligned for its type. The bytes are not swapped,
// so this expects a little-endian host.
void Decode(const char* data, uint64_t count, NpyDType dtype, float* values) {
  for (uint64_t i = 0; i < count; ++i) {
    if (dtype == NpyDType::kFloat32) {
      std::memcpy(&values[i], data + 4 * i, 4);
    } else {
      uint16_t h;
      std::memcpy(&h, data + 2 * i, 2);
      values[i] = HalfToFloat(h);
    }
  }
}

}  // namespace

NpyArray ParseNpy(std::string_view bytes, const std::string& name) {
  const size_t data_start = HeaderEnd(bytes.substr(0, kPrefixSize), name);
  // Must come before the header is parsed and before the subtraction below, which would wrap for a
  // file cut off inside its header.
  if (bytes.size() < data_start) Fail(name, "truncated header");
  NpyArray array = ParseHeader(bytes.substr(0, data_start), name);
  CheckDataSize(array, bytes.size() - data_start, name);
  array.values.resize(array.ElementCount());
  Decode(bytes.data() + data_start, array.values.size(), array.dtype, array.values.data());
  return array;
}

// Reads and checks the header and leaves the stream at the first element. The size is compared
// before values are allocated, so a huge declared shape in a small file is refused cheaply.
NpyFile::NpyFile(const std::filesystem::path& path) : file_(path) {
  std::string header(std::min<uint64_t>(file_.size(), kPrefixSize), '\0');
  file_.Read(header.data(), header.size());
  const size_t data_start = HeaderEnd(header, name());
  if (file_.size() < data_start) Fail(name(), "truncated header");
  const size_t prefix = header.size();
  // Grows the buffer in place so that the bytes already read stay at its front, and the next read
  // fetches just the rest of the header.
  header.resize(data_start);
  file_.Read(header.data() + prefix, data_start - prefix);
  header_ = ParseHeader(header, name());
  CheckDataSize(header_, file_.size() - data_start, name());
}

// Continues from the stream's current position, so the values can be read once per NpyFile; it
// does not seek back to the data.
std::vector<float> NpyFile::ReadValues() {
  std::vector<float> values;
  try {
    values.resize(header_.ElementCount());
  } catch (const std::exception&) {  // the allocation failed
    Fail(name(), "shape " + ShapeText(header_.shape) + " does not fit in memory");
  }
  const size_t item = DTypeSize(header_.dtype);
  // Converting in chunks keeps the raw bytes to at most 4 MiB beside the values, instead of a
  // second copy of the whole file.
  std::vector<char> chunk(std::min<uint64_t>(values.size(), kChunkElements) * item);
  for (uint64_t done = 0; done < values.size();) {
    const uint64_t count = std::min<uint64_t>(values.size() - done, kChunkElements);
    file_.Read(chunk.data(), count * item);
    Decode(chunk.data(), count, header_.dtype, values.data() + done);
    done += count;
  }
  return values;
}

NpyArray ReadNpy(const std::filesystem::path& path) {
  NpyFile file(path);
  NpyArray array = file.header();
  array.values = file.ReadValues();
  return array;
}

namespace {

// The header of a .npy file of dtype and shape, padded so that data_bytes of data follow it.
std::string NpyHeader(NpyDType dtype, const std::vector<uint64_t>& shape, size_t data_bytes) {
  std::string header = std::string("{'descr': '") + (dtype == NpyDType::kFloat16 ? "<f2" : "<f4") +
                       "', 'fortran_order': False, 'shape': " + ShapeText(shape) + ", }";
  // Data starts at a multiple of 64 bytes; the header ends with a newline.
  const bool wide = header.size() + 1 + 10 > 65535;
  // Version 1 stores the length in 2 bytes and version 2 in 4, so the prefix is 10 or 12 bytes.
  const size_t prefix = wide ? 12 : 10;
  // For '<f4' and shape (1, 3) the dictionary has 59 characters: 10 + 59 + 1 rounds up to 128, so
  // 58 spaces are added and the stored length is 118.
  const size_t total = (prefix + header.size() + 1 + 63) / 64 * 64;
  header.append(total - prefix - header.size() - 1, ' ');
  header.push_back('\n');

  std::string bytes;
  // data_bytes serves to reserve room, so appending the elements need not move the header.
  bytes.reserve(prefix + header.size() + data_bytes);
  bytes = kMagic;
  bytes.push_back(static_cast<char>(wide ? 2 : 1));
  bytes.push_back(0);
  // The length goes out low byte first, in the 2 or 4 bytes left between the version and the
  // dictionary.
  for (size_t i = 0; i < prefix - 8; ++i) bytes.push_back(static_cast<char>((header.size() >> (8 * i)) & 0xFF));
  bytes += header;
  return bytes;
}

}  // namespace

// The elements alone, without a header, in the host's byte order. Float16 narrows each value, so
// precision and range beyond a half are lost.
std::vector<uint8_t> ElementBytes(const std::vector<float>& values, NpyDType dtype) {
  std::vector<uint8_t> bytes(values.size() * DTypeSize(dtype));
  if (dtype == NpyDType::kFloat16) {
    for (size_t i = 0; i < values.size(); ++i) {
      const uint16_t h = FloatToHalf(values[i]);
      std::memcpy(bytes.data() + 2 * i, &h, 2);
    }
  } else if (!values.empty()) {
    // Skipped for an empty vector, whose data pointer may be null; memcpy must not be given one
    // even for 0 bytes.
    std::memcpy(bytes.data(), values.data(), bytes.size());
  }
  return bytes;
}

// The shape goes into the header while the data length comes from values, so the two must agree or
// the readers above refuse the result.
std::string EncodeNpy(const NpyArray& array) {
  const size_t item = DTypeSize(array.dtype);
  std::string bytes = NpyHeader(array.dtype, array.shape, array.values.size() * item);
  const size_t data_start = bytes.size();
  bytes.resize(data_start + array.values.size() * item);
  char* data = bytes.data() + data_start;
  for (size_t i = 0; i < array.values.size(); ++i) {
    if (array.dtype == NpyDType::kFloat32) {
      std::memcpy(data + 4 * i, &array.values[i], 4);
    } else {
      const uint16_t h = FloatToHalf(array.values[i]);
      std::memcpy(data + 2 * i, &h, 2);
    }
  }
  return bytes;
}

// The elements are already in their stored form and are appended without conversion; dtype must
// describe them correctly.
std::string EncodeNpy(const TypedElementView& array) {
  std::string bytes = NpyHeader(array.dtype, array.shape, array.bytes.size());
  bytes.append(reinterpret_cast<const char*>(array.bytes.data()), array.bytes.size());
  return bytes;
}

void WriteNpy(const std::filesystem::path& path, const NpyArray& array) { WriteFile(path, EncodeNpy(array)); }

// Drops leading extents until 4 remain: (1, 1, 1, 3, 8, 8) becomes (1, 3, 8, 8), while (2, 1, 3,
// 8, 8) is refused. Removing extents of 1 leaves the element count and order alone, so values
// needs no change. Shapes of 4 or fewer extents pass unchanged.
void LimitRank(NpyArray& array, const std::string& name) {
  const size_t extra = array.shape.size() > 4 ? array.shape.size() - 4 : 0;
  for (size_t i = 0; i < extra; ++i) {
    if (array.shape[i] != 1) {
      Fail(name, "shape " + ShapeText(array.shape) + " has more than 4 extents; only leading extents of 1 may be added");
    }
  }
  // Reached once every extent to be dropped is known to be 1, so a refused array keeps its shape.
  array.shape.erase(array.shape.begin(), array.shape.begin() + static_cast<std::ptrdiff_t>(extra));
}

void RequireNchw(const NpyArray& array, const std::string& name, std::string_view role) {
  if (array.shape.size() != 4) {
    Fail(name, "expected a 4-dimensional NCHW tensor for the " + std::string(role) + ", got shape " +
                   ShapeText(array.shape));
  }
  // Extents of 0 are the operators' to refuse and those beyond 32 bits the records' (InputInfo):
  // one message for each, whoever runs the operator.
}

// Counts elements rather than dimensions, so (2,), (1, 2) and (1, 2, 1, 1) all pass.
void RequireJitter(const NpyArray& array, const std::string& name) {
  if (array.ElementCount() != 2) {
    Fail(name, "expected 2 values (x, y) for the jitter, got shape " + ShapeText(array.shape));
  }
}

}  // namespace qvx::taau::host
