#include "tools/io/files.h"

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "tools/io/npy.h"

namespace qvx::taau::host {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void Fail(const fs::path& path, const std::string& what) { throw ToolError(PathToUtf8(path) + ": " + what); }

// The reason of the last failed stream operation, where the C library left one.
std::string Reason(int error) { return error != 0 ? ": " + std::generic_category().message(error) : ""; }

// The output sets alive in the process, for DiscardOutputsForExit. Their changes to the file
// system are made under the mutex. Never destroyed: a signal may come during the exit.
struct LiveSets {
  std::mutex mutex;
  std::vector<OutputSet*> sets;
};
LiveSets& Live() {
  static LiveSets* live = new LiveSets;
  return *live;
}

// A file created for writing that did not exist before (O_EXCL); -1 when one did.
int CreateNew(const fs::path& path) {
#if defined(_WIN32)
  return _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
}

// Writes all of bytes to fd and closes it; errno is left at the first failure.
bool WriteAndClose(int fd, std::string_view bytes) {
  bool ok = true;
  for (size_t done = 0; ok && done < bytes.size();) {
    const size_t count = std::min<size_t>(bytes.size() - done, size_t{1} << 30);
#if defined(_WIN32)
    const int written = _write(fd, bytes.data() + done, static_cast<unsigned>(count));
#else
    const ssize_t written = ::write(fd, bytes.data() + done, count);
#endif
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      ok = false;
      if (written == 0) errno = ENOSPC;
    } else {
      done += static_cast<size_t>(written);
    }
  }
  const int saved = errno;
#if defined(_WIN32)
  const bool closed = _close(fd) == 0;
#else
  const bool closed = ::close(fd) == 0;
#endif
  if (!ok) errno = saved;
  return ok && closed;
}

// What stands at an output's path, when it is something an output must not replace: a
// directory, a device, a FIFO or a socket (renaming a file over /dev/null would replace the
// device node). Regular files and symbolic links (the link itself is replaced) are fine.
std::string NotReplaceable(const fs::path& path) {
  std::error_code error;
  std::string kind;
  switch (fs::symlink_status(path, error).type()) {
    case fs::file_type::directory: return "is a directory, not a file";
    case fs::file_type::character: kind = "is a character device"; break;
    case fs::file_type::block: kind = "is a block device"; break;
    case fs::file_type::fifo: kind = "is a FIFO"; break;
    case fs::file_type::socket: kind = "is a socket"; break;
    case fs::file_type::unknown: kind = "is of an unknown kind"; break;
    default: return "";
  }
  return kind + ", not a regular file; outputs replace regular files only";
}

}  // namespace

InputFile::InputFile(const fs::path& path) : name_(PathToUtf8(path)) {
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

std::optional<FileIdentity> IdentityOf(const fs::path& path) {
#if defined(_WIN32)
  // A directory opens only with backup semantics; no access is asked for.
  HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  if (!ok) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
#else
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
#endif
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
  const std::lock_guard<std::mutex> lock(Live().mutex);
  Live().sets.push_back(this);
}

OutputSet::~OutputSet() {
  const std::lock_guard<std::mutex> lock(Live().mutex);
  Discard();
  std::vector<OutputSet*>& sets = Live().sets;
  sets.erase(std::remove(sets.begin(), sets.end(), this), sets.end());
}

void OutputSet::Discard() noexcept {
  if (committed_) return;
  std::error_code ignored;
  for (const Entry& entry : entries_) {
    if (!entry.temporary.empty()) fs::remove(entry.temporary, ignored);
  }
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) fs::remove(*it, ignored);
  entries_.clear();
  made_.clear();
}

void DiscardOutputsForExit() {
  // Locked for good: the process exits holding it.
  Live().mutex.lock();
  for (OutputSet* set : Live().sets) set->Discard();
}

void MakeMissingDirectories(const fs::path& dir, std::vector<fs::path>& made) {
  std::vector<fs::path> missing;
  std::error_code error;
  for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p, error)); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (fs::create_directory(*it, error)) {
      made.push_back(*it);
    } else if (error) {
      Fail(*it, "cannot create the directory: " + error.message());
    }
  }
}

void OutputSet::MakeDirectory() {
  // Only what this set made is removed again.
  MakeMissingDirectories(dir_, made_);
  std::error_code error;
  if (!fs::is_directory(dir_, error)) Fail(dir_, "not a directory");
  dir_ready_ = true;
}

fs::path OutputSet::Beside(const fs::path& path) {
  std::string name = ".";
  name += PathToUtf8(path.filename());
  name += '.';
  name += std::to_string(random_() % 1000000000);
  name += ".tmp";
  return path.parent_path() / PathFromUtf8(name);
}

std::pair<int, fs::path> OutputSet::Create(const std::string& name) {
  std::unique_lock<std::mutex> lock(Live().mutex);
  if (!dir_ready_) MakeDirectory();
  const fs::path path = dir_ / PathFromUtf8(name);
  if (const std::string what = NotReplaceable(path); !what.empty()) Fail(path, what);
  Entry& entry = entries_.emplace_back();
  entry.path = path;
  // The file is created under the lock, so that an exit on a signal finds it listed.
  int fd = -1;
  while (fd < 0) {
    entry.temporary = Beside(entry.path);
    errno = 0;
    fd = CreateNew(entry.temporary);
    if (fd < 0 && errno != EEXIST) {
      const int error = errno;
      entry.temporary.clear();
      Fail(path, "cannot create the file" + Reason(error));
    }
  }
  return {fd, path};
}

