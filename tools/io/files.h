// The tool's files: reading only regular files, writes checked through the close, and output
// sets that appear in their directory together or not at all.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvx::taau::host {

// A path from UTF-8 text (a manifest's file name): on Windows the text is not in the ANSI code
// page that a path made from a narrow string assumes.
inline std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The path as UTF-8 text.
inline std::string PathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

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

// Which file a path names (links followed): its device and file number. Two paths with one
// identity are one file, whatever their spelling (hard links, symbolic links, case).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
  auto operator<=>(const FileIdentity&) const = default;
};
// Nothing when the file does not exist or cannot be looked at.
std::optional<FileIdentity> IdentityOf(const std::filesystem::path& path);

// Makes dir and the folders above it that do not exist, appending those this call made to made,
// outermost first (another process may make one meanwhile: only what this call made is listed).
// Throws ToolError naming the folder that could not be made; made then lists those made before it.
void MakeMissingDirectories(const std::filesystem::path& dir, std::vector<std::filesystem::path>& made);

// Writes bytes to path, replacing what is there; throws ToolError naming path unless every
// write and the close succeeded.
void WriteFile(const std::filesystem::path& path, std::string_view bytes);

// Where an encoder puts a file's bytes: in order, and back at an offset already written (a
// format that fills in a table of offsets after its data). Failures throw ToolError.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Write(const char* data, size_t count) = 0;
  virtual uint64_t Tell() const = 0;
  virtual void Seek(uint64_t offset) = 0;
};

// A sink into memory.
class StringSink : public ByteSink {
 public:
  void Write(const char* data, size_t count) override;
  uint64_t Tell() const override { return position_; }
  void Seek(uint64_t offset) override { position_ = static_cast<size_t>(offset); }
  void reserve(size_t bytes) { bytes_.reserve(bytes); }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
  size_t position_ = 0;
};

// The files one command writes into one directory. Each is written beside its place under a
// temporary name; Commit moves them all into place. Until then, and whenever anything fails,
// the directory is left as it was: the temporary files, and the directories made for them,
// are removed again. Each name always holds a whole file, the old or the new one, also while
// other processes write the same names.
class OutputSet {
 public:
  explicit OutputSet(std::filesystem::path dir);
  ~OutputSet();
  OutputSet(const OutputSet&) = delete;
  OutputSet& operator=(const OutputSet&) = delete;

  // Writes bytes as the file name of the directory (made on the first call) and returns the
  // path the file will have; throws ToolError naming that path or the directory.
  std::filesystem::path Write(const std::string& name, std::string_view bytes);
  // The same with the bytes given by encode straight into the file, which is never held in
  // memory whole. Several threads may write files of one set at once.
  std::filesystem::path Write(const std::string& name, const std::function<void(ByteSink&)>& encode);
  // Moves every written file into place, replacing files of the same name. On a failure it
  // puts back what was there and throws ToolError naming the file.
  void Commit();

 private:
  friend void DiscardOutputsForExit();

  struct Entry {
    std::filesystem::path temporary;
    std::filesystem::path path;
    std::filesystem::path displaced;  // a link to the file that was at path, while Commit runs
  };

  void MakeDirectory();
  // The temporary file of output name, created and listed: its descriptor and the output's path.
  std::pair<int, std::filesystem::path> Create(const std::string& name);
  // A name in path's directory that no file had: "." + the file name + ".NNN.tmp".
  std::filesystem::path Beside(const std::filesystem::path& path);
  // Removes the temporary files and the directories made for them, unless committed.
  void Discard() noexcept;

  std::filesystem::path dir_;
  std::vector<std::filesystem::path> made_;  // directories made, outermost first
  bool dir_ready_ = false;
  std::deque<Entry> entries_;  // stable while other threads add theirs
  bool committed_ = false;
  std::mt19937_64 random_;
};

// For a process that is about to exit on a signal: discards every output set not yet
// committed and keeps every set from changing until the exit. A Commit in progress ends first.
void DiscardOutputsForExit();

}  // namespace qvx::taau::host
