/*
 * Checks what a path leads to before opening it for binary reading, and replaces a file's contents
 * in one call. A failed check or stream operation becomes a ToolError that starts with the path,
 * with the C library's reason added where errno holds one. errno is cleared before each stream
 * operation, because streams need not set it and a stale value would give a false reason.
 */
#include "tools/files.h"

#include <cerrno>
#include <system_error>

#include "tools/npy.h"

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
  // A missing path can set error as well, so it is tested first to get the plainer message.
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
  // A short read is told by the byte count; reaching the end means the file shrank since size_ was
  // taken.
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
  // A failed write leaves the stream in a failed state that close does not clear, so this one test
  // covers both.
  if (!file) Fail(path, "cannot write the file" + Reason(errno));
}

}  // namespace qvx::taau::host
