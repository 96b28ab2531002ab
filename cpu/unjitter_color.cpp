#include "cpu/unjitter_color.h"

#include <algorithm>
#include <array>

#include "host/half.h"
#include "ops/shader_rules.h"

namespace qvx::taau::reference {
namespace {

constexpr uint32_t kNumChannels = 3;

using Color = std::array<float, kNumChannels>;

// Unsigned step of sign(j): 0, 1 or 0xFFFFFFFF.
uint32_t Step(float j) { return j > 0.0f ? 1u : (j < 0.0f ? 0xFFFFFFFFu : 0u); }

}  // namespace

uint32_t UnjitterNeighbour(uint32_t coord, float jitter, uint32_t size) {
  const uint32_t neighbour = coord + Step(jitter);
  return neighbour < size ? neighbour : coord;
}

float Lerp(float a, float b, float t) { return a + t * (b - a); }

void UnjitterColor(std::span<const float> input, float jitter_x, float jitter_y,
                   const UnjitterSizes& sizes, std::span<float> output, bool float16, RowRange rows) {
  const uint32_t width = sizes.width;
  const uint32_t height = sizes.height;
  const uint32_t plane_size = width * height;
  if (plane_size == 0) return;
  const auto read = [float16](float v) { return float16 ? host::RoundToHalf(v) : v; };
  const float jx = read(jitter_x);
  const float jy = read(jitter_y);
  const uint32_t input_planes = details::HeldPlanes(input.size(), plane_size, kNumChannels);
  const uint32_t output_planes = details::HeldPlanes(output.size(), plane_size, kNumChannels);
  const auto read_color = [&](uint32_t glob_id) {
    Color color{};
    for (uint32_t c = 0; c < input_planes; ++c) color[c] = read(input[glob_id + c * plane_size]);
    return color;
  };

  for (uint32_t y = rows.begin; y < std::min(rows.end, height); ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t nx = UnjitterNeighbour(x, jx, width);
      const uint32_t ny = UnjitterNeighbour(y, jy, height);
      const uint32_t pixel1_glob_id = y * width + x;
      const Color pixel1 = read_color(pixel1_glob_id);
      const Color pixel2 = read_color(y * width + nx);
      const Color pixel3 = read_color(ny * width + x);
      const Color pixel4 = read_color(ny * width + nx);
      for (uint32_t c = 0; c < output_planes; ++c) {
        const float lerp1 = Lerp(pixel1[c], pixel2[c], jx);
        const float lerp2 = Lerp(pixel3[c], pixel4[c], jx);
        const float unjittered = Lerp(lerp1, lerp2, jy);
        output[pixel1_glob_id + c * plane_size] = float16 ? host::RoundToHalf(unjittered) : unjittered;
      }
    }
  }
}

}  // namespace qvx::taau::reference
