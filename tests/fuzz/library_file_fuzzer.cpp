// libFuzzer target: the plug-in file checker on arbitrary bytes, in memory and as a file.
//
// Invariants (a violation aborts): both checks end without throwing, and say the same of the
// same bytes (the file check reads only the tables it needs, the image check has them all).
#include <cstdint>
#include <exception>
#include <span>
#include <string>

#include "host/library_file.h"
#include "tests/fuzz/input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvx::taau;
  constexpr char kTarget[] = "library_file";
  try {
    const std::string image = host::CheckLibraryImage(std::span<const uint8_t>(data, size));
    const std::string file = host::CheckLibraryFile(fuzz::WriteInput(data, size, ".so"));
    if (image != file) fuzz::Broken(kTarget, "the image check says '" + image + "', the file check '" + file + "'");
  } catch (const std::exception& e) {
    fuzz::Broken(kTarget, std::string("threw: ") + e.what());
  }
  return 0;
}
