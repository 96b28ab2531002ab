#include "tools/sequence/sequence_runner.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "host/host.h"
#include "tools/io/files.h"
#include "tools/sequence/bounded_queue.h"
#include "tools/sequence/output_folder.h"

namespace qvx::taau::host {
namespace fs = std::filesystem;
namespace {

// Frames decoded ahead of the device (a few MB each), and finished frames waiting for the writer
// beside the one it writes (all their outputs: 41 MB at 960x540 in float16). The device writes
// into one of kOutputFrames + 1 sets of output buffers, reused frame after frame.
constexpr size_t kInputFrames = 2;
constexpr size_t kOutputFrames = 1;
constexpr size_t kOutputSets = kOutputFrames + 1;

std::string ShapeOf(const NpyArray& a) { return ShapeText(a.shape); }

struct FrameInput {
  uint32_t index = 0;
  OutputArray color;
  std::vector<std::string> channels;  // the colour's EXR channels, for the colour outputs
  OutputArray jitter;
  OutputArray velocity;
  // Empty when the previous frame runs in the same call: its upsampled colour then never leaves
  // memory, and Run uses its own copy.
  std::optional<OutputArray> history;  // the manifest's, or the previous frame's output read back
  std::string error;                   // what the reader could not do; nothing else is set
};

// One frame's output arrays, in the order of the plan's outputs; kept and reused.
struct OutputBuffers {
  std::vector<OutputArray> arrays;
};

// The output sets of a run: the device takes a free one for each frame, and a set is free
// again once the writer has written it and the next frame has reprojected its upsampled colour.
class OutputPool {
 public:
  OutputPool() {
    for (size_t i = 0; i < kOutputSets; ++i) free_.Push(std::make_unique<OutputBuffers>());
  }
  // Waits for a free set; null once closed.
  std::shared_ptr<OutputBuffers> Take() {
    std::optional<std::unique_ptr<OutputBuffers>> set = free_.Pop();
    if (!set) return nullptr;
    return std::shared_ptr<OutputBuffers>(set->release(), [this](OutputBuffers* b) {
      free_.Push(std::unique_ptr<OutputBuffers>(b));
    });
  }
  // Wakes a Take that waits: the writer has stopped.
  void Close() { free_.Abandon(); }

