#include "tools/sequence/manifest.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tools/io/npy.h"

namespace qvx::taau::host {
namespace fs = std::filesystem;
namespace {

using Json = nlohmann::json;

constexpr const char* kTopKeys[] = {"name",        "channels", "velocity_channels", "velocity_scale",
                                     "convention",  "first_frame", "frames"};
constexpr const char* kFrameKeys[] = {"frame", "color", "velocity", "jitter", "history"};

class Checker {
 public:
  explicit Checker(const fs::path& path) : manifest_(path.string()) {}

  [[noreturn]] void Fail(const std::string& where, const std::string& what) const {
    throw ToolError(manifest_ + ": " + where + what);
  }

  template <size_t N>
  void OnlyKnownKeys(const Json& object, const char* const (&keys)[N], const std::string& where) const {
    for (const auto& item : object.items()) {
      bool known = false;
      for (const char* key : keys) known = known || item.key() == key;
      if (!known) {
        std::string list;
        for (const char* key : keys) list += std::string(list.empty() ? "" : ", ") + key;
        Fail(where, "unknown key \"" + item.key() + "\" (known: " + list + ")");
      }
    }
  }

  // Two finite numbers.
  std::array<float, 2> Pair(const Json& value, const std::string& where, const char* key) const {
    const std::string at = where + "\"" + key + "\": ";
    if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number()) {
      Fail(at, "expected 2 numbers [x, y], got " + value.dump());
    }
    std::array<float, 2> pair{value[0].get<float>(), value[1].get<float>()};
    if (!std::isfinite(pair[0]) || !std::isfinite(pair[1])) Fail(at, "expected finite numbers, got " + value.dump());
    return pair;
  }

  // "R,G,B" or ["R", "G", "B"].
  std::vector<std::string> Channels(const Json& value, const char* key) const {
    const std::string at = std::string("\"") + key + "\": ";
    std::vector<std::string> names;
    if (value.is_string()) {
      std::stringstream text(value.get<std::string>());
      for (std::string name; std::getline(text, name, ',');) names.push_back(name);
    } else if (value.is_array()) {
      for (const Json& name : value) {
        if (!name.is_string()) Fail(at, "expected channel names, got " + value.dump());
        names.push_back(name.get<std::string>());
      }
    } else {
      Fail(at, "expected channel names (\"R,G,B\" or [\"R\", \"G\", \"B\"]), got " + value.dump());
    }
    for (const std::string& name : names) {
      if (name.empty()) Fail(at, "a channel name is empty in " + value.dump());
    }
    if (names.empty()) Fail(at, "no channels named");
    return names;
  }

  // A frame number: a whole number from 0 to kMaxFrameNumber.
  uint32_t Number(const Json& value, const std::string& where, const char* key) const {
    const bool whole = value.is_number_integer() || (value.is_number_float() && std::isfinite(value.get<double>()) &&
                                                     value.get<double>() == std::floor(value.get<double>()));
    if (!whole || value.get<double>() < 0 || value.get<double>() > kMaxFrameNumber) {
      Fail(where + "\"" + key + "\": ",
           "expected a frame number from 0 to " + std::to_string(kMaxFrameNumber) + ", got " + value.dump());
    }
    return static_cast<uint32_t>(value.get<double>());
  }

  fs::path File(const Json& frame, const char* key, const std::string& where, const fs::path& base) const {
    const std::string at = where + "\"" + key + "\": ";
    if (!frame.contains(key)) Fail(where, std::string("missing \"") + key + "\" (a file name)");
    const Json& value = frame[key];
    if (!value.is_string() || value.get<std::string>().empty()) Fail(at, "expected a file name, got " + value.dump());
    const fs::path file = fs::path(value.get<std::string>());
    return file.is_absolute() ? file : base / file;
  }

 private:
  std::string manifest_;
};

Json Parse(const fs::path& path) {
  InputFile file(path);
  std::string text(file.size(), '\0');
  file.Read(text.data(), text.size());
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    // The library's text says where: "parse error at line 3, column 5: ...".
    std::string what = e.what();
    if (const size_t at = what.find("parse error"); at != std::string::npos) what = what.substr(at);
    throw ToolError(path.string() + ": not valid JSON: " + what);
  }
}

}  // namespace

