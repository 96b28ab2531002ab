// orx_taau: the three operators on NumPy arrays, for Python.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "plugin/records.h"
#include "python/arrays.h"
#include "python/calls.h"
#include "python/exr_bindings.h"
#include "python/forks.h"
#include "python/plugin_path.h"
#include "python/sequence_bindings.h"
#include "tools/run/session.h"
#include "taau_version.h"
#include "tools/run/compare.h"

namespace py = pybind11;

namespace qvx::taau::python {
namespace {

using host::GpuSession;
using host::InputArray;
using host::OperatorSpec;
using host::ReferenceSession;
using host::Session;

constexpr char kModuleDoc[] = R"(The three temporal-upsampling operators on NumPy arrays.

A Session runs them on the GPU (the plug-in through the reference host: on Linux the
stand-in D3D12 over Vulkan) or, with reference=True, on the CPU references of their shaders,
which make the same numbers within a few ulps.

  Operator / Session method          Inputs                                Outputs
  ORXTAAUUnjitterColor               colour N x C x H x W;                 unjittered colour, same shape
    unjitter_color(color, jitter)    jitter: 2 values (x, y) in pixels
  ORXTAAUUpsample                    colour N x C x H x W;                 (upsampled colour N x C x 2H x 2W,
    upsample(color, jitter)          jitter: 2 values (x, y) in input      temporal weight N x 1 x 2H x 2W)
                                     pixels
  ORXTAAUReprojectHistory            history colour N x 3 x H x W          (reprojected colour N x 3 x H x W,
    reproject_history(history,       (output resolution); velocity any     on-screen mask N x 1 x H x W,
                      velocity)      batch x 2 x H/2 x W/2                 1 or 0)

- Arrays are NCHW, float32 or float16: the colour's (or history's) dtype is the operator's
  element type, and the jitter and velocity are converted to it. Outputs have that dtype.
- An argument is anything NumPy can view without a copy: an ndarray, an object with the
  buffer protocol or __array_interface__, or one with __dlpack__ (a PyTorch CPU tensor, viewed
  with numpy.from_dlpack); a list or tuple of numbers too. Anything else raises ValueError
  saying what it got.
- The operator's create checks run on the shapes before any element is copied: a shape it
  refuses (say a broadcast view of 2^32 elements) raises OperatorError at no memory cost.
  Then arrays that are not C-contiguous or not of the element type are copied.
- The jitter is 2 values in any shape; extents of 1 beyond four are dropped, as taau run does.
- The shaders work on image 0 and colour planes 0 to 2; elements they do not write are 0.
- The jitter is the sub-pixel offset the frame was rendered with: pixel (x, y) shows the
  scene at (x + 0.5 - jitter.x, y + 0.5 - jitter.y).
- Velocity is in low-resolution pixels, channel 0 = x, channel 1 = y: the motion since the
  previous frame, so that the history of output pixel p is read at p - 2 x velocity.
- A session keeps each operator created and prepared for the shapes it last saw: a sequence
  of frames of one size pays for create and prepare once.
- What an operator reports raises OperatorError (.operator, .status, .message);
  an array of the wrong rank or dtype raises ValueError naming the argument.

Example:

  s = orx_taau.Session()
  for color, jitter in frames:
      up, weight = s.upsample(color, jitter)
)";

constexpr char kOperatorErrorDoc[] = R"(An operator reported an error.

Attributes: operator (its registered name), status (the boundary's code, one of the
STATUS_* constants) and message (the operator's own text). The text of the error also names
the callback that reported it.)";

// Set once when the module is initialised. The reference it holds is never given up, so the type
// stays valid for the exception translator even if Python code deletes the module's attribute.
PyObject* g_operator_error = nullptr;

// Calls the Python type to make the instance first, so that the attributes are on it before it
// becomes the current error. It sets the error and returns rather than throwing, as an exception
// translator must, and needs the GIL, which WithoutGil has taken back by the time it rethrows.
void RaiseOperatorError(const host::OperatorError& e) {
  py::object error = py::reinterpret_borrow<py::object>(g_operator_error)(e.what());
  error.attr("operator") = e.op();
  error.attr("status") = e.status();
  error.attr("message") = e.detail();
  PyErr_SetObject(g_operator_error, error.ptr());
}

