// The tool's files: reading only regular files, and writes checked through the close.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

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

// Writes bytes to path, replacing what is there; throws ToolError naming path unless every
// write and the close succeeded.
void WriteFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qvx::taau::host
