/*
 * Exposes the C++ sequence runner to Python as a class that keeps one session for its whole life,
 * plus a helper that names a manifest's sequence. The constructor checks its arguments, settles on
 * CPU or GPU and builds the runner with the GIL released. A run parses its options, hands the
 * manifest to a worker thread while the calling thread wakes regularly to poll for signals, then
 * turns the outcome into a dict. A mutex in the object serialises runs and prepare counts on the
 * shared session. Bad options raise ValueError, whereas a bad manifest is reported in the dict.
 */
#include "python/sequence_bindings.h"

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "python/calls.h"
#include "python/forks.h"
#include "tools/run/engine.h"
#include "python/plugin_path.h"
#include "tools/sequence/sequence_runner.h"

namespace py = pybind11;

namespace qvx::taau::python {
namespace {

using host::GpuSession;
using host::ReferenceSession;
using host::SequenceResult;
using host::Session;

// How often a running sequence lets Python handle its signals.
constexpr std::chrono::milliseconds kSignalTick{50};

// Matches the exact lower-case spellings only. Run catches the ToolError and raises it again as
// ValueError.
host::NpyDType DTypeNamed(const std::string& name) {
  if (name == "f32" || name == "float32") return host::NpyDType::kFloat32;
  if (name == "f16" || name == "float16") return host::NpyDType::kFloat16;
  throw host::ToolError("dtype must be \"f16\" or \"f32\", got '" + name + "'");
}

// A process started with MALLOC_TRIM_THRESHOLD_ set (Dask starts its workers with 65536) has
// glibc's dynamic mmap threshold turned off: every buffer above 128 KiB is mapped afresh and
// returned to the kernel when freed, so each frame's buffers are faulted in and zeroed again.
// The sequence runner's first use there puts back what glibc would settle at by itself: frame
// buffers up to 32 MiB from the heap, and up to 64 MiB of free heap kept for the next frame.
void KeepFrameBuffersInTheHeap() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A variable that is set but empty still counts as set. Without it nothing is changed, because
    // any mallopt call on these thresholds would itself turn the dynamic adjustment off.
    if (std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr) return;
    // A 1920x1080 buffer of four f16 channels takes 16,588,800 bytes and so comes from the heap;
    // the same at 3840x2160 takes 66,355,200 bytes and is still mapped.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
  });
}

// One session for every sequence it runs: the plug-in is loaded and each operator prepared once.
class PySequenceRunner {
 public:
  PySequenceRunner(bool reference, std::optional<std::filesystem::path> plugin, std::optional<int64_t> threads,
                   const std::optional<std::string>& engine)
      : reference_(reference) {
    // Without an engine argument the reference flag alone decides, so the default is the GPU. An
    // explicit engine replaces this value below.
    host::Engine chosen = reference ? host::Engine::kCpu : host::Engine::kGpu;
    if (engine) {
      try {
        chosen = host::ParseEngine("engine", *engine);
      } catch (const std::exception& e) {
        throw py::value_error(e.what());
      }
      // reference=True with engine="cpu" is merely redundant and passes. With "auto" it is refused
      // too, since auto might settle on the GPU.
      if (reference && chosen != host::Engine::kCpu) {
        throw py::value_error("engine: reference=True is engine=\"cpu\"; it cannot go with engine=\"" + *engine + "\"");
      }
    }
    // "auto" passes this check because it may end up on the CPU. If it then picks the GPU, the
    // count is not recorded and the threads property stays None.
    if (threads && chosen == host::Engine::kGpu) {
      throw py::value_error("threads: sets the CPU references' threads; needs reference=True (or engine=\"cpu\" or \"auto\")");
    }
    // The range is checked on the 64-bit value, before the cast to uint32_t below: 4294967297
    // would otherwise narrow to 1 and be accepted.
    if (threads && (*threads < 1 || *threads > reference::kMaxThreads)) {
      throw py::value_error("threads: expected a whole number from 1 to " + std::to_string(reference::kMaxThreads) +
                            ", got " + std::to_string(*threads));
    }
    CallScope scope;
    KeepFrameBuffersInTheHeap();
    // auto makes a device to ask its adapter.
    if (chosen != host::Engine::kCpu) NoteGpuDevice("orx_taau.SequenceRunner");
    // Choosing the engine and making the session happen without the GIL, so other Python threads
    // keep running meanwhile. Nothing in this lambda may touch a Python object.
    WithoutGil([&] {
      choice_ = host::ChooseEngine(chosen);
      // Replaces the flag taken from the argument with the engine actually chosen; the destructor,
      // Run and the properties all rely on this final value.
      reference_ = choice_.cpu;
      // On the CPU a plugin argument is ignored and the path stays empty. Otherwise the caller's
      // path wins over the default one.
      plugin_ = reference_ ? std::filesystem::path() : plugin.value_or(DefaultPluginPath());
      const uint32_t twin_threads = threads ? static_cast<uint32_t>(*threads) : reference::DefaultThreadCount();
      if (reference_) threads_ = twin_threads;
      runner_ = std::make_unique<host::SequenceRunner>(host::MakeSession(choice_, plugin_, twin_threads),
                                                       host::EngineDescription(choice_));
    });
  }

