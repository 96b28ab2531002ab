// The check of a library's headers against its size, on small hand-made ELF and PE images:
// every declared table and file range inside the file passes, one byte short names what is cut.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/library_file.h"

namespace qvx::taau::host {
namespace {

void Put(std::vector<uint8_t>& image, size_t offset, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) image[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// ELF64, little-endian: the header, one program header (a segment of bytes 0 to 300) and a
// section header table of two entries at 240 (a null section, then one of bytes 120 to 160).
std::vector<uint8_t> Elf() {
  std::vector<uint8_t> image(368);
  std::memcpy(image.data(), "\x7f" "ELF\x02\x01\x01", 7);
  Put(image, 32, 64, 8);   // e_phoff
  Put(image, 40, 240, 8);  // e_shoff
  Put(image, 54, 56, 2);   // e_phentsize
  Put(image, 56, 1, 2);    // e_phnum
  Put(image, 58, 64, 2);   // e_shentsize
  Put(image, 60, 2, 2);    // e_shnum
  Put(image, 64 + 8, 0, 8);     // p_offset
  Put(image, 64 + 32, 300, 8);  // p_filesz
  Put(image, 304 + 4, 1, 4);     // sh_type PROGBITS
  Put(image, 304 + 24, 120, 8);  // sh_offset
  Put(image, 304 + 32, 40, 8);   // sh_size
  return image;
}

// PE: the DOS header pointing at 64, the file header, an optional header of 64 bytes saying
// the headers are 200 bytes, one section of raw data 200 to 300.
std::vector<uint8_t> Pe() {
  std::vector<uint8_t> image(300);
  image[0] = 'M';
  image[1] = 'Z';
  Put(image, 0x3c, 64, 4);
  std::memcpy(image.data() + 64, "PE\0\0", 4);
  Put(image, 64 + 6, 1, 2);    // NumberOfSections
  Put(image, 64 + 20, 64, 2);  // SizeOfOptionalHeader
  Put(image, 88 + 60, 200, 4);         // SizeOfHeaders
  Put(image, 152 + 16, 100, 4);        // SizeOfRawData
  Put(image, 152 + 20, 200, 4);        // PointerToRawData
  return image;
}

TEST(LibraryFile, NamesWhatLiesBeyondTheEndOfTheFile) {
  const auto with = [](std::vector<uint8_t> image, size_t offset, uint64_t value, int size) {
    Put(image, offset, value, size);
    return image;
  };
  const struct {
    const char* name;
    std::vector<uint8_t> image;
    size_t size;
    std::string problem;  // "" for none
  } cases[] = {
      {"whole ELF", Elf(), 368, ""},
      {"ELF cut in its section table", Elf(), 367, "the section header table (bytes 240 to 368)"},
      {"ELF cut in its segment", with(Elf(), 40, 0, 8), 299, "segment 0 (bytes 0 to 300)"},
      {"ELF section past the end", with(Elf(), 304 + 24, 360, 8), 368, "section 1 (bytes 360 to 400)"},
      {"ELF section without file data", with(with(Elf(), 304 + 24, 360, 8), 304 + 4, 8, 4), 368, ""},
      {"ELF header cut", Elf(), 40, "the ELF header (bytes 0 to 64)"},
      {"whole PE", Pe(), 300, ""},
      {"PE cut in its section", Pe(), 299, "section 0 (bytes 200 to 300)"},
      {"PE cut in its headers", Pe(), 190, "the headers (bytes 0 to 200)"},
      {"PE cut in its DOS header", Pe(), 63, "the DOS header (bytes 0 to 64)"},
      {"PE symbol table past the end", with(Pe(), 64 + 12, 298, 4), 300, "the symbol table (bytes 298 to 302)"},
      {"neither", std::vector<uint8_t>(10, 'x'), 10, ""},
      {"empty", {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string problem = CheckLibraryImage(std::span(c.image.data(), c.size));
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_EQ(problem, c.problem + " lies beyond the end of the file (" + std::to_string(c.size) +
                             " bytes): the file is truncated or not a library");
    }
  }
}

}  // namespace
}  // namespace qvx::taau::host
