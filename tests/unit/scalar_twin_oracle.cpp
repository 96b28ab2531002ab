// The CPU twin's scalar loops as they were before the vector kernels, kept as the oracle the
// vector kernels must match bit for bit (a NaN's payload aside).
#include "tests/unit/scalar_twin_oracle.h"

#include <algorithm>
#include <array>
#include <cfenv>
#include <cmath>
#include <vector>

#include "host/half.h"

namespace qvx::taau::oracle {
using reference::Float2;
using reference::Int2;
using reference::kNeighbourOffsets;
using reference::kUpsampleCentre;
using reference::kUpsampleOffsets;
using reference::kUpsampleTaps;
using reference::ReprojectSizes;
using reference::ReprojectTargets;
using reference::RgbaTexture;
using reference::RowRange;
using reference::Texel;
using reference::UnjitterSizes;
using reference::UpsampleSizes;
using Exp2Fn = reference::Exp2Fn;
using reference::CatmullRomAxes;
using reference::CatmullRomSamples;
using reference::CopyConstantsRef;
using reference::ReprojectOutputs;
// ---- unjitter_color



namespace {

constexpr uint32_t kNumChannels = 3;

using Color = std::array<float, kNumChannels>;

// A plane that is only partly held does not count: 50 elements over a plane of 20 give 2. The
// division needs plane_size above 0, so callers return on an empty image first.
uint32_t HeldPlanes(size_t element_count, uint32_t plane_size) {
  return static_cast<uint32_t>(std::min<size_t>(element_count / plane_size, kNumChannels));
}

// Unsigned step of sign(j): 0, 1 or 0xFFFFFFFF.
uint32_t Step(float j) { return j > 0.0f ? 1u : (j < 0.0f ? 0xFFFFFFFFu : 0u); }

}  // namespace

// One unsigned compare covers both borders: coordinate 0 with a negative jitter wraps to
// 0xFFFFFFFF, which fails neighbour < size just as size itself does, and the pixel becomes its own
// neighbour.
uint32_t UnjitterNeighbour(uint32_t coord, float jitter, uint32_t size) {
  const uint32_t neighbour = coord + Step(jitter);
  return neighbour < size ? neighbour : coord;
}

// The form of the expression is part of the result. The equivalent a * (1 - t) + b * t rounds
// differently and would break a bit-for-bit comparison.
float Lerp(float a, float b, float t) { return a + t * (b - a); }

void UnjitterColor(std::span<const float> input, float jitter_x, float jitter_y,
                   const UnjitterSizes& sizes, std::span<float> output, bool float16, RowRange rows) {
  const uint32_t width = sizes.width;
  const uint32_t height = sizes.height;
  const uint32_t plane_size = width * height;
  // Must come before HeldPlanes, which divides by plane_size.
  if (plane_size == 0) return;
  const auto read = [float16](float v) { return float16 ? host::RoundToHalf(v) : v; };
  // The jitter is rounded before its sign is taken, so in float16 a jitter too small for a half,
  // such as 1e-8, becomes 0 and selects no neighbour at all.
  const float jx = read(jitter_x);
  const float jy = read(jitter_y);
  const uint32_t input_planes = HeldPlanes(input.size(), plane_size);
  const uint32_t output_planes = HeldPlanes(output.size(), plane_size);
  const auto read_color = [&](uint32_t glob_id) {
    Color color{};
    // Channels the input does not hold keep the 0 from the initialiser, so an output with more
    // planes than the input still reads defined values.
    for (uint32_t c = 0; c < input_planes; ++c) color[c] = read(input[glob_id + c * plane_size]);
    return color;
  };

  for (uint32_t y = rows.begin; y < std::min(rows.end, height); ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // With jitter (-0.3, 0.7) the neighbours of pixel (4, 2) are column 3 and row 3. At (0, 2)
      // there is no column to the left, so nx stays 0 and the x lerp returns the pixel itself.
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
        // Only what is read and what is stored is rounded to half; the three lerps run in full
        // float precision.
        output[pixel1_glob_id + c * plane_size] = float16 ? host::RoundToHalf(unjittered) : unjittered;
      }
    }
  }
}

// ---- upsample_shader



