// The files of a sequence's frames: inputs read by their extension (.npy, .exr) with the
// manifest's channel and velocity options, and outputs encoded in the chosen format.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tools/io/npy.h"
#include "tools/sequence/manifest.h"

namespace qvx::taau::host {

enum class FrameFormat { kNpy, kExr };

const char* FormatExtension(FrameFormat format);  // ".npy", ".exr"
// "npy" / "exr"; throws ToolError naming option otherwise.
FrameFormat ParseFrameFormat(const std::string& option, const std::string& text);
// By the file's extension; throws ToolError naming the file for any other.
FrameFormat FormatOf(const std::filesystem::path& path);

enum class FrameRole { kColor, kVelocity, kHistory, kOutput };

// Element type and shape (leading extents of 1 dropped to four); no values.
NpyArray ReadFrameHeader(const std::filesystem::path& path, FrameRole role, const Manifest& manifest);
// The values too; velocity is multiplied by the manifest's velocity scale.
NpyArray ReadFrameTensor(const std::filesystem::path& path, FrameRole role, const Manifest& manifest);

// The bytes of an output file; role is the output's name ("upsampled_color").
std::string EncodeFrameOutput(const NpyArray& array, FrameFormat format, std::string_view role);

}  // namespace qvx::taau::host
