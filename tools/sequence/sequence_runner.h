// A capture sequence through the three operators, frame by frame as a temporal upsampler runs
// them: each frame's colour unjittered and upsampled, and from the second frame on the previous
// frame's upsampled colour (or the history the manifest names) reprojected with the frame's
// velocity. A reader thread decodes the next frames and a writer thread encodes the finished
// ones while the device works; the operators stay prepared for the whole sequence.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/run/session.h"
#include "tools/sequence/frame_files.h"
#include "tools/sequence/manifest.h"
#include "tools/sequence/progress.h"

namespace qvx::taau::host {

struct SequenceOptions {
  std::filesystem::path out;
  bool force = false;                  // run frames whose outputs are all there too
  std::optional<TensorFormat> format;   // default: that of the first frame's colour file
  std::optional<NpyDType> dtype;       // default: that of the first frame's colour
  std::optional<ExrCompression> compression;  // of EXR outputs; default: DefaultExrCompression
  // What runs the operators, as the record of the output folder keeps it: "GPU (D3D12)" or
  // "CPU reference", and the plug-in the GPU runs (empty for the CPU reference).
  std::string engine;
  std::filesystem::path plugin;
};

// One frame to run or skip, with the names of its outputs.
struct PlannedFrame {
  uint32_t index = 0;   // in the manifest's list
  uint32_t number = 0;  // the frame's number: its outputs' names, messages and progress
  bool reproject = false;  // a history to reproject: the manifest's, or the previous frame's output
  bool skip = false;       // every output is there, made by these settings from these inputs; no --force
  std::vector<std::filesystem::path> outputs;  // in the order of kSequenceOutputs
  std::string inputs;      // what the record keeps of its inputs (JSON)
  bool recorded = false;   // the output folder's record has it, with these settings and inputs
};

class OutputFolderLock;

struct SequencePlan {
  Manifest manifest;
  SequenceOptions options;
  TensorFormat format = TensorFormat::kNpy;
  NpyDType dtype = NpyDType::kFloat32;
  std::vector<PlannedFrame> frames;
  uint32_t to_run = 0;
  std::string settings;  // what the record keeps of the settings (JSON)

  // What Blender's convention chose, for the first line ("Blender render: colour ..."); empty
  // when it does not apply.
  std::string convention_note;
  // The scale frame 0's velocity is read with: the manifest's, else its convention's.
  std::array<float, 2> velocity_scale{1.0f, 1.0f};

  // The output folder's lock, held from the reading of its record to the end of the run.
  std::shared_ptr<const OutputFolderLock> folder_lock;

  // The planned frame of a number, or null.
  const PlannedFrame* FindNumber(uint32_t number) const;
  // "frames 1 to 24", or the numbers when they have gaps.
  std::string NumbersText() const;
};

// Output roles, in order; the last two exist for frames that reproject.
inline constexpr const char* kSequenceOutputs[] = {"unjittered_color", "upsampled_color", "temporal_weight",
                                                   "reprojected_color", "onscreen_mask"};

// "frame_0012_upsampled_color.npy" for frame number 12
std::string FrameFileName(uint32_t number, std::string_view role, TensorFormat format);

// Checks the whole sequence before any frame runs: every file's header, one colour shape for all
// frames, velocity and history shapes that fit it, no input that is also an output, and the
// output folder's record of the frames there. Throws ToolError naming the manifest, the frame,
// the key and the file (or the output folder and what differs). Where the manifest gives no
// convention and frame 0's files are a Blender render, the plan's manifest takes Blender's for
// every frame.
SequencePlan PlanSequence(const Manifest& manifest, const SequenceOptions& options);

struct SequenceResult {
  std::string name;
  uint32_t frames = 0;
  uint32_t done = 0;     // frames run and written
  uint32_t skipped = 0;  // frames whose outputs were there
  std::optional<uint32_t> failed_frame;  // its number
  std::string error;     // empty when every frame is done or skipped
  bool cancelled = false;

  bool ok() const { return error.empty(); }
};

class SequenceRunner {
 public:
  // session runs the operators (GPU or CPU twin); description names it in messages.
  SequenceRunner(std::unique_ptr<Session> session, std::string description);

  // Runs the plan's frames. A frame that fails stops the run: the result names the frame, the
  // file and the reason, and every earlier frame's outputs are whole. cancel, when set, stops
  // it before the next frame.
  SequenceResult Run(const SequencePlan& plan, SequenceProgress& progress, const std::atomic<bool>* cancel = nullptr);

  const std::string& description() const { return description_; }
  Session& session() { return *session_; }

 private:
  std::unique_ptr<Session> session_;
  std::string description_;
};

}  // namespace qvx::taau::host