 private:
  BoundedQueue<std::unique_ptr<OutputBuffers>> free_{kOutputSets};
};

struct FrameOutput {
  uint32_t index = 0;
  bool skipped = false;
  std::shared_ptr<OutputBuffers> buffers;  // the frame's outputs; null when skipped
  size_t count = 0;                        // outputs of the frame: 3, or 5 when it reprojects
  std::vector<std::string> channels;
};

// The first failure by frame order, whichever thread saw it.
class Failure {
 public:
  // The lowest frame wins, not the first call: if the device thread reports frame 5 and the writer
  // then fails on frame 3, frame 3 replaces it. A second report for the same frame is dropped.
  void Set(uint32_t frame, std::string message) {
    const std::lock_guard lock(mutex_);
    if (!frame_ || frame < *frame_) {
      frame_ = frame;
      message_ = std::move(message);
    }
  }
  // Locks separately from message(), so the two are sure to describe the same failure only once no
  // thread can call Set any more.
  std::optional<uint32_t> frame() const {
    const std::lock_guard lock(mutex_);
    return frame_;
  }
  std::string message() const {
    const std::lock_guard lock(mutex_);
    return message_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<uint32_t> frame_;
  std::string message_;
};

// A frame file's values as elements of the run's type, read without a float in between where
// the file holds that type.
OutputArray ReadElements(const fs::path& path, FrameRole role, const Manifest& manifest, NpyDType dtype,
                         std::vector<std::string>* channels = nullptr) {
  OutputArray array;
  array.bytes = ReadFrameElements(path, role, manifest, dtype, &array.shape, channels);
  return array;
}

// Colour planes 0 to 2 of each image: what the reprojection takes as history.
OutputArray FirstThreePlanes(const OutputArray& array, int32_t code) {
  const std::vector<uint64_t>& s = array.shape;
  if (s.size() != 4 || s[1] <= 3) return array;
  // Planes lie one after another, so dropping channels is one copy per image. For shape {2, 4, 2,
  // 2} in 16-bit floats a plane is 8 bytes and the result 48; image 1 is copied from byte 32 to
  // byte 24.
  const size_t plane = static_cast<size_t>(s[2] * s[3]) * ElementSize(code);
  OutputArray out{{s[0], 3, s[2], s[3]}, {}};
  out.bytes.resize(static_cast<size_t>(s[0]) * 3 * plane);
  for (uint64_t n = 0; n < s[0]; ++n) {
    std::memcpy(out.bytes.data() + n * 3 * plane, array.bytes.data() + n * s[1] * plane, 3 * plane);
  }
  return out;
}

// The same as a view: of the array itself where planes 0 to 2 are all of it or its start (one
// image), else of a copy into scratch.
InputArray FirstThreePlanesView(const OutputArray& array, int32_t code, std::vector<uint8_t>& scratch) {
  const std::vector<uint64_t>& s = array.shape;
  if (s.size() != 4 || s[1] <= 3) return {s, array.bytes};
  const size_t plane = static_cast<size_t>(s[2] * s[3]) * ElementSize(code);
  std::vector<uint64_t> shape{s[0], 3, s[2], s[3]};
  if (s[0] == 1) return {shape, std::span<const uint8_t>(array.bytes).first(3 * plane)};
  scratch.resize(static_cast<size_t>(s[0]) * 3 * plane);
  for (uint64_t n = 0; n < s[0]; ++n) {
    std::memcpy(scratch.data() + n * 3 * plane, array.bytes.data() + n * s[1] * plane, 3 * plane);
  }
  return {shape, scratch};
}

// Encoding runs beside the device's work, which on the stand-in is CPU threads too: the
// encoders give way to them, so that the frame in flight is not slowed by the ones behind it.
void YieldToTheDevice() {
#if defined(__linux__)
  // Linux applies this to the one thread whose id is given, so only the calling encoder gets nice
  // value 5, not the process. The result is not checked: on failure the thread keeps its priority.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 5);
#endif
}

// Threads that encode output files, kept for the whole sequence: a frame's buffers are made and
// freed on the same threads every frame, so the allocator reuses its memory instead of spreading
// it over the heaps of threads made afresh.
class EncoderPool {
 public:
  explicit EncoderPool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) {
      // A worker takes jobs until Pop comes back empty. A job that throws does not end it, because
      // packaged_task stores the exception in the job's future.
      threads_.emplace_back([this] {
        YieldToTheDevice();
        while (std::optional<std::packaged_task<std::string()>> job = jobs_.Pop()) (*job)();
      });
    }
  }
  // The queue must be closed before the joins, or idle workers would wait in Pop forever.
  ~EncoderPool() {
    jobs_.Close();
    for (std::thread& t : threads_) t.join();
  }

  // The future has to be taken before the job is moved into the queue. Calling get() on it returns
  // the encoded file or rethrows what the work threw.
  std::future<std::string> Submit(std::function<std::string()> work) {
    std::packaged_task<std::string()> job(std::move(work));
    std::future<std::string> result = job.get_future();
    jobs_.Push(std::move(job));
    return result;
  }

