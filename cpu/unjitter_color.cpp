/*
 * Blends each pixel of a planar three-channel image with its neighbours one step along x and y in
 * the direction of the jitter. The span overload only tags the data with a storage and forwards to
 * the element overload, which settles jitter, plane counts and the value of absent planes once,
 * then works row by row. Disjoint row ranges write disjoint elements.
 */
#include "cpu/unjitter_color.h"

#include <algorithm>
#include <array>

#include "cpu/kernels.h"
#include "host/half.h"

namespace qvx::taau::reference {
namespace {

constexpr uint32_t kNumChannels = 3;

// Only whole planes count: 250 elements with planes of 100 give 2. plane_size must not be 0.
uint32_t HeldPlanes(size_t element_count, uint32_t plane_size) {
  return static_cast<uint32_t>(std::min<size_t>(element_count / plane_size, kNumChannels));
}

// Unsigned step of sign(j): 0, 1 or 0xFFFFFFFF.
uint32_t Step(float j) { return j > 0.0f ? 1u : (j < 0.0f ? 0xFFFFFFFFu : 0u); }

}  // namespace

uint32_t UnjitterNeighbour(uint32_t coord, float jitter, uint32_t size) {
  // Unsigned wrap lets one comparison cover both borders: 0 plus 0xFFFFFFFF stays 0xFFFFFFFF and
  // size - 1 plus 1 is size, neither below size, so coord is kept.
  const uint32_t neighbour = coord + Step(jitter);
  return neighbour < size ? neighbour : coord;
}

float Lerp(float a, float b, float t) { return a + t * (b - a); }

void UnjitterColor(std::span<const float> input, float jitter_x, float jitter_y,
                   const UnjitterSizes& sizes, std::span<float> output, bool float16, RowRange rows) {
  const Storage storage = float16 ? Storage::kHalfAsFloat32 : Storage::kFloat32;
  UnjitterColor(ConstElements{input.data(), input.size(), storage}, jitter_x, jitter_y, sizes,
                Elements{output.data(), output.size(), storage}, rows);
}

void UnjitterColor(ConstElements input, float jitter_x, float jitter_y, const UnjitterSizes& sizes,
                   Elements output, RowRange rows) {
  const uint32_t width = sizes.width;
  const uint32_t height = sizes.height;
  const uint32_t plane_size = width * height;
  if (plane_size == 0) return;
  const bool half = IsHalf(input.storage);
  const float jx = half ? host::RoundToHalf(jitter_x) : jitter_x;
  const float jy = half ? host::RoundToHalf(jitter_y) : jitter_y;
  const uint32_t input_planes = HeldPlanes(input.count, plane_size);
  const uint32_t output_planes = HeldPlanes(output.count, plane_size);
  // A plane the input lacks reads as 0 in all four pixels.
  const float lerp_of_zeros = Lerp(0.0f, 0.0f, jx);
  // Computed, not written as 0, because an infinite or NaN jitter times 0 gives NaN, which then
  // fills the plane.
  const float missing = Lerp(lerp_of_zeros, lerp_of_zeros, jy);
  const int32_t step = jx > 0.0f ? 1 : (jx < 0.0f ? -1 : 0);

  for (uint32_t y = rows.begin; y < std::min(rows.end, height); ++y) {
    const uint32_t ny = UnjitterNeighbour(y, jy, height);
    for (uint32_t c = 0; c < output_planes; ++c) {
      // Input and output share one planar layout, so this offset serves both.
      const size_t out_row = size_t{c} * plane_size + size_t{y} * width;
      if (c >= input_planes) {
        kernels::Fill(output.storage, missing, output.data, out_row, width);
        continue;
      }
      kernels::UnjitterRow({input.storage, input.data, out_row, size_t{c} * plane_size + size_t{ny} * width,
                            output.data, out_row, width, step, jx, jy});
    }
  }
}

}  // namespace qvx::taau::reference
