#include "tools/sequence/frame_files.h"

#include <optional>

#include "tools/io/exr.h"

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

// The EXR channels a role reads: the manifest's choice, else every channel (R, G, B, A first).
std::vector<std::string> ChannelsOf(FrameRole role, const Manifest& manifest) {
  switch (role) {
    case FrameRole::kColor:
    case FrameRole::kHistory:
      return manifest.channels;
    case FrameRole::kVelocity:
      return manifest.velocity_channels;
    case FrameRole::kOutput:
      return {};
  }
  return {};
}

// An open file of either format, its header already read.
class FrameFile {
 public:
  FrameFile(const fs::path& path, FrameRole role, const Manifest& manifest) : role_(role) {
    if (FormatOf(path) == FrameFormat::kExr) {
      exr_.emplace(path, ChannelsOf(role, manifest));
      header_ = exr_->header();
    } else {
      npy_.emplace(path);
      header_ = npy_->header();
    }
    LimitRank(header_, path.string());
    // Velocity is the first two channels unless the manifest names them.
    planes_ = role == FrameRole::kVelocity && header_.shape.size() == 4 && header_.shape[1] > 2 && exr_ &&
                      manifest.velocity_channels.empty()
                  ? 2
                  : 0;
    if (planes_ != 0) header_.shape[1] = planes_;
  }

  const NpyArray& header() const { return header_; }

  NpyArray Read(const Manifest& manifest) {
    NpyArray array = header_;
    array.values = exr_ ? exr_->ReadValues() : npy_->ReadValues();
    if (header_.shape.size() != 4) return array;
    const size_t plane = static_cast<size_t>(header_.shape[2] * header_.shape[3]);
    if (planes_ != 0) array.values.resize(planes_ * plane);  // one image: EXR files hold one
    if (role_ == FrameRole::kVelocity && header_.shape[1] == 2) {
      for (size_t i = 0; i < array.values.size(); ++i) array.values[i] *= manifest.velocity_scale[(i / plane) % 2];
    }
    return array;
  }

 private:
  FrameRole role_;
  std::optional<NpyFile> npy_;
  std::optional<ExrFile> exr_;
  NpyArray header_;
  uint64_t planes_ = 0;
};

// Channel names that say what an output holds.
std::vector<std::string> OutputChannels(std::string_view role, size_t planes) {
  if (role == "temporal_weight") return {"weight"};
  if (role == "onscreen_mask") return {"mask"};
  if (role == "velocity" && planes == 2) return {"X", "Y"};
  return DefaultChannelNames(planes);
}

}  // namespace

NpyArray ReadFrameHeader(const fs::path& path, FrameRole role, const Manifest& manifest) {
  return FrameFile(path, role, manifest).header();
}

NpyArray ReadFrameTensor(const fs::path& path, FrameRole role, const Manifest& manifest) {
  return FrameFile(path, role, manifest).Read(manifest);
}

std::string EncodeFrameOutput(const NpyArray& array, FrameFormat format, std::string_view role) {
  if (format == FrameFormat::kNpy) return EncodeNpy(array);
  const size_t planes = array.shape.size() == 4 ? static_cast<size_t>(array.shape[1]) : 1;
  return EncodeExr(array, OutputChannels(role, planes), std::string(role));
}

}  // namespace qvx::taau::host
