/*
 * Opens operator inputs stored as NumPy or OpenEXR files behind one reader, and encodes operator
 * outputs into either format. The extension picks the format; the role then decides which channel
 * list and which renderer convention apply. Opening reads the header, and values are read later on
 * request, with a velocity's scale applied on the way. On output the EXR path picks channel names
 * by role and trims colour to three planes, while the .npy path writes the array whole. The
 * encoding overloads that return a string hand EXR work on to the one that writes into a sink.
 */
#include "tools/io/tensor_file.h"

#include <algorithm>
#include <cctype>

#include "tools/io/files.h"

namespace qvx::taau::host {
namespace fs = std::filesystem;

// Looks at the last extension only: a.EXR is read as EXR, while a.exr.npy and a name with no
// extension are taken as .npy.
TensorFormat FormatOf(const fs::path& path) {
  std::string extension = PathToUtf8(path.extension());
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".exr" ? TensorFormat::kExr : TensorFormat::kNpy;
}

const char* FormatExtension(TensorFormat format) { return format == TensorFormat::kExr ? ".exr" : ".npy"; }

// Leaves exactly one of npy_ and exr_ set, or throws; header() and ReadValues() test exr_ alone
// and otherwise use npy_ unchecked.
TensorFile::TensorFile(const fs::path& path, std::string_view role, const InputChannels& channels)
    : name_(PathToUtf8(path)), role_(role) {
  const bool velocity = role == "velocity";
  const bool color = role == "color" || role == "history_color";
  const std::vector<std::string> none;
  // A role such as jitter gets the empty list, so a colour channel list given for the whole run
  // does not make its .npy file fail below.
  const std::vector<std::string>& chosen = velocity ? channels.velocity : color ? channels.color : none;
  if (FormatOf(path) == TensorFormat::kExr) {
    exr_.emplace(path, chosen, velocity ? ChannelUse::kVelocity : ChannelUse::kImage,
                 velocity || color ? channels.convention : Convention::kNone);
  } else {
    npy_.emplace(path);
    if (!chosen.empty()) {
      throw ToolError(name_ + ": channels are chosen in EXR files only; a .npy file's planes are taken as they are");
    }
  }
  if (velocity) {
    // blender() reads exr_, so this has to follow the opening of the file. A .npy velocity gets
    // Blender's scale only when that convention was asked for by name. A scale given explicitly
    // wins in either case.
    const bool blender_vectors = channels.convention == Convention::kBlender || blender();
    velocity_scale_ = channels.velocity_scale.value_or(blender_vectors ? kBlenderVelocityScale : velocity_scale_);
  }
}

std::vector<std::string> TensorFile::channels() const { return exr_ ? exr_->channels() : std::vector<std::string>{}; }

std::vector<float> TensorFile::ReadValues() {
  std::vector<float> values = exr_ ? exr_->ReadValues() : npy_->ReadValues();
  if (role_ == "velocity" && (velocity_scale_[0] != 1.0f || velocity_scale_[1] != 1.0f)) {
    // NCHW: planes 0 and 1 of every image.
    const std::vector<uint64_t>& shape = header().shape;
    const uint64_t plane = shape.size() >= 2 ? shape[shape.size() - 1] * shape[shape.size() - 2] : 0;
    const uint64_t planes = shape.size() >= 3 ? shape[shape.size() - 3] : 0;
    for (uint64_t start = 0; plane > 0 && start < values.size(); start += planes * plane) {
      // For shape (1, 2, 4, 8) a plane is 32 values: x scales values 0 to 31 and y scales 32 to
      // 63. The bound on planes keeps a one-plane image from scaling into the next image.
      for (uint64_t c = 0; c < 2 && c < planes; ++c) {
        for (uint64_t i = 0; i < plane; ++i) values[start + c * plane + i] *= velocity_scale_[c];
      }
    }
  }
  return values;
}

std::vector<uint8_t> TensorFile::ReadElements(NpyDType dtype) {
  // The same test as in ReadValues(): the direct EXR read below applies no factors, so a scaled
  // velocity must go through the floats. If the two tests differed, the scale could be lost here.
  const bool scaled = role_ == "velocity" && (velocity_scale_[0] != 1.0f || velocity_scale_[1] != 1.0f);
  if (exr_ && !scaled) return exr_->ReadElements(dtype);
  return ElementBytes(ReadValues(), dtype);
}

NpyArray ReadTensor(const fs::path& path, const std::vector<std::string>& channels) {
  InputChannels chosen;
  chosen.color = channels;
  // The list reaches the file only under a colour role, and a .npy file then refuses it. With no
  // list, the empty role takes the planes with no convention.
  TensorFile file(path, channels.empty() ? "" : "color", chosen);
  NpyArray array = file.header();
  array.values = file.ReadValues();
  return array;
}

void RequireFormat(TensorFormat format, const std::string& option) {
  if (format == TensorFormat::kExr && !ExrSupported()) throw ToolError(option + ": " + kExrNeedsLinuxBuild);
}

void RequireOutputFits(TensorFormat format, const std::vector<uint64_t>& output_shape, const std::string& name) {
  // Only four-dimensional shapes are judged here; other ranks pass, and EncodeOutput deals with
  // them when the image is written.
  if (format == TensorFormat::kExr && output_shape.size() == 4 && output_shape[0] > 1) {
    throw ToolError(name + ": a batch of " + std::to_string(output_shape[0]) +
                    " images; an EXR output holds one image (write the outputs with --format npy)");
  }
}

std::string OutputFileName(std::string_view role, TensorFormat format) {
  return std::string(role) + FormatExtension(format);
}

std::vector<std::string> ColorOutputChannels(const std::vector<std::string>& input_channels, uint64_t planes) {
  // Too few names means none of them are used: two input names for three planes give the defaults.
  // Five names for three planes are cut to the first three by the resize.
  std::vector<std::string> channels = input_channels.size() >= planes ? input_channels : DefaultChannelNames(3);
  channels.resize(planes);
  return channels;
}

void EncodeOutput(std::string_view role, const TypedElementView& array, TensorFormat format,
                  const std::vector<std::string>& input_channels, const std::string& name,
                  std::optional<ExrCompression> compression, ByteSink& sink, unsigned exr_threads) {
  if (format == TensorFormat::kNpy) {
    const std::string file = EncodeNpy(array);
    sink.Write(file.data(), file.size());
    return;
  }
  const auto exr = [&](const TypedElementView& written, const std::vector<std::string>& channels) {
    EncodeExr(written, channels, name, compression, sink, exr_threads);
  };
  if (role == "temporal_weight") return exr(array, {"weight"});
  if (role == "onscreen_mask") return exr(array, {"mask"});
  // The operators write colour planes 0 to 2 only and leave the others 0: in an image those
  // would read as channels of zeros (an A of 0 is transparent), so they are not written.
  if (array.shape.size() != 4 || array.shape[0] != 1) return exr(array, {});  // refused there
  // One or two planes stay as they are; four become three.
  const uint64_t planes = std::min<uint64_t>(array.shape[1], 3);
  const std::vector<std::string> channels = ColorOutputChannels(input_channels, planes);
  TypedElementView written{array.dtype, array.shape, array.bytes};
  written.shape[1] = planes;
  // With a batch of one in C order, the kept planes are the leading bytes, so shortening the view
  // drops the rest without a copy. A float16 array of shape (1, 4, 2, 2) keeps 3 * 2 * 2 * 2 = 24
  // of its 32 bytes. The minimum keeps first() within the span when the bytes are fewer than the
  // shape implies.
  written.bytes = array.bytes.first(std::min<size_t>(array.bytes.size(), planes * array.shape[2] * array.shape[3] *
                                                                              DTypeSize(array.dtype)));
  exr(written, channels);
}

std::string EncodeOutput(std::string_view role, const TypedElementView& array, TensorFormat format,
                         const std::vector<std::string>& input_channels, const std::string& name,
                         std::optional<ExrCompression> compression) {
  if (format == TensorFormat::kNpy) return EncodeNpy(array);
  StringSink sink;
  // Room for the pixels as they are: the file is not copied as it grows.
  sink.reserve(array.bytes.size() + (64 << 10));
  EncodeOutput(role, array, format, input_channels, name, compression, sink);
  return std::move(sink.bytes());
}

std::string EncodeOutput(std::string_view role, const NpyArray& array, TensorFormat format,
                         const std::vector<std::string>& input_channels, const std::string& name,
                         std::optional<ExrCompression> compression) {
  if (format == TensorFormat::kNpy) return EncodeNpy(array);
  // Must stay a named local: the view passed on only points at these bytes, which have to live
  // until the encoding returns.
  const std::vector<uint8_t> bytes = ElementBytes(array.values, array.dtype);
  return EncodeOutput(role, TypedElementView{array.dtype, array.shape, bytes}, format, input_channels, name,
                      compression);
}

}  // namespace qvx::taau::host
