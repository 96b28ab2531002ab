#include "host/library_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace qvx::taau::host {
namespace {

// Little- or big-endian reads at an offset the caller has checked.
class Reader {
 public:
  Reader(std::span<const uint8_t> bytes, bool big_endian) : bytes_(bytes), big_(big_endian) {}

  bool Has(uint64_t offset, uint64_t size) const { return offset <= bytes_.size() && size <= bytes_.size() - offset; }
  uint64_t Read(uint64_t offset, int size) const {
    uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
      const uint64_t byte = bytes_[offset + (big_ ? i : size - 1 - i)];
      value = value << 8 | byte;
    }
    return value;
  }
  uint64_t size() const { return bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
  bool big_;
};

std::string Range(uint64_t offset, uint64_t size) {
  return "bytes " + std::to_string(offset) + " to " + std::to_string(offset + size);
}

std::string Beyond(const std::string& what, uint64_t offset, uint64_t size, uint64_t file_size) {
  return what + " (" + Range(offset, size) + ") lies beyond the end of the file (" + std::to_string(file_size) +
         " bytes): the file is truncated or not a library";
}

std::string CheckElf(std::span<const uint8_t> bytes) {
  if (bytes.size() < 16) return "the ELF identification is cut short";
  const bool wide = bytes[4] == 2;
  if (bytes[4] != 1 && bytes[4] != 2) return "unknown ELF class " + std::to_string(bytes[4]);
  if (bytes[5] != 1 && bytes[5] != 2) return "unknown ELF data encoding " + std::to_string(bytes[5]);
  const Reader r(bytes, bytes[5] == 2);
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
    if (phentsize < ph_min) return "program header entries of " + std::to_string(phentsize) + " bytes";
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
      if (r.Read(entry + 4, 4) == kNoBits) continue;
      const uint64_t offset = r.Read(entry + (wide ? 24 : 16), word);
      const uint64_t size = r.Read(entry + (wide ? 32 : 20), word);
      if (!r.Has(offset, size)) return Beyond("section " + std::to_string(i), offset, size, r.size());
    }
  }
  return "";
}

std::string CheckPe(std::span<const uint8_t> bytes) {
  const Reader r(bytes, false);
  if (!r.Has(0, 64)) return Beyond("the DOS header", 0, 64, r.size());
  const uint64_t pe = r.Read(0x3c, 4);
  if (!r.Has(pe, 24)) return Beyond("the PE signature and file header", pe, 24, r.size());
  if (std::memcmp(bytes.data() + pe, "PE\0\0", 4) != 0) return "no PE signature at byte " + std::to_string(pe);
  const uint64_t sections = r.Read(pe + 6, 2);
  const uint64_t symbols = r.Read(pe + 12, 4);  // the COFF symbol table, then its string table
  if (symbols != 0) {
    const uint64_t count = r.Read(pe + 16, 4);
    if (!r.Has(symbols, 18 * count + 4)) return Beyond("the symbol table", symbols, 18 * count + 4, r.size());
    const uint64_t strings = r.Read(symbols + 18 * count, 4);
    if (!r.Has(symbols + 18 * count, strings)) return Beyond("the string table", symbols + 18 * count, strings, r.size());
  }
  const uint64_t optional_size = r.Read(pe + 20, 2);
  const uint64_t optional = pe + 24;
  if (!r.Has(optional, optional_size)) return Beyond("the optional header", optional, optional_size, r.size());
  if (optional_size >= 64) {
    const uint64_t headers_size = r.Read(optional + 60, 4);  // SizeOfHeaders
    if (!r.Has(0, headers_size)) return Beyond("the headers", 0, headers_size, r.size());
  }
  const uint64_t table = optional + optional_size;
  if (!r.Has(table, 40 * sections)) return Beyond("the section table", table, 40 * sections, r.size());
  for (uint64_t i = 0; i < sections; ++i) {
    const uint64_t entry = table + 40 * i;
    const uint64_t size = r.Read(entry + 16, 4);    // SizeOfRawData
    const uint64_t offset = r.Read(entry + 20, 4);  // PointerToRawData
    if (size != 0 && !r.Has(offset, size)) return Beyond("section " + std::to_string(i), offset, size, r.size());
  }
  return "";
}

}  // namespace

std::string CheckLibraryImage(std::span<const uint8_t> bytes) {
  if (bytes.size() >= 4 && std::memcmp(bytes.data(), "\x7f" "ELF", 4) == 0) return CheckElf(bytes);
  if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') return CheckPe(bytes);
  return "";
}

std::string CheckLibraryFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::string("cannot open the file: ") + std::strerror(errno);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return "cannot read the file";
  return CheckLibraryImage(bytes);
}

}  // namespace qvx::taau::host
