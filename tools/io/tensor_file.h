// The operators' inputs and outputs as files of either format the tool reads and writes:
// .npy tensors and OpenEXR images (the format chosen by the name's extension).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/io/exr.h"
#include "tools/io/npy.h"

namespace qvx::taau::host {

enum class TensorFormat { kNpy, kExr };

// kExr for names ending in .exr (any case), else kNpy.
TensorFormat FormatOf(const std::filesystem::path& path);
// ".npy" / ".exr"
const char* FormatExtension(TensorFormat format);

// How inputs are taken from files. Channel lists apply to EXR files only.
struct InputChannels {
  std::vector<std::string> color;     // colour and history planes; empty: ChooseChannels' default
  std::vector<std::string> velocity;  // x, then y; empty: ChooseChannels' default
  // Multiplies the velocity's planes 0 (x) and 1 (y); none given: Blender's for a velocity that
  // Blender's convention reads, else 1, 1.
  std::optional<std::array<float, 2>> velocity_scale;
  Convention convention = Convention::kAuto;
};

// One input of an operator opened for reading: the header is read and checked (and the EXR
// channels chosen) before any values are read. role is the operator's input role ("color",
// "jitter", "history_color", "velocity"; any other takes every channel, with no renderer's
// convention); errors name the file.
class TensorFile {
 public:
  TensorFile(const std::filesystem::path& path, std::string_view role, const InputChannels& channels);

  const std::string& name() const { return name_; }
  const NpyArray& header() const { return exr_ ? exr_->header() : npy_->header(); }
  // The chosen channels of an EXR file, one per plane; empty for .npy.
  std::vector<std::string> channels() const;
  // Whether the file is read by Blender's convention (for a velocity, its scale unless one is given).
  bool blender() const { return exr_ && exr_->blender(); }
  // The factors the velocity's x and y are multiplied by.
  const std::array<float, 2>& velocity_scale() const { return velocity_scale_; }
  // The values; a velocity's planes scaled.
  std::vector<float> ReadValues();
  // The same as element bytes of dtype; HALF channels of an EXR file read into float16 as they are.
  std::vector<uint8_t> ReadElements(NpyDType dtype);

 private:
  std::string name_;
  std::string role_;
  std::array<float, 2> velocity_scale_{1.0f, 1.0f};
  std::optional<NpyFile> npy_;
  std::optional<ExrFile> exr_;
};

// Every plane of a .npy or EXR file (R, G, B, A first), or the EXR channels named.
NpyArray ReadTensor(const std::filesystem::path& path, const std::vector<std::string>& channels = {});

// Refuses format kExr in a build without OpenEXR, naming option.
void RequireFormat(TensorFormat format, const std::string& option);

// Outputs in EXR are one image each: refuses an output of a batch of more than one (its shape as
// the operator declares it) before anything runs, naming name (the input it is made from).
void RequireOutputFits(TensorFormat format, const std::vector<uint64_t>& output_shape, const std::string& name);

// The EXR channel names of a colour output of the given planes (at most 3 are written): the
// colour input's first channels (input_channels, when it was EXR and has enough), else R, G, B.
std::vector<std::string> ColorOutputChannels(const std::vector<std::string>& input_channels, uint64_t planes);

// The file an output of the given role is written as: "<role>.npy" or "<role>.exr".
std::string OutputFileName(std::string_view role, TensorFormat format);
// The bytes of an output file. In EXR the temporal weight is one channel "weight", the
// on-screen mask one channel "mask", and a colour output the three planes the operators write,
// named as the colour input's first three channels (input_channels, when it was EXR), else R, G, B.
// compression applies to EXR (default: DefaultExrCompression of the array's element type).
std::string EncodeOutput(std::string_view role, const NpyArray& array, TensorFormat format,
                         const std::vector<std::string>& input_channels, const std::string& name,
                         std::optional<ExrCompression> compression = std::nullopt);
// The same from element bytes, float16 written as the halves it holds.
std::string EncodeOutput(std::string_view role, const TypedElementView& array, TensorFormat format,
                         const std::vector<std::string>& input_channels, const std::string& name,
                         std::optional<ExrCompression> compression = std::nullopt);
// The same into sink; exr_threads as EncodeExr's threads.
void EncodeOutput(std::string_view role, const TypedElementView& array, TensorFormat format,
                  const std::vector<std::string>& input_channels, const std::string& name,
                  std::optional<ExrCompression> compression, ByteSink& sink, unsigned exr_threads = 0);

}  // namespace qvx::taau::host