// An argument as a C-contiguous array of dtype; a copy only when it is not one already.
py::array Contiguous(const py::handle& value, const py::dtype& dtype) {
  // The dtypes passed here are of native byte order, so a byte-swapped float32 array, which
  // LeadingType accepts, is turned into native order by this call.
  return py::module_::import("numpy").attr("ascontiguousarray")(value, dtype);
}

std::string ShapeOf(const py::array& array) { return py::str(array.attr("shape")); }
std::string TypeNameOf(const py::array& array) { return py::str(array.dtype().attr("name")); }

// The colour's element type: float32 or float16 (any byte order), else ValueError.
int32_t LeadingType(const py::array& array, const char* name) {
  // Kind and size are tested rather than equality with a dtype, because equality would refuse
  // byte-swapped arrays. float64 is also of kind 'f', so the size is what keeps it out.
  const py::dtype dtype = array.dtype();
  if (dtype.kind() == 'f' && dtype.itemsize() == 4) return details::kDTypeFloat32;
  if (dtype.kind() == 'f' && dtype.itemsize() == 2) return details::kDTypeFloat16;
  throw py::value_error(std::string(name) + ": expected float32 or float16, got " + TypeNameOf(array));
}

// Lets through floats of any size and signed or unsigned integers, so a jitter given as the list
// [0, 1] works; booleans, complex numbers and Python objects are refused before a conversion could
// hide them.
void RequireRealNumbers(const py::array& array, const char* name) {
  const char kind = array.dtype().kind();
  if (kind != 'f' && kind != 'i' && kind != 'u') {
    throw py::value_error(std::string(name) + ": expected real numbers, got " + TypeNameOf(array));
  }
}

void RequireNchw(const py::array& array, const char* name) {
  if (array.ndim() != 4) {
    throw py::value_error(std::string(name) + ": expected a 4-dimensional NCHW array, got shape " + ShapeOf(array));
  }
  // An extent of 0 is the operator's to refuse, with its own message; one beyond 32 bits has no
  // place in the operators' records.
  for (py::ssize_t i = 0; i < 4; ++i) {
    // 4294967295 passes and 4294967296 does not.
    if (static_cast<uint64_t>(array.shape(i)) > UINT32_MAX) {
      throw py::value_error(std::string(name) + ": expected extents up to 2^32 - 1, got shape " + ShapeOf(array));
    }
  }
}

// Tells Run how to check one input and what to call it in error messages.
struct Argument {
  const char* name;
  bool nchw;  // else the jitter: two values in any shape
};

py::dtype DTypeOf(int32_t dtype) { return py::dtype(dtype == details::kDTypeFloat16 ? "float16" : "float32"); }

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Makes a copy whose values are all float32, while the dtype field still records whether the
// source was half precision. Every float16 value has an exact float32 equal, so widening loses
// nothing, and the comparison can still count ulps in the narrower type.
host::NpyArray NpyOf(const py::handle& value, const char* name) {
  const py::array array = ViewArray(value, name);
  RequireRealNumbers(array, name);
  const FloatArray floats = FloatArray::ensure(array);
  host::NpyArray npy;
  // Only a 2-byte float is marked as float16; integers and other float sizes count as float32.
  npy.dtype = array.dtype().kind() == 'f' && array.dtype().itemsize() == 2 ? host::NpyDType::kFloat16
                                                                           : host::NpyDType::kFloat32;
  npy.shape.assign(floats.shape(), floats.shape() + floats.ndim());
  npy.values.assign(floats.data(), floats.data() + floats.size());
  return npy;
}

// Distances in ulps are those of the operators' element types; another type rounded to float32
// would hide its own differences (1e300 and 2e300 both become inf).
void RequireOperatorType(const py::handle& value, const char* name) {
  // Checked on the view, before NpyOf converts anything, since after conversion a float64 array
  // could no longer be told from a float32 one.
  const py::array array = ViewArray(value, name);
  const py::dtype dtype = array.dtype();
  if (dtype.kind() != 'f' || (dtype.itemsize() != 4 && dtype.itemsize() != 2)) {
    throw py::value_error(std::string(name) + ": expected float32 or float16, got " + TypeNameOf(array) +
                          "; compare measures ulps of the operators' element types: convert both to one of them first");
  }
}

