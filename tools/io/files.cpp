#include "tools/io/files.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "tools/io/npy.h"

namespace qvx::taau::host {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void Fail(const fs::path& path, const std::string& what) { throw ToolError(path.string() + ": " + what); }

// The reason of the last failed stream operation, where the C library left one.
std::string Reason(int error) { return error != 0 ? ": " + std::generic_category().message(error) : ""; }

}  // namespace

InputFile::InputFile(const fs::path& path) : name_(path.string()) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (status.type() == fs::file_type::not_found) Fail(path, "cannot open the file: it does not exist");
  if (error) Fail(path, "cannot open the file: " + error.message());
  if (fs::is_directory(status)) Fail(path, "is a directory, not a file");
  if (!fs::is_regular_file(status)) Fail(path, "not a regular file");
  size_ = fs::file_size(path, error);
  if (error) Fail(path, "cannot open the file: " + error.message());
  errno = 0;
  stream_.open(path, std::ios::binary);
  if (!stream_) Fail(path, "cannot open the file" + Reason(errno));
}

void InputFile::Read(char* data, uint64_t count) {
  errno = 0;
  stream_.read(data, static_cast<std::streamsize>(count));
  if (static_cast<uint64_t>(stream_.gcount()) != count) {
    Fail(name_, stream_.eof() ? "the file ended early (it changed while being read)" : "cannot read the file" + Reason(errno));
  }
}

void WriteFile(const fs::path& path, std::string_view bytes) {
  errno = 0;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) Fail(path, "cannot create the file" + Reason(errno));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Buffered bytes reach the file only when it is closed, so the close is checked too.
  file.close();
  if (!file) Fail(path, "cannot write the file" + Reason(errno));
}

OutputSet::OutputSet(fs::path dir) : dir_(std::move(dir)), random_(std::random_device{}()) {
  if (!dir_.has_filename()) dir_ = dir_.parent_path();  // "out/" is "out"
}

OutputSet::~OutputSet() {
  if (committed_) return;
  std::error_code ignored;
  for (const Entry& entry : entries_) fs::remove(entry.temporary, ignored);
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) fs::remove(*it, ignored);
}

void OutputSet::MakeDirectory() {
  std::vector<fs::path> missing;
  std::error_code error;
  for (fs::path p = dir_; !p.empty() && !fs::exists(fs::symlink_status(p, error)); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!fs::create_directory(*it, error) && error) Fail(*it, "cannot create the directory: " + error.message());
    made_.push_back(*it);
  }
  if (!fs::is_directory(dir_, error)) Fail(dir_, "not a directory");
  dir_ready_ = true;
}

fs::path OutputSet::Beside(const fs::path& path) {
  std::error_code error;
  for (;;) {
    const fs::path candidate =
        path.parent_path() / ("." + path.filename().string() + "." + std::to_string(random_() % 1000000000) + ".tmp");
    if (!fs::exists(fs::symlink_status(candidate, error))) return candidate;
  }
}

fs::path OutputSet::Write(const std::string& name, std::string_view bytes) {
  if (!dir_ready_) MakeDirectory();
  Entry& entry = entries_.emplace_back();
  entry.path = dir_ / name;
  entry.temporary = Beside(entry.path);
  WriteFile(entry.temporary, bytes);
  return entry.path;
}

void OutputSet::Commit() {
  std::error_code error;
  // A directory in the way would be moved aside and lost with the replaced files.
  for (const Entry& entry : entries_) {
    if (fs::is_directory(fs::symlink_status(entry.path, error))) Fail(entry.path, "is a directory, not a file");
  }
  size_t displaced = 0;
  size_t placed = 0;
  try {
    for (; displaced < entries_.size(); ++displaced) {
      Entry& entry = entries_[displaced];
      if (!fs::exists(fs::symlink_status(entry.path, error))) continue;
      entry.displaced = Beside(entry.path);
      fs::rename(entry.path, entry.displaced, error);
      if (error) {
        entry.displaced.clear();
        Fail(entry.path, "cannot replace the file: " + error.message());
      }
    }
    for (; placed < entries_.size(); ++placed) {
      fs::rename(entries_[placed].temporary, entries_[placed].path, error);
      if (error) Fail(entries_[placed].path, "cannot write the file: " + error.message());
    }
  } catch (const ToolError&) {
    // Back as it was: the new files return to their temporary names (removed with the set),
    // the earlier ones to their own.
    std::error_code ignored;
    for (size_t i = 0; i < placed; ++i) fs::rename(entries_[i].path, entries_[i].temporary, ignored);
    for (size_t i = 0; i < displaced; ++i) {
      if (!entries_[i].displaced.empty()) fs::rename(entries_[i].displaced, entries_[i].path, ignored);
    }
    throw;
  }
  committed_ = true;
  for (const Entry& entry : entries_) {
    if (!entry.displaced.empty()) fs::remove(entry.displaced, error);
  }
}

}  // namespace qvx::taau::host
