// CPU reference of the upsample shader (ORXTAAUUpsample), in the shader's own float32
// operation order: each neighbourhood row weighted along x, then the rows along y, normalised
// by the product of the two axes' factor sums.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "cpu/elements.h"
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

inline constexpr uint32_t kUpsampleTaps = 3;
inline constexpr uint32_t kUpsampleCentre = 1;
// Neighbour offsets from the nearest pixel along one axis; the 3 x 3 neighbourhood is their cross.
inline constexpr std::array<int32_t, kUpsampleTaps> kUpsampleOffsets{-1, 0, 1};

// The shader's exp2. Empty: std::exp2. GPUs approximate exp2 (to a few ulp on the stand-in),
// so a test may pass the device's own values to check the rest of the arithmetic closely.
using Exp2Fn = std::function<float(float)>;

// The Gaussian factor along one axis: exp2(offset * offset * kUpsampleExp2Factor). A neighbour's weight
// is the product of its x and y factors, exp((x * x + y * y) * factor) up to rounding.
float CalcAxisWeight(float offset, const Exp2Fn& exp2 = {});
// Nearest integer, halfway cases to the even one.
float RoundHalfToEven(float value);

// Where output coordinate coord samples the input along one axis of src_extent pixels, and the
// factors of its neighbours there: an output pixel's x and y parts.
struct AxisSample {
  float pos_o;  // sample position in input pixels, within the clamp bounds
  float pos_k;  // nearest input pixel
  float dko;    // pos_o - pos_k
  std::array<float, kUpsampleTaps> weights;  // of the neighbours at kUpsampleOffsets
};
AxisSample SampleAxis(uint32_t coord, float jitter, uint32_t src_extent, const Exp2Fn& exp2 = {});

// The whole shader over dst_height x dst_width. input, upsampled and temporal_weight are the
// elements of their views: a plane a view does not hold whole reads as 0 and is not written, so
// such elements keep what they held. float16 rounds the colour and jitter as R16_FLOAT views
// read them and every written value as such a view stores it. Only the given output rows are
// written; a split of the rows at even bounds keeps a thread's 2 x 2 outputs together.
void Upsample(std::span<const float> input, float jitter_x, float jitter_y,
              const UpsampleSizes& sizes, std::span<float> upsampled,
              std::span<float> temporal_weight, bool float16, const Exp2Fn& exp2 = {},
              RowRange rows = {});

// What every output column's samples share: the three source columns each reads and their
// factors, and the factors' sum; made once per call (the vectors are reused).
struct UpsampleColumns {
  std::array<std::vector<int32_t>, kUpsampleTaps> src_x;
  std::array<std::vector<float>, kUpsampleTaps> weight;
  std::vector<float> weight_sum;
  // Output pairs (2k, 2k + 1), k in [pair_begin, pair_end), whose columns read source columns
  // k + pair_offset[parity] + kUpsampleOffsets[i]: read by contiguous loads. The weights of
  // every even and odd column by k.
  uint32_t pair_begin = 0;
  uint32_t pair_end = 0;
  int32_t pair_offset[2] = {0, 0};
  std::array<std::vector<float>, kUpsampleTaps> even_weight;
  std::array<std::vector<float>, kUpsampleTaps> odd_weight;
};
// jitter_x as the view reads it.
void PlanUpsampleColumns(float jitter_x, const UpsampleSizes& sizes, const Exp2Fn& exp2, UpsampleColumns& columns);

// The buffers of one thread's upsample bands (the x-weighted sums of a few source rows, one
// decoded row), kept across calls: a band of a shape met before allocates nothing.
struct UpsampleScratch {
  std::vector<float> row_sums;
  std::vector<float> source_row;
};

// Upsample on elements of one storage for the input and both outputs (the jitter is rounded to
// half for the float16 storages), with the columns planned for the jitter as read.
void Upsample(ConstElements input, float jitter_x, float jitter_y, const UpsampleSizes& sizes,
              Elements upsampled, Elements temporal_weight, const UpsampleColumns& columns,
              UpsampleScratch& scratch, const Exp2Fn& exp2 = {}, RowRange rows = {});

}  // namespace qvx::taau::reference
