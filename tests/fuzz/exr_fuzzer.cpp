// libFuzzer target: the EXR reader on arbitrary files, as taau run and read_exr open them.
//
// Each input is written to a file and read whole (every channel, R, G, B, A first), then once
// more with a channel list and in strips of single chunks. Invariants (a violation aborts):
//   - every failure is a ToolError whose message starts with the file's name;
//   - a read that succeeds gives a 1 x C x H x W header within the reader's limits and exactly
//     C x H x W values, the same values in strips of one chunk as in one piece.
// Memory: a header may claim far more than the file holds, which must not cost memory for the
// claim (libFuzzer's limit on resident memory; scripts/fuzz.sh lifts its limit on one allocation,
// which OpenEXR's own buffers of declared sizes would reach without touching them).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/input_file.h"
#include "tools/io/exr.h"

namespace qvx::taau::fuzz {
namespace {

using host::ExrFile;
using host::ToolError;

constexpr char kTarget[] = "exr";

void ExpectNamed(const ToolError& e, const std::string& name) {
  if (std::string(e.what()).rfind(name + ": ", 0) != 0) Broken(kTarget, std::string("message without the file: ") + e.what());
}

void CheckRead(const std::string& name, const std::vector<std::string>& channels) {
  try {
    ExrFile file(name, channels);
    const auto& shape = file.header().shape;
    if (shape.size() != 4 || shape[0] != 1 || shape[1] == 0 || shape[1] != file.channels().size() ||
        shape[2] < 1 || shape[2] > 65536 || shape[3] < 1 || shape[3] > 65536) {
      Broken(kTarget, "header shape " + host::ShapeText(shape));
    }
    const std::vector<float> whole = file.ReadValues();
    if (whole.size() != file.header().ElementCount()) Broken(kTarget, "value count differs from the shape");
    // Bit patterns: a NaN differs from itself.
    const std::vector<float> strips = file.ReadValues(1);
    if (strips.size() != whole.size() || std::memcmp(strips.data(), whole.data(), whole.size() * sizeof(float)) != 0) {
      Broken(kTarget, "strips of one chunk read other values than one piece");
    }
  } catch (const ToolError& e) {
    ExpectNamed(e, name);
  }
}

}  // namespace
}  // namespace qvx::taau::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvx::taau::fuzz;
  const std::string name = WriteInput(data, size, ".exr").string();
  CheckRead(name, {});
  CheckRead(name, {"G", "R"});
  return 0;
}