fs::path OutputSet::Write(const std::string& name, std::string_view bytes) {
  const auto [fd, path] = Create(name);
  // Errors name the output, not the temporary file the user never asked for.
  errno = 0;
  if (!WriteAndClose(fd, bytes)) Fail(path, "cannot write the file" + Reason(errno));
  return path;
}

namespace {

// The bytes of an encoder into an open file, at the sink's position.
class FileSink : public ByteSink {
 public:
  FileSink(int fd, const fs::path& path) : fd_(fd), path_(path) {}
  void Write(const char* data, size_t count) override {
    if (end_ != position_ && !SeekTo(position_)) Fail(path_, "cannot write the file" + Reason(errno));
    for (size_t done = 0; done < count;) {
      const size_t part = std::min<size_t>(count - done, size_t{1} << 30);
#if defined(_WIN32)
      const int written = _write(fd_, data + done, static_cast<unsigned>(part));
#else
      const ssize_t written = ::write(fd_, data + done, part);
#endif
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) Fail(path_, "cannot write the file" + Reason(written == 0 ? ENOSPC : errno));
      done += static_cast<size_t>(written);
    }
    position_ += count;
    end_ = position_;
  }
  uint64_t Tell() const override { return position_; }
  void Seek(uint64_t offset) override { position_ = offset; }

 private:
  bool SeekTo(uint64_t offset) {
    errno = 0;
#if defined(_WIN32)
    return _lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) >= 0;
#else
    return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
#endif
  }

  int fd_;
  const fs::path& path_;
  uint64_t position_ = 0;  // where the next write goes
  uint64_t end_ = 0;       // where the file's own position is
};

}  // namespace

fs::path OutputSet::Write(const std::string& name, const std::function<void(ByteSink&)>& encode) {
  const auto [fd, path] = Create(name);
  try {
    FileSink sink(fd, path);
    encode(sink);
  } catch (...) {
    WriteAndClose(fd, {});
    throw;
  }
  errno = 0;
  if (!WriteAndClose(fd, {})) Fail(path, "cannot write the file" + Reason(errno));
  return path;
}

void StringSink::Write(const char* data, size_t count) {
  const size_t end = position_ + count;
  if (end > bytes_.size()) bytes_.resize(end);
  std::memcpy(bytes_.data() + position_, data, count);
  position_ = end;
}

void OutputSet::Commit() {
  // An exit on a signal waits for the commit: the set is placed whole or not at all.
  const std::lock_guard<std::mutex> lock(Live().mutex);
  std::error_code error;
  // Checked again here: something may have taken an output's place since it was written.
  for (const Entry& entry : entries_) {
    if (const std::string what = NotReplaceable(entry.path); !what.empty()) Fail(entry.path, what);
  }
  // The replaced files stay reachable under a second name until the set is in place; each
  // rename then replaces its name at once, so the name never stands empty.
  size_t kept = 0;
  size_t placed = 0;
  try {
    for (; kept < entries_.size(); ++kept) {
      Entry& entry = entries_[kept];
      for (;;) {
        const fs::path candidate = Beside(entry.path);
        fs::create_hard_link(entry.path, candidate, error);
        if (error == std::errc::file_exists) continue;
        // Where the file system has no hard links, a copy serves.
        if (error && error != std::errc::no_such_file_or_directory) fs::copy_file(entry.path, candidate, error);
        if (error == std::errc::file_exists) continue;
        if (error == std::errc::no_such_file_or_directory) break;  // nothing to replace
        if (error) Fail(entry.path, "cannot replace the file: " + error.message());
        // The link is to what the rename will replace: one more look, now that it is held.
        if (const std::string what = NotReplaceable(candidate); !what.empty()) {
          fs::remove(candidate, error);
          Fail(entry.path, what);
        }
        entry.displaced = candidate;
        break;
      }
    }
    for (; placed < entries_.size(); ++placed) {
      fs::rename(entries_[placed].temporary, entries_[placed].path, error);
      if (error) Fail(entries_[placed].path, "cannot write the file: " + error.message());
    }
  } catch (const ToolError&) {
    // Back as it was: the earlier files return to their names, the new files that had no
    // earlier one are removed, and the set's temporary files go with it.
    std::error_code ignored;
    for (size_t i = 0; i < placed; ++i) {
      if (!entries_[i].displaced.empty()) {
        fs::rename(entries_[i].displaced, entries_[i].path, ignored);
      } else {
        fs::rename(entries_[i].path, entries_[i].temporary, ignored);
      }
    }
    for (size_t i = placed; i < kept; ++i) fs::remove(entries_[i].displaced, ignored);
    throw;
  }
  committed_ = true;
  for (const Entry& entry : entries_) {
    if (!entry.displaced.empty()) fs::remove(entry.displaced, error);
  }
}

}  // namespace qvx::taau::host
