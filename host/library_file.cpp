/*
 * Checks that the file ranges an ELF or PE image declares lie inside its bytes, and returns a
 * message about the first problem found, or an empty string. Both entry points wrap their input in
 * a Source and pass it to CheckImage, which picks the ELF or PE walk by the leading magic bytes.
 * The walks read fields through a Reader, which does not check bounds when reading, so a range
 * must pass Has before a field in it is read. A failed file read travels as a ReadFailure
 * exception up to CheckLibraryFile, which turns it into a message.
 */
#include "host/library_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace qvx::taau::host {
namespace {

// Where an image's bytes come from: memory, or a file read at the offsets asked for (a library's
// tables are few; reading them alone keeps a large or endless file from being read whole).
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t size() const = 0;
  // Bytes [offset, offset + count), which lie inside size(); throws ReadFailure.
  virtual void Fetch(uint64_t offset, size_t count, uint8_t* out) = 0;
};

// Carries no detail: the catch in CheckLibraryFile needs only the fact that a read failed.
struct ReadFailure {};

class MemorySource : public Source {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  void Fetch(uint64_t offset, size_t count, uint8_t* out) override {
    // An empty span's data() may be null, which memcpy must not get even for 0 bytes.
    if (count != 0) std::memcpy(out, bytes_.data() + offset, count);
  }

 private:
  std::span<const uint8_t> bytes_;
};

// Borrows the stream, which must outlive this object. The size is the one measured at the start,
// so bounds checks do not notice a file that shrinks later; Fetch does.
class FileSource : public Source {
 public:
  FileSource(std::ifstream& file, uint64_t size) : file_(file), size_(size) {}
  uint64_t size() const override { return size_; }
  void Fetch(uint64_t offset, size_t count, uint8_t* out) override {
    file_.seekg(static_cast<std::streamoff>(offset));
    file_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count));
    // A read that hits the end early sets failbit as well as eofbit, so a short read throws
    // instead of leaving part of out unfilled.
    if (!file_) throw ReadFailure{};
  }

 private:
  std::ifstream& file_;
  uint64_t size_;
};

// Little- or big-endian reads at offsets the caller has checked with Has.
class Reader {
 public:
  Reader(Source& source, bool big_endian) : source_(source), big_(big_endian) {}

  // Subtracts rather than adding offset and size, whose sum could wrap for values taken from a
  // damaged header. With a 100-byte source, offset 90 and size 20 give 20 <= 10, which is false;
  // the first test keeps the subtraction from going below zero.
  bool Has(uint64_t offset, uint64_t size) const { return offset <= source_.size() && size <= source_.size() - offset; }
  // size must be 1 to 8, the room in bytes.
  uint64_t Read(uint64_t offset, int size) const {
    uint8_t bytes[8];
    source_.Fetch(offset, static_cast<size_t>(size), bytes);
    uint64_t value = 0;
    // Takes the most significant byte first in either order. The little-endian bytes 34 12 are
    // visited from the last, giving 0x12 and then 0x1234.
    for (int i = 0; i < size; ++i) value = value << 8 | bytes[big_ ? i : size - 1 - i];
    return value;
  }
  uint64_t size() const { return source_.size(); }

 private:
  Source& source_;
  bool big_;
};

// The second number is one past the last byte: offset 0 and size 64 give "bytes 0 to 64".
std::string Range(uint64_t offset, uint64_t size) {
  return "bytes " + std::to_string(offset) + " to " + std::to_string(offset + size);
}

std::string Beyond(const std::string& what, uint64_t offset, uint64_t size, uint64_t file_size) {
  return what + " (" + Range(offset, size) + ") lies beyond the end of the file (" + std::to_string(file_size) +
         " bytes): the file is truncated or not a library";
}

std::string CheckElf(Source& source) {
  if (source.size() < 16) return Beyond("the ELF identification", 0, 16, source.size());
  // Class and encoding are single bytes, so the byte order given here does not matter; they decide
  // how everything after them is read.
  const Reader identification(source, false);
  const uint64_t elf_class = identification.Read(4, 1);
  const uint64_t encoding = identification.Read(5, 1);
  const bool wide = elf_class == 2;
  if (elf_class != 1 && elf_class != 2) return "unknown ELF class " + std::to_string(elf_class);
  if (encoding != 1 && encoding != 2) return "unknown ELF data encoding " + std::to_string(encoding);
  const Reader r(source, encoding == 2);
  // The 64-bit and 32-bit layouts differ in header size and field offsets, so each offset below is
  // chosen by wide. All the header fields read next lie within this size.
  const uint64_t header_size = wide ? 64 : 52;
  if (!r.Has(0, header_size)) return Beyond("the ELF header", 0, header_size, r.size());
  const int word = wide ? 8 : 4;
  const uint64_t phoff = r.Read(wide ? 32 : 28, word);
  const uint64_t shoff = r.Read(wide ? 40 : 32, word);
  const uint64_t phentsize = r.Read(wide ? 54 : 42, 2);
  const uint64_t phnum = r.Read(wide ? 56 : 44, 2);
  const uint64_t shentsize = r.Read(wide ? 58 : 46, 2);
  const uint64_t shnum = r.Read(wide ? 60 : 48, 2);

  const uint64_t ph_min = wide ? 56 : 32;
  if (phnum != 0) {
    // Larger entries are accepted and used as the stride; smaller ones would let the field reads
    // below run into the next entry or past the table.
    if (phentsize < ph_min) return "program header entries of " + std::to_string(phentsize) + " bytes";
    // Both factors come from 16-bit fields, so the product cannot wrap in 64 bits.
    if (!r.Has(phoff, phentsize * phnum)) return Beyond("the program header table", phoff, phentsize * phnum, r.size());
    for (uint64_t i = 0; i < phnum; ++i) {
      const uint64_t entry = phoff + i * phentsize;
      const uint64_t offset = r.Read(entry + (wide ? 8 : 4), word);
      const uint64_t filesz = r.Read(entry + (wide ? 32 : 16), word);
      if (!r.Has(offset, filesz)) return Beyond("segment " + std::to_string(i), offset, filesz, r.size());
    }
  }
  const uint64_t sh_min = wide ? 64 : 40;
  if (shnum != 0) {
    if (shentsize < sh_min) return "section header entries of " + std::to_string(shentsize) + " bytes";
    if (!r.Has(shoff, shentsize * shnum)) return Beyond("the section header table", shoff, shentsize * shnum, r.size());
    constexpr uint64_t kNoBits = 8;  // SHT_NOBITS: no file data
    for (uint64_t i = 0; i < shnum; ++i) {
      const uint64_t entry = shoff + i * shentsize;
      // Such a section, typically .bss, may declare a size larger than the whole file, so checking
      // it would refuse a good library.
      if (r.Read(entry + 4, 4) == kNoBits) continue;
      const uint64_t offset = r.Read(entry + (wide ? 24 : 16), word);
      const uint64_t size = r.Read(entry + (wide ? 32 : 20), word);
      if (!r.Has(offset, size)) return Beyond("section " + std::to_string(i), offset, size, r.size());
    }
  }
  return "";
}

