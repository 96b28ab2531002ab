/*
 * Sorts a command's arguments into flags, options with values, positional arguments and
 * passed-through ones in a single pass, and turns option text into numbers, sizes and element
 * types. Bad text ends in a UsageError that quotes it.
 */
#include "tools/cli/options.h"

#include <cctype>

namespace qvx::taau::host {

Options::Options(const std::vector<std::string>& args, const std::string& command, const std::set<std::string>& flags,
                 const std::set<std::string>& valued, const std::string& pass_prefix) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Tested first, so the prefix wins over the known names. An empty prefix would match every
    // argument, hence the guard.
    if (!pass_prefix.empty() && arg.rfind(pass_prefix, 0) == 0) {
      passed_.push_back(arg);
    } else if (arg.size() > 2 && arg.rfind("--", 0) == 0) {
      std::string name = arg;
      std::optional<std::string> inline_value;
      // Splits at the first '=', so "--out=a=b" gives the value "a=b".
      if (const size_t eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
      // A flag written with "=value" fails this test and is refused as unknown.
      if (flags.count(name) && !inline_value) {
        flags_.insert(name);
      } else if (valued.count(name)) {
        if (!inline_value) {
          if (i + 1 >= args.size()) throw UsageError(command + ": " + name + " needs a value");
          // Takes the next argument whatever it looks like, so "--velocity-scale -1,1" works.
          inline_value = args[++i];
        }
        // A repeated option keeps its last value.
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
  // Ten digits hold 4294967295 and cannot overflow 64 bits; longer text may wrap below, but ok is
  // already false.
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
  const size_t x = text.find('x');
  if (x == std::string::npos) throw UsageError(option + " must be WIDTHxHEIGHT, e.g. 256x144, got '" + text + "'");
  // "256x144x3" leaves "144x3" for the height, which ParseCount refuses.
  width = ParseCount(option + " width", text.substr(0, x), 1, 16384);
  height = ParseCount(option + " height", text.substr(x + 1), 1, 16384);
}

NpyDType ParseDType(const std::string& option, const std::string& text) {
  if (text == "f32" || text == "float32") return NpyDType::kFloat32;
  if (text == "f16" || text == "float16") return NpyDType::kFloat16;
  throw UsageError(option + " must be f32 or f16, got '" + text + "'");
}

}  // namespace qvx::taau::host
