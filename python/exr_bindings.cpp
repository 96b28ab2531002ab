#include "python/exr_bindings.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>

#include "host/half.h"
#include "python/arrays.h"
#include "python/calls.h"
#include "tools/io/exr.h"

namespace py = pybind11;

namespace qvx::taau::python {
namespace {

using Channels = std::optional<std::vector<std::string>>;

// ValueError for a channel name or an array that does not fit, MemoryError for an image this
// machine cannot hold, FileNotFoundError for a file that is not there, OSError for the rest;
// the message names the file.
[[noreturn]] void Raise(const host::ToolError& e, const std::filesystem::path& path, bool reading) {
  std::error_code ignored;
  if (dynamic_cast<const host::ExrArgumentError*>(&e) != nullptr) throw py::value_error(e.what());
  PyObject* type = PyExc_OSError;
  if (dynamic_cast<const host::ExrMemoryError*>(&e) != nullptr) {
    type = PyExc_MemoryError;
  } else if (reading && !std::filesystem::exists(path, ignored)) {
    type = PyExc_FileNotFoundError;
  }
  PyErr_SetString(type, e.what());
  throw py::error_already_set();
}

py::array ReadExr(const std::filesystem::path& path, const Channels& channels) {
  CallScope scope;
  // Decoded without the GIL into element bytes of the file's type (HALF as halves), which the
  // array then owns: no float in between and no copy.
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  host::NpyArray header;
  try {
    WithoutGil([&] {
      host::ExrFile file(path, channels.value_or(std::vector<std::string>{}));
      header = file.header();
      *bytes = file.ReadElements(header.dtype);
    });
  } catch (const host::ToolError& e) {
    Raise(e, path, true);
  }
  const std::vector<py::ssize_t> shape(header.shape.begin(), header.shape.end());
  void* data = bytes->data();
  const py::capsule owner(bytes.release(), [](void* p) { delete static_cast<std::vector<uint8_t>*>(p); });
  return py::array(py::dtype(header.dtype == host::NpyDType::kFloat32 ? "float32" : "float16"), shape, data, owner);
}

void WriteExr(const std::filesystem::path& path, const py::object& value, const Channels& channels,
              const std::optional<std::string>& compression) {
  CallScope scope;
  std::optional<host::ExrCompression> chosen;
  try {
    if (compression) chosen = host::ParseExrCompression("compression", *compression);
  } catch (const host::ToolError& e) {
    throw py::value_error(e.what());
  }
  const std::string file = path.string();
  // As the sessions take their arrays: a tensor that cannot be viewed (one that requires grad)
  // is a ValueError saying why.
  const py::array array = ViewArray(value, file.c_str());
  const py::dtype dtype = array.dtype();
  if (dtype.kind() != 'f' || (dtype.itemsize() != 2 && dtype.itemsize() != 4)) {
    throw py::value_error(file + ": expected a float32 or float16 array, got " +
                          std::string(py::str(dtype.attr("name"))) + " (convert it with .astype)");
  }
  const host::NpyDType element = dtype.itemsize() == 2 ? host::NpyDType::kFloat16 : host::NpyDType::kFloat32;
  const std::vector<uint64_t> shape(array.shape(), array.shape() + array.ndim());
  const std::vector<std::string> names = channels.value_or(std::vector<std::string>{});
  try {
    // Shape and names first: an array that cannot be an image costs no copy.
    host::CheckExrImage(shape, names, file);
  } catch (const host::ToolError& e) {
    Raise(e, path, false);
  }
  // Encoded from the array's own elements, in C order and native byte order (a view that is
  // not is copied so by NumPy), without the GIL.
  const char* const type_name = element == host::NpyDType::kFloat16 ? "float16" : "float32";
  py::array elements;
  try {
    elements = py::module_::import("numpy").attr("ascontiguousarray")(array, py::dtype(type_name));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_MemoryError)) throw;
    Raise(host::ExrMemoryError(file + ": the array of shape " + host::ShapeText(shape) +
                               " does not fit in memory as " + type_name + " values"),
          path, false);
  }
  const host::TypedElementView view{element, shape,
                               {static_cast<const uint8_t*>(elements.data()), static_cast<size_t>(elements.nbytes())}};
  try {
    WithoutGil([&] { host::WriteExr(path, view, names, chosen); });
  } catch (const host::ToolError& e) {
    Raise(e, path, false);
  }
}

// For the compression benchmark: the median time of encoding the array as an EXR file in memory
// (no Python conversion, no file system), and the file's size.
py::tuple TimeExrEncoding(const py::array& array, const std::string& compression, int repeat) {
  const host::ExrCompression chosen = [&] {
    try {
      return host::ParseExrCompression("compression", compression);
    } catch (const host::ToolError& e) {
      throw py::value_error(e.what());
    }
  }();
  using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
  const FloatArray floats = FloatArray::ensure(array);
  host::NpyArray npy;
  npy.dtype = array.dtype().itemsize() == 2 ? host::NpyDType::kFloat16 : host::NpyDType::kFloat32;
  npy.shape.assign(floats.shape(), floats.shape() + floats.ndim());
  npy.values.assign(floats.data(), floats.data() + floats.size());
  std::vector<double> ms;
  size_t bytes = 0;
  WithoutGil([&] {
    for (int i = 0; i < std::max(repeat, 1); ++i) {
      const auto start = std::chrono::steady_clock::now();
      bytes = host::EncodeExr(npy, {}, "benchmark", chosen).size();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  });
  std::sort(ms.begin(), ms.end());
  return py::make_tuple(ms[ms.size() / 2], bytes);
}

}  // namespace

void RegisterExr(py::module_& m) {
  m.def("_time_exr_encoding", &TimeExrEncoding, py::arg("array"), py::arg("compression"), py::arg("repeat") = 5,
        "For benchmarks: (median milliseconds, bytes) of encoding the array as an EXR image in memory.");
  // OpenEXR's pool, set for the process at its first file.
  m.attr("EXR_THREADS") = host::ExrThreadCount();
  m.def("read_exr", &ReadExr, py::arg("path"), py::arg("channels") = py::none(),
        R"(Reads an OpenEXR image (one part, scan lines or tiles) as a 1 x C x H x W array.

channels: names of the channels to read, in plane order; a name matches the channel of that
  name, else the one whose name ends with it after a '.', so "R" and "Combined.R" read
  "ViewLayer.Combined.R". Default: every channel, R, G, B and A first (of the first layer that
  has them, when several do), then the others in the file's order.
H x W is the file's data window. HALF channels read as float16, FLOAT as float32 (float32 when
the chosen channels mix both), as `taau run` reads them.
Raises FileNotFoundError, OSError for a file that cannot be read (not an EXR, truncated, UINT
channels, several parts), ValueError for a channel that is not there or is ambiguous; the
message names the file.)");
  m.def("write_exr", &WriteExr, py::arg("path"), py::arg("array"), py::arg("channels") = py::none(),
        py::arg("compression") = py::none(),
        R"(Writes an array as an OpenEXR image: HALF channels for float16, FLOAT for float32.

array: C x H x W, 1 x C x H x W, or H x W for one channel; float32 or float16.
channels: one name per plane; default R, G, B for 3 planes, R, G, B, A for 4, else c0, c1, ...
compression: "piz", "zip", "zips", "rle" or "none" (lossless); default as `taau run` writes.
The file is written beside path under a temporary name and renamed into place once whole, as
`taau run` writes its outputs. Raises ValueError for an array or names that do not fit, OSError
when the file cannot be written; the message names the file.)");
}

}  // namespace qvx::taau::python
