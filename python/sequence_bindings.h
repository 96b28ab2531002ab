// orx_taau's sequence runner: taau sequence's C++ runner for Python.
#pragma once

#include <pybind11/pybind11.h>

namespace qvx::taau::python {

void RegisterSequenceBindings(pybind11::module_& m);

}  // namespace qvx::taau::python
