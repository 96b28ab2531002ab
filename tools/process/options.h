// Command-line options of the taau subcommands.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/io/npy.h"
#include "tools/io/tensor_file.h"

namespace qvx::taau::host {

// A malformed command line; the command prints its usage after the message.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Options {
 public:
  // flags take no value; valued options take the next argument. Arguments starting with
  // pass_prefix (when not empty) are collected as they are, for a library that reads them.
  Options(const std::vector<std::string>& args, const std::string& command, const std::set<std::string>& flags,
          const std::set<std::string>& valued, const std::string& pass_prefix = "");

  const std::vector<std::string>& positional() const { return positional_; }
  const std::vector<std::string>& passed() const { return passed_; }
  bool Has(const std::string& name) const { return flags_.count(name) > 0 || values_.count(name) > 0; }
  std::optional<std::string> Value(const std::string& name) const;

 private:
  std::vector<std::string> positional_;
  std::vector<std::string> passed_;
  std::set<std::string> flags_;
  std::map<std::string, std::string> values_;
};

// "256x144"
void ParseSize(const std::string& option, const std::string& text, uint32_t& width, uint32_t& height);
uint32_t ParseCount(const std::string& option, const std::string& text, uint32_t min, uint32_t max);
// "f32" / "float32" / "f16" / "float16"
NpyDType ParseDType(const std::string& option, const std::string& text);
// "exr" / "npy"
TensorFormat ParseFormat(const std::string& option, const std::string& text);
// "R,G,B,A": names separated by commas, none empty; count > 0 requires exactly that many.
std::vector<std::string> ParseNameList(const std::string& option, const std::string& text, size_t count = 0);
// "SX,SY": two finite numbers.
void ParseScalePair(const std::string& option, const std::string& text, float (&scale)[2]);
// --channels, --velocity-channels, --velocity-scale and --convention of a command that reads inputs.
InputChannels ParseInputChannels(const Options& options);

}  // namespace qvx::taau::host
