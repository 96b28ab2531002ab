#include "tools/sequence/frame_files.h"

namespace qvx::taau::host {
namespace fs = std::filesystem;

const char* FormatExtension(FrameFormat format) { return format == FrameFormat::kExr ? ".exr" : ".npy"; }

FrameFormat ParseFrameFormat(const std::string& option, const std::string& text) {
  if (text == "npy") return FrameFormat::kNpy;
  if (text == "exr") return FrameFormat::kExr;
  throw ToolError(option + " must be exr or npy, got '" + text + "'");
}

FrameFormat FormatOf(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".npy") return FrameFormat::kNpy;
  if (ext == ".exr") return FrameFormat::kExr;
  throw ToolError(path.string() + ": expected a .npy or .exr file");
}

namespace {

void RequireNpyOnly(const fs::path& path) {
  if (FormatOf(path) == FrameFormat::kExr) {
    throw ToolError(path.string() + ": reading .exr files needs a build with OpenEXR");
  }
}

}  // namespace

NpyArray ReadFrameHeader(const fs::path& path, FrameRole, const Manifest&) {
  RequireNpyOnly(path);
  NpyArray header = NpyFile(path).header();
  LimitRank(header, path.string());
  return header;
}

NpyArray ReadFrameTensor(const fs::path& path, FrameRole role, const Manifest& manifest) {
  RequireNpyOnly(path);
  NpyFile file(path);
  NpyArray array = file.header();
  LimitRank(array, path.string());
  array.values = file.ReadValues();
  if (role == FrameRole::kVelocity && array.shape.size() == 4 && array.shape[1] == 2) {
    const size_t plane = static_cast<size_t>(array.shape[2] * array.shape[3]);
    for (size_t i = 0; i < array.values.size(); ++i) array.values[i] *= manifest.velocity_scale[(i / plane) % 2];
  }
  return array;
}

std::string EncodeFrameOutput(const NpyArray& array, FrameFormat format, std::string_view) {
  if (format == FrameFormat::kExr) throw ToolError("writing .exr files needs a build with OpenEXR");
  return EncodeNpy(array);
}

}  // namespace qvx::taau::host
