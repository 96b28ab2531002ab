// The fuzz input as a file, for code that reads files by path: one file per process, rewritten
// for each input, removed at exit.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qvx::taau::fuzz {

inline const std::filesystem::path& InputPath(const char* extension) {
  static const std::filesystem::path path = [extension] {
    const std::filesystem::path p = std::filesystem::temp_directory_path() /
                                    ("taau_fuzz_" + std::to_string(::getpid()) + extension);
    static const std::string removed = p.string();
    std::atexit([] { std::remove(removed.c_str()); });
    return p;
  }();
  return path;
}

// Writes the input to the process's file and returns its path.
inline std::filesystem::path WriteInput(const uint8_t* data, size_t size, const char* extension) {
  const std::filesystem::path& path = InputPath(extension);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  file.close();
  if (!file) {
    std::fprintf(stderr, "fuzz: cannot write %s\n", path.c_str());
    std::abort();
  }
  return path;
}

[[noreturn]] inline void Broken(const char* target, const std::string& what) {
  std::fprintf(stderr, "fuzz invariant broken (%s): %s\n", target, what.c_str());
  std::abort();
}

}  // namespace qvx::taau::fuzz
