#include "cpu/upsample_shader.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <vector>

#include "host/half.h"

namespace qvx::taau::reference {
namespace {

constexpr uint32_t kNumChannels = 3;
constexpr float kSubpixelOffset = 0.25f;
constexpr float kSigma = 0.47f;
constexpr float kPositionMargin = 16.0f;
constexpr float kWholeFloats = 16777216.0f;  // 2^24: every float from here on is whole

uint32_t HeldPlanes(size_t element_count, uint32_t plane_size, uint32_t max_planes) {
  return static_cast<uint32_t>(std::min<size_t>(element_count / plane_size, max_planes));
}

// The shader's position clamp to [-bound, bound]: NaN goes to -bound.
float ClampPosition(float v, uint32_t extent) {
  const float bound = std::fmax(static_cast<float>(extent) + kPositionMargin, kWholeFloats);
  v = v >= -bound ? v : -bound;
  return v <= bound ? v : bound;
}

// The factors' sum in offset order.
float SumWeights(const std::array<float, kUpsampleTaps>& weights) { return weights[0] + weights[1] + weights[2]; }

uint32_t ClampedCoord(int32_t coord, uint32_t size) {
  return std::min(static_cast<uint32_t>(std::max(coord, 0)), size - 1);
}

}  // namespace

UpsampleSizes MakeUpsampleSizes(uint32_t src_height, uint32_t src_width) {
  return UpsampleSizes{src_height, src_width, 2u * src_height, 2u * src_width};
}

float UpsampleExpFactor() {
  const float sigma_squared = kSigma * kSigma;
  return -0.5f / sigma_squared;
}

float UpsampleExp2Factor() {
  constexpr float kLog2E = 1.44269504088896341f;
  return UpsampleExpFactor() * kLog2E;
}

float CalcAxisWeight(float offset, const Exp2Fn& exp2) {
  const float exponent = offset * offset * UpsampleExp2Factor();
  return exp2 ? exp2(exponent) : std::exp2(exponent);
}

float RoundHalfToEven(float value) {
  // nearbyint rounds in the current mode; the default, to nearest, takes halfway to even.
  // Setting the mode costs microseconds on some C runtimes, so it is set only when it differs.
  const int mode = std::fegetround();
  if (mode == FE_TONEAREST) return std::nearbyint(value);
  std::fesetround(FE_TONEAREST);
  const float rounded = std::nearbyint(value);
  std::fesetround(mode);
  return rounded;
}

AxisSample SampleAxis(uint32_t coord, float jitter, uint32_t src_extent, const Exp2Fn& exp2) {
  AxisSample a{};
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

void Upsample(std::span<const float> input, float jitter_x, float jitter_y,
              const UpsampleSizes& sizes, std::span<float> upsampled,
              std::span<float> temporal_weight, bool float16, const Exp2Fn& exp2, RowRange rows) {
  const uint32_t src_plane_size = sizes.src_width * sizes.src_height;
  const uint32_t dst_plane_size = sizes.dst_width * sizes.dst_height;
  if (dst_plane_size == 0 || src_plane_size == 0) return;
  const uint32_t row_end = std::min(rows.end, sizes.dst_height);
  if (rows.begin >= row_end) return;
  const auto read = [float16](float v) { return float16 ? host::RoundToHalf(v) : v; };
  const auto store = [float16](float v) { return float16 ? host::RoundToHalf(v) : v; };
  const float jx = read(jitter_x);
  const float jy = read(jitter_y);
  const uint32_t input_planes = HeldPlanes(input.size(), src_plane_size, kNumChannels);
  const uint32_t upsampled_planes = HeldPlanes(upsampled.size(), dst_plane_size, kNumChannels);
  const uint32_t weight_planes = HeldPlanes(temporal_weight.size(), dst_plane_size, 1);
  const uint32_t src_w = sizes.src_width;
  const uint32_t dst_w = sizes.dst_width;

  // A pixel's sample splits into an x part that depends on its column only and a y part that
  // depends on its row only: each is computed once per column and once per row.
  struct Column {
    AxisSample axis;
    uint32_t src_x[kUpsampleTaps];
    float weight_sum;
  };
  std::vector<Column> columns(dst_w);
  for (uint32_t x = 0; x < dst_w; ++x) {
    Column& col = columns[x];
    col.axis = SampleAxis(x, jx, src_w, exp2);
    const int32_t pixel_kx = static_cast<int32_t>(col.axis.pos_k);
    for (uint32_t i = 0; i < kUpsampleTaps; ++i) col.src_x[i] = ClampedCoord(pixel_kx + kUpsampleOffsets[i], src_w);
    col.weight_sum = SumWeights(col.axis.weights);
  }

  // The x-weighted sums of a source row for every output column (planes of dst_w), kept for the
  // few source rows that neighbouring output rows share; nothing else about a row sum depends
  // on the output row.
  constexpr uint32_t kCachedRows = 4;
  std::vector<float> row_sums(size_t{kCachedRows} * kNumChannels * dst_w);
  std::vector<float> source_row(size_t{kNumChannels} * src_w);
  uint32_t cached_row[kCachedRows];
  std::fill(std::begin(cached_row), std::end(cached_row), UINT32_MAX);
  uint32_t next_slot = 0;
  // The sums of src_y; a slot in in_use (a bit per slot, those the output row holds) is kept.
  const auto row_sums_of = [&](uint32_t src_y, uint32_t& in_use) -> const float* {
    for (uint32_t s = 0; s < kCachedRows; ++s) {
      if (cached_row[s] == src_y) {
        in_use |= 1u << s;
        return &row_sums[size_t{s} * kNumChannels * dst_w];
      }
    }
    while ((in_use >> next_slot) & 1u) next_slot = (next_slot + 1) % kCachedRows;
    const uint32_t slot = next_slot;
    next_slot = (next_slot + 1) % kCachedRows;
    in_use |= 1u << slot;
    cached_row[slot] = src_y;
    for (uint32_t c = 0; c < kNumChannels; ++c) {
      float* dst = &source_row[size_t{c} * src_w];
      if (c < input_planes) {
        const float* src = &input[size_t{src_y} * src_w + size_t{c} * src_plane_size];
        for (uint32_t x = 0; x < src_w; ++x) dst[x] = read(src[x]);
      } else {
        std::fill(dst, dst + src_w, 0.0f);
      }
    }
    float* sums = &row_sums[size_t{slot} * kNumChannels * dst_w];
    for (uint32_t c = 0; c < kNumChannels; ++c) {
      const float* src = &source_row[size_t{c} * src_w];
      float* out = sums + size_t{c} * dst_w;
      for (uint32_t x = 0; x < dst_w; ++x) {
        const Column& col = columns[x];
        const auto& w = col.axis.weights;
        float row = src[col.src_x[0]] * w[0];
        row = row + src[col.src_x[1]] * w[1];
        row = row + src[col.src_x[2]] * w[2];
        out[x] = row;
      }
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
      for (uint32_t x = 0; x < dst_w; ++x) {
        temporal_weight[row_base + x] = store(columns[x].axis.weights[kUpsampleCentre] * y_weights[kUpsampleCentre]);
      }
    }
    for (uint32_t c = 0; c < upsampled_planes; ++c) {
      const float* r0 = sums[0] + size_t{c} * dst_w;
      const float* r1 = sums[1] + size_t{c} * dst_w;
      const float* r2 = sums[2] + size_t{c} * dst_w;
      float* out = &upsampled[row_base + size_t{c} * dst_plane_size];
      for (uint32_t x = 0; x < dst_w; ++x) {
        float total = r0[x] * y_weights[0];
        total = total + r1[x] * y_weights[1];
        total = total + r2[x] * y_weights[2];
        const float total_weight = columns[x].weight_sum * y_weight_sum;
        out[x] = store(total / total_weight);
      }
    }
  }
}

}  // namespace qvx::taau::reference