// Both types are checked before either array is converted, so a wrong b costs no copy of a. The
// whole comparison runs with the GIL held.
py::dict Compare(const py::object& a, const py::object& b) {
  const CallScope scope;
  RequireOperatorType(a, "a");
  RequireOperatorType(b, "b");
  const host::NpyArray x = NpyOf(a, "a");
  const host::NpyArray y = NpyOf(b, "b");
  host::Comparison c;
  try {
    c = host::Compare(x, "a", y, "b");
  } catch (const host::ToolError& e) {
    // Translated here because a ToolError that left this function would reach Python as a
    // RuntimeError, while arrays that cannot be compared are the caller's mistake.
    throw py::value_error(e.what());
  }
  py::dict result;
  result["elements"] = c.elements;
  result["max_abs"] = c.max_abs;
  result["max_abs_index"] = c.max_abs_index;
  result["max_ulps"] = c.max_ulps;
  result["max_ulps_index"] = c.max_ulps_index;
  result["nan_mismatches"] = c.nan_mismatches;
  result["ulp_dtype"] = c.ulp_dtype == host::NpyDType::kFloat16 ? "float16" : "float32";
  return result;
}

// The object behind orx_taau.Session: one host session, on the GPU or the CPU references, with a
// mutex that makes calls on it take turns. Run carries a call through in stages: view the
// arguments, check dtype and shape, let the session check the operator, copy what needs copying,
// allocate the outputs, then run into them. Python objects are handled with the GIL held, and the
// session is driven without it.
class PySession {
 public:
  // A plugin given together with reference=True is ignored, and plugin_ stays empty. Threads
  // arrive as a signed 64-bit number so that 0 or -1 gets the range message below instead of
  // failing pybind11's argument conversion.
  PySession(bool reference, std::optional<std::filesystem::path> plugin, std::optional<int64_t> threads)
      : reference_(reference), plugin_(reference ? std::filesystem::path() : plugin.value_or(DefaultPluginPath())) {
    if (threads && !reference) throw py::value_error("threads: sets the CPU references' threads; needs reference=True");
    if (threads && (*threads < 1 || *threads > reference::kMaxThreads)) {
      throw py::value_error("threads: expected a whole number from 1 to " + std::to_string(reference::kMaxThreads) +
                            ", got " + std::to_string(*threads));
    }
    const CallScope scope;
    // Recorded before the device is made, so the pid stays noted even if the constructor below
    // throws. A child forked after such a failure is therefore refused GPU sessions too.
    if (!reference) NoteGpuDevice("orx_taau.Session");
    // The return type is spelled out because the two branches return different unique_ptr types,
    // from which a lambda could not deduce one.
    session_ = WithoutGil([&]() -> std::unique_ptr<Session> {
      if (reference) {
        return std::make_unique<ReferenceSession>(threads ? static_cast<uint32_t>(*threads)
                                                          : reference::DefaultThreadCount());
      }
      return std::make_unique<GpuSession>(plugin_);
    });
  }

  // release() gives up the pointer without running the session's destructor, so in such a child
  // the object stays allocated until the process ends. In every other case unique_ptr destroys it
  // as usual.
  ~PySession() {
    // A GPU session's device is the parent's after fork: its teardown would wait for threads the
    // child does not have.
    if (!reference_ && made_in_.InChild()) static_cast<void>(session_.release());
  }
  PySession(const PySession&) = delete;
  PySession& operator=(const PySession&) = delete;

  bool reference() const { return reference_; }
  std::optional<uint32_t> threads() const {
    if (!reference_) return std::nullopt;
    // The cast holds because the constructor makes a ReferenceSession exactly when reference_ is
    // true.
    return static_cast<const ReferenceSession&>(*session_).threads();
  }
  std::optional<std::string> plugin() const {
    if (reference_) return std::nullopt;
    return plugin_.string();
  }