 private:
  // Room for one job per output role, so a frame's full set fits in the queue.
  BoundedQueue<std::packaged_task<std::string()>> jobs_{std::size(kSequenceOutputs)};
  std::vector<std::thread> threads_;
};

InputArray View(const OutputArray& array) { return {array.shape, array.bytes}; }

// Runs op into out (its outputs in order), arrays kept from frame to frame: the session writes
// into their elements where it can, else the arrays it makes take their place.
void RunInto(Session& session, const OperatorSpec& op, std::span<const InputArray> inputs, int32_t code,
             std::span<OutputArray> out) {
  std::vector<std::vector<uint64_t>> shapes;
  for (const InputArray& input : inputs) shapes.push_back(input.shape);
  std::vector<std::span<uint8_t>> spans;
  std::vector<std::vector<uint64_t>> made = OutputShapes(op, shapes, code);
  for (size_t i = 0; i < made.size(); ++i) {
    size_t count = ElementSize(code);
    for (const uint64_t e : made[i]) count *= static_cast<size_t>(e);
    out[i].shape = std::move(made[i]);
    out[i].bytes.resize(count);
    spans.push_back(out[i].bytes);
  }
  if (session.RunInto(op, inputs, code, spans)) return;
  std::vector<OutputArray> outputs = session.Run(op, inputs, code);
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::move(outputs.at(i));
}

// Each of a frame's files takes a share of OpenEXR's threads by its size: encoded side by side,
// they hold together the chunks in flight that one file would.
unsigned ExrShare(uint64_t bytes, uint64_t total) {
  return std::max(1u, static_cast<unsigned>((ExrThreadCount() * bytes + total / 2) / std::max<uint64_t>(total, 1)));
}

std::string InputsText(const std::vector<std::pair<const char*, std::string>>& inputs) {
  std::string text;
  for (const auto& [role, file] : inputs) text += std::string(text.empty() ? "" : ", ") + role + " " + file;
  return " (" + text + ")";
}

}  // namespace

std::string FrameFileName(uint32_t number, std::string_view role, TensorFormat format) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "frame_%04u_", number);
  return prefix + std::string(role) + FormatExtension(format);
}

const PlannedFrame* SequencePlan::FindNumber(uint32_t number) const {
  for (const PlannedFrame& f : frames) {
    if (f.number == number) return &f;
  }
  return nullptr;
}

std::string SequencePlan::NumbersText() const {
  if (frames.empty()) return "no frames";
  if (frames.back().number - frames.front().number + 1 == frames.size()) {
    return "frames " + std::to_string(frames.front().number) + " to " + std::to_string(frames.back().number);
  }
  std::string text = "frames";
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i == 8 && frames.size() > 10) {
      text += ", ..., " + std::to_string(frames.back().number);
      break;
    }
    text += (i == 0 ? " " : ", ") + std::to_string(frames[i].number);
  }
  return text;
}

