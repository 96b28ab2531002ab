// read_exr and write_exr of the orx_taau module.
#pragma once

#include <pybind11/pybind11.h>

namespace qvx::taau::python {

void RegisterExr(pybind11::module_& m);

}  // namespace qvx::taau::python
