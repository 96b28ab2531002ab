/*
 * Turns a JSON manifest into a Manifest, stopping with a ToolError at the first problem. Parse
 * reads the whole file and bounds its nesting; ReadManifest then walks the parsed tree and hands
 * values to a Checker, which holds just the manifest's path so that messages can name it. File
 * names are resolved against the manifest's folder, but the files themselves are not opened here.
 * SequenceName shares Parse but skips the checks, with the file's stem as its fallback.
 */
#include "tools/sequence/manifest.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "tools/io/files.h"
#include "tools/io/npy.h"

namespace qvx::taau::host {
namespace fs = std::filesystem;
namespace {

using Json = nlohmann::json;

// A manifest nests 4 deep (the frames' list, a frame, its jitter); deeper values are refused
// while parsing, so that nothing recurses through them (quoting one in a message would).
constexpr int kMaxDepth = 32;
// Longer values are cut short where a message quotes them.
constexpr size_t kMaxQuoted = 200;

// OnlyKnownKeys refuses what these two lists lack before any value is read, so a new key needs an
// entry here as well as the code that reads it.
constexpr const char* kTopKeys[] = {"name", "channels", "velocity_channels", "velocity_scale", "frames"};
constexpr const char* kFrameKeys[] = {"color", "velocity", "jitter", "history"};

// The value as JSON text, cut short (at a character's start) past kMaxQuoted bytes.
std::string Quote(const Json& value) {
  // dump() throws on invalid UTF-8, but the values quoted here come from the parser, which has
  // already refused such text.
  std::string text = value.dump();
  if (text.size() <= kMaxQuoted) return text;
  // If a 3-byte character fills bytes 199 to 201, text[200] is a continuation byte, so end steps
  // back to 199 and the whole character is dropped.
  size_t end = kMaxQuoted;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "... (" + std::to_string(text.size()) + " bytes)";
}

bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

class Checker {
 public:
  explicit Checker(const fs::path& path) : manifest_(PathToUtf8(path)) {}

  // The where text is either empty or already ends in a colon and a space, so the parts are simply
  // joined. Callers rely on this never returning: they use the value right after the check.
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
    // The size is tested before the elements because indexing a const array past its end is
    // undefined.
    if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number()) {
      Fail(at, "expected 2 numbers [x, y], got " + Quote(value));
    }
    std::array<float, 2> pair{};
    for (size_t i = 0; i < 2; ++i) {
      // Beyond the float range a number would become an infinity.
      const double number = value[i].get<double>();
      // Tested as a double, before the cast: 1e39 is a finite double but above the largest float,
      // about 3.4e38.
      if (!(std::fabs(number) <= std::numeric_limits<float>::max())) {
        Fail(at, "expected finite numbers, got " + Quote(value));
      }
      pair[i] = static_cast<float>(number);
    }
    return pair;
  }

