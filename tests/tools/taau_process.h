// Runs the taau command as a user does and captures its exit status and output.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/npy.h"

namespace qvx::taau::host::testing {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string Quote(const std::string& arg) {
  std::string quoted = "'";
  for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

inline std::string Slurp(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Every entry under dir, hidden ones included, with the contents of its files.
inline std::map<std::string, std::string> Listing(const std::filesystem::path& dir) {
  std::map<std::string, std::string> listing;
  if (!std::filesystem::exists(dir)) return listing;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    listing[std::filesystem::relative(entry.path(), dir).string()] =
        entry.is_regular_file() ? Slurp(entry.path()) : "<directory>";
  }
  return listing;
}

// A fresh directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / ("taau_" + name + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline ToolRun RunTaau(const std::vector<std::string>& args, const TempDir& scratch) {
  std::string command = Quote(TAAU_TOOL_PATH);
  for (const std::string& a : args) command += " " + Quote(a);
  const std::string out_file = scratch / "stdout.txt";
  const std::string err_file = scratch / "stderr.txt";
  command += " >" + Quote(out_file) + " 2>" + Quote(err_file);
  ToolRun run;
  const int raw = std::system(command.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = Slurp(out_file);
  run.err = Slurp(err_file);
  return run;
}

inline NpyArray MakeArray(std::vector<uint64_t> shape, std::vector<float> values, NpyDType dtype = NpyDType::kFloat32) {
  NpyArray a;
  a.dtype = dtype;
  a.shape = std::move(shape);
  a.values = std::move(values);
  return a;
}

}  // namespace qvx::taau::host::testing