std::string CheckPe(Source& source) {
  const Reader r(source, false);
  // These 64 bytes include the 4-byte field at 0x3c, which holds the offset of the PE signature.
  if (!r.Has(0, 64)) return Beyond("the DOS header", 0, 64, r.size());
  const uint64_t pe = r.Read(0x3c, 4);
  // 4 bytes of signature and 20 of file header, which covers the fields read at pe + 6 to pe + 20.
  if (!r.Has(pe, 24)) return Beyond("the PE signature and file header", pe, 24, r.size());
  if (r.Read(pe, 4) != 0x4550) return "no PE signature at byte " + std::to_string(pe);  // "PE\0\0"
  const uint64_t sections = r.Read(pe + 6, 2);
  const uint64_t symbols = r.Read(pe + 12, 4);  // the COFF symbol table, then its string table
  if (symbols != 0) {
    const uint64_t count = r.Read(pe + 16, 4);
    // Each symbol takes 18 bytes; the extra 4 are the string table's size field, which must be
    // inside the file before it is read.
    if (!r.Has(symbols, 18 * count + 4)) return Beyond("the symbol table", symbols, 18 * count + 4, r.size());
    const uint64_t strings = r.Read(symbols + 18 * count, 4);
    // The string table's size counts its own 4-byte size field, so the range starts at that field
    // and not after it.
    if (!r.Has(symbols + 18 * count, strings)) return Beyond("the string table", symbols + 18 * count, strings, r.size());
  }
  const uint64_t optional_size = r.Read(pe + 20, 2);
  const uint64_t optional = pe + 24;
  if (!r.Has(optional, optional_size)) return Beyond("the optional header", optional, optional_size, r.size());
  // The field at offset 60 ends at byte 64, so a shorter optional header does not contain it. Its
  // offset is the same in 32-bit and 64-bit images.
  if (optional_size >= 64) {
    const uint64_t headers_size = r.Read(optional + 60, 4);  // SizeOfHeaders
    if (!r.Has(0, headers_size)) return Beyond("the headers", 0, headers_size, r.size());
  }
  // The section table follows the optional header at its declared size. With pe 128 and
  // optional_size 240, optional is 152 and the table starts at 392.
  const uint64_t table = optional + optional_size;
  if (!r.Has(table, 40 * sections)) return Beyond("the section table", table, 40 * sections, r.size());
  for (uint64_t i = 0; i < sections; ++i) {
    const uint64_t entry = table + 40 * i;
    const uint64_t size = r.Read(entry + 16, 4);    // SizeOfRawData
    const uint64_t offset = r.Read(entry + 20, 4);  // PointerToRawData
    // A section without raw data has no file range, so its offset is ignored.
    if (size != 0 && !r.Has(offset, size)) return Beyond("section " + std::to_string(i), offset, size, r.size());
  }
  return "";
}

std::string CheckImage(Source& source) {
  uint8_t magic[4] = {};
  // Fetches at most what exists, so an empty or very short image reaches the size tests below
  // without a failed read.
  source.Fetch(0, std::min<uint64_t>(source.size(), 4), magic);
  // The literal is split because E is a hex digit and would otherwise be taken into the \x7f
  // escape.
  if (source.size() >= 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0) return CheckElf(source);
  if (source.size() >= 2 && magic[0] == 'M' && magic[1] == 'Z') return CheckPe(source);
  return "";
}

}  // namespace

std::string CheckLibraryImage(std::span<const uint8_t> bytes) {
  MemorySource source(bytes);
  return CheckImage(source);
}

std::string CheckLibraryFile(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  // Comes before the test of error, which may also be set for a missing path, so this case keeps
  // its own wording.
  if (status.type() == std::filesystem::file_type::not_found) return "cannot open the file: No such file or directory";
  if (error) return "cannot open the file: " + error.message();
  // Tested before opening, since opening a named pipe can block until a writer appears.
  if (!std::filesystem::is_regular_file(status)) return "not a regular file";
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::string("cannot open the file: ") + std::strerror(errno);
  const uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return "cannot read the file's size: " + error.message();
  FileSource source(file, size);
  try {
    return CheckImage(source);
  } catch (const ReadFailure&) {
    return "cannot read the file (it changed while being read?)";
  }
}

}  // namespace qvx::taau::host
