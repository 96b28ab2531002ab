// OpenEXR images as the tool's tensors: one image of C channels is an array 1 x C x H x W, one
// plane per channel in a chosen order, H x W the file's data window. Reading and writing go
// through the OpenEXR library; a build without it (Windows) refuses EXR files with a message.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/io/channels.h"
#include "tools/io/files.h"
#include "tools/io/npy.h"

namespace qvx::taau::host {

// False in a build without OpenEXR; every EXR function of that build throws ToolError with
// kExrNeedsLinuxBuild after the file's name.
bool ExrSupported();
// The threads OpenEXR decodes and encodes a file's chunks on, set for the process before its
// first file: one per core.
unsigned ExrThreadCount();
inline constexpr char kExrNeedsLinuxBuild[] =
    "OpenEXR files need the Linux build of taau; this build has no OpenEXR (convert the file to .npy)";

// A chosen channel name, or an array or channel names to write, that does not fit (the file
// itself may be fine); other failures of reading and writing are ToolError.
class ExrArgumentError : public ToolError {
 public:
  using ToolError::ToolError;
};

// An image that does not fit in this machine's memory, to read or to write; the message names
// the file.
class ExrMemoryError : public ToolError {
 public:
  using ToolError::ToolError;
};

// An EXR file opened for reading: its header is read and checked, and the channels chosen,
// before any pixels are decoded. Errors name the file and the reason.
//
// channels names the channels to read, in plane order; empty takes the default for use (see
// ChooseChannels: names as renderers write them, Blender's passes recognised).
//
// Pixels: HALF channels read as f16, FLOAT as f32 (f32 when the chosen channels mix both);
// UINT channels, subsampled channels, deep images, files of more than one part and data windows
// of more than 65536 pixels on a side are refused.
// Tiled files are read through the library (level 0 of a mipmapped or ripmapped file).
class ExrFile {
 public:
  explicit ExrFile(const std::filesystem::path& path, const std::vector<std::string>& channels = {},
                   ChannelUse use = ChannelUse::kImage, Convention convention = Convention::kNone);
  ~ExrFile();
  ExrFile(ExrFile&&) noexcept;
  ExrFile& operator=(ExrFile&&) noexcept;

  const std::string& name() const { return name_; }
  // The element type and shape 1 x C x H x W; no values.
  const NpyArray& header() const { return header_; }
  // The full names of the chosen channels, one per plane.
  const std::vector<std::string>& channels() const { return channels_; }
  // Every channel of the file, in the file's order.
  const std::vector<std::string>& file_channels() const { return file_channels_; }
  // Whether the file is read by Blender's convention (a Blender render, or Convention::kBlender).
  bool blender() const { return blender_; }
  // The planes' values, decoded a strip of rows at a time (at least one chunk of the file, about
  // strip_bytes of values otherwise; tests choose small strips): memory is taken strip by
  // strip, so a header that claims more pixels than the file holds fails at the first chunk
  // that is not there, not after allocating what it claims. An image larger than this
  // machine's memory is refused first (ExrMemoryError).
  static constexpr uint64_t kStripBytes = uint64_t{64} << 20;
  std::vector<float> ReadValues(uint64_t strip_bytes = kStripBytes);
  // The same as element bytes of dtype: HALF channels read into float16 as they are, with no
  // float in between; FLOAT channels into float16 rounded to nearest even.
  std::vector<uint8_t> ReadElements(NpyDType dtype, uint64_t strip_bytes = kStripBytes);

 private:
  // The chosen planes as floats or as halves (uint16_t).
  template <typename T>
  std::vector<T> ReadStrips(uint64_t strip_bytes);
  struct Reader;
  std::string name_;
  NpyArray header_;
  std::vector<std::string> channels_;
  std::vector<std::string> file_channels_;
  bool blender_ = false;
  std::unique_ptr<Reader> reader_;
};

NpyArray ReadExr(const std::filesystem::path& path, const std::vector<std::string>& channels = {});

// The lossless compressions an EXR output can be written with.
enum class ExrCompression { kNone, kRle, kZips, kZip, kPiz };

// "none", "rle", "zips", "zip", "piz"; throws ToolError naming option otherwise.
ExrCompression ParseExrCompression(const std::string& option, const std::string& text);
const char* ExrCompressionName(ExrCompression compression);
// The compression an output of this element type is written with unless one is chosen: the
// fastest of the lossless ones on renders, as measured by scripts/bench_exr_compression.sh.
ExrCompression DefaultExrCompression(NpyDType dtype);

// How an array of this shape is written as one EXR image: its planes, height, width and the
// channel names (channels, or DefaultChannelNames when empty). A shape that is not one image,
// or names that do not fit (not one per plane, empty, given twice, or names OpenEXR would keep
// differently: longer than its 255 bytes, or holding a NUL, where it ends a name), throw
// ExrArgumentError naming name. It looks at no values.
struct ExrImageLayout {
  uint64_t planes = 0, height = 0, width = 0;
  std::vector<std::string> names;
};
ExrImageLayout CheckExrImage(const std::vector<uint64_t>& shape, const std::vector<std::string>& channels,
                             const std::string& name);

// An EXR file of one image, the array's planes as channels named by channels (one per plane;
// empty: DefaultChannelNames). The array is C x H x W, or N x C x H x W with N = 1, or H x W for
// one channel. HALF for f16, FLOAT for f32; compression, else DefaultExrCompression; the data
// and display windows are (0, 0) to (W - 1, H - 1). name is used in error messages.
std::string EncodeExr(const NpyArray& array, const std::vector<std::string>& channels, const std::string& name,
                      std::optional<ExrCompression> compression = std::nullopt);
// The same from element bytes, float16 written as the halves they are.
std::string EncodeExr(const TypedElementView& array, const std::vector<std::string>& channels, const std::string& name,
                      std::optional<ExrCompression> compression = std::nullopt);
// The same into sink. threads, when not 0, is the share of OpenEXR's pool this file takes (its
// chunks in flight, and their buffers, are two per thread): what files encoded side by side
// pass so that together they hold what one file would.
void EncodeExr(const TypedElementView& array, const std::vector<std::string>& channels, const std::string& name,
               std::optional<ExrCompression> compression, ByteSink& sink, unsigned threads = 0);
// Through a temporary file beside path, renamed into place once it is whole.
void WriteExr(const std::filesystem::path& path, const NpyArray& array, const std::vector<std::string>& channels = {},
              std::optional<ExrCompression> compression = std::nullopt);
void WriteExr(const std::filesystem::path& path, const TypedElementView& array,
              const std::vector<std::string>& channels = {}, std::optional<ExrCompression> compression = std::nullopt);

// R, G, B for 3 planes, R, G, B, A for 4; otherwise c0, c1, ...
inline std::vector<std::string> DefaultChannelNames(size_t planes) {
  std::vector<std::string> names;
  for (size_t i = 0; i < planes; ++i) {
    names.push_back(planes == 3 || planes == 4 ? std::string(1, "RGBA"[i]) : "c" + std::to_string(i));
  }
  return names;
}

}  // namespace qvx::taau::host