namespace {

// Shapes of one frame's input files, from their headers.
struct FrameShapes {
  std::vector<uint64_t> color;
  std::vector<uint64_t> velocity;
  std::optional<std::vector<uint64_t>> history;
};

// The operators' own create checks on the records of every frame's inputs, as the runner will
// hand them over, and the outputs they declare against the output format: a shape any operator
// refuses stops the plan before frame 0, with the operator's status and message. error makes
// the message naming the manifest, the frame and the key.
template <typename MakeError>
void CheckOperators(const SequencePlan& plan, const std::vector<FrameShapes>& shapes, const MakeError& error) {
  const Manifest& manifest = plan.manifest;
  const int32_t code = DTypeCode(plan.dtype);
  const OperatorSpec& unjitter = FindOperator(kUnjitterColor);
  const OperatorSpec& upsample = FindOperator(kUpsample);
  const OperatorSpec& reproject = FindOperator(kReprojectHistory);
  const TensorInfo jitter = InputInfo(unjitter, 1, {2}, code);
  auto create = [&](uint32_t frame, const char* key, const fs::path& file, const OperatorSpec& op,
                    const std::vector<TensorInfo>& inputs) {
    try {
      return CheckCreate(op, inputs);
    } catch (const ToolError& e) {
      throw error(frame, key, PathToUtf8(file) + ": " + e.what());
    }
  };
  auto fit = [&](uint32_t frame, const char* key, const fs::path& file, const details::DeclaredOutputs& outputs) {
    try {
      for (const TensorInfo& output : outputs.view()) RequireOutputFits(plan.format, DeclaredShape(output), PathToUtf8(file));
    } catch (const ToolError& e) {
      throw error(frame, key, e.what());
    }
  };
  // Planes 0 to 2 of each image: what the reprojection is given as history.
  auto first_three_planes = [](TensorInfo info) {
    info.dims[1] = std::min<uint32_t>(info.dims[1], 3);
    return info;
  };

  for (uint32_t i = 0; i < manifest.frames.size(); ++i) {
    const ManifestFrame& f = manifest.frames[i];
    TensorInfo color;
    try {
      color = InputInfo(unjitter, 0, shapes[i].color, code);
    } catch (const ToolError& e) {
      throw error(i, "color", PathToUtf8(f.color) + ": " + e.what());
    }
    fit(i, "color", f.color, create(i, "color", f.color, unjitter, {color, jitter}));
    const details::DeclaredOutputs upsampled = create(i, "color", f.color, upsample, {color, jitter});
    fit(i, "color", f.color, upsampled);
    if (i == 0 && !f.history) continue;

    // The manifest's history, else the previous frame's upsampled colour, which has this frame's
    // colour shape (one for the whole sequence) behind it.
    const char* history_key = f.history ? "history" : "color";
    const fs::path& history_file = f.history ? *f.history : f.color;
    TensorInfo history;
    TensorInfo velocity;
    try {
      history = f.history ? InputInfo(reproject, 0, *shapes[i].history, code) : upsampled.infos[0];
    } catch (const ToolError& e) {
      throw error(i, history_key, PathToUtf8(history_file) + ": " + e.what());
    }
    history = first_three_planes(history);
    try {
      velocity = InputInfo(reproject, 1, shapes[i].velocity, code);
    } catch (const ToolError& e) {
      throw error(i, "velocity", PathToUtf8(f.velocity) + ": " + e.what());
    }
    // A fault the history alone has is the history's; otherwise the velocity's.
    const TensorInfo fitting_velocity{code, kLayoutNCHW, {1, 2, history.dims[2] / 2, history.dims[3] / 2}, 0};
    bool history_fits = true;
    try {
      CheckCreate(reproject, {history, fitting_velocity});
    } catch (const ToolError&) {
      history_fits = false;
    }
    const details::DeclaredOutputs reprojected =
        history_fits ? create(i, "velocity", f.velocity, reproject, {history, velocity})
                     : create(i, history_key, history_file, reproject, {history, velocity});
    // The reprojection's outputs have the history's batch.
    fit(i, history_key, history_file, reprojected);
  }
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ",") + n;
  return text;
}

std::string ScaleText(const std::array<float, 2>& scale) {
  char text[64];
  std::snprintf(text, sizeof text, "[%g, %g]", scale[0], scale[1]);
  return text;
}

}  // namespace

