// The tool's files: reading only regular files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace qvx::taau::host {

// A regular file (links followed) opened for binary reading, with its size. Every failure
// throws ToolError naming the file.
class InputFile {
 public:
  explicit InputFile(const std::filesystem::path& path);

  const std::string& name() const { return name_; }
  uint64_t size() const { return size_; }
  // Exactly count bytes from the current position.
  void Read(char* data, uint64_t count);

 private:
  std::string name_;
  uint64_t size_ = 0;
  std::ifstream stream_;
};

}  // namespace qvx::taau::host
