// CPU reference of the upsample shader (ORXTAAUUpsample), in the shader's own float32
// operation order.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "cpu/row_pool.h"

namespace qvx::taau::reference {

// The upsample kernel's root constants.
struct UpsampleSizes {
  uint32_t src_height;
  uint32_t src_width;
  uint32_t dst_height;
  uint32_t dst_width;
};

// Source extents and their doublings in unsigned 32-bit arithmetic.
UpsampleSizes MakeUpsampleSizes(uint32_t src_height, uint32_t src_width);

inline constexpr uint32_t kUpsampleNeighbours = 9;
inline constexpr uint32_t kUpsampleCentre = 4;
// (x, y) offsets of the 3 x 3 neighbourhood, x outermost.
inline constexpr std::array<std::array<int32_t, 2>, kUpsampleNeighbours> kUpsampleOffsets{{
    {-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 0}, {0, 1}, {1, -1}, {1, 0}, {1, 1}}};

// The shader's exp. Empty: std::exp. GPUs approximate exp (to a few ulp on the stand-in), so
// a test may pass the device's own values to check the rest of the arithmetic closely.
using ExpFn = std::function<float(float)>;

// -0.5 / (0.47 * 0.47) in float32.
float UpsampleExpFactor();
// exp((x * x + y * y) * factor).
float CalcPixelWeight(float offset_x, float offset_y, const ExpFn& exp = {});
// Nearest integer, halfway cases to the even one.
float RoundHalfToEven(float value);

// Where output pixel (x, y) samples the input, and the nine weights of its neighbourhood.
struct UpsampleSample {
  std::array<float, 2> pos_o;  // sample position in input pixels, within the clamp bounds
  std::array<float, 2> pos_k;  // nearest input pixel
  std::array<float, 2> dko;    // pos_o - pos_k
  std::array<float, kUpsampleNeighbours> weights;  // kUpsampleOffsets order
};
UpsampleSample UpsampleSamplePoint(uint32_t x, uint32_t y, float jitter_x, float jitter_y,
                                   const UpsampleSizes& sizes, const ExpFn& exp = {});

// The whole shader over dst_height x dst_width. input, upsampled and temporal_weight are the
// elements of their views: a plane a view does not hold whole reads as 0 and is not written, so
// such elements keep what they held. float16 rounds the colour and jitter as R16_FLOAT views
// read them and every written value as such a view stores it. Only the given output rows are
// written; a split of the rows at even bounds keeps a thread's 2 x 2 outputs together.
void Upsample(std::span<const float> input, float jitter_x, float jitter_y,
              const UpsampleSizes& sizes, std::span<float> upsampled,
              std::span<float> temporal_weight, bool float16, const ExpFn& exp = {},
              RowRange rows = {});

}  // namespace qvx::taau::reference
