#include "python/sequence_bindings.h"

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <mutex>
#include <optional>

#include "python/calls.h"
#include "tools/sequence/sequence_runner.h"

namespace py = pybind11;

namespace qvx::taau::python {
namespace {

using host::SequenceResult;

host::NpyDType DTypeNamed(const std::string& name) {
  if (name == "f32" || name == "float32") return host::NpyDType::kFloat32;
  if (name == "f16" || name == "float16") return host::NpyDType::kFloat16;
  throw host::ToolError("dtype must be \"f16\" or \"f32\", got '" + name + "'");
}

// One session for every sequence it runs: the plug-in is loaded and each operator prepared once.
class PySequenceRunner {
 public:
  PySequenceRunner(bool reference, std::optional<std::filesystem::path> plugin, std::optional<int64_t> threads)
      : reference_(reference), plugin_(reference ? std::filesystem::path() : plugin.value_or(TAAU_PLUGIN_PATH)) {
    if (threads && !reference) throw py::value_error("threads: sets the CPU references' threads; needs reference=True");
    if (threads && (*threads < 1 || *threads > reference::kMaxThreads)) {
      throw py::value_error("threads: expected a whole number from 1 to " + std::to_string(reference::kMaxThreads) +
                            ", got " + std::to_string(*threads));
    }
    CallScope scope;
    WithoutGil([&] {
      std::unique_ptr<Session> session;
      if (reference) {
        session = std::make_unique<ReferenceSession>(threads ? static_cast<uint32_t>(*threads)
                                                             : reference::DefaultThreadCount());
        threads_ = static_cast<const ReferenceSession&>(*session).threads();
      } else {
        session = std::make_unique<GpuSession>(plugin_);
      }
      runner_ = std::make_unique<host::SequenceRunner>(std::move(session), reference ? "CPU reference" : "GPU (D3D12)");
    });
  }

  py::dict Run(const std::filesystem::path& manifest, const std::filesystem::path& out, bool force,
               const std::optional<std::string>& format, const std::optional<std::string>& dtype,
               const std::optional<std::string>& compression) {
    CallScope scope;
    host::SequenceOptions options;
    options.out = out;
    options.force = force;
    try {
      if (format) options.format = host::ParseFrameFormat("format", *format);
      if (dtype) options.dtype = DTypeNamed(*dtype);
      if (compression) options.compression = host::ParseExrCompression("compression", *compression);
    } catch (const std::exception& e) {
      throw py::value_error(e.what());
    }
    const SequenceResult result = WithoutGil([&] {
      SequenceResult r;
      const std::lock_guard lock(mutex_);
      try {
        const host::SequencePlan plan = host::PlanSequence(host::ReadManifest(manifest), options);
        host::NoProgress progress;
        r = runner_->Run(plan, progress);
      } catch (const std::exception& e) {
        // The manifest or a file it names is wrong: no frame ran.
        r.name = host::SequenceName(manifest);
        r.error = e.what();
      }
      return r;
    });
    py::dict d;
    d["name"] = result.name;
    d["manifest"] = manifest.string();
    d["out"] = out.string();
    d["frames"] = result.frames;
    d["done"] = result.done;
    d["skipped"] = result.skipped;
    d["failed_frame"] = result.failed_frame ? py::cast(*result.failed_frame) : py::none();
    d["error"] = result.ok() ? py::none() : py::cast(result.error);
    return d;
  }

  bool reference() const { return reference_; }
  std::optional<uint32_t> threads() const { return threads_; }
  std::optional<std::string> plugin() const {
    if (reference_) return std::nullopt;
    return plugin_.string();
  }
  uint64_t PrepareCount(std::string_view op_name) {
    const host::OperatorSpec* op = nullptr;
    try {
      op = &host::FindOperator(op_name);
    } catch (const host::ToolError& e) {
      throw py::value_error(e.what());
    }
    CallScope scope;
    return WithoutGil([&] {
      const std::lock_guard lock(mutex_);
      return runner_->session().PrepareCount(*op);
    });
  }

 private:
  bool reference_;
  std::optional<uint32_t> threads_;
  std::filesystem::path plugin_;
  std::mutex mutex_;
  std::unique_ptr<host::SequenceRunner> runner_;
};

}  // namespace

void RegisterSequenceBindings(py::module_& m) {
  py::class_<PySequenceRunner>(m, "SequenceRunner", R"(Runs capture sequences as `taau sequence` does, in one session.

SequenceRunner(reference=False, plugin=None, threads=None): reference, plugin and threads as for
Session. The plug-in is loaded once and each operator prepared once for all the sequences of one
shape it runs.)")
      .def(py::init<bool, std::optional<std::filesystem::path>, std::optional<int64_t>>(), py::arg("reference") = false,
           py::arg("plugin") = py::none(), py::arg("threads") = py::none())
      .def_property_readonly("reference", &PySequenceRunner::reference)
      .def_property_readonly("threads", &PySequenceRunner::threads, "Threads of the CPU references; None on the GPU.")
      .def_property_readonly("plugin", &PySequenceRunner::plugin)
      .def("run", &PySequenceRunner::Run, py::arg("manifest"), py::arg("out"), py::arg("force") = false,
           py::arg("format") = py::none(), py::arg("dtype") = py::none(), py::arg("compression") = py::none(),
           R"(Runs the sequence of a manifest into the folder out (frame_NNNN_<role>.<ext>).

force:  run the frames whose outputs are all there too (else they are skipped)
format: "exr" or "npy" for the outputs (default: that of the first colour file)
dtype:  "f16" or "f32" to run in (default: that of the first colour file)
compression: of EXR outputs, "piz", "zip", "zips", "rle" or "none" (default: as taau sequence)
Returns a dict: name, manifest, out, frames, done (run and written), skipped, failed_frame
(None, or the frame that stopped the run) and error (None, or the message naming the frame,
the file and the reason; also for a manifest that is wrong, when no frame runs). Frames are
numbered as the manifest numbers them. The frames before a failed one are whole. Raises
ValueError for a bad format, dtype or compression.)")
      .def("prepare_count", &PySequenceRunner::PrepareCount, py::arg("operator"),
           "prepare callbacks made for the operator by this runner's session (0 for the CPU references);\n"
           "operator as for Session.prepare_count.");
  m.def(
      "_sequence_name", [](const std::filesystem::path& path) { return host::SequenceName(path); },
      py::arg("manifest"), "The name of a manifest's sequence: its \"name\", else the file's stem.");
}

}  // namespace qvx::taau::python
