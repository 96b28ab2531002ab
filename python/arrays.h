// Arguments as NumPy arrays: views of what NumPy can view without a copy, else ValueError.
#pragma once

#include <pybind11/numpy.h>

namespace qvx::taau::python {

// A view of value: an ndarray as it is; an object with __dlpack__ (a PyTorch CPU tensor) through
// numpy.from_dlpack; one with the buffer protocol, __array_interface__, __array_struct__ or
// __array__ through numpy.asarray; a list or tuple of numbers as a new array. Anything else, or
// what NumPy refuses to view, raises ValueError naming the argument and saying what it got.
pybind11::array ViewArray(const pybind11::handle& value, const char* name);

}  // namespace qvx::taau::python