SequencePlan PlanSequence(const Manifest& given, const SequenceOptions& options) {
  SequencePlan plan;
  plan.manifest = given;
  plan.options = options;
  Manifest& manifest = plan.manifest;
  const std::string name = PathToUtf8(manifest.path);
  auto error = [&](uint32_t frame, const char* key, const std::string& what) {
    return ToolError(name + ": frame " + std::to_string(frame) + ": \"" + key + "\": " + what);
  };
  auto info = [&](uint32_t frame, const char* key, const fs::path& path, FrameRole role) {
    try {
      return ReadFrameInfo(path, role, manifest);
    } catch (const ToolError& e) {
      throw error(frame, key, e.what());
    }
  };
  auto header = [&](uint32_t frame, const char* key, const fs::path& path, FrameRole role) {
    return info(frame, key, path, role).header;
  };

  // Frame 0's files decide the convention for all frames.
  {
    const ManifestFrame& f = manifest.frames[0];
    FrameFileInfo color = info(0, "color", f.color, FrameRole::kColor);
    FrameFileInfo velocity = info(0, "velocity", f.velocity, FrameRole::kVelocity);
    if (manifest.convention == Convention::kAuto && (color.blender || velocity.blender)) {
      manifest.convention = Convention::kBlender;
      color = info(0, "color", f.color, FrameRole::kColor);
      velocity = info(0, "velocity", f.velocity, FrameRole::kVelocity);
    }
    plan.velocity_scale = velocity.velocity_scale;
    if (manifest.convention == Convention::kBlender) {
      plan.convention_note = "Blender render: colour " + (color.channels.empty() ? "planes as they are" : Joined(color.channels)) +
                             ", velocity " + (velocity.channels.empty() ? "planes 0, 1" : Joined(velocity.channels)) +
                             " scaled by " + ScaleText(velocity.velocity_scale);
    }
  }

  NpyArray first_color;
  std::vector<FrameShapes> shapes(manifest.frames.size());
  for (uint32_t i = 0; i < manifest.frames.size(); ++i) {
    const ManifestFrame& f = manifest.frames[i];
    const NpyArray color = header(i, "color", f.color, FrameRole::kColor);
    shapes[i].color = color.shape;
    const std::string color_file = PathToUtf8(f.color);
    if (color.shape.size() != 4 || color.shape[1] < 3) {
      throw error(i, "color", color_file + ": expected an N x C x H x W colour with at least 3 channels, got shape " +
                           ShapeOf(color));
    }
    if (i == 0) {
      first_color = color;
    } else if (color.shape != first_color.shape) {
      throw error(i, "color", color_file + ": shape " + ShapeOf(color) + " differs from frame 0's " + ShapeOf(first_color) +
                           "; a sequence has one colour shape");
    }
    const NpyArray velocity = header(i, "velocity", f.velocity, FrameRole::kVelocity);
    shapes[i].velocity = velocity.shape;
    if (velocity.shape.size() != 4 || velocity.shape[1] != 2 || velocity.shape[2] != color.shape[2] ||
        velocity.shape[3] != color.shape[3]) {
      throw error(i, "velocity", PathToUtf8(f.velocity) + ": expected N x 2 x " + std::to_string(color.shape[2]) + " x " +
                              std::to_string(color.shape[3]) + " (x and y at the colour's size), got shape " +
                              ShapeOf(velocity));
    }
    if (f.history) {
      const NpyArray history = header(i, "history", *f.history, FrameRole::kHistory);
      shapes[i].history = history.shape;
      if (history.shape.size() != 4 || history.shape[1] < 3 || history.shape[2] != 2 * color.shape[2] ||
          history.shape[3] != 2 * color.shape[3]) {
        throw error(i, "history", PathToUtf8(*f.history) + ": expected N x 3 x " + std::to_string(2 * color.shape[2]) +
                               " x " + std::to_string(2 * color.shape[3]) +
                               " (twice the colour's size), got shape " + ShapeOf(history));
      }
    }
  }

  plan.format = options.format.value_or(FormatOf(manifest.frames[0].color));
  plan.dtype = options.dtype.value_or(first_color.dtype);
  CheckOperators(plan, shapes, error);
  for (uint32_t i = 0; i < manifest.frames.size(); ++i) {
    PlannedFrame& frame = plan.frames.emplace_back();
    frame.index = i;
    frame.number = manifest.frames[i].number;
    frame.reproject = i > 0 || manifest.frames[i].history.has_value();
    const size_t count = frame.reproject ? 5 : 3;
    for (size_t r = 0; r < count; ++r) {
      frame.outputs.push_back(options.out / FrameFileName(frame.number, kSequenceOutputs[r], plan.format));
    }
  }
  RefuseOutputsThatAreInputs(plan);
  PlanFromRecord(plan);
  return plan;
}

SequenceRunner::SequenceRunner(std::unique_ptr<Session> session, std::string description)
    : session_(std::move(session)), description_(std::move(description)) {}

