// The files of a sequence's frames through the tool's tensor files: inputs by their extension
// (.npy, .exr) with the manifest's channel and velocity options, outputs in the chosen format.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/io/tensor_file.h"
#include "tools/sequence/manifest.h"

namespace qvx::taau::host {

// "npy" / "exr"; throws ToolError naming option otherwise.
TensorFormat ParseFrameFormat(const std::string& option, const std::string& text);

enum class FrameRole { kColor, kVelocity, kHistory, kOutput };

// What a frame file's header says: element type and shape (leading extents of 1 dropped to
// four), the EXR channels chosen, whether Blender's convention chose them, the velocity scale.
struct FrameFileInfo {
  NpyArray header;
  std::vector<std::string> channels;
  bool blender = false;
  std::array<float, 2> velocity_scale{1.0f, 1.0f};
};
FrameFileInfo ReadFrameInfo(const std::filesystem::path& path, FrameRole role, const Manifest& manifest);

// Element type and shape (leading extents of 1 dropped to four); no values.
NpyArray ReadFrameHeader(const std::filesystem::path& path, FrameRole role, const Manifest& manifest);
// The values too, velocity multiplied by the manifest's velocity scale; channels, when given,
// receives the EXR channels read (empty for .npy).
NpyArray ReadFrameTensor(const std::filesystem::path& path, FrameRole role, const Manifest& manifest,
                         std::vector<std::string>* channels = nullptr);

// The values as element bytes of dtype (HALF channels of an EXR file as they are), with the
// shape (leading extents of 1 dropped to four) in *shape.
std::vector<uint8_t> ReadFrameElements(const std::filesystem::path& path, FrameRole role, const Manifest& manifest,
                                       NpyDType dtype, std::vector<uint64_t>* shape,
                                       std::vector<std::string>* channels = nullptr);

// A colour output of a frame (unjittered, upsampled or reprojected colour) read back in the plane
// order it had in memory: in EXR its channels are the names the frame's colour input gave them
// (color is that input), which the file stores sorted by name.
NpyArray ReadColorOutput(const std::filesystem::path& path, const std::filesystem::path& color,
                         const Manifest& manifest);

// The bytes of an output file; role is the output's name ("upsampled_color"); colour outputs
// in EXR take input_channels when they fit.
std::string EncodeFrameOutput(const NpyArray& array, TensorFormat format, std::string_view role,
                              const std::vector<std::string>& input_channels = {},
                              std::optional<ExrCompression> compression = std::nullopt);
std::string EncodeFrameOutput(const TypedElementView& array, TensorFormat format, std::string_view role,
                              const std::vector<std::string>& input_channels = {},
                              std::optional<ExrCompression> compression = std::nullopt);
// The same into sink (the output's file); exr_threads as EncodeExr's threads.
void EncodeFrameOutput(const TypedElementView& array, TensorFormat format, std::string_view role,
                       const std::vector<std::string>& input_channels, std::optional<ExrCompression> compression,
                       ByteSink& sink, unsigned exr_threads);

}  // namespace qvx::taau::host
