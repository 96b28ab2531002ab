// The manifest of a capture sequence: a JSON file naming each frame's files and jitter, and the
// channel and velocity options that apply to all frames.
//
//   {"name": "street", "velocity_scale": [1, -1],
//    "frames": [{"color": "c0.npy", "velocity": "v0.npy", "jitter": [0.25, -0.17]},
//               {"color": "c1.npy", "velocity": "v1.npy", "jitter": [-0.25, 0.17],
//                "history": "h1.npy"}]}
//
// Frames are numbered from "first_frame" (default 0) on, or by their own "frame"; the numbers
// increase and name the outputs.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/io/channels.h"

namespace qvx::taau::host {

struct ManifestFrame {
  uint32_t number = 0;  // "frame", else the previous frame's number + 1, else "first_frame" (0)
  std::filesystem::path color;
  std::filesystem::path velocity;
  std::optional<std::filesystem::path> history;  // else the previous frame's upsampled colour
  std::array<float, 2> jitter{};
};

struct Manifest {
  std::filesystem::path path;
  std::string name;                            // "name", else the file's stem
  std::vector<std::string> channels;           // colour and history channels of EXR files
  std::vector<std::string> velocity_channels;  // x and y channels of EXR velocity files
  std::optional<std::array<float, 2>> velocity_scale;  // none: as InputChannels takes it
  Convention convention = Convention::kAuto;           // "convention": "blender"
  std::vector<ManifestFrame> frames;
};

// The largest frame number.
inline constexpr uint32_t kMaxFrameNumber = 999999999;

// Reads and checks the manifest's structure; paths are made relative to its folder. Throws
// ToolError naming the manifest, the frame and the key ("m.json: frame 3: \"jitter\": ...").
Manifest ReadManifest(const std::filesystem::path& path);

// The name a manifest gives its sequence, without checking the rest of it: its "name" when it
// is a JSON object with a string there, else the file's stem.
std::string SequenceName(const std::filesystem::path& path);

}  // namespace qvx::taau::host
