/*
 * Doubles a planar image with three Gaussian taps per axis, along x and then y, and writes a
 * one-plane weight beside it. PlanUpsampleColumns works out the source columns and factors of each
 * output column once; Upsample then walks the output rows, samples the y axis through the same
 * SampleAxis, and combines three x-weighted source rows that a small cache carries from one output
 * row to the next. The element overload ignores jitter_x, so its columns must already be planned
 * for the same sizes and the x jitter as read.
 */
#include "cpu/upsample_shader.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <vector>

#include "cpu/kernels.h"
#include "host/half.h"
#include "ops/shader_rules.h"

namespace qvx::taau::reference {
namespace {

constexpr uint32_t kNumChannels = 3;
constexpr float kSubpixelOffset = 0.25f;
constexpr float kPositionMargin = 16.0f;
constexpr float kWholeFloats = 16777216.0f;  // 2^24: every float from here on is whole

// The shader's position clamp to [-bound, bound]: NaN goes to -bound.
float ClampPosition(float v, uint32_t extent) {
  // For an extent of 1920 the bound is 2^24, so an infinite jitter ends at 16777216 or its
  // negative. Without a finite position, pos_o - pos_k would be infinity minus infinity, a NaN
  // that spreads to all three weights.
  const float bound = std::fmax(static_cast<float>(extent) + kPositionMargin, kWholeFloats);
  v = v >= -bound ? v : -bound;
  return v <= bound ? v : bound;
}

// The factors' sum in offset order.
float SumWeights(const std::array<float, kUpsampleTaps>& weights) { return weights[0] + weights[1] + weights[2]; }

// Repeats the border pixel: with size 4, -1 gives 0 and 4 gives 3. Negative values must be cut
// before the cast, or they would turn into huge unsigned ones and land on the far border. size
// must not be 0, as size - 1 would wrap.
uint32_t ClampedCoord(int32_t coord, uint32_t size) {
  return std::min(static_cast<uint32_t>(std::max(coord, 0)), size - 1);
}

}  // namespace

// The initialiser is positional, height before width in both pairs. An extent of 2^31 doubles to
// 0, which Upsample treats as nothing to do.
UpsampleSizes MakeUpsampleSizes(uint32_t src_height, uint32_t src_width) {
  return UpsampleSizes{src_height, src_width, 2u * src_height, 2u * src_width};
}

float CalcAxisWeight(float offset, const Exp2Fn& exp2) {
  const float exponent = offset * offset * details::kUpsampleExp2Factor;
  return exp2 ? exp2(exponent) : std::exp2(exponent);
}

float RoundHalfToEven(float value) {
  // nearbyint rounds in the current mode; the default, to nearest, takes halfway to even.
  // Setting the mode costs microseconds on some C runtimes, so it is set only when it differs.
  const int mode = std::fegetround();
  if (mode == FE_TONEAREST) return std::nearbyint(value);
  std::fesetround(FE_TONEAREST);
  const float rounded = std::nearbyint(value);
  // The caller's mode is put back, so a call leaves the thread's floating-point environment as it
  // found it.
  std::fesetround(mode);
  return rounded;
}

AxisSample SampleAxis(uint32_t coord, float jitter, uint32_t src_extent, const Exp2Fn& exp2) {
  AxisSample a{};
  // Two output pixels share each source pixel, a quarter pixel to either side of its centre. With
  // jitter 0, coord 5 lies at 2 + 0.25 = 2.25, so pos_k is 2, dko is 0.25 and the taps are -1.25,
  // -0.25 and 0.75 away; coord 4 lies at 1.75 and mirrors those distances.
  const float subpx = (coord & 1u) == 0 ? -kSubpixelOffset : kSubpixelOffset;
  const float pos = static_cast<float>(coord / 2u) + subpx + jitter;
  a.pos_o = ClampPosition(pos, src_extent);
  a.pos_k = RoundHalfToEven(a.pos_o);
  a.dko = a.pos_o - a.pos_k;
  for (uint32_t i = 0; i < kUpsampleTaps; ++i) {
    const float dpp = static_cast<float>(kUpsampleOffsets[i]) - a.dko;
    a.weights[i] = CalcAxisWeight(dpp, exp2);
  }
  return a;
}

void PlanUpsampleColumns(float jitter_x, const UpsampleSizes& sizes, const Exp2Fn& exp2, UpsampleColumns& columns) {
  const uint32_t dst_w = sizes.dst_width;
  for (uint32_t i = 0; i < kUpsampleTaps; ++i) {
    columns.src_x[i].resize(dst_w);
    columns.weight[i].resize(dst_w);
  }
  columns.weight_sum.resize(dst_w);
  for (uint32_t x = 0; x < dst_w; ++x) {
    const AxisSample axis = SampleAxis(x, jitter_x, sizes.src_width, exp2);
    const int32_t pixel_kx = static_cast<int32_t>(axis.pos_k);
    for (uint32_t i = 0; i < kUpsampleTaps; ++i) {
      columns.src_x[i][x] = static_cast<int32_t>(ClampedCoord(pixel_kx + kUpsampleOffsets[i], sizes.src_width));
      columns.weight[i][x] = axis.weights[i];
    }
    columns.weight_sum[x] = SumWeights(axis.weights);
  }
  // An odd last column belongs to no pair and is left to the gather path. Splitting the weights by
  // parity makes those of successive pairs contiguous.
  const uint32_t pairs = dst_w / 2;
  for (uint32_t i = 0; i < kUpsampleTaps; ++i) {
    columns.even_weight[i].resize(pairs);
    columns.odd_weight[i].resize(pairs);
    for (uint32_t k = 0; k < pairs; ++k) {
      columns.even_weight[i][k] = columns.weight[i][2 * k];
      columns.odd_weight[i][k] = columns.weight[i][2 * k + 1];
    }
  }
  // The run of pairs around the middle whose columns read at one offset from k per parity
  // (away from the clamped borders every pair does, for any finite jitter).
  columns.pair_begin = columns.pair_end = 0;
  if (pairs == 0) return;
  // The offsets are taken from the middle because clamping at the borders would distort them. With
  // 4 source columns and jitter 0, pair 2 gives offsets 0 and 0; pairs 0 and 3 fail on their
  // clamped taps, so the run becomes [1, 3).
  const uint32_t middle = pairs / 2;
  for (uint32_t p = 0; p < 2; ++p) {
    columns.pair_offset[p] = columns.src_x[kUpsampleCentre][2 * middle + p] - static_cast<int32_t>(middle);
  }
  // Compares the planned columns themselves, so ties in rounding are caught too: at jitter 0.25,
  // column 5 lies at 2.5 and rounds to 2, while column 7 lies at 3.5 and rounds to 4, which ends
  // the run between them.
  const auto regular = [&](uint32_t k) {
    for (uint32_t p = 0; p < 2; ++p) {
      for (uint32_t i = 0; i < kUpsampleTaps; ++i) {
        const int64_t want = int64_t{k} + columns.pair_offset[p] + kUpsampleOffsets[i];
        if (columns.src_x[i][2 * k + p] != want) return false;
      }
    }
    return true;
  };
  // The empty run [0, 0) stays in place here, and Upsample then gathers every column.
  if (!regular(middle)) return;
  uint32_t begin = middle;
  uint32_t end = middle + 1;
  while (begin > 0 && regular(begin - 1)) --begin;
  while (end < pairs && regular(end)) ++end;
  columns.pair_begin = begin;
  columns.pair_end = end;
}

void Upsample(std::span<const float> input, float jitter_x, float jitter_y,
              const UpsampleSizes& sizes, std::span<float> upsampled,
              std::span<float> temporal_weight, bool float16, const Exp2Fn& exp2, RowRange rows) {
  const Storage storage = float16 ? Storage::kHalfAsFloat32 : Storage::kFloat32;
  UpsampleColumns columns;
  // x is rounded here because the plan takes the jitter as read; jitter_y is passed on unrounded,
  // as the element overload rounds it.
  PlanUpsampleColumns(float16 ? host::RoundToHalf(jitter_x) : jitter_x, sizes, exp2, columns);
  UpsampleScratch scratch;
  Upsample(ConstElements{input.data(), input.size(), storage}, jitter_x, jitter_y, sizes,
           Elements{upsampled.data(), upsampled.size(), storage},
           Elements{temporal_weight.data(), temporal_weight.size(), storage}, columns, scratch, exp2, rows);
}

void Upsample(ConstElements input, float /*jitter_x*/, float jitter_y, const UpsampleSizes& sizes,
              Elements upsampled, Elements temporal_weight, const UpsampleColumns& columns,
              UpsampleScratch& scratch, const Exp2Fn& exp2, RowRange rows) {
  const uint32_t src_plane_size = sizes.src_width * sizes.src_height;
  const uint32_t dst_plane_size = sizes.dst_width * sizes.dst_height;
  if (dst_plane_size == 0 || src_plane_size == 0) return;
  const uint32_t row_end = std::min(rows.end, sizes.dst_height);
  if (rows.begin >= row_end) return;
  const Storage storage = input.storage;
  const float jy = IsHalf(storage) ? host::RoundToHalf(jitter_y) : jitter_y;
  const uint32_t input_planes = details::HeldPlanes(input.count, src_plane_size, kNumChannels);
  const uint32_t upsampled_planes = details::HeldPlanes(upsampled.count, dst_plane_size, kNumChannels);
  const uint32_t weight_planes = details::HeldPlanes(temporal_weight.count, dst_plane_size, 1);
  const uint32_t src_w = sizes.src_width;
  const uint32_t dst_w = sizes.dst_width;
  const int32_t* const src_x[kUpsampleTaps] = {columns.src_x[0].data(), columns.src_x[1].data(),
                                                columns.src_x[2].data()};
  const float* const x_weights[kUpsampleTaps] = {columns.weight[0].data(), columns.weight[1].data(),
                                                 columns.weight[2].data()};
  const float* const even_weights[kUpsampleTaps] = {columns.even_weight[0].data(), columns.even_weight[1].data(),
                                                    columns.even_weight[2].data()};
  const float* const odd_weights[kUpsampleTaps] = {columns.odd_weight[0].data(), columns.odd_weight[1].data(),
                                                   columns.odd_weight[2].data()};

  // The x-weighted sums of a source row for every output column (planes of dst_w), kept for the
  // few source rows that neighbouring output rows share; nothing else about a row sum depends
  // on the output row. Every element of a slot is written before it is read.
  constexpr uint32_t kCachedRows = 4;
  std::vector<float>& row_sums = scratch.row_sums;
  std::vector<float>& source_row = scratch.source_row;
  row_sums.resize(size_t{kCachedRows} * kNumChannels * dst_w);
  source_row.resize(src_w);
  uint32_t cached_row[kCachedRows];
  // No src_y can equal UINT32_MAX, since it is below src_height, so this marks a slot as empty.
  // Each call starts so: the scratch keeps its memory between calls, not its rows.
  std::fill(std::begin(cached_row), std::end(cached_row), UINT32_MAX);
  uint32_t next_slot = 0;
  // The sums of src_y; a slot in in_use (a bit per slot, those the output row holds) is kept.
  const auto row_sums_of = [&](uint32_t src_y, uint32_t& in_use) -> const float* {
    // At jitter 0, output rows 2 and 3 both read source rows 0, 1 and 2, so row 3 computes
    // nothing; row 4 reads 1, 2 and 3 and adds only row 3. At a border two taps clamp to one row
    // and share its slot.
    for (uint32_t s = 0; s < kCachedRows; ++s) {
      if (cached_row[s] == src_y) {
        in_use |= 1u << s;
        return &row_sums[size_t{s} * kNumChannels * dst_w];
      }
    }
    while ((in_use >> next_slot) & 1u) next_slot = (next_slot + 1) % kCachedRows;
    // A free slot exists whenever a row is missing: at most two are held by the earlier taps, out
    // of four. Evicting a held one would overwrite sums that the output row still points to.
    const uint32_t slot = next_slot;
    next_slot = (next_slot + 1) % kCachedRows;
    in_use |= 1u << slot;
    cached_row[slot] = src_y;
    float* sums = &row_sums[size_t{slot} * kNumChannels * dst_w];
    for (uint32_t c = 0; c < kNumChannels; ++c) {
      if (c < input_planes) {
        kernels::Decode(storage, input.data, size_t{src_y} * src_w + size_t{c} * src_plane_size, src_w,
                        source_row.data());
      } else {
        std::fill(source_row.begin(), source_row.end(), 0.0f);
      }
      float* out = sums + size_t{c} * dst_w;
      // The columns outside the regular pairs gather their source columns.
      const uint32_t x_begin = 2 * columns.pair_begin;
      const uint32_t x_end = 2 * columns.pair_end;
      const auto gather = [&](uint32_t from, uint32_t to) {
        if (from >= to) return;
        const int32_t* const index[kUpsampleTaps] = {src_x[0] + from, src_x[1] + from, src_x[2] + from};
        const float* const weight[kUpsampleTaps] = {x_weights[0] + from, x_weights[1] + from, x_weights[2] + from};
        kernels::WeightedGather3(source_row.data(), index, weight, out + from, to - from);
      };
      gather(0, x_begin);
      // Together with the gathers on either side this covers each output column once; an empty run
      // leaves it all to the last gather.
      kernels::WeightedPairs3(source_row.data(), columns.pair_offset, even_weights, odd_weights, columns.pair_begin,
                              columns.pair_end, out);
      gather(x_end, dst_w);
    }
    return sums;
  };

  for (uint32_t y = rows.begin; y < row_end; ++y) {
    const AxisSample row_axis = SampleAxis(y, jy, sizes.src_height, exp2);
    const auto& y_weights = row_axis.weights;
    const int32_t pixel_ky = static_cast<int32_t>(row_axis.pos_k);
    const float y_weight_sum = SumWeights(y_weights);
    const float* sums[kUpsampleTaps];
    uint32_t in_use = 0;
    for (uint32_t j = 0; j < kUpsampleTaps; ++j) {
      sums[j] = row_sums_of(ClampedCoord(pixel_ky + kUpsampleOffsets[j], sizes.src_height), in_use);
    }
    const size_t row_base = size_t{y} * dst_w;
    if (weight_planes > 0) {
      // Uses the centre tap's factors alone, not divided by the weight sums.
      kernels::Scale(x_weights[kUpsampleCentre], y_weights[kUpsampleCentre], temporal_weight.storage,
                     temporal_weight.data, row_base, dst_w);
    }
    for (uint32_t c = 0; c < upsampled_planes; ++c) {
      const float* const r[kUpsampleTaps] = {sums[0] + size_t{c} * dst_w, sums[1] + size_t{c} * dst_w,
                                             sums[2] + size_t{c} * dst_w};
      kernels::Combine3(r, y_weights.data(), columns.weight_sum.data(), y_weight_sum, upsampled.storage,
                        upsampled.data, row_base + size_t{c} * dst_plane_size, dst_w);
    }
  }
}

}  // namespace qvx::taau::reference
