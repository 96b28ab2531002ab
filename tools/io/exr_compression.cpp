#include "tools/io/exr.h"

namespace qvx::taau::host {
namespace {

struct Named {
  ExrCompression compression;
  const char* name;
};
constexpr Named kCompressions[] = {{ExrCompression::kNone, "none"},
                                   {ExrCompression::kRle, "rle"},
                                   {ExrCompression::kZips, "zips"},
                                   {ExrCompression::kZip, "zip"},
                                   {ExrCompression::kPiz, "piz"}};

}  // namespace

ExrCompression ParseExrCompression(const std::string& option, const std::string& text) {
  std::string known;
  for (const Named& c : kCompressions) {
    if (text == c.name) return c.compression;
    known += std::string(known.empty() ? "" : ", ") + c.name;
  }
  throw ToolError(option + " must be one of the lossless EXR compressions " + known + ", got '" + text + "'");
}

const char* ExrCompressionName(ExrCompression compression) {
  for (const Named& c : kCompressions) {
    if (c.compression == compression) return c.name;
  }
  return "unknown";
}

// HALF: PIZ compresses grainy renders as well as ZIP at half its time. FLOAT: every compression
// that saves space takes 4 to 50 times as long as writing the floats as they are, and RLE saves
// 6 % at 8 times the time; uncompressed FLOAT is written faster than PIZ HALF.
ExrCompression DefaultExrCompression(NpyDType dtype) {
  return dtype == NpyDType::kFloat16 ? ExrCompression::kPiz : ExrCompression::kNone;
}

}  // namespace qvx::taau::host
