// Which channels of an image file make a tensor's planes: names as renderers write them
// (layer.pass.component), the default choice for images and for velocity, and the capture
// conventions of renderers whose files are recognised by their channel names.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace qvx::taau::host {

// What a file is read for: an image (colour, history, anything else) or a velocity.
enum class ChannelUse { kImage, kVelocity };

// kNone takes a file's channels by its names alone (a plain read: compare, read_exr); kAuto
// recognises a renderer's capture by its channel names; kBlender takes Blender's passes and
// Vector convention for files whatever their names.
enum class Convention { kNone, kAuto, kBlender };

// "blender"; throws ToolError naming option otherwise.
Convention ParseConvention(const std::string& option, const std::string& text);

// Blender's Vector pass: X, Y are the previous position minus the current one in render pixels,
// y up; the operators take current minus previous, y down.
inline constexpr std::array<float, 2> kBlenderVelocityScale{-1.0f, 1.0f};

// The channel a name stands for: the channel of exactly that name, else the one whose name ends
// with it after a '.' ("Combined.R" and "R" both stand for "ViewLayer.Combined.R"). Nothing
// when none matches; a name that matches several is refused (ExrArgumentError), naming them.
std::optional<std::string> MatchChannel(const std::vector<std::string>& file_channels, const std::string& name,
                                        const std::string& file);

// Whether the channels are those of a Blender multilayer render: <view layer>.Combined.R, G, B
// and <view layer>.Vector.X, Y of one view layer.
bool IsBlenderRender(const std::vector<std::string>& file_channels);

// The channels chosen for the planes, in plane order, and whether the file is read by Blender's
// convention (a velocity then takes Blender's scale unless one is given).
struct ChannelChoice {
  std::vector<std::string> channels;
  bool blender = false;
};

// Blender's convention holds for convention kBlender, and for kAuto on a Blender render.
// names, when given, in that order (each matched by MatchChannel, none twice). Else, by
// Blender's convention, an image takes the Combined pass's R, G, B (and A) and a velocity the
// Vector pass's X, Y, where the file has them.
// Otherwise an image takes every channel, R, G, B and A first (a name that several layers have
// is taken from the first of them in the file's order), then the others in the file's order;
// and a velocity the two channels of a two-channel file, else the first two components of a
// layer named for motion (Vector, motion, velocity, ...), else it is refused, listing the
// file's channels and the options that name them. Errors name file.
ChannelChoice ChooseChannels(const std::vector<std::string>& file_channels, const std::vector<std::string>& names,
                             ChannelUse use, Convention convention, const std::string& file);

}  // namespace qvx::taau::host