  // The first argument fixes the element type; the second follows it. The shapes go through the
  // operator's create checks before any element is copied or converted.
  py::tuple Run(std::string_view op_name, const py::object& first, const py::object& second,
                const Argument (&names)[2]) {
    // Declared first and so destroyed last: the views, copies and results below are released while
    // the call still counts as running and the exit drain still waits for it.
    const CallScope scope;
    if (!reference_) RequireGpuUsable("orx_taau.Session");
    const OperatorSpec& op = host::FindOperator(op_name);
    const py::array views[2] = {ViewArray(first, names[0].name), ViewArray(second, names[1].name)};
    // With a float16 colour and a float64 jitter this gives float16, and the jitter is converted
    // to it further down.
    const int32_t dtype = LeadingType(views[0], names[0].name);
    RequireRealNumbers(views[1], names[1].name);

    std::vector<uint64_t> shapes[2];
    for (int i = 0; i < 2; ++i) {
      const py::array& view = views[i];
      if (names[i].nchw) {
        RequireNchw(view, names[i].name);
      } else if (view.size() != 2) {
        // Shapes (2,), (1, 2) and (2, 1, 1) all pass, as only the number of elements counts; (2,
        // 2) has 4 and is refused.
        throw py::value_error(std::string(names[i].name) + ": expected 2 values (x, y), got shape " + ShapeOf(view));
      }
      shapes[i].assign(view.shape(), view.shape() + view.ndim());
      // As `taau run` takes a jitter: extents of 1 beyond the operator's four are dropped.
      for (auto one = shapes[i].begin(); shapes[i].size() > 4;) {
        // Only a jitter can have more than four extents here, and its two elements mean one extent
        // of 2 and the rest 1, so find always meets a 1. For (1, 1, 1, 2, 1, 1) two leading
        // extents go, leaving (1, 2, 1, 1). erase returns the next valid position, from which the
        // search goes on.
        one = std::find(one, shapes[i].end(), 1);
        one = shapes[i].erase(one);
      }
    }
    // The GIL is let go before the mutex is taken, and the mutex is released before the GIL is
    // taken back. With the other order, a thread holding the GIL could wait for the mutex while
    // its owner waited for the GIL, and both would stop for ever. The same order lets a fork, made
    // with the GIL held, wait for this mutex.
    WithoutGil([&] {
      // Dropped again before the copies are made, so another thread's call, perhaps with other
      // shapes, may run between this check and RunInto. That is why RunInto is handed the
      // operator, shapes and dtype in full again.
      const std::lock_guard lock(mutex_);
      session_->Check(op, shapes, dtype);
    });

    // An argument that is already contiguous and of the right type is not copied, so the operator
    // then reads the caller's own memory with the GIL released. The caller's other threads must
    // not write to it until the call returns.
    const py::array arrays[2] = {Contiguous(views[0], DTypeOf(dtype)), Contiguous(views[1], DTypeOf(dtype))};
    InputArray inputs[2];
    for (int i = 0; i < 2; ++i) {
      // The shape with surplus extents dropped, not that of arrays[i]; taking out extents of 1
      // leaves the number and order of the elements as they were.
      inputs[i].shape = shapes[i];
      // A bare pointer into arrays[i], which must therefore live until RunInto has returned.
      inputs[i].bytes = {static_cast<const uint8_t*>(arrays[i].data()), static_cast<size_t>(arrays[i].nbytes())};
    }
    // Both sessions write every element of arrays made here (the GPU's copied once from its
    // readback buffer): no clearing and no second copy.
    std::vector<py::array> made;
    // One span for each array in made, in the same order. They stay valid when made grows, because
    // moving a py::array moves only its handle and not the elements.
    std::vector<std::span<uint8_t>> spans;
    // An upsample of a 1 x 3 x 4 x 5 colour gives two shapes here, 1 x 3 x 8 x 10 and 1 x 1 x 8 x
    // 10.
    for (const std::vector<uint64_t>& shape : host::OutputShapes(op, shapes, dtype)) {
      py::array& a = made.emplace_back(DTypeOf(dtype), std::vector<py::ssize_t>(shape.begin(), shape.end()));
      spans.push_back({static_cast<uint8_t*>(a.mutable_data()), static_cast<size_t>(a.nbytes())});
    }
    // The output arrays can be written without the GIL because no Python code has seen them yet.
    // An exception from here drops them, so the caller never gets a half-written result.
    WithoutGil([&] {
      const std::lock_guard lock(mutex_);
      if (!session_->RunInto(op, inputs, dtype, spans)) {
        throw host::ToolError(std::string(op.name) + ": this session cannot write into arrays");
      }
    });
    // Collected in a list first, as the number of outputs depends on the operator; the tuple keeps
    // the order of OutputShapes.
    py::list results;
    for (py::array& a : made) results.append(a);
    return py::tuple(results);
  }

