/*
 * Reads and writes .npy files with the whole file held in memory. ReadNpy loads the bytes and
 * passes them to ParseNpy, which checks prefix, header, element type, shape and data size in turn
 * before it decodes anything. WriteNpy goes the other way through EncodeNpy, whose header the
 * parser here accepts. Values are floats in memory whichever type the file stores; dtype remembers
 * which one it was.
 */
#include "tools/npy.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>

#include "host/half.h"

namespace qvx::taau::host {
namespace {

// Its length, six bytes, fixes the layout that follows: major version at index 6, minor at 7,
// header length from 8.
constexpr std::string_view kMagic = "\x93NUMPY";

[[noreturn]] void Fail(const std::string& name, const std::string& what) {
  throw ToolError(name + ": " + what);
}

// The header is a Python dict literal: {'descr': '<f4', 'fortran_order': False, 'shape': (1, 3), }
class HeaderParser {
 public:
  // Neither argument is copied, so the text and the name must live as long as the parser.
  HeaderParser(std::string_view text, const std::string& name) : text_(text), name_(name) {}

  // Loops over key and value pairs until the closing brace. All three keys must turn up, in
  // whatever order, and an unknown key is an error. If a key comes twice, the last value stands.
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
      // Lets a trailing comma stand before the brace: the loop condition then finds the brace.
      if (!Accept(',')) {
        Expect('}');
        break;
      }
    }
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
  // Whitespace before c is consumed whether or not c matches, so callers may try one character
  // after another.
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
  std::string ParseString() {
    SkipSpace();
    if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"')) {
      Fail(name_, "malformed header: expected a quoted string");
    }
    const char quote = text_[pos_++];
    // Looks only for the quote that opened the string, so "it's" in double quotes is read whole.
    const size_t end = text_.find(quote, pos_);
    if (end == std::string_view::npos) Fail(name_, "malformed header: unterminated string");
    std::string value(text_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return value;
  }
  bool ParseBool() {
    SkipSpace();
    for (const auto& [word, value] : {std::pair{std::string_view("True"), true}, {"False", false}}) {
      // Case matters: "true" is refused. The characters after the word are not looked at here; the
      // comma or brace expected next catches a longer word.
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return value;
      }
    }
    Fail(name_, "malformed header: 'fortran_order' is not True or False");
  }
  std::vector<uint64_t> ParseTuple() {
    Expect('(');
    std::vector<uint64_t> dims;
    while (!Accept(')')) {
      SkipSpace();
      uint64_t value = 0;
      const size_t start = pos_;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
        const uint64_t digit = static_cast<uint64_t>(text_[pos_] - '0');
        // Rearranged so that the test itself cannot overflow: it holds exactly when value * 10 +
        // digit would exceed the 64-bit maximum.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
          Fail(name_, "malformed header: shape extent too large");
        }
        value = value * 10 + digit;
        ++pos_;
      }
      // No digit was read, as for "(-1,)" or "(,)", so this is not an extent.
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

// Puts byte i at bit 8 * i, so 0x00 0x01 gives 256. The caller must have checked that offset +
// width lies inside bytes.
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

// The product starts at 1, so shape () holds one element; an extent of 0 makes the array empty.
uint64_t NpyArray::ElementCount() const {
  uint64_t count = 1;
  for (uint64_t d : shape) count *= d;
  return count;
}

std::string ShapeText(const std::vector<uint64_t>& shape) {
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  if (shape.size() == 1) text += ",";
  return text + ")";
}

NpyArray ParseNpy(std::string_view bytes, const std::string& name) {
  if (bytes.substr(0, kMagic.size()) != kMagic) {
    Fail(name, "not a .npy file (it does not start with the NumPy magic string)");
  }
  // Makes the version byte and a two-byte length readable. Versions 2 and 3 need 12 bytes, which
  // the second size test covers.
  if (bytes.size() < 10) Fail(name, "truncated header");
  const unsigned major = static_cast<unsigned char>(bytes[6]);
  if (major < 1 || major > 3) Fail(name, "unsupported .npy format version " + std::to_string(major));
  const size_t length_width = major == 1 ? 2 : 4;
  const size_t header_start = 8 + length_width;
  if (bytes.size() < header_start) Fail(name, "truncated header");
  const size_t header_length = ReadLittleEndian(bytes, 8, length_width);
  // The size is already known to reach header_start, so the subtraction cannot wrap, and the
  // declared length is compared without being added to anything.
  if (bytes.size() - header_start < header_length) Fail(name, "truncated header");

  HeaderParser header(bytes.substr(header_start, header_length), name);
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
    // Bounds the count so that the byte size below, at most 4 per element, fits in 64 bits. An
    // extent of 0 skips the division and makes the count 0.
    if (d != 0 && count > std::numeric_limits<uint64_t>::max() / 16 / d) {
      Fail(name, "shape " + ShapeText(array.shape) + " is too large");
    }
    count *= d;
  }
  const size_t item = DTypeSize(array.dtype);
  const uint64_t data_bytes = count * item;
  const size_t data_start = header_start + header_length;
  // Cannot wrap, since the header was found to fit in bytes. The data must fill the rest exactly:
  // shape (2,) as float16 needs 4 bytes, and 3 or 5 are both refused.
  const uint64_t present = bytes.size() - data_start;
  if (present < data_bytes) {
    Fail(name, "truncated data: shape " + ShapeText(array.shape) + " needs " +
                   std::to_string(data_bytes) + " bytes, the file holds " + std::to_string(present));
  }
  if (present > data_bytes) {
    Fail(name, std::to_string(present - data_bytes) + " unexpected bytes after the data of shape " +
                   ShapeText(array.shape));
  }

