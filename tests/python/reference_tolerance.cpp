// A test-only extension beside orx_taau: the CPU reference's bound on how far a sampler with 8
// bits of sub-texel precision may move each reprojected colour element, which the GPU-against-
// twin tests allow for.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "cpu/copy_to_texture.h"
#include "cpu/reproject_history.h"

namespace py = pybind11;

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// history N x 3 x H x W and velocity N x 2 x H/2 x W/2 (image 0 of each is used): the bound as a
// 3 x H x W array.
FloatArray ReprojectTolerance(const FloatArray& history, const FloatArray& velocity, bool float16) {
  if (history.ndim() != 4 || velocity.ndim() != 4) throw py::value_error("history and velocity must be NCHW");
  const auto height = static_cast<uint32_t>(history.shape(2));
  const auto width = static_cast<uint32_t>(history.shape(3));
  const std::vector<float> h(history.data(), history.data() + history.size());
  const std::vector<float> v(velocity.data(), velocity.data() + velocity.size());
  const qvx::taau::reference::RgbaTexture texture =
      qvx::taau::reference::CopyToTexture(h, qvx::taau::reference::MakeCopyConstants(height, width), float16);
  const qvx::taau::reference::ReprojectSizes sizes{static_cast<uint32_t>(velocity.shape(3)),
                                                   static_cast<uint32_t>(velocity.shape(2)), width, height};
  const std::vector<float> tolerance = qvx::taau::reference::ReprojectHistory(texture, v, sizes, float16).tolerance;
  FloatArray result({py::ssize_t{3}, py::ssize_t{height}, py::ssize_t{width}});
  std::copy(tolerance.begin(), tolerance.end(), result.mutable_data());
  return result;
}

}  // namespace

PYBIND11_MODULE(reference_tolerance, m) {
  m.doc() = "The CPU reference's sampler-precision bound for the reprojection, for the tests.";
  m.def("reproject", &ReprojectTolerance, py::arg("history"), py::arg("velocity"), py::arg("float16"));
}