  // The name is looked up before the fork check, so an unknown operator is a ValueError in any
  // process. The count is read under the mutex, and so waits for a call in progress on this
  // session.
  uint64_t PrepareCount(std::string_view op_name) {
    const CallScope scope;
    const OperatorSpec* op = nullptr;
    try {
      op = &host::FindOperator(op_name);
    } catch (const host::ToolError& e) {
      throw py::value_error(e.what());
    }
    if (!reference_) RequireGpuUsable("orx_taau.Session");
    return WithoutGil([&] {
      const std::lock_guard lock(mutex_);
      return session_->PrepareCount(*op);
    });
  }

  std::string Repr() const {
    if (reference_) return "orx_taau.Session(reference=True, threads=" + std::to_string(*threads()) + ")";
    return "orx_taau.Session(plugin='" + plugin_.string() + "')";
  }

 private:
  bool reference_;
  std::filesystem::path plugin_;
  ForkSafeMutex mutex_;  // calls take turns; a fork waits for the one in progress
  // Declared after mutex_, so it is destroyed first, while the mutex is still in the fork
  // registry. It is set once, in the constructor.
  std::unique_ptr<Session> session_;
  // Takes the pid at construction, which the destructor compares with the current one.
  MadeInProcess made_in_;
};

}  // namespace
}  // namespace qvx::taau::python