  // A CPU runner is destroyed normally even in a forked child. For the GPU, release() gives up the
  // pointer without deleting it, so the runner's destructor does not run there.
  ~PySequenceRunner() {
    // As for a GPU Session: the parent's device is not torn down in a child made by fork.
    if (!reference_ && made_in_.InChild()) static_cast<void>(runner_.release());
  }
  PySequenceRunner(const PySequenceRunner&) = delete;
  PySequenceRunner& operator=(const PySequenceRunner&) = delete;

  py::dict Run(const std::filesystem::path& manifest, const std::filesystem::path& out, bool force,
               const std::optional<std::string>& format, const std::optional<std::string>& dtype,
               const std::optional<std::string>& compression) {
    CallScope scope;
    if (!reference_) RequireGpuUsable("orx_taau.SequenceRunner");
    host::SequenceOptions options;
    options.out = out;
    options.force = force;
    options.engine = runner_->description();
    options.plugin = plugin_;
    // Options are parsed before the worker starts, so a bad one raises ValueError without the
    // manifest being read.
    try {
      if (format) options.format = host::ParseFrameFormat("format", *format);
      if (dtype) options.dtype = DTypeNamed(*dtype);
      if (compression) options.compression = host::ParseExrCompression("compression", *compression);
    } catch (const std::exception& e) {
      throw py::value_error(e.what());
    }
    // The runner works on a thread of its own while this one waits without the GIL, taking it
    // back every tick to let Python handle its signals: Ctrl-C stops the run after the frames in
    // flight are written, and the KeyboardInterrupt is raised after that.
    std::atomic<bool> cancel{false};
    // The worker writes these locals by reference, so this function must not return before the
    // join below. The result is read only after that join, which is why it needs no lock of its
    // own.
    SequenceResult result;
    bool finished = false;
    std::mutex finished_mutex;
    std::condition_variable finished_changed;
    std::thread worker([&] {
      {
        // Held for the whole run: a second Run on the same object, from another Python thread,
        // waits here in its own worker while its caller goes on polling for signals.
        const std::lock_guard lock(mutex_);
        try {
          const host::SequencePlan plan = host::PlanSequence(host::ReadManifest(manifest), options);
          host::NoProgress progress;
          result = runner_->Run(plan, progress, &cancel);
        } catch (const std::exception& e) {
          // The manifest or a file it names is wrong: no frame ran.
          result = SequenceResult{};
          result.name = host::SequenceName(manifest);
          result.error = e.what();
        }
      }
      // The flag is set under the mutex that the waiter checks it with, so the wake-up cannot fall
      // between that check and the wait.
      const std::lock_guard lock(finished_mutex);
      finished = true;
      finished_changed.notify_all();
    });
    std::optional<py::error_already_set> interrupt;
    for (bool done = false; !done;) {
      {
        // Declared before the lock, so it is destroyed after it: the mutex is already free when
        // this thread waits to get the GIL back, and the worker is never held up by that.
        const py::gil_scoped_release release;
        std::unique_lock lock(finished_mutex);
        // Yields true once the worker has finished and false when a tick runs out. A run of 130 ms
        // gives false at about 50 and 100 ms, then true.
        done = finished_changed.wait_for(lock, kSignalTick, [&] { return finished; });
      }
      // Non-zero means that a signal handler raised. After the first such exception the loop stops
      // checking and only waits for the worker to end.
      if (!done && !interrupt && PyErr_CheckSignals() != 0) {
        // Takes the pending exception out of Python's error indicator, so that the dict can be
        // built below with no error set. It is thrown again at the end.
        interrupt.emplace();
        cancel.store(true);
      }
    }
    {
      const py::gil_scoped_release release;
      worker.join();
    }
    py::dict d;
    d["name"] = result.name;
    d["engine"] = reference_ ? "cpu" : "gpu";
    d["manifest"] = manifest.string();
    d["out"] = out.string();
    d["frames"] = result.frames;
    d["done"] = result.done;
    d["skipped"] = result.skipped;
    d["failed_frame"] = result.failed_frame ? py::cast(*result.failed_frame) : py::none();
    d["error"] = result.ok() ? py::none() : py::cast(result.error);
    if (interrupt) {
      // What a signal handler raised, with the result; a bare KeyboardInterrupt also says where
      // the run stopped.
      const py::object& error = interrupt->value();
      // Only a KeyboardInterrupt without arguments gets a message; an exception that a custom
      // handler raised with its own arguments keeps them.
      if (interrupt->matches(PyExc_KeyboardInterrupt) && py::len(error.attr("args")) == 0) {
        const std::string where = result.cancelled ? result.error : "interrupted after the last frame; every frame is written";
        error.attr("args") = py::make_tuple(result.name + ": " + where);
      }
      py::setattr(error, "result", d);
      throw *interrupt;
    }
    return d;
  }

