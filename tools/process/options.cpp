/*
 * Splits a command line into flags, valued options, passed-through arguments and positionals, then
 * turns option texts into numbers, sizes, types, formats and name lists. The constructor knows
 * option names only from the sets it is given and keeps values as raw text; the Parse functions
 * check that text when a command asks for it. Bad input at either stage throws UsageError naming
 * the option.
 */
#include "tools/process/options.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace qvx::taau::host {

// The pass prefix is tested first, so an argument that carries it is kept whole even if it is also
// a known option. A lone "--" and single-dash arguments are positional.
Options::Options(const std::vector<std::string>& args, const std::string& command, const std::set<std::string>& flags,
                 const std::set<std::string>& valued, const std::string& pass_prefix) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!pass_prefix.empty() && arg.rfind(pass_prefix, 0) == 0) {
      passed_.push_back(arg);
    } else if (arg.size() > 2 && arg.rfind("--", 0) == 0) {
      std::string name = arg;
      std::optional<std::string> inline_value;
      // Splits at the first equals sign, so --a=b=c has the value b=c, and --a= has an empty value
      // and does not take the next argument.
      if (const size_t eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
      // A flag written with =value does not match here and is refused as unknown, unless the name
      // is also in valued.
      if (flags.count(name) && !inline_value) {
        flags_.insert(name);
      } else if (valued.count(name)) {
        if (!inline_value) {
          if (i + 1 >= args.size()) throw UsageError(command + ": " + name + " needs a value");
          // The next argument is taken whatever it looks like, even if it starts with dashes. A
          // repeated option keeps its last value.
          inline_value = args[++i];
        }
        values_[name] = *inline_value;
      } else {
        throw UsageError(command + ": unknown option " + arg);
      }
    } else {
      positional_.push_back(arg);
    }
  }
}

std::optional<std::string> Options::Value(const std::string& name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

uint32_t ParseCount(const std::string& option, const std::string& text, uint32_t min, uint32_t max) {
  uint64_t value = 0;
  // Ten digits are enough for any uint32_t, and the largest such text, 9999999999, fits in
  // uint64_t, so the range test sees the true value before it is narrowed. Longer text is refused
  // even when it is only leading zeros.
  bool ok = !text.empty() && text.size() <= 10;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) ok = false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!ok || value < min || value > max) {
    throw UsageError(option + " must be a whole number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", got '" + text + "'");
  }
  return static_cast<uint32_t>(value);
}

void ParseSize(const std::string& option, const std::string& text, uint32_t& width, uint32_t& height) {
  // Splits at the first lower-case x; in 256x144x2 the height text is 144x2, which ParseCount
  // refuses for its letter.
  const size_t x = text.find('x');
  if (x == std::string::npos) throw UsageError(option + " must be WIDTHxHEIGHT, e.g. 256x144, got '" + text + "'");
  width = ParseCount(option + " width", text.substr(0, x), 1, 16384);
  height = ParseCount(option + " height", text.substr(x + 1), 1, 16384);
}

NpyDType ParseDType(const std::string& option, const std::string& text) {
  if (text == "f32" || text == "float32") return NpyDType::kFloat32;
  if (text == "f16" || text == "float16") return NpyDType::kFloat16;
  throw UsageError(option + " must be f32 or f16, got '" + text + "'");
}

TensorFormat ParseFormat(const std::string& option, const std::string& text) {
  if (text == "npy") return TensorFormat::kNpy;
  if (text == "exr") return TensorFormat::kExr;
  throw UsageError(option + " must be npy or exr, got '" + text + "'");
}

std::vector<std::string> ParseNameList(const std::string& option, const std::string& text, size_t count) {
  std::vector<std::string> names;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    names.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    // Catches empty text, doubled commas and a trailing one: "R,G," yields a third, empty name.
    // Spaces are kept as part of a name.
    if (names.back().empty()) throw UsageError(option + " must be channel names separated by commas, got '" + text + "'");
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // A count of 0 accepts a list of any length.
  if (count > 0 && names.size() != count) {
    throw UsageError(option + " must name " + std::to_string(count) + " channels, got '" + text + "'");
  }
  return names;
}

void ParseScalePair(const std::string& option, const std::string& text, float (&scale)[2]) {
  const size_t comma = text.find(',');
  const std::string parts[2] = {text.substr(0, comma), comma == std::string::npos ? "" : text.substr(comma + 1)};
  for (int i = 0; i < 2; ++i) {
    char* end = nullptr;
    // A missing comma leaves the second part empty, which becomes NAN and is refused below.
    const double value = parts[i].empty() ? NAN : std::strtod(parts[i].c_str(), &end);
    // Beyond the float range a factor would become an infinity, which is refused as such.
    const bool in_range = std::fabs(value) <= std::numeric_limits<float>::max();
    // The empty test comes first because end is still null then. strtod skips leading spaces,
    // hence the separate test for them, and stops at a second comma, so "1,2,3" fails on *end. A
    // NaN fails the range comparison too.
    if (parts[i].empty() || *end != '\0' || !in_range || std::isspace(static_cast<unsigned char>(parts[i][0]))) {
      throw UsageError(option + " must be two numbers SX,SY, e.g. 1,-1, got '" + text + "'");
    }
    scale[i] = static_cast<float>(value);
  }
}

InputChannels ParseInputChannels(const Options& options) {
  InputChannels channels;
  // An option not given leaves its list empty, which means the default choice of channels.
  if (const auto v = options.Value("--channels")) channels.color = ParseNameList("--channels", *v);
  if (const auto v = options.Value("--velocity-channels")) channels.velocity = ParseNameList("--velocity-channels", *v, 2);
  if (const auto v = options.Value("--velocity-scale")) ParseScalePair("--velocity-scale", *v, channels.velocity_scale);
  return channels;
}

}  // namespace qvx::taau::host