PYBIND11_MODULE(_orx_taau, m) {
  using qvx::taau::python::PySession;
  namespace details = qvx::taau::details;
  namespace host = qvx::taau::host;
  namespace python = qvx::taau::python;

  m.doc() = python::kModuleDoc;
  // Done during import, before any function can be called, so that the drain covers the very first
  // call.
  python::RegisterExitDrain();
  m.attr("__version__") = std::string(qvx::taau::build::kVersion);
  m.attr("GIT_REVISION") = std::string(qvx::taau::build::kGitRevision);
  // Worked out at import for callers to read; assigning to this attribute does not change the
  // default, since PySession calls DefaultPluginPath itself.
  m.attr("PLUGIN_PATH") = python::DefaultPluginPath().string();
  m.attr("STATUS_INVALID_INPUT") = details::kStatusInvalidInput;
  m.attr("STATUS_INVALID_SHAPE") = details::kStatusInvalidShape;
  m.attr("STATUS_INTERNAL") = details::kStatusInternal;

  // The dotted name makes Python show the type under the public package, although this extension
  // module is called _orx_taau. It has to exist before the translator below can use it.
  python::g_operator_error =
      PyErr_NewExceptionWithDoc("orx_taau.OperatorError", python::kOperatorErrorDoc, PyExc_RuntimeError, nullptr);
  m.attr("OperatorError") = py::reinterpret_borrow<py::object>(python::g_operator_error);
  // Receives C++ exceptions that leave a bound function. Types not caught here, such as
  // py::value_error and std::runtime_error, pass on to pybind11's own translators. OperatorError
  // is tried first so that its operator, status and message reach Python.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const host::OperatorError& e) {
      python::RaiseOperatorError(e);
    } catch (const host::ToolError& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });

  py::class_<PySession>(m, "Session", R"(One device and reference host with the plug-in loaded, or the CPU references.

Session(reference=False, plugin=None, threads=None)
  reference: run the CPU references of the shaders instead of the GPU (no device, no plug-in).
  plugin:    path of the plug-in file to load (a relative one from the working folder, never
             searched for); default PLUGIN_PATH, the one installed beside the package, else the one
             this module was built with.
  threads:   with reference=True, the threads the CPU references split their rows over, kept for
             the session's life (default: one per core); every count gives the same numbers.

Raises RuntimeError when the plug-in or the device cannot be set up, naming the path: a file
shorter than its headers declare, no qvxPluginInit, a qvxPluginInit that failed (its status)
or registered none of the three operators.

The methods release the GIL while the operator runs; calls from several threads on one
session take turns. At interpreter exit, calls that are running finish first and calls that
would start then never start: a program may exit while daemon threads are inside calls.

In a child made by fork of a process that made a GPU session, GPU sessions raise RuntimeError
(the device's threads do not survive fork): make them in the children only, or start the
children with 'spawn' or 'forkserver'. reference=True sessions work after fork.)")
      .def(py::init<bool, std::optional<std::filesystem::path>, std::optional<int64_t>>(),
           py::arg("reference") = false, py::arg("plugin") = py::none(), py::arg("threads") = py::none())
      .def_property_readonly("reference", &PySession::reference, "True for the CPU references.")
      .def_property_readonly("plugin", &PySession::plugin, "Path of the loaded plug-in; None for the CPU references.")
      .def_property_readonly("threads", &PySession::threads, "Threads of the CPU references; None on the GPU.")
      .def(
          "unjitter_color",
          [](PySession& s, const py::object& color, const py::object& jitter) {
            // This operator has a single output, so it is taken out of the tuple and the caller
            // gets a plain array.
            return s.Run(host::kUnjitterColor, color, jitter, {{"color", true}, {"jitter", false}})[0].cast<py::array>();
          },
          py::arg("color"), py::arg("jitter"),
          R"(ORXTAAUUnjitterColor: blends the sub-pixel camera jitter out of the colour.

color:  N x C x H x W, float32 or float16.
jitter: 2 values (x, y) in pixels in any shape, converted to the colour's dtype.
Returns the unjittered colour, same shape and dtype.)")
      .def(
          "upsample",
          [](PySession& s, const py::object& color, const py::object& jitter) {
            // Returned as the whole tuple, which Python callers can unpack into colour and weight.
            return s.Run(host::kUpsample, color, jitter, {{"color", true}, {"jitter", false}});
          },
          py::arg("color"), py::arg("jitter"),
          R"(ORXTAAUUpsample: 2x jitter-aware 3 x 3 Gaussian upsample plus a temporal weight.

color:  N x C x H x W, float32 or float16.
jitter: 2 values (x, y) in input pixels in any shape, converted to the colour's dtype.
Returns (upsampled colour N x C x 2H x 2W, temporal weight N x 1 x 2H x 2W).)")
      .def(
          "reproject_history",
          [](PySession& s, const py::object& history, const py::object& velocity) {
            // Both inputs are marked NCHW, so the velocity must have exactly four dimensions,
            // unlike a jitter.
            return s.Run(host::kReprojectHistory, history, velocity, {{"history", true}, {"velocity", true}});
          },
          py::arg("history"), py::arg("velocity"),
          R"(ORXTAAUReprojectHistory: reprojects the history colour along dilated velocity with a
five-tap Catmull-Rom filter, plus an on-screen mask.

history:  N x 3 x H x W (output resolution), float32 or float16.
velocity: any batch x 2 x H/2 x W/2 in low-resolution pixels, converted to the history's dtype.
Returns (reprojected colour N x 3 x H x W, on-screen mask N x 1 x H x W, 1 or 0).)")
      .def("prepare_count", &PySession::PrepareCount, py::arg("operator"),
           R"(How many times the host has called the operator's prepare in this session (0 for the
CPU references). operator: its registered name, unjitter, upsample, reproject, or the method
name: unjitter_color, upsample, reproject_history.)")
      .def("__repr__", &PySession::Repr);

  // A free function rather than a method: it needs neither device nor plug-in, so it also works in
  // a forked child where GPU sessions are refused.
  m.def("compare", &python::Compare, py::arg("a"), py::arg("b"),
        R"(Element-wise comparison of two arrays of one shape, as `taau compare` makes it.

Returns a dict: elements; max_abs, the largest absolute difference where neither is NaN, and
max_abs_index, its flat index; max_ulps, the largest distance in units in the last place of
ulp_dtype ("float16" when either array is float16, the float32 side then rounded to it), and
max_ulps_index; nan_mismatches, elements where one is NaN and the other not.
Both arrays are float32 or float16, the operators' element types: others (float64, integers)
raise ValueError rather than be rounded, which could hide their differences. Raises
ValueError when the shapes differ.)");
  // These add their functions to this same module, and a ToolError that escapes them also goes
  // through the translator above.
  python::RegisterExr(m);
  python::RegisterSequenceBindings(m);
}
