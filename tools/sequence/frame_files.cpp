/*
 * Reads and writes the tensor files of a sequence's frames. The readers open a file through Open,
 * which turns the manifest's channel and velocity settings into TensorFile options, then cut the
 * header's rank and, where asked, load the values. ReadColorOutput takes a different route for
 * EXR, because it needs the channel names of the frame's colour input. The encoders forward to
 * EncodeOutput, either returning the file's bytes or writing them to a sink.
 */
#include "tools/sequence/frame_files.h"

#include "tools/io/files.h"

namespace qvx::taau::host {
namespace fs = std::filesystem;
namespace {

// The tensor file role of each frame file; an output is read back with every channel.
std::string_view RoleName(FrameRole role) {
  // kOutput leaves the switch and shares the final return, so the compiler can still warn when a
  // new enumerator is not handled.
  switch (role) {
    case FrameRole::kColor:
      return "color";
    case FrameRole::kVelocity:
      return "velocity";
    case FrameRole::kHistory:
      return "history_color";
    case FrameRole::kOutput:
      break;
  }
  return "output";
}

// The colour and velocity settings are filled in whatever the role is; the role name tells
// TensorFile what kind of file it is opening.
TensorFile Open(const fs::path& path, FrameRole role, const Manifest& manifest) {
  InputChannels channels;
  channels.color = manifest.channels;
  channels.velocity = manifest.velocity_channels;
  channels.velocity_scale = manifest.velocity_scale;
  channels.convention = manifest.convention;
  return TensorFile(path, RoleName(role), channels);
}

}  // namespace

// The match is exact and case-sensitive, so "EXR" or ".exr" is refused.
TensorFormat ParseFrameFormat(const std::string& option, const std::string& text) {
  if (text == "npy") return TensorFormat::kNpy;
  if (text == "exr") return TensorFormat::kExr;
  throw ToolError(option + " must be npy or exr, got '" + text + "'");
}

FrameFileInfo ReadFrameInfo(const fs::path& path, FrameRole role, const Manifest& manifest) {
  const TensorFile file = Open(path, role, manifest);
  // The initialisers follow the order of FrameFileInfo's fields, so reordering the struct means
  // reordering this line.
  FrameFileInfo info{file.header(), file.channels(), file.blender(), file.velocity_scale()};
  // Works on the copy in info: a shape of {1, 1, 3, 8, 8} becomes {1, 3, 8, 8}.
  LimitRank(info.header, PathToUtf8(path));
  return info;
}

NpyArray ReadFrameHeader(const fs::path& path, FrameRole role, const Manifest& manifest) {
  // Reads the same header as ReadFrameInfo and drops the channel and scale details.
  return ReadFrameInfo(path, role, manifest).header;
}

NpyArray ReadFrameTensor(const fs::path& path, FrameRole role, const Manifest& manifest,
                         std::vector<std::string>* channels) {
  TensorFile file = Open(path, role, manifest);
  NpyArray array = file.header();
  // Dropping extents of 1 leaves the element count unchanged, so the values read next still fit
  // the shortened shape.
  LimitRank(array, PathToUtf8(path));
  array.values = file.ReadValues();
  if (channels) *channels = file.channels();
  return array;
}

std::vector<uint8_t> ReadFrameElements(const fs::path& path, FrameRole role, const Manifest& manifest, NpyDType dtype,
                                       std::vector<uint64_t>* shape, std::vector<std::string>* channels) {
  TensorFile file = Open(path, role, manifest);
  NpyArray header = file.header();
  LimitRank(header, PathToUtf8(path));
  // shape is assigned after this read, so a throw leaves the caller's value as it was. Unlike
  // channels, shape must not be null. The bytes are in the requested dtype, which may differ from
  // the one in the header.
  std::vector<uint8_t> bytes = file.ReadElements(dtype);
  *shape = header.shape;
  if (channels) *channels = file.channels();
  return bytes;
}

std::string EncodeFrameOutput(const TypedElementView& array, TensorFormat format, std::string_view role,
                              const std::vector<std::string>& input_channels,
                              std::optional<ExrCompression> compression) {
  return EncodeOutput(role, array, format, input_channels, std::string(role), compression);
}

// Writes to the caller's sink instead of building the whole file in a string, and lets the caller
// set the EXR thread count.
void EncodeFrameOutput(const TypedElementView& array, TensorFormat format, std::string_view role,
                       const std::vector<std::string>& input_channels, std::optional<ExrCompression> compression,
                       ByteSink& sink, unsigned exr_threads) {
  EncodeOutput(role, array, format, input_channels, std::string(role), compression, sink, exr_threads);
}

NpyArray ReadColorOutput(const fs::path& path, const fs::path& color, const Manifest& manifest) {
  // Other formats carry no channel names to reorder, so the plain output reader is enough.
  if (FormatOf(path) != TensorFormat::kExr) return ReadFrameTensor(path, FrameRole::kOutput, manifest);
  InputChannels written;
  // The colour input is opened again for its channel names, so that file must still be readable.
  // If they are R, G, B, the output file lists them as B, G, R, and asking for them by name
  // restores the R, G, B plane order.
  written.color = ColorOutputChannels(Open(color, FrameRole::kColor, manifest).channels(), 3);
  // Opened in the colour role rather than the output role, since an output is read with all its
  // channels and would come back in the file's order.
  TensorFile file(path, RoleName(FrameRole::kColor), written);
  NpyArray array = file.header();
  LimitRank(array, PathToUtf8(path));
  array.values = file.ReadValues();
  return array;
}

std::string EncodeFrameOutput(const NpyArray& array, TensorFormat format, std::string_view role,
                              const std::vector<std::string>& input_channels,
                              std::optional<ExrCompression> compression) {
  return EncodeOutput(role, array, format, input_channels, std::string(role), compression);
}

}  // namespace qvx::taau::host