  bool reference() const { return reference_; }
  std::optional<uint32_t> threads() const { return threads_; }
  std::string engine() const { return reference_ ? "cpu" : "gpu"; }
  std::optional<std::string> engine_reason() const {
    if (choice_.reason.empty()) return std::nullopt;
    return choice_.reason;
  }
  std::optional<std::string> plugin() const {
    if (reference_) return std::nullopt;
    return plugin_.string();
  }
  // Waits for a running sequence to end, since the worker holds the mutex throughout. The wait is
  // made without the GIL, which the thread inside Run needs back at every tick.
  uint64_t PrepareCount(std::string_view op_name) {
    const host::OperatorSpec* op = nullptr;
    try {
      op = &host::FindOperator(op_name);
    } catch (const host::ToolError& e) {
      throw py::value_error(e.what());
    }
    CallScope scope;
    if (!reference_) RequireGpuUsable("orx_taau.SequenceRunner");
    return WithoutGil([&] {
      const std::lock_guard lock(mutex_);
      return runner_->session().PrepareCount(*op);
    });
  }

 private:
  bool reference_;
  // Has a value only when the CPU runs the operators, including the default count when the caller
  // gave none.
  std::optional<uint32_t> threads_;
  std::filesystem::path plugin_;
  // Guards the use of runner_'s session by Run's worker and by PrepareCount.
  std::mutex mutex_;
  host::EngineChoice choice_;
  std::unique_ptr<host::SequenceRunner> runner_;
  MadeInProcess made_in_;
};

}  // namespace

// The types in py::init and the py::arg entries follow the constructor's parameter order; a
// parameter added there has to be added to both lists at the same position.
void RegisterSequenceBindings(py::module_& m) {
  py::class_<PySequenceRunner>(m, "SequenceRunner", R"(Runs capture sequences as `taau sequence` does, in one session.

SequenceRunner(reference=False, plugin=None, threads=None, engine=None): reference, plugin and
threads as for Session (threads with the CPU reference: reference=True, engine="cpu" or "auto").
engine: "gpu" (the default), "cpu" (the CPU reference, as reference=True) or "auto": the CPU
reference where the device is a software one (as the stand-in's lavapipe is), else the GPU;
.engine says which ran and .engine_reason why auto chose it. The plug-in is loaded once and each
operator prepared once for all the sequences of one shape it runs.)")
      .def(py::init<bool, std::optional<std::filesystem::path>, std::optional<int64_t>, const std::optional<std::string>&>(),
           py::arg("reference") = false, py::arg("plugin") = py::none(), py::arg("threads") = py::none(),
           py::arg("engine") = py::none())
      .def_property_readonly("reference", &PySequenceRunner::reference)
      .def_property_readonly("threads", &PySequenceRunner::threads, "Threads of the CPU references; None on the GPU.")
      .def_property_readonly("engine", &PySequenceRunner::engine, "\"gpu\" or \"cpu\": what runs the operators.")
      .def_property_readonly("engine_reason", &PySequenceRunner::engine_reason,
                             "Why engine=\"auto\" chose what it did; None for an engine given as gpu or cpu.")
      .def_property_readonly("plugin", &PySequenceRunner::plugin)
      .def("run", &PySequenceRunner::Run, py::arg("manifest"), py::arg("out"), py::arg("force") = false,
           py::arg("format") = py::none(), py::arg("dtype") = py::none(), py::arg("compression") = py::none(),
           R"(Runs the sequence of a manifest into the folder out (frame_NNNN_<role>.<ext>).

force:  run the frames whose outputs are all there too (else they are skipped when out's
        sequence_record.json says these settings made them from these inputs, and files there
        made otherwise are refused in error)
format: "exr" or "npy" for the outputs (default: that of the first colour file)
dtype:  "f16" or "f32" to run in (default: that of the first colour file)
compression: of EXR outputs, "piz", "zip", "zips", "rle" or "none" (default: as taau sequence)
Returns a dict: name, manifest, out, engine ("gpu" or "cpu"), frames, done (run and written), skipped, failed_frame
(None, or the frame that stopped the run) and error (None, or the message naming the frame,
the file and the reason; also for a manifest that is wrong, when no frame runs). Frames are
numbered as the manifest numbers them. The frames before a failed one are whole. Raises
ValueError for a bad format, dtype or compression. Ctrl-C (SIGINT) stops the run after the
frames in flight are written, then raises the KeyboardInterrupt with the dict as its .result.)")
      .def("prepare_count", &PySequenceRunner::PrepareCount, py::arg("operator"),
           "prepare callbacks made for the operator by this runner's session (0 for the CPU references);\n"
           "operator as for Session.prepare_count.");
  // Uses the same naming function that Run falls back on when a manifest fails, so both give one
  // name for a file.
  m.def(
      "_sequence_name", [](const std::filesystem::path& path) { return host::SequenceName(path); },
      py::arg("manifest"), "The name of a manifest's sequence: its \"name\", else the file's stem.");
}

}  // namespace qvx::taau::python
