// EXR files in a build without OpenEXR (the Windows build): every use is refused.
#include "tools/io/exr.h"
#include "tools/io/files.h"

namespace qvx::taau::host {
namespace fs = std::filesystem;

// No codec backs this variant, so the answer is a constant and matches the thread count of 0
// below.
bool ExrSupported() { return false; }
unsigned ExrThreadCount() { return 0; }

// Gives the nested type a body ahead of the destructor and moves defined below, which come after
// it so that they see a complete Reader.
struct ExrFile::Reader {};

// The name is set first because the message is built from it. The path is not opened, so a missing
// file gives this same error.
ExrFile::ExrFile(const fs::path& path, const std::vector<std::string>&, ChannelUse, Convention) : name_(PathToUtf8(path)) {
  throw ToolError(name_ + ": " + kExrNeedsLinuxBuild);
}
ExrFile::~ExrFile() = default;
ExrFile::ExrFile(ExrFile&&) noexcept = default;
ExrFile& ExrFile::operator=(ExrFile&&) noexcept = default;
// The constructor above always throws, so no constructed object reaches these two; they give the
// declared methods a definition to link against.
std::vector<float> ExrFile::ReadValues(uint64_t) { throw ToolError(name_ + ": " + kExrNeedsLinuxBuild); }
std::vector<uint8_t> ExrFile::ReadElements(NpyDType, uint64_t) { throw ToolError(name_ + ": " + kExrNeedsLinuxBuild); }

// The constructor throws on the first line; the return is there for the signature.
NpyArray ReadExr(const fs::path& path, const std::vector<std::string>& channels) {
  ExrFile file(path, channels);
  return file.header();
}

ExrImageLayout CheckExrImage(const std::vector<uint64_t>&, const std::vector<std::string>&, const std::string& name) {
  throw ToolError(name + ": " + kExrNeedsLinuxBuild);
}

std::string EncodeExr(const NpyArray&, const std::vector<std::string>&, const std::string& name,
                      std::optional<ExrCompression>) {
  throw ToolError(name + ": " + kExrNeedsLinuxBuild);
}

std::string EncodeExr(const TypedElementView&, const std::vector<std::string>&, const std::string& name,
                      std::optional<ExrCompression>) {
  throw ToolError(name + ": " + kExrNeedsLinuxBuild);
}

// Throws before the sink is touched, so no bytes reach it.
void EncodeExr(const TypedElementView&, const std::vector<std::string>&, const std::string& name,
               std::optional<ExrCompression>, ByteSink&, unsigned) {
  throw ToolError(name + ": " + kExrNeedsLinuxBuild);
}

// Refuses through the encoder before the path is opened, so a file already there keeps its
// contents.
void WriteExr(const fs::path& path, const NpyArray& array, const std::vector<std::string>& channels,
              std::optional<ExrCompression>) {
  EncodeExr(array, channels, PathToUtf8(path));
}

}  // namespace qvx::taau::host

namespace qvx::taau::host {
void WriteExr(const std::filesystem::path& path, const TypedElementView& array, const std::vector<std::string>& channels,
              std::optional<ExrCompression>) {
  EncodeExr(array, channels, PathToUtf8(path));
}
}  // namespace qvx::taau::host