SequenceResult SequenceRunner::Run(const SequencePlan& plan, SequenceProgress& progress,
                                   const std::atomic<bool>* cancel) {
  const Manifest& manifest = plan.manifest;
  const int32_t code = DTypeCode(plan.dtype);
  const OperatorSpec& unjitter = FindOperator(kUnjitterColor);
  const OperatorSpec& upsample = FindOperator(kUpsample);
  const OperatorSpec& reproject = FindOperator(kReprojectHistory);
  auto cancelled = [&] { return cancel != nullptr && cancel->load(); };

  const fs::file_time_type started = fs::file_time_type::clock::now();
  SequenceResult result;
  result.name = manifest.name;
  result.frames = static_cast<uint32_t>(plan.frames.size());
  Failure failure;
  BoundedQueue<FrameInput> inputs(kInputFrames);
  OutputPool pool;  // before the queue, whose frames give their sets back to it
  BoundedQueue<FrameOutput> outputs(kOutputFrames);

  // Reads the frames that run, in order.
  std::thread reader([&] {
    for (const PlannedFrame& frame : plan.frames) {
      if (frame.skip) continue;
      if (cancelled()) break;
      FrameInput in;
      in.index = frame.index;
      try {
        const ManifestFrame& f = manifest.frames[frame.index];
        in.color = ReadElements(f.color, FrameRole::kColor, manifest, plan.dtype, &in.channels);
        in.jitter = {{2}, EncodeElements(f.jitter, code)};
        in.velocity = ReadElements(f.velocity, FrameRole::kVelocity, manifest, plan.dtype);
        if (f.history) {
          in.history = FirstThreePlanes(ReadElements(*f.history, FrameRole::kHistory, manifest, plan.dtype), code);
        } else if (frame.index > 0 && plan.frames[frame.index - 1].skip) {
          // The previous frame's outputs are there from an earlier run: its upsampled colour is
          // the history, as if it had just run.
          const fs::path& previous = plan.frames[frame.index - 1].outputs[1];
          const fs::path& previous_color = manifest.frames[frame.index - 1].color;
          const NpyArray back = ReadColorOutput(previous, previous_color, manifest);
          in.history = FirstThreePlanes(OutputArray{back.shape, ElementBytes(back.values, plan.dtype)}, code);
        }
      } catch (const std::exception& e) {
        in = FrameInput{};
        in.index = frame.index;
        in.error = e.what();
      }
      const bool failed = !in.error.empty();
      if (!inputs.Push(std::move(in)) || failed) break;
    }
    inputs.Close();
  });

  SequenceRecord record(plan);
  EncoderPool encoders(std::size(kSequenceOutputs));
  // Writes each finished frame's files and moves them into place together.
  std::thread writer([&] {
    while (std::optional<FrameOutput> item = outputs.Pop()) {
      if (!item->skipped) {
        const PlannedFrame& frame = plan.frames[item->index];
        try {
          // The files are encoded side by side (EXR compression is the costly part) straight
          // into their temporary files, then moved into place together.
          const std::vector<OutputArray>& arrays = item->buffers->arrays;
          uint64_t total = 0;
          for (size_t r = 0; r < item->count; ++r) total += arrays[r].bytes.size();
          OutputSet written(plan.options.out);
          std::vector<std::future<std::string>> encoded;
          for (size_t r = 0; r < item->count; ++r) {
            const unsigned threads = ExrShare(arrays[r].bytes.size(), total);
            encoded.push_back(encoders.Submit([&, r, threads] {
              written.Write(PathToUtf8(frame.outputs[r].filename()), [&](ByteSink& sink) {
                // Straight from the elements: float16 outputs are never widened to floats.
                const OutputArray& array = arrays[r];
                EncodeFrameOutput(TypedElementView{plan.dtype, array.shape, array.bytes}, plan.format,
                                  kSequenceOutputs[r], item->channels, plan.options.compression, sink, threads);
              });
              return std::string();
            }));
          }
          // Every encoding has finished before the frame's buffers go, also on a failure.
          for (std::future<std::string>& e : encoded) e.wait();
          for (std::future<std::string>& e : encoded) e.get();
          // The record comes last: a frame is in it only once its files are in place.
          record.Add(item->index);
          if (record.Due()) written.Write(kSequenceRecordName, record.Text());
          written.Commit();
        } catch (const std::exception& e) {
          record.Drop(item->index);
          failure.Set(item->index, std::string("frame ") + std::to_string(frame.number) + ": " + e.what());
          outputs.Abandon();
          pool.Close();
          break;
        }
        item->buffers.reset();  // free for a later frame
        ++result.done;
      } else {
        ++result.skipped;
      }
      progress.FrameDone(plan.frames[item->index].number, item->skipped);
    }
  });

  // The previous frame's outputs, whose upsampled colour (planes 0 to 2) is this frame's history.
  std::shared_ptr<OutputBuffers> history;
  std::vector<uint8_t> history_planes;  // those planes of a batch, one image after the other
  auto interrupted = [&](uint32_t index) {
    result.cancelled = true;
    failure.Set(index, "interrupted before frame " + std::to_string(plan.frames[index].number) +
                           "; the frames before it are written");
  };
  for (const PlannedFrame& frame : plan.frames) {
    if (cancelled()) {
      interrupted(frame.index);
      break;
    }
    if (frame.skip) {
      history.reset();
      if (!outputs.Push(FrameOutput{frame.index, true, nullptr, 0, {}})) break;
      continue;
    }
    std::optional<FrameInput> in = inputs.Pop();
    if (!in) {  // the reader stopped early: cancelled
      interrupted(frame.index);
      break;
    }
    if (!in->error.empty()) {
      failure.Set(frame.index, "frame " + std::to_string(frame.number) + ": " + in->error);
      break;
    }
    const ManifestFrame& f = manifest.frames[frame.index];
    std::vector<std::pair<const char*, std::string>> files = {{"color", PathToUtf8(f.color)}};
    try {
      std::shared_ptr<OutputBuffers> buffers = pool.Take();
      if (!buffers) break;  // the writer failed
      std::vector<OutputArray>& arrays = buffers->arrays;
      arrays.resize(std::size(kSequenceOutputs));
      const InputArray colour_inputs[2] = {View(in->color), View(in->jitter)};
      RunInto(*session_, unjitter, colour_inputs, code, std::span(arrays).subspan(0, 1));
      RunInto(*session_, upsample, colour_inputs, code, std::span(arrays).subspan(1, 2));
      if (frame.reproject) {
        files = {{"history", f.history ? PathToUtf8(*f.history) : PathToUtf8(plan.frames[frame.index - 1].outputs[1])},
                 {"velocity", PathToUtf8(f.velocity)}};
        if (!in->history && !history) throw ToolError("no history to reproject");
        const InputArray reproject_inputs[2] = {
            in->history ? View(*in->history) : FirstThreePlanesView(history->arrays[1], code, history_planes),
            View(in->velocity)};
        RunInto(*session_, reproject, reproject_inputs, code, std::span(arrays).subspan(3, 2));
      }
      history = buffers;
      FrameOutput out{frame.index, false, std::move(buffers), frame.reproject ? 5u : 3u, std::move(in->channels)};
      if (!outputs.Push(std::move(out))) break;  // the writer failed
    } catch (const std::exception& e) {
      failure.Set(frame.index, "frame " + std::to_string(frame.number) + ": " + e.what() + InputsText(files));
      break;
    }
  }
  history.reset();
  inputs.Abandon();
  outputs.Close();
  reader.join();
  writer.join();
  progress.Finish();
  // The frames written since the record last was.
  std::string record_error;
  if (record.Pending()) {
    try {
      OutputSet written(plan.options.out);
      written.Write(kSequenceRecordName, record.Text());
      written.Commit();
    } catch (const std::exception& e) {
      record_error = e.what();
    }
  }

  if (const std::optional<uint32_t> index = failure.frame()) result.failed_frame = plan.frames[*index].number;
  result.error = failure.message();
  // Every frame is written, but a rerun would not know them.
  if (result.error.empty()) result.error = record_error;
  // Every frame is in place: what killed runs left behind goes.
  if (result.ok()) RemoveLeftTemporaries(plan, started);
  return result;
}

}  // namespace qvx::taau::host