  // Comes after the size checks, so the allocation is in proportion to the bytes at hand.
  array.values.resize(count);
  const char* data = bytes.data() + data_start;
  for (uint64_t i = 0; i < count; ++i) {
    if (array.dtype == NpyDType::kFloat32) {
      // memcpy is used since nothing guarantees that a file's data starts at an aligned address.
      std::memcpy(&array.values[i], data + 4 * i, 4);
    } else {
      uint16_t h;
      std::memcpy(&h, data + 2 * i, 2);
      array.values[i] = HalfToFloat(h);
    }
  }
  return array;
}

NpyArray ReadNpy(const std::filesystem::path& path) {
  const std::string name = path.string();
  std::ifstream file(path, std::ios::binary);
  if (!file) Fail(name, "cannot open the file");
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration. The bytes stay in memory until the values are decoded.
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) Fail(name, "cannot read the file");
  return ParseNpy(bytes, name);
}

// Shape and values are taken as they are, without comparing them, so values must hold
// ElementCount() elements.
std::string EncodeNpy(const NpyArray& array) {
  std::string header = std::string("{'descr': '") +
                       (array.dtype == NpyDType::kFloat16 ? "<f2" : "<f4") +
                       "', 'fortran_order': False, 'shape': " + ShapeText(array.shape) + ", }";
  // Data starts at a multiple of 64 bytes; the header ends with a newline.
  const bool wide = header.size() + 1 + 10 > 65535;
  const size_t prefix = wide ? 12 : 10;
  // Adding 63 before dividing rounds up. A float32 array of shape (1, 2, 1080, 1920) has a
  // dictionary of 71 characters: total is 128, the padding 46 spaces and the stored length 118.
  const size_t total = (prefix + header.size() + 1 + 63) / 64 * 64;
  header.append(total - prefix - header.size() - 1, ' ');
  header.push_back('\n');

  std::string bytes(kMagic);
  bytes.push_back(static_cast<char>(wide ? 2 : 1));
  bytes.push_back(0);
  // prefix - 8 is the width of the length field, 2 or 4 bytes. header.size() is taken after
  // padding, as a reader adds it to the prefix to find the data.
  for (size_t i = 0; i < prefix - 8; ++i) bytes.push_back(static_cast<char>((header.size() >> (8 * i)) & 0xFF));
  bytes += header;

  const size_t item = DTypeSize(array.dtype);
  const size_t data_start = bytes.size();
  bytes.resize(data_start + array.values.size() * item);
  char* data = bytes.data() + data_start;
  for (size_t i = 0; i < array.values.size(); ++i) {
    if (array.dtype == NpyDType::kFloat32) {
      std::memcpy(data + 4 * i, &array.values[i], 4);
    } else {
      // Narrowing happens here, so float32 values written as float16 may lose precision.
      const uint16_t h = FloatToHalf(array.values[i]);
      std::memcpy(data + 2 * i, &h, 2);
    }
  }
  return bytes;
}

void WriteNpy(const std::filesystem::path& path, const NpyArray& array) {
  // Encoded before the file is opened: opening truncates it, so a failure while encoding leaves
  // the old contents in place.
  const std::string bytes = EncodeNpy(array);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) Fail(path.string(), "cannot create the file");
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) Fail(path.string(), "cannot write the file");
}

// Checks the rank and the extents only; values are not looked at.
void RequireNchw(const NpyArray& array, const std::string& name, std::string_view role) {
  if (array.shape.size() != 4) {
    Fail(name, "expected a 4-dimensional NCHW tensor for the " + std::string(role) + ", got shape " +
                   ShapeText(array.shape));
  }
  for (uint64_t d : array.shape) {
    // The upper limit lets callers hold any extent in a uint32_t, and refusing 0 rules out empty
    // tensors.
    if (d == 0 || d > std::numeric_limits<uint32_t>::max()) {
      Fail(name, "shape " + ShapeText(array.shape) + " of the " + std::string(role) +
                     " has an extent that is 0 or does not fit in 32 bits");
    }
  }
}

void RequireJitter(const NpyArray& array, const std::string& name) {
  // Compares the product of the extents, so (1, 2) passes as well as (2,), but (2, 2) does not.
  if (array.ElementCount() != 2) {
    Fail(name, "expected 2 values (x, y) for the jitter, got shape " + ShapeText(array.shape));
  }
}

}  // namespace qvx::taau::host