  // "R,G,B" or ["R", "G", "B"].
  std::vector<std::string> Channels(const Json& value, const char* key) const {
    const std::string at = std::string("\"") + key + "\": ";
    std::vector<std::string> names;
    if (value.is_string()) {
      // Every comma separates two names: "R,G," names an empty third one.
      const std::string text = value.get<std::string>();
      // For "R,G," start goes 0, 2, 4; the last find fails and substr(4), at the very end, gives
      // the empty name refused below. Spaces are kept, so "R, G" names " G".
      for (size_t start = 0;;) {
        const size_t comma = text.find(',', start);
        names.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (value.is_array()) {
      for (const Json& name : value) {
        if (!name.is_string()) Fail(at, "expected channel names, got " + Quote(value));
        names.push_back(name.get<std::string>());
      }
    } else {
      Fail(at, "expected channel names (\"R,G,B\" or [\"R\", \"G\", \"B\"]), got " + Quote(value));
    }
    for (const std::string& name : names) {
      if (name.empty()) Fail(at, "a channel name is empty in " + Quote(value));
      if (HasNul(name)) Fail(at, "a channel name holds a NUL character in " + Quote(value));
    }
    // Only an empty array gets this far, since a string yields at least one name.
    if (names.empty()) Fail(at, "no channels named");
    return names;
  }

  fs::path File(const Json& frame, const char* key, const std::string& where, const fs::path& base) const {
    const std::string at = where + "\"" + key + "\": ";
    // This must come before the lookup: operator[] on a const object is undefined for a missing
    // key.
    if (!frame.contains(key)) Fail(where, std::string("missing \"") + key + "\" (a file name)");
    const Json& value = frame[key];
    if (!value.is_string() || value.get<std::string>().empty()) Fail(at, "expected a file name, got " + Quote(value));
    if (HasNul(value.get<std::string>())) Fail(at, "a file name cannot hold a NUL character, got " + Quote(value));
    const fs::path file = PathFromUtf8(value.get<std::string>());
    // A manifest given as a bare file name has an empty base, and the result then stays relative
    // to the current directory.
    return file.is_absolute() ? file : base / file;
  }

 private:
  std::string manifest_;
};

// Unrelated to Json::exception, so that Parse can tell the depth limit from a syntax error.
struct TooDeep {};

Json Parse(const fs::path& path) {
  InputFile file(path);
  std::string text(file.size(), '\0');
  file.Read(text.data(), text.size());
  // depth counts the arrays and objects around the one that starts.
  const Json::parser_callback_t limit_depth = [](int depth, Json::parse_event_t event, Json&) {
    // The outermost value starts at depth 0, so 32 levels pass and the 33rd is refused.
    if (depth >= kMaxDepth && (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)) {
      throw TooDeep{};
    }
    // Returning false would silently drop the value from the result.
    return true;
  };
  try {
    return Json::parse(text, limit_depth);
  } catch (const TooDeep&) {
    throw ToolError(PathToUtf8(path) + ": arrays and objects nested more than " + std::to_string(kMaxDepth) +
                    " deep; a manifest's values nest 4 deep (the frames, a frame, its jitter)");
  } catch (const Json::exception& e) {
    // The library's text says where: "parse error at line 3, column 5: ..."; a number too large
    // for any type is its out_of_range error.
    std::string what = e.what();
    // Cuts off the library's bracketed exception id; a message without these words is kept whole.
    if (const size_t at = what.find("parse error"); at != std::string::npos) what = what.substr(at);
    throw ToolError(PathToUtf8(path) + ": not valid JSON: " + what);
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
  manifest.name = PathToUtf8(path.stem());
  const fs::path base = path.parent_path();
  if (json.contains("name")) {
    const Json& name = json["name"];
    // The type test comes first because get<std::string>() throws on other types. Separators and
    // dot names are refused since they would lead to another folder.
    const bool plain = name.is_string() && !name.get<std::string>().empty() && !HasNul(name.get<std::string>()) &&
                       name.get<std::string>().find_first_of("/\\") == std::string::npos &&
                       name.get<std::string>() != "." && name.get<std::string>() != "..";
    if (!plain) check.Fail("\"name\": ", "expected a name usable as a folder name, got " + Quote(name));
    manifest.name = name.get<std::string>();
  }
  if (json.contains("channels")) manifest.channels = check.Channels(json["channels"], "channels");
  if (json.contains("velocity_channels")) {
    manifest.velocity_channels = check.Channels(json["velocity_channels"], "velocity_channels");
    if (manifest.velocity_channels.size() != 2) {
      check.Fail("\"velocity_channels\": ", "expected 2 channels (x, y), got " + Quote(json["velocity_channels"]));
    }
  }
  if (json.contains("velocity_scale")) manifest.velocity_scale = check.Pair(json["velocity_scale"], "", "velocity_scale");

  if (!json.contains("frames")) check.Fail("", "missing \"frames\" (a list of frames)");
  const Json& frames = json["frames"];
  if (!frames.is_array() || frames.empty()) check.Fail("\"frames\": ", "expected a list of at least one frame");
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::string where = "frame " + std::to_string(i) + ": ";
    const Json& frame = frames[i];
    if (!frame.is_object()) check.Fail(where, "expected an object with \"color\", \"velocity\" and \"jitter\"");
    check.OnlyKnownKeys(frame, kFrameKeys, where);
    // The reference holds for this pass only: the next emplace_back may move the frames.
    ManifestFrame& f = manifest.frames.emplace_back();
    f.color = check.File(frame, "color", where, base);
    f.velocity = check.File(frame, "velocity", where, base);
    if (frame.contains("history")) f.history = check.File(frame, "history", where, base);
    if (!frame.contains("jitter")) check.Fail(where, "missing \"jitter\" (2 numbers [x, y])");
    f.jitter = check.Pair(frame["jitter"], where, "jitter");
  }
  return manifest;
}

// The name is returned as written, so it may be empty or hold separators that ReadManifest would
// refuse.
std::string SequenceName(const fs::path& path) {
  try {
    const Json json = Parse(path);
    if (json.is_object() && json.contains("name") && json["name"].is_string()) return json["name"].get<std::string>();
  } catch (const std::exception&) {
  }
  return PathToUtf8(path.stem());
}

}  // namespace qvx::taau::host