namespace {


constexpr float kSubpixelOffset = 0.25f;
constexpr float kSigma = 0.47f;
constexpr float kPositionMargin = 16.0f;
constexpr float kWholeFloats = 16777216.0f;  // 2^24: every float from here on is whole

uint32_t HeldPlanes(size_t element_count, uint32_t plane_size, uint32_t max_planes) {
  return static_cast<uint32_t>(std::min<size_t>(element_count / plane_size, max_planes));
}

// The shader's position clamp to [-bound, bound]: NaN goes to -bound.
float ClampPosition(float v, uint32_t extent) {
  // For extents up to 16777200 the bound is exactly 2^24, which keeps the rounded position well
  // inside int32_t for the casts in Upsample. The margin only matters for larger extents.
  const float bound = std::fmax(static_cast<float>(extent) + kPositionMargin, kWholeFloats);
  // Written as v >= -bound because a NaN fails it and takes the bound; testing v < -bound instead
  // would let the NaN through to the integer cast.
  v = v >= -bound ? v : -bound;
  return v <= bound ? v : bound;
}

// The factors' sum in offset order.
float SumWeights(const std::array<float, kUpsampleTaps>& weights) { return weights[0] + weights[1] + weights[2]; }

// The signed max has to come first: converted to unsigned directly, -1 would become a huge number
// and clamp to the last pixel instead of pixel 0. For size 5, -1 gives 0 and 5 gives 4. A size of
// 0 would underflow size - 1, so callers rule it out.
uint32_t ClampedCoord(int32_t coord, uint32_t size) {
  return std::min(static_cast<uint32_t>(std::max(coord, 0)), size - 1);
}

// One axis of UpsampleSample: output coordinate coord over a source extent.
struct AxisSample {
  // Position in source pixels, where a whole number is a pixel centre, after jitter and clamping.
  float pos_o;
  // The whole source pixel nearest to pos_o; the taps are placed around it.
  float pos_k;
  // Signed distance from pos_k to pos_o, at most half a pixel either way.
  float dko;
  std::array<float, kUpsampleTaps> weights;
};

AxisSample SampleAxis(uint32_t coord, float jitter, uint32_t src_extent, const Exp2Fn& exp2);

}  // namespace

// The factor of two is fixed: SampleAxis relies on it when it halves the output coordinate and
// steps a quarter pixel to either side.
UpsampleSizes MakeUpsampleSizes(uint32_t src_height, uint32_t src_width) {
  return UpsampleSizes{src_height, src_width, 2u * src_height, 2u * src_width};
}

// Exponent factor of a Gaussian, -1 / (2 sigma^2): 0.47 squared is 0.2209, which gives about
// -2.2635.
float UpsampleExpFactor() {
  const float sigma_squared = kSigma * kSigma;
  return -0.5f / sigma_squared;
}

// Since e^x equals 2^(x * log2 e), scaling by log2 e lets the Gaussian be evaluated with exp2. The
// factor comes to about -3.2655.
float UpsampleExp2Factor() {
  constexpr float kLog2E = 1.44269504088896341f;
  return UpsampleExpFactor() * kLog2E;
}

// At offset 0.5 the exponent is 0.25 * -3.2655, about -0.816, and the weight about 0.568. An empty
// exp2 falls back to std::exp2; a caller can pass its own function, whose rounding then decides
// the weights' last bits.
float CalcAxisWeight(float offset, const Exp2Fn& exp2) {
  const float exponent = offset * offset * UpsampleExp2Factor();
  return exp2 ? exp2(exponent) : std::exp2(exponent);
}

// Ties go to the even neighbour: 0.5 gives 0 and 2.5 gives 2, where std::round would give 1 and 3
// and so centre the taps on another source pixel.
float RoundHalfToEven(float value) {
  // nearbyint rounds in the current mode; the default, to nearest, takes halfway to even.
  // Setting the mode costs microseconds on some C runtimes, so it is set only when it differs.
  const int mode = std::fegetround();
  if (mode == FE_TONEAREST) return std::nearbyint(value);
  std::fesetround(FE_TONEAREST);
  const float rounded = std::nearbyint(value);
  // The rounding mode belongs to the whole thread, so the caller's mode has to be put back before
  // returning.
  std::fesetround(mode);
  return rounded;
}

