/*
 * Chooses which channels of an EXR file supply an image or the motion vectors, working from the
 * channel names alone. Names given by the user come first, then the fixed passes of a Blender
 * render, and last a guess from layer and component names. Results are full names as they stand in
 * the file, in the order the reader should use them. Ambiguous names and competing motion layers
 * are refused with an error naming the file, whereas competing colour layers are settled by file
 * order.
 */
#include "tools/io/channels.h"

#include <algorithm>
#include <cctype>

#include "tools/io/exr.h"

namespace qvx::taau::host {
namespace {

[[noreturn]] void Refuse(const std::string& file, const std::string& what) { throw ExrArgumentError(file + ": " + what); }

std::string JoinNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

// The name must follow a '.', so "Vector.X" matches "ViewLayer.Vector.X" but not "MyVector.X". The
// strict size test excludes an equal name and keeps the index of the '.' in range.
bool EndsWithComponent(const std::string& channel, const std::string& name) {
  return channel.size() > name.size() && channel.compare(channel.size() - name.size(), name.size(), name) == 0 &&
         channel[channel.size() - name.size() - 1] == '.';
}

// "ViewLayer.Vector" of "ViewLayer.Vector.X"; empty for a name without a '.'.
std::string LayerOf(const std::string& channel) {
  const size_t dot = channel.rfind('.');
  return dot == std::string::npos ? std::string() : channel.substr(0, dot);
}

std::string ComponentOf(const std::string& channel) {
  const size_t dot = channel.rfind('.');
  return dot == std::string::npos ? channel : channel.substr(dot + 1);
}

// Drops punctuation as well as case, so "Motion_Vectors" becomes "motionvectors". The casts matter
// because the cctype functions are undefined for negative char values.
std::string Folded(const std::string& text) {
  std::string folded;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return folded;
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A layer named for motion: Blender's Vector, "motion", "motion_vectors", "velocity", "mv", ...
bool IsMotionLayer(const std::string& layer) {
  if (layer.empty()) return false;
  // Only the last part of the layer's name counts: "ViewLayer.Vector" qualifies, "Motion.Depth"
  // does not. The short names must match whole, while "motion" and "velocity" may appear anywhere
  // in it.
  const std::string name = Folded(ComponentOf(layer));
  return name == "vector" || name == "vectors" || name == "mv" || name == "mvec" ||
         name.find("motion") != std::string::npos || name.find("velocity") != std::string::npos;
}

// x and y of two or more channels of one layer: X, Y; else R, G; else U, V (any case); else
// the first two in the file's order.
std::vector<std::string> XAndY(const std::vector<std::string>& channels) {
  // A pair counts only if both components are present. For channels in the order B, G, R this
  // returns R and then G, where file order would give B and G.
  for (const auto& [x, y] : {std::pair{"x", "y"}, std::pair{"r", "g"}, std::pair{"u", "v"}}) {
    std::optional<std::string> first, second;
    for (const std::string& c : channels) {
      const std::string component = Folded(ComponentOf(c));
      if (component == x && !first) first = c;
      if (component == y && !second) second = c;
    }
    if (first && second) return {*first, *second};
  }
  // Needs at least two channels, which both callers ensure.
  return {channels[0], channels[1]};
}

std::vector<std::string> DefaultVelocity(const std::vector<std::string>& file_channels, const std::string& file) {
  // A file with exactly two channels is accepted whatever their names are.
  if (file_channels.size() == 2) return XAndY(file_channels);
  std::vector<std::string> layers;
  for (const std::string& c : file_channels) {
    const std::string layer = LayerOf(c);
    // Each layer is listed once, at its first appearance, so that its channels are not gathered
    // twice below.
    if (IsMotionLayer(layer) && !Has(layers, layer)) layers.push_back(layer);
  }
  std::vector<std::vector<std::string>> candidates;
  for (const std::string& layer : layers) {
    std::vector<std::string> members;
    for (const std::string& c : file_channels) {
      if (LayerOf(c) == layer) members.push_back(c);
    }
    // A motion layer with a single channel cannot supply both x and y, so it neither wins nor
    // makes the choice ambiguous.
    if (members.size() >= 2) candidates.push_back(members);
  }
  // The layer may hold more than two channels: from X, Y, Z and W only X and Y are taken.
  if (candidates.size() == 1) return XAndY(candidates[0]);
  if (candidates.size() > 1) {
    std::vector<std::string> names;
    for (const auto& members : candidates) names.push_back(LayerOf(members[0]));
    Refuse(file, "no velocity channels named, and several layers are named for motion (" + JoinNames(names) +
                     "); name the two with --velocity-channels X,Y (\"velocity_channels\" in a manifest)");
  }
  // Refuse does not return, which is why this path needs no return value.
  Refuse(file, "no velocity channels named, and the file has neither exactly 2 channels nor a layer named for "
               "motion (Vector, motion, velocity); it has " +
                   JoinNames(file_channels) +
                   ": name the two with --velocity-channels X,Y (\"velocity_channels\" in a manifest)");
}

// R, G, B and A first, then the others in the file's order. A component that several layers
// have is taken from the first layer in the file's order that has any of them.
std::vector<std::string> DefaultImage(const std::vector<std::string>& file_channels, const std::string& file) {
  std::optional<std::string> colour_layer;
  std::vector<std::string> chosen;
  for (const char* component : {"R", "G", "B", "A"}) {
    std::vector<std::string> matches;
    for (const std::string& c : file_channels) {
      if (c == component) {
        // A bare "R" beats any layered one and drops the matches collected so far.
        matches = {c};
        break;
      }
      if (EndsWithComponent(c, component)) matches.push_back(c);
    }
    if (matches.size() > 1) {
      // The first component found in several layers fixes the layer for those that follow, so
      // their colours are not mixed. With Diffuse and Glossy both holding R and G, and Diffuse.R
      // first in the file, both come from Diffuse.
      if (!colour_layer) colour_layer = LayerOf(matches[0]);
      const auto in_layer = std::find_if(matches.begin(), matches.end(),
                                         [&](const std::string& c) { return LayerOf(c) == *colour_layer; });
      // If the fixed layer lacks this component, none is chosen here; the candidates join the
      // remaining channels below. A component with a single match skips this block and is used
      // whatever its layer.
      matches = in_layer == matches.end() ? std::vector<std::string>{} : std::vector<std::string>{*in_layer};
    }
    if (!matches.empty()) chosen.push_back(matches[0]);
  }
  // Nothing is dropped: channels not chosen above follow in file order.
  for (const std::string& c : file_channels) {
    if (!Has(chosen, c)) chosen.push_back(c);
  }
  if (chosen.empty()) Refuse(file, "the image has no channels");
  return chosen;
}

std::vector<std::string> Named(const std::vector<std::string>& file_channels, const std::vector<std::string>& names,
                               const std::string& file) {
  std::vector<std::string> chosen;
  for (const std::string& name : names) {
    const auto c = MatchChannel(file_channels, name, file);
    if (!c) Refuse(file, "no channel '" + name + "'; the file has " + JoinNames(file_channels));
    // Compares resolved names, so "X" and "Vector.X" are caught when both lead to the same
    // channel. The caller's order is kept in the result.
    if (Has(chosen, *c)) Refuse(file, "channel " + *c + " is chosen twice");
    chosen.push_back(*c);
  }
  return chosen;
}

}  // namespace

Convention ParseConvention(const std::string& option, const std::string& text) {
  // The match is exact and case-sensitive.
  if (text == "blender") return Convention::kBlender;
  throw ToolError(option + " must be blender, got '" + text + "'");
}

std::optional<std::string> MatchChannel(const std::vector<std::string>& file_channels, const std::string& name,
                                        const std::string& file) {
  std::vector<std::string> matches;
  for (const std::string& c : file_channels) {
    // An exact match wins even after suffix matches were collected: with "Vector.X" and "X" in the
    // file, "X" returns the latter and is not ambiguous.
    if (c == name) return c;
    if (EndsWithComponent(c, name)) matches.push_back(c);
  }
  if (matches.empty()) return std::nullopt;
  if (matches.size() > 1) {
    Refuse(file, "channel name '" + name + "' is ambiguous: it matches " + JoinNames(matches) +
                     "; name one of them in full");
  }
  return matches[0];
}

bool IsBlenderRender(const std::vector<std::string>& file_channels) {
  for (const std::string& c : file_channels) {
    if (!EndsWithComponent(c, "Combined.R") && c != "Combined.R") continue;
    // The prefix ties the passes together: all of them must exist under the same view layer. For
    // "ViewLayer.Combined.R" it is "ViewLayer.", so the next name looked up is
    // "ViewLayer.Combined.G".
    const std::string view_layer = c.substr(0, c.size() - std::string("Combined.R").size());  // "ViewLayer." or ""
    bool all = true;
    for (const char* pass : {"Combined.G", "Combined.B", "Vector.X", "Vector.Y"}) all = all && Has(file_channels, view_layer + pass);
    if (all) return true;
  }
  return false;
}

ChannelChoice ChooseChannels(const std::vector<std::string>& file_channels, const std::vector<std::string>& names,
                             ChannelUse use, Convention convention, const std::string& file) {
  // An explicit Blender convention skips the detection, which runs only for kAuto.
  const bool blender =
      convention == Convention::kBlender || (convention == Convention::kAuto && IsBlenderRender(file_channels));
  // Given names bypass the pass selection, but the result still carries the Blender flag.
  if (!names.empty()) return {Named(file_channels, names, file), blender};
  if (blender) {
    const bool velocity = use == ChannelUse::kVelocity;
    const std::vector<std::string> passes =
        velocity ? std::vector<std::string>{"Vector.X", "Vector.Y"} : std::vector<std::string>{"Combined.R", "Combined.G", "Combined.B"};
    bool present = true;
    // A missing pass leads to the defaults below, but an ambiguous one throws: two view layers
    // that both have Vector.X must be told apart by name.
    for (const std::string& p : passes) present = present && MatchChannel(file_channels, p, file).has_value();
    if (present) {
      ChannelChoice choice{Named(file_channels, passes, file), true};
      if (!velocity) {
        // Alpha is optional and comes last, so the colour order stays R, G, B with or without it.
        if (const auto alpha = MatchChannel(file_channels, "Combined.A", file)) choice.channels.push_back(*alpha);
      }
      return choice;
    }
  }
  // Also reached when the Blender passes are incomplete; the result is then not flagged as
  // Blender.
  if (use == ChannelUse::kVelocity) return {DefaultVelocity(file_channels, file), false};
  return {DefaultImage(file_channels, file), false};
}

}  // namespace qvx::taau::host
