/*
 * Picks one route by which NumPy can take a Python value, runs it, and turns a refusal into a
 * ValueError naming the argument, the value's type and the route tried. The first matching route
 * is final: if it fails, no other is attempted.
 */
#include "python/arrays.h"

#include <string>

namespace py = pybind11;

namespace qvx::taau::python {
namespace {

std::string TypeName(const py::handle& value) {
  const py::handle type = py::type::handle_of(value);
  const std::string module = py::str(type.attr("__module__"));
  const std::string name = py::str(type.attr("__qualname__"));
  // A list is named "list", a type from elsewhere with its module, as in "numpy.float32".
  return module == "builtins" ? name : module + "." + name;
}

[[noreturn]] void Refuse(const char* name, const std::string& what) {
  throw py::value_error(std::string(name) + ": " + what);
}

}  // namespace

py::array ViewArray(const py::handle& value, const char* name) {
  // Subclasses of ndarray pass too, with dtype, shape and strides unchecked, so callers must test
  // what they need.
  if (py::isinstance<py::array>(value)) return py::reinterpret_borrow<py::array>(value);
  const py::module_ numpy = py::module_::import("numpy");
  // DLPack first: a tensor that has it views its own memory, and says why when it cannot
  // (another device, a tensor that requires grad).
  const char* route = nullptr;
  py::object viewer;
  if (py::hasattr(value, "__dlpack__")) {
    route = "__dlpack__";
    viewer = numpy.attr("from_dlpack");
  } else if (PyObject_CheckBuffer(value.ptr()) || py::hasattr(value, "__array_interface__") ||
             py::hasattr(value, "__array_struct__") || py::hasattr(value, "__array__")) {
    route = "the array protocols";
    viewer = numpy.attr("asarray");
  } else if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    route = "a sequence of numbers";
    viewer = numpy.attr("asarray");
  } else {
    Refuse(name, "expected an array NumPy can view without a copy (an ndarray, the buffer protocol, "
                 "__array_interface__ or __dlpack__) or a list of numbers, got " + TypeName(value));
  }
  py::object array;
  try {
    array = viewer(value);
  } catch (py::error_already_set& e) {
    // The Python error is replaced, but its text is kept at the end of the message.
    Refuse(name, "cannot view " + TypeName(value) + " through " + route + ": " + py::str(e.value()).cast<std::string>());
  }
  if (!py::isinstance<py::array>(array)) {
    Refuse(name, "viewing " + TypeName(value) + " through " + route + " gave " + TypeName(array) + ", not an array");
  }
  // release() gives up the reference and steal adopts it, so the count stays balanced.
  return py::reinterpret_steal<py::array>(array.release());
}

}  // namespace qvx::taau::python