Manifest ReadManifest(const fs::path& path) {
  const Checker check(path);
  const Json json = Parse(path);
  if (!json.is_object()) check.Fail("", "expected a JSON object with \"frames\", got " + std::string(json.type_name()));
  check.OnlyKnownKeys(json, kTopKeys, "");

  Manifest manifest;
  manifest.path = path;
  manifest.name = path.stem().string();
  const fs::path base = path.parent_path();
  if (json.contains("name")) {
    const Json& name = json["name"];
    const bool plain = name.is_string() && !name.get<std::string>().empty() &&
                       name.get<std::string>().find_first_of("/\\") == std::string::npos &&
                       name.get<std::string>() != "." && name.get<std::string>() != "..";
    if (!plain) check.Fail("\"name\": ", "expected a name usable as a folder name, got " + name.dump());
    manifest.name = name.get<std::string>();
  }
  if (json.contains("channels")) manifest.channels = check.Channels(json["channels"], "channels");
  if (json.contains("velocity_channels")) {
    manifest.velocity_channels = check.Channels(json["velocity_channels"], "velocity_channels");
    if (manifest.velocity_channels.size() != 2) {
      check.Fail("\"velocity_channels\": ", "expected 2 channels (x, y), got " + json["velocity_channels"].dump());
    }
  }
  if (json.contains("velocity_scale")) manifest.velocity_scale = check.Pair(json["velocity_scale"], "", "velocity_scale");
  if (json.contains("convention")) {
    const Json& convention = json["convention"];
    if (convention != "blender") check.Fail("\"convention\": ", "expected \"blender\", got " + convention.dump());
    manifest.convention = Convention::kBlender;
  }
  std::optional<uint32_t> first_frame;
  if (json.contains("first_frame")) first_frame = check.Number(json["first_frame"], "", "first_frame");

  if (!json.contains("frames")) check.Fail("", "missing \"frames\" (a list of frames)");
  const Json& frames = json["frames"];
  if (!frames.is_array() || frames.empty()) check.Fail("\"frames\": ", "expected a list of at least one frame");
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::string where = "frame " + std::to_string(i) + ": ";
    const Json& frame = frames[i];
    if (!frame.is_object()) check.Fail(where, "expected an object with \"color\", \"velocity\" and \"jitter\"");
    check.OnlyKnownKeys(frame, kFrameKeys, where);
    ManifestFrame& f = manifest.frames.emplace_back();
    f.color = check.File(frame, "color", where, base);
    f.velocity = check.File(frame, "velocity", where, base);
    if (frame.contains("history")) f.history = check.File(frame, "history", where, base);
    if (!frame.contains("jitter")) check.Fail(where, "missing \"jitter\" (2 numbers [x, y])");
    f.jitter = check.Pair(frame["jitter"], where, "jitter");
    const uint32_t next = i == 0 ? first_frame.value_or(0) : manifest.frames[i - 1].number + 1;
    if (!frame.contains("frame") && next > kMaxFrameNumber) {
      check.Fail(where, "frame number " + std::to_string(next) + " is past the largest, " + std::to_string(kMaxFrameNumber));
    }
    f.number = frame.contains("frame") ? check.Number(frame["frame"], where, "frame") : next;
    if (i == 0 && first_frame && f.number != *first_frame) {
      check.Fail(where + "\"frame\": ", std::to_string(f.number) + " differs from \"first_frame\" " +
                                            std::to_string(*first_frame));
    }
    if (i > 0 && f.number < next) {
      check.Fail(where + "\"frame\": ", std::to_string(f.number) + " is not after frame " + std::to_string(i - 1) +
                                            "'s number " + std::to_string(manifest.frames[i - 1].number) +
                                            "; frame numbers increase");
    }
  }
  return manifest;
}

std::string SequenceName(const fs::path& path) {
  try {
    const Json json = Parse(path);
    if (json.is_object() && json.contains("name") && json["name"].is_string()) return json["name"].get<std::string>();
  } catch (const std::exception&) {
  }
  return path.stem().string();
}

}  // namespace qvx::taau::host