namespace {

// Output coordinate 3 without jitter lies at 1 + 0.25 = 1.25: pos_k is 1 and dko 0.25. A tap at
// offset 0 is then 0.25 away and weighs 2^(0.0625 * -3.2655), about 0.87.
AxisSample SampleAxis(uint32_t coord, float jitter, uint32_t src_extent, const Exp2Fn& exp2) {
  AxisSample a{};
  // Two output pixels cover one source pixel, so their centres lie a quarter pixel before and
  // after its centre: even coordinates go left, odd ones right.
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

}  // namespace


// Filters separably: x weights are worked out per column, source rows are summed along x once and
// cached, and each output row then blends its three cached rows along y. Only rows inside the
// requested range are written, and the caches are local to the call.
void Upsample(std::span<const float> input, float jitter_x, float jitter_y,
              const UpsampleSizes& sizes, std::span<float> upsampled,
              std::span<float> temporal_weight, bool float16, const Exp2Fn& exp2, RowRange rows) {
  const uint32_t src_plane_size = sizes.src_width * sizes.src_height;
  const uint32_t dst_plane_size = sizes.dst_width * sizes.dst_height;
  // Both sizes are divisors in HeldPlanes, and a zero source extent would also underflow in
  // ClampedCoord.
  if (dst_plane_size == 0 || src_plane_size == 0) return;
  const uint32_t row_end = std::min(rows.end, sizes.dst_height);
  if (rows.begin >= row_end) return;
  const auto read = [float16](float v) { return float16 ? host::RoundToHalf(v) : v; };
  const auto store = [float16](float v) { return float16 ? host::RoundToHalf(v) : v; };
  const float jx = read(jitter_x);
  const float jy = read(jitter_y);
  const uint32_t input_planes = HeldPlanes(input.size(), src_plane_size, kNumChannels);
  const uint32_t upsampled_planes = HeldPlanes(upsampled.size(), dst_plane_size, kNumChannels);
  // Either 0 or 1: a weight buffer shorter than a whole plane, such as an empty one, simply gets
  // no weights.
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
    // Near a border several taps can clamp to the same source pixel. Each keeps its own weight, so
    // the edge pixel counts more than once and weight_sum needs no correction.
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
  // UINT32_MAX marks an empty slot. A clamped source row is at most src_height - 1, so it cannot
  // match the marker.
  std::fill(std::begin(cached_row), std::end(cached_row), UINT32_MAX);
  uint32_t next_slot = 0;
  // The sums of src_y; a slot in in_use (a bit per slot, those the output row holds) is kept.
  const auto row_sums_of = [&](uint32_t src_y, uint32_t& in_use) -> const float* {
    for (uint32_t s = 0; s < kCachedRows; ++s) {
      if (cached_row[s] == src_y) {
        // A hit is marked too; otherwise a later miss within the same output row could overwrite
        // sums that the row still has to read.
        in_use |= 1u << s;
        return &row_sums[size_t{s} * kNumChannels * dst_w];
      }
    }
    while ((in_use >> next_slot) & 1u) next_slot = (next_slot + 1) % kCachedRows;
    // The search for a free slot ends because an output row asks for three source rows and there
    // are four slots, so at most two are taken when the third row misses. The returned pointer
    // stays valid until its slot is reused, as row_sums is not resized.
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
        // The three products are added one at a time in tap order. Float addition is not
        // associative, so another grouping, or a fused multiply-add, could change the last bit.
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
    // Clearing the bits frees the slots for reuse but leaves their sums in place, so the next
    // output row can still hit the source rows it shares with this one.
    uint32_t in_use = 0;
    for (uint32_t j = 0; j < kUpsampleTaps; ++j) {
      sums[j] = row_sums_of(ClampedCoord(pixel_ky + kUpsampleOffsets[j], sizes.src_height), in_use);
    }
    const size_t row_base = size_t{y} * dst_w;
    if (weight_planes > 0) {
      for (uint32_t x = 0; x < dst_w; ++x) {
        // This is the raw product of the two centre weights and, unlike the colour, is not divided
        // by the total weight.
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
        // The product of the two axis sums equals the sum of all nine tap weights, because each
        // tap weight is an x weight times a y weight. Dividing by it keeps a constant image
        // constant, rounding aside.
        const float total_weight = columns[x].weight_sum * y_weight_sum;
        out[x] = store(total / total_weight);
      }
    }
  }
}

// ---- reproject_history



// The per-pixel helpers are inlined into the pixel loop: called a few times per pixel each,
// their calls cost more than their arithmetic.
#if defined(__GNUC__)
#define TAAU_PIXEL_INLINE inline __attribute__((always_inline))
#else
#define TAAU_PIXEL_INLINE inline
#endif

namespace {

Float2 Reciprocal(Float2 v) { return {1.0f / v.x, 1.0f / v.y}; }

Float2 SizeOf(uint32_t width, uint32_t height) {
  return {static_cast<float>(width), static_cast<float>(height)};
}

// In C++ the remainder keeps the sign of i, hence the added extent and the second remainder: for
// extent 8, -1 gives -1, then 7, while 8 gives 0.
TAAU_PIXEL_INLINE int64_t Wrap(int64_t i, int64_t extent) {
  if (i >= 0 && i < extent) return i;  // nearly every texel: no division
  return ((i % extent) + extent) % extent;
}

// The texels a bilinear fetch at uv blends, with their weights: index 0..3 is
// (i0, j0), (i1, j0), (i0, j1), (i1, j1).
struct Footprint {
  // Points into the texture passed to FootprintOf, so the footprint must not outlive it or a
  // change to its texel storage.
  const Texel* texel[4];
  float fx;
  float fy;
};

// One axis of a bilinear fetch: the wrapped texel indices and the fraction between them.
struct AxisFootprint {
  uint32_t i0;
  uint32_t i1;
  float f;
};

// Texel i has its centre at (i + 0.5) / extent. With extent 8, u = 2.75 / 8 gives a = 2.25, hence
// texels 2 and 3 with fraction 0.25; u = 0 gives a = -0.5, hence texels 7 and 0 with fraction 0.5.
// u must be finite, as the floor is cast to an integer.
TAAU_PIXEL_INLINE AxisFootprint FootprintAxis(float u, uint32_t extent) {
  const float a = u * static_cast<float>(extent) - 0.5f;
  const float b = std::floor(a);
  return {static_cast<uint32_t>(Wrap(static_cast<int64_t>(b), extent)),
          static_cast<uint32_t>(Wrap(static_cast<int64_t>(b) + 1, extent)), a - b};
}

TAAU_PIXEL_INLINE Footprint FootprintOf(const RgbaTexture& texture, const AxisFootprint& x, const AxisFootprint& y) {
  return {{&texture.At(x.i0, y.i0), &texture.At(x.i1, y.i0), &texture.At(x.i0, y.i1), &texture.At(x.i1, y.i1)},
          x.f,
          y.f};
}

Footprint BilinearFootprint(const RgbaTexture& texture, Float2 uv) {
  return FootprintOf(texture, FootprintAxis(uv.x, texture.width), FootprintAxis(uv.y, texture.height));
}

// SampleBilinearWrap's first channels channels of the fetch with footprint fp into result.
template <int channels>
TAAU_PIXEL_INLINE void SampleChannels(const Footprint& fp, float* result) {
  for (int c = 0; c < channels; ++c) {
    const float t0 = (*fp.texel[0])[c];
    const float t1 = (*fp.texel[1])[c];
    const float t2 = (*fp.texel[2])[c];
    const float t3 = (*fp.texel[3])[c];
    // The two forms agree on finite texels up to rounding but not on infinities: with t0 infinite,
    // t1 = 1 and fx = 0.5 the weighted sum stays infinite while the lerp gives NaN. The choice is
    // made per channel, so an infinite red leaves green on the first form.
    if (std::isfinite(t0) && std::isfinite(t1) && std::isfinite(t2) && std::isfinite(t3)) {
      const float top = t0 * (1.0f - fp.fx) + t1 * fp.fx;
      const float bottom = t2 * (1.0f - fp.fx) + t3 * fp.fx;
      result[c] = top * (1.0f - fp.fy) + bottom * fp.fy;
    } else {
      // The sampler lerps, a + f * (b - a), along x and then y, so an infinity gives NaN when it
      // is the lerp's a, when it is b with f = 0, or next to one of the other sign.
      const float top = t0 + fp.fx * (t1 - t0);
      const float bottom = t2 + fp.fx * (t3 - t2);
      result[c] = top + fp.fy * (bottom - top);
    }
  }
}

// Returns the gap between neighbouring half-precision values at this magnitude, not half of a gap.
// For 1.0, frexp gives 0.5 * 2^1 and the result is 2^-10; below 2^-14 halves are evenly spaced by
// 2^-24.
float HalfUlp(float magnitude) {
  if (magnitude < 0x1p-14f) return 0x1p-24f;
  int exponent = 0;
  std::frexp(magnitude, &exponent);  // magnitude = m * 2^exponent, m in [0.5, 1)
  return std::ldexp(1.0f, exponent - 11);
}

}  // namespace

// The multiplication by a rounded reciprocal is kept, since it decides the truncation. From 427 to
// 854 columns, column 4 lands just under 2 and maps to source column 1, where exact halving would
// give 2.
Int2 SourcePixel(uint32_t x, uint32_t y, const ReprojectSizes& sizes) {
  const Float2 src_size = SizeOf(sizes.src_width, sizes.src_height);
  const Float2 dst_inv_size = Reciprocal(SizeOf(sizes.dst_width, sizes.dst_height));
  const float px = static_cast<float>(x) * src_size.x * dst_inv_size.x;
  const float py = static_cast<float>(y) * src_size.y * dst_inv_size.y;
  return {static_cast<int32_t>(px), static_cast<int32_t>(py)};
}

namespace {

// Returns the longest velocity among the pixel and its neighbours, comparing squared lengths to
// avoid the root. The tensor is planar: all x components first, then all y components src_stride
// later.
TAAU_PIXEL_INLINE Float2 DilatedVelocityAt(std::span<const float> velocity, Int2 src_xy, const ReprojectSizes& sizes) {
  const uint32_t src_stride = sizes.src_width * sizes.src_height;
  auto load = [&](uint32_t idx) -> Float2 { return {velocity[idx], velocity[idx + src_stride]}; };
  const uint32_t src_idx =
      static_cast<uint32_t>(src_xy.x) + static_cast<uint32_t>(src_xy.y) * sizes.src_width;
  Float2 best = load(src_idx);
  float dist_square = best.x * best.x + best.y * best.y;
  for (const Int2& offset : kNeighbourOffsets) {
    const Int2 nb{src_xy.x + offset.x, src_xy.y + offset.y};
    // The check must precede the load: in a flat index, column -1 would silently be the last pixel
    // of the row above.
    if (nb.x < 0 || nb.x >= static_cast<int32_t>(sizes.src_width) || nb.y < 0 ||
        nb.y >= static_cast<int32_t>(sizes.src_height)) {
      continue;
    }
    const Float2 candidate =
        load(static_cast<uint32_t>(nb.x) + static_cast<uint32_t>(nb.y) * sizes.src_width);
    const float candidate_square = candidate.x * candidate.x + candidate.y * candidate.y;
    // Strictly greater keeps the earlier candidate on a tie, the centre first. A NaN candidate
    // loses the comparison and is passed over, while a NaN at the centre stays, as nothing
    // compares greater than it.
    if (candidate_square > dist_square) {
      dist_square = candidate_square;
      best = candidate;
    }
  }
  return best;
}

// The velocity is in source pixels and is scaled to output pixels before being subtracted: from 8
// to 16 columns, 0.5 becomes 0.5 * 16 / 8 = 1, so output column 5 reads history column 4.
TAAU_PIXEL_INLINE Float2 HistoryPositionAt(uint32_t x, uint32_t y, Float2 velocity, const ReprojectSizes& sizes) {
  const Float2 dst_size = SizeOf(sizes.dst_width, sizes.dst_height);
  const Float2 src_inv_size = Reciprocal(SizeOf(sizes.src_width, sizes.src_height));
  return {static_cast<float>(x) - velocity.x * dst_size.x * src_inv_size.x,
          static_cast<float>(y) - velocity.y * dst_size.y * src_inv_size.y};
}

// The lower bounds are included and the upper ones are not. A NaN position fails every comparison
// and counts as off screen, which keeps it from the integer casts in FootprintAxis.
TAAU_PIXEL_INLINE bool OnScreenAt(Float2 history_xy, const ReprojectSizes& sizes) {
  const Float2 dst_size = SizeOf(sizes.dst_width, sizes.dst_height);
  return history_xy.x >= 0.0f && history_xy.x < dst_size.x && history_xy.y >= 0.0f &&
         history_xy.y < dst_size.y;
}

}  // namespace

Float2 DilatedVelocity(std::span<const float> velocity, Int2 src_xy, const ReprojectSizes& sizes) {
  return DilatedVelocityAt(velocity, src_xy, sizes);
}

Float2 HistoryPosition(uint32_t x, uint32_t y, Float2 velocity, const ReprojectSizes& sizes) {
  return HistoryPositionAt(x, y, velocity, sizes);
}

bool OnScreen(Float2 history_xy, const ReprojectSizes& sizes) { return OnScreenAt(history_xy, sizes); }

namespace {

TAAU_PIXEL_INLINE CatmullRomAxes CatmullRomAxesAt(Float2 uv, Float2 size, Float2 inv_size) {
  auto axis = [](float u, float s, float inv, float weight[3], float sample[3]) {
    const float p = u * s;
    const float tc = std::floor(p - 0.5f) + 0.5f;
    const float f = p - tc;
    const float f2 = f * f;
    const float f3 = f2 * f;
    const float w0 = f2 - 0.5f * (f3 + f);
    const float w1 = 1.5f * f3 - 2.5f * f2 + 1.0f;
    const float w3 = 0.5f * (f3 - f2);
    // Taking w2 as the remainder makes the four weights sum to 1 up to rounding. For p = 2.75, tc
    // is 2.5 and f is 0.25, which gives w0 = -0.0703125, w1 = 0.8671875, w3 = -0.0234375 and w2 =
    // 0.2265625.
    const float w2 = 1.0f - w0 - w1 - w3;
    weight[0] = w0;
    weight[1] = w1 + w2;
    weight[2] = w3;
    sample[0] = (tc - 1.0f) * inv;
    // The two middle texels share one bilinear fetch, placed so that the sampler blends them in
    // the ratio w1 to w2. For f = 0.25 that is 0.2265625 / 1.09375, about 0.207 past tc. The
    // divisor is about 1 or more, since w0 and w3 are not positive.
    sample[1] = (tc + w2 / weight[1]) * inv;
    sample[2] = (tc + 2.0f) * inv;
  };
  float wx[3], sx[3], wy[3], sy[3];
  axis(uv.x, size.x, inv_size.x, wx, sx);
  axis(uv.y, size.y, inv_size.y, wy, sy);
  CatmullRomAxes axes{};
  for (int i = 0; i < 3; ++i) {
    axes.weight[i] = {wx[i], wy[i]};
    axes.sample[i] = {sx[i], sy[i]};
  }
  return axes;
}

TAAU_PIXEL_INLINE CatmullRomSamples CatmullRomSamplesAt(Float2 uv, Float2 size, Float2 inv_size) {
  const CatmullRomAxes a = CatmullRomAxesAt(uv, size, inv_size);
  const Float2* s = a.sample;
  const Float2* w = a.weight;
  CatmullRomSamples samples{};
  // The order is top, left, centre, right, bottom. ReprojectHistoryRows repeats this layout in
  // kTapX and kTapY, so they have to change together.
  samples.uv[0] = {s[1].x, s[0].y};
  samples.uv[1] = {s[0].x, s[1].y};
  samples.uv[2] = {s[1].x, s[1].y};
  samples.uv[3] = {s[2].x, s[1].y};
  samples.uv[4] = {s[1].x, s[2].y};
  samples.weight[0] = w[1].x * w[0].y;
  samples.weight[1] = w[0].x * w[1].y;
  samples.weight[2] = w[1].x * w[1].y;
  samples.weight[3] = w[2].x * w[1].y;
  samples.weight[4] = w[1].x * w[2].y;
  samples.uv_dir[0] = {0, -1};
  samples.uv_dir[1] = {-1, 0};
  samples.uv_dir[2] = {0, 0};
  samples.uv_dir[3] = {1, 0};
  samples.uv_dir[4] = {0, 1};
  float sum = samples.weight[0];
  for (int i = 1; i < 5; ++i) sum = sum + samples.weight[i];
  // The four corner taps of the 3 x 3 grid are left out, so the weights no longer sum to 1. With f
  // = 0.25 on both axes they sum to about 0.9912, and the result is scaled up by about 1.0089.
  samples.final_multiplier = 1.0f / sum;
  return samples;
}

}  // namespace

CatmullRomAxes Bicubic2DCatmullRom(Float2 uv, Float2 size, Float2 inv_size) {
  return CatmullRomAxesAt(uv, size, inv_size);
}

CatmullRomSamples GetBicubic2DCatmullRomSamples(Float2 uv, Float2 size, Float2 inv_size) {
  return CatmullRomSamplesAt(uv, size, inv_size);
}

Texel SampleBilinearWrap(const RgbaTexture& texture, Float2 uv) {
  Texel result{};
  SampleChannels<4>(BilinearFootprint(texture, uv), result.data());
  return result;
}

ReprojectOutputs ReprojectHistory(const RgbaTexture& history, std::span<const float> velocity,
                                  const ReprojectSizes& sizes, bool float16, int subtexel_bits) {
  const size_t plane = size_t{sizes.dst_width} * sizes.dst_height;
  ReprojectOutputs out{std::vector<float>(3 * plane), std::vector<float>(plane),
                       std::vector<float>(3 * plane)};

  // A float16 view hands the shader half values; modelling the read keeps any input exact.
  std::vector<float> stored_velocity(velocity.begin(), velocity.end());
  // ReprojectHistoryRows takes the velocity as already stored and does not round it, so anyone
  // calling it directly for float16 has to do this step first.
  if (float16) {
    for (float& v : stored_velocity) v = host::RoundToHalf(v);
  }
  oracle::ReprojectHistoryRows(history, stored_velocity, sizes, float16, {}, {out.color, out.mask, out.tolerance},
                       subtexel_bits);
  return out;
}

void ReprojectHistoryRows(const RgbaTexture& history, std::span<const float> stored_velocity,
                          const ReprojectSizes& sizes, bool float16, RowRange rows,
                          const ReprojectTargets& out, int subtexel_bits) {
  const uint32_t dst_w = sizes.dst_width;
  const uint32_t dst_h = sizes.dst_height;
  const size_t plane = size_t{dst_w} * dst_h;
  const bool with_tolerance = !out.tolerance.empty();
  const Float2 dst_size = SizeOf(dst_w, dst_h);
  const Float2 dst_inv_size = Reciprocal(dst_size);
  const float extent = static_cast<float>(std::max(history.width, history.height));
  // Bound on a sampling fraction's error, in texels: one step of a sampler with subtexel_bits
  // fraction bits, plus float rounding that grows with the coordinate. With 8 bits and an extent
  // of 1920 it is 0.0039 + 0.0009.
  const float subtexel_error = std::ldexp(1.0f, -subtexel_bits) + 8.0f * 0x1p-24f * (extent + 2.0f);

  // The source pixel's x depends on x only, its y on y only; neighbouring output pixels share a
  // source pixel, whose dilated velocity is kept for the output row (dilated_y marks the row an
  // entry holds).
  const uint32_t row_end = std::min(rows.end, dst_h);
  if (rows.begin >= row_end) return;
  std::vector<int32_t> src_x(dst_w);
  for (uint32_t x = 0; x < dst_w; ++x) src_x[x] = oracle::SourcePixel(x, 0, sizes).x;
  std::vector<Float2> dilated(sizes.src_width);
  // -1 stands for an entry not yet filled, as source rows start at 0.
  std::vector<int64_t> dilated_y(sizes.src_width, -1);

  for (uint32_t y = rows.begin; y < row_end; ++y) {
    const int32_t src_y = oracle::SourcePixel(0, y, sizes).y;
    for (uint32_t x = 0; x < dst_w; ++x) {
      const Int2 src_xy{src_x[x], src_y};
      Float2 v;
      if (src_xy.x >= 0 && static_cast<uint32_t>(src_xy.x) < sizes.src_width) {
        // Entries are not reset between output rows, so an output row that maps to the same source
        // row as the one before reuses them as well.
        if (dilated_y[src_xy.x] != src_y) {
          dilated[src_xy.x] = DilatedVelocityAt(stored_velocity, src_xy, sizes);
          dilated_y[src_xy.x] = src_y;
        }
        v = dilated[src_xy.x];
      } else {
        v = DilatedVelocityAt(stored_velocity, src_xy, sizes);
      }
      const Float2 history_xy = HistoryPositionAt(x, y, v, sizes);
      const bool onscreen = OnScreenAt(history_xy, sizes);

      // The fourth (alpha) channel is never written: only the colour's three are computed.
      float value[3] = {0.0f, 0.0f, 0.0f};
      float spread[3] = {0.0f, 0.0f, 0.0f};  // sum of |weight| * footprint spread per channel
      float final_multiplier = 0.0f;
      if (onscreen) {
        // Adding 0.5 moves from pixel index to texel centre. With zero velocity the filter then
        // falls on one texel with weights 0, 1, 0 and returns the history colour, up to rounding.
        const Float2 history_uv{(history_xy.x + 0.5f) * dst_inv_size.x,
                                (history_xy.y + 0.5f) * dst_inv_size.y};
        const CatmullRomSamples samples =
            CatmullRomSamplesAt(history_uv, dst_size, dst_inv_size);
        // The five taps' coordinates take three values per axis (GetBicubic2DCatmullRomSamples'
        // layout, clamped by direction as the shader does): each axis footprint is computed once.
        const Float2* uv = samples.uv;
        // Only the outer taps are clamped, and to the texture's edge rather than the edge texel's
        // centre. A left tap clamped to 0 therefore still blends column 0 equally with the last
        // column through the wrap.
        const AxisFootprint axis_x[3] = {FootprintAxis(std::max(uv[1].x, 0.0f), history.width),
                                         FootprintAxis(uv[2].x, history.width),
                                         FootprintAxis(std::min(uv[3].x, 1.0f), history.width)};
        const AxisFootprint axis_y[3] = {FootprintAxis(std::max(uv[0].y, 0.0f), history.height),
                                         FootprintAxis(uv[2].y, history.height),
                                         FootprintAxis(std::min(uv[4].y, 1.0f), history.height)};
        constexpr int kTapX[5] = {1, 0, 1, 2, 1};
        constexpr int kTapY[5] = {0, 1, 1, 1, 2};
        for (uint32_t tap = 0; tap < 5; ++tap) {
          const Footprint fp = FootprintOf(history, axis_x[kTapX[tap]], axis_y[kTapY[tap]]);
          float s[3];
          SampleChannels<3>(fp, s);
          for (int c = 0; c < 3; ++c) value[c] = value[c] + s[c] * samples.weight[tap];
          if (!with_tolerance) continue;

          for (int c = 0; c < 3; ++c) {
            float lo = (*fp.texel[0])[c];
            float hi = lo;
            for (const Texel* t : fp.texel) {
              lo = std::min(lo, (*t)[c]);
              hi = std::max(hi, (*t)[c]);
            }
            // The spread bounds how far a bilinear value can move when its fractions are slightly
            // off. The weight's absolute value is used because the outer taps are negative and
            // their errors must not cancel.
            spread[c] += std::fabs(samples.weight[tap]) * (hi - lo);
          }
        }
        for (float& c : value) c = c * samples.final_multiplier;
        final_multiplier = samples.final_multiplier;
      }

      const size_t idx = size_t{y} * dst_w + x;
      for (int c = 0; c < 3; ++c) {
        const float written = float16 ? host::RoundToHalf(value[c]) : value[c];
        // Off-screen pixels get zero colour here and zero mask below, while their tolerance
        // entries are left as the caller set them.
        out.color[c * plane + idx] = written;
        if (onscreen && with_tolerance) {
          // The factor 2 allows for an error in both the x and the y fraction; the last term adds
          // a small allowance for the arithmetic itself.
          float bound = std::fabs(final_multiplier) * 2.0f * subtexel_error * spread[c] +
                        1e-5f * (1.0f + std::fabs(value[c]));
          // Two values within the bound may each be rounded by up to half a gap, so a whole gap is
          // added. It is taken at the top of the interval, where the spacing is widest.
          if (float16) bound += HalfUlp(std::fabs(value[c]) + bound);
          out.tolerance[c * plane + idx] = bound;
        }
      }
      out.mask[idx] = onscreen ? 1.0f : 0.0f;
    }
  }
}

// ---- copy_to_texture




CopyConstantsRef MakeCopyConstants(uint32_t height, uint32_t width) {
  // For height 2 and width 3 the plane is 6 and the strides are 18, 6, 3 and 1.
  const uint32_t plane = height * width;
  return CopyConstantsRef{{1, 3, height, width}, {3 * plane, plane, width, 1}};
}

RgbaTexture CopyToTexture(std::span<const float> buffer, const CopyConstantsRef& constants,
                          bool float16) {
  const uint32_t height = constants.dims_nchw[2];
  const uint32_t width = constants.dims_nchw[3];
  RgbaTexture texture{width, height, std::vector<Texel>(size_t{width} * height)};
  oracle::CopyToTextureRows(buffer, constants, float16, {}, texture);
  return texture;
}

// Fills only the given rows of a texture that must already have height * width texels. The buffer
// must hold three whole planes, as no size is checked here.
void CopyToTextureRows(std::span<const float> buffer, const CopyConstantsRef& constants, bool float16,
                       RowRange rows, RgbaTexture& texture) {
  const uint32_t height = constants.dims_nchw[2];
  const uint32_t width = constants.dims_nchw[3];
  const uint32_t* strides = constants.in_strides_nchw;
  for (uint32_t y = rows.begin; y < std::min(rows.end, height); ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t offset = y * strides[2] + x * strides[3];
      const uint32_t s = strides[1];
      // The channels of a pixel lie one plane apart: at width 3 and height 2, pixel (2, 1) has
      // offset 5 and reads elements 5, 11 and 17. Alpha is a constant 1, which half precision
      // holds exactly, so the rounding below leaves it alone.
      Texel texel{buffer[offset], buffer[offset + s], buffer[offset + 2 * s], 1.0f};
      if (float16) {
        for (float& c : texel) c = host::RoundToHalf(c);
      }
      texture.texels[size_t{y} * width + x] = texel;
    }
  }
}

}  // namespace qvx::taau::oracle
