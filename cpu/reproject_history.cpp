/*
 * Reprojects the previous frame's colour onto the output grid. For each output pixel it finds the
 * low-resolution source pixel, takes the longest velocity around it, steps back by that velocity
 * into the history and filters there with five bilinear Catmull-Rom taps; a position outside the
 * history gives zero colour and zero mask. The span overload of ReprojectHistoryRows does this
 * pixel by pixel with the inlined helpers and can add an error bound per element, and
 * ReprojectHistory runs it over the whole image. The overload on typed elements decodes and
 * dilates whole velocity rows into scratch buffers and hands each output row to the kernels. Calls
 * share no state except a scratch the caller passes in, so bands of rows can run apart.
 */
#include "cpu/reproject_history.h"

#include <algorithm>
#include <stdexcept>
#include <cmath>
#include <vector>

#include "cpu/kernels.h"
#include "host/half.h"

// The per-pixel helpers are inlined into the pixel loop: called a few times per pixel each,
// their calls cost more than their arithmetic.
#if defined(__GNUC__)
#define TAAU_PIXEL_INLINE inline __attribute__((always_inline))
#else
#define TAAU_PIXEL_INLINE inline
#endif

namespace qvx::taau::reference {
namespace {

Float2 Reciprocal(Float2 v) { return {1.0f / v.x, 1.0f / v.y}; }

Float2 SizeOf(uint32_t width, uint32_t height) {
  return {static_cast<float>(width), static_cast<float>(height)};
}

// The second remainder folds negative indices back into range, since C++ remainders keep the sign
// of the dividend: for i = -1 and extent 4, -1 % 4 is -1, plus 4 is 3, and 3 % 4 is 3. The extent
// must not be zero.
TAAU_PIXEL_INLINE int64_t Wrap(int64_t i, int64_t extent) {
  if (i >= 0 && i < extent) return i;  // nearly every texel: no division
  return ((i % extent) + extent) % extent;
}

// The texels a bilinear fetch at uv blends, with their weights: index 0..3 is
// (i0, j0), (i1, j0), (i0, j1), (i1, j1).
struct Footprint {
  // Pointers into the texture, not copies: a footprint must not outlive the texels it was taken
  // from.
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

TAAU_PIXEL_INLINE AxisFootprint FootprintAxis(float u, uint32_t extent) {
  // Texel centres lie at half-integers, so the shift by 0.5 makes the floor the texel at or before
  // u. With extent 4, u = 0.5 gives a = 1.5, texels 1 and 2 and f = 0.5; u = 0 gives a = -0.5,
  // texels 3 and 0 through the wrap, again with f = 0.5.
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
    // The choice is made per channel, because the two forms differ once an infinity is involved:
    // with t0 infinite, t1 = 1 and fx = 0.5 the weighted sum gives infinity, while the lerp gives
    // infinity minus infinity, a NaN.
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

// The full distance between neighbouring half-precision values at this magnitude, not half of it.
// Below 2^-14 halves are subnormal and evenly spaced by 2^-24. For 1.0, frexp gives 0.5 * 2^1, so
// the result is 2^(1 - 11) = 2^-10.
float HalfUlp(float magnitude) {
  if (magnitude < 0x1p-14f) return 0x1p-24f;
  int exponent = 0;
  std::frexp(magnitude, &exponent);  // magnitude = m * 2^exponent, m in [0.5, 1)
  return std::ldexp(1.0f, exponent - 11);
}

}  // namespace

// Multiplies by the size and then by the reciprocal instead of dividing once: another order can
// round differently and, next to an integer, truncate to another pixel. For x = 5 with a source
// width of 4 and an output width of 8, 5 * 4 * 0.125 = 2.5 gives column 2.
Int2 SourcePixel(uint32_t x, uint32_t y, const ReprojectSizes& sizes) {
  const Float2 src_size = SizeOf(sizes.src_width, sizes.src_height);
  const Float2 dst_inv_size = Reciprocal(SizeOf(sizes.dst_width, sizes.dst_height));
  const float px = static_cast<float>(x) * src_size.x * dst_inv_size.x;
  const float py = static_cast<float>(y) * src_size.y * dst_inv_size.y;
  return {static_cast<int32_t>(px), static_cast<int32_t>(py)};
}

namespace {

// Reads x from the first plane and y from the plane src_stride elements later. The centre is
// loaded without a range check, so src_xy must lie inside the source image.
TAAU_PIXEL_INLINE Float2 DilatedVelocityAt(std::span<const float> velocity, Int2 src_xy, const ReprojectSizes& sizes) {
  const uint32_t src_stride = sizes.src_width * sizes.src_height;
  auto load = [&](uint32_t idx) -> Float2 { return {velocity[idx], velocity[idx + src_stride]}; };
  const uint32_t src_idx =
      static_cast<uint32_t>(src_xy.x) + static_cast<uint32_t>(src_xy.y) * sizes.src_width;
  Float2 best = load(src_idx);
  float dist_square = best.x * best.x + best.y * best.y;
  for (const Int2& offset : kNeighbourOffsets) {
    const Int2 nb{src_xy.x + offset.x, src_xy.y + offset.y};
    // Tested while the coordinates are still signed: cast to unsigned, a -1 would turn into a huge
    // index. Pixel (0, 0) is left with at most three neighbours.
    if (nb.x < 0 || nb.x >= static_cast<int32_t>(sizes.src_width) || nb.y < 0 ||
        nb.y >= static_cast<int32_t>(sizes.src_height)) {
      continue;
    }
    const Float2 candidate =
        load(static_cast<uint32_t>(nb.x) + static_cast<uint32_t>(nb.y) * sizes.src_width);
    const float candidate_square = candidate.x * candidate.x + candidate.y * candidate.y;
    // Keeps a running maximum over all neighbours in range, so the longest wins, not merely the
    // first one longer than the centre. Squared lengths order the same way as lengths. On a tie
    // the earlier one stays: (5, 0) does not replace (3, 4), as both give 25. A NaN candidate
    // fails the comparison and is passed over.
    if (candidate_square > dist_square) {
      dist_square = candidate_square;
      best = candidate;
    }
  }
  return best;
}

// Velocity is measured in source pixels and is scaled to output pixels before the subtraction: for
// x = 5, velocity 1.5, output width 8 and source width 4, the position is 5 - 1.5 * 8 * 0.25 = 2.
TAAU_PIXEL_INLINE Float2 HistoryPositionAt(uint32_t x, uint32_t y, Float2 velocity, const ReprojectSizes& sizes) {
  const Float2 dst_size = SizeOf(sizes.dst_width, sizes.dst_height);
  const Float2 src_inv_size = Reciprocal(SizeOf(sizes.src_width, sizes.src_height));
  return {static_cast<float>(x) - velocity.x * dst_size.x * src_inv_size.x,
          static_cast<float>(y) - velocity.y * dst_size.y * src_inv_size.y};
}

// A NaN coordinate fails every comparison and counts as off screen, which also keeps NaN and
// infinite positions from reaching the integer conversion in FootprintAxis.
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
    // tc is the centre of the texel at or before p, and f in [0, 1) is the distance past it. The
    // four cubic weights belong to the texels at tc - 1, tc, tc + 1 and tc + 2.
    const float tc = std::floor(p - 0.5f) + 0.5f;
    const float f = p - tc;
    const float f2 = f * f;
    const float f3 = f2 * f;
    const float w0 = f2 - 0.5f * (f3 + f);
    const float w1 = 1.5f * f3 - 2.5f * f2 + 1.0f;
    const float w3 = 0.5f * (f3 - f2);
    // Taken as the remainder, so that the four weights add up to 1 apart from rounding. At f = 0.5
    // they are -0.0625, 0.5625, 0.5625 and -0.0625.
    const float w2 = 1.0f - w0 - w1 - w3;
    weight[0] = w0;
    weight[1] = w1 + w2;
    weight[2] = w3;
    sample[0] = (tc - 1.0f) * inv;
    // One bilinear fetch placed between the two middle texels blends them in the ratio w1 to w2,
    // saving a tap. At f = 0.5 the offset is 0.5625 / 1.125 = 0.5. The divisor equals 1 - w0 - w3,
    // which stays between about 1 and 1.125, so it does not reach zero.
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

// Uses the centre and the four sides of the 3x3 tap grid and drops the corners, whose weights are
// products of two small outer weights. The order of the taps is relied on by kTapX, kTapY and the
// clamping in ReprojectHistoryRows.
TAAU_PIXEL_INLINE CatmullRomSamples CatmullRomSamplesAt(Float2 uv, Float2 size, Float2 inv_size) {
  const CatmullRomAxes a = CatmullRomAxesAt(uv, size, inv_size);
  const Float2* s = a.sample;
  const Float2* w = a.weight;
  CatmullRomSamples samples{};
  samples.count = 5;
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
  // Makes up for the dropped corners. With f = 0.5 on both axes the centre weighs 1.265625 and
  // each side -0.0703125, so the sum is 0.984375 and the multiplier about 1.016.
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
  if (float16) {
    for (float& v : stored_velocity) v = host::RoundToHalf(v);
  }
  // The empty braces are the default RowRange, whose end is clamped to the output height, so every
  // row is done. The velocity has to be rounded before this call, as the row function reads it as
  // given.
  ReprojectHistoryRows(history, stored_velocity, sizes, float16, {}, {out.color, out.mask, out.tolerance},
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
  // Sampling error in texels, one value for both axes based on the longer side. With 8 bits and an
  // extent of 1920 it is 0.0039 plus about 0.0009 of coordinate rounding.
  const float subtexel_error = std::ldexp(1.0f, -subtexel_bits) + 8.0f * 0x1p-24f * (extent + 2.0f);

  // The source pixel's x depends on x only, its y on y only; neighbouring output pixels share a
  // source pixel, whose dilated velocity is kept for the output row (dilated_y marks the row an
  // entry holds).
  const uint32_t row_end = std::min(rows.end, dst_h);
  if (rows.begin >= row_end) return;
  std::vector<int32_t> src_x(dst_w);
  for (uint32_t x = 0; x < dst_w; ++x) src_x[x] = SourcePixel(x, 0, sizes).x;
  std::vector<Float2> dilated(sizes.src_width);
  // No source row is -1, so every entry starts out as not yet computed.
  std::vector<int64_t> dilated_y(sizes.src_width, -1);

  for (uint32_t y = rows.begin; y < row_end; ++y) {
    const int32_t src_y = SourcePixel(0, y, sizes).y;
    for (uint32_t x = 0; x < dst_w; ++x) {
      const Int2 src_xy{src_x[x], src_y};
      Float2 v;
      if (src_xy.x >= 0 && static_cast<uint32_t>(src_xy.x) < sizes.src_width) {
        // When the output is twice the source size, four output pixels share each source pixel and
        // only the first computes its velocity. The row check makes a stale entry get recomputed,
        // so the result does not depend on where the band begins.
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
        // Pixel positions are whole numbers at pixel centres, so half a pixel is added to get
        // texture coordinates. A position of exactly 2 in a width of 8 gives uv 2.5 / 8, hence f =
        // 0 and texel 2 alone with weight 1.
        const Float2 history_uv{(history_xy.x + 0.5f) * dst_inv_size.x,
                                (history_xy.y + 0.5f) * dst_inv_size.y};
        const CatmullRomSamples samples =
            CatmullRomSamplesAt(history_uv, dst_size, dst_inv_size);
        // The five taps' coordinates take three values per axis (GetBicubic2DCatmullRomSamples'
        // layout, clamped by direction as the shader does): each axis footprint is computed once.
        const Float2* uv = samples.uv;
        // Only the outer taps are clamped. Clamping to 0 or 1 lands on the image edge, not on a
        // texel centre, so the wrap still blends the first and last texels half and half there.
        const AxisFootprint axis_x[3] = {FootprintAxis(std::max(uv[1].x, 0.0f), history.width),
                                         FootprintAxis(uv[2].x, history.width),
                                         FootprintAxis(std::min(uv[3].x, 1.0f), history.width)};
        const AxisFootprint axis_y[3] = {FootprintAxis(std::max(uv[0].y, 0.0f), history.height),
                                         FootprintAxis(uv[2].y, history.height),
                                         FootprintAxis(std::min(uv[4].y, 1.0f), history.height)};
        // Indices into axis_x and axis_y for each tap: tap 0 is the middle column with the upper
        // row, matching uv[0] in CatmullRomSamplesAt. A change of tap order there must be repeated
        // here.
        constexpr int kTapX[5] = {1, 0, 1, 2, 1};
        constexpr int kTapY[5] = {0, 1, 1, 1, 2};
        for (uint32_t tap = 0; tap < samples.count; ++tap) {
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
            spread[c] += std::fabs(samples.weight[tap]) * (hi - lo);
          }
        }
        for (float& c : value) c = c * samples.final_multiplier;
        final_multiplier = samples.final_multiplier;
      }

      // Widened before multiplying, so large images do not overflow 32 bits.
      const size_t idx = size_t{y} * dst_w + x;
      for (int c = 0; c < 3; ++c) {
        const float written = float16 ? host::RoundToHalf(value[c]) : value[c];
        out.color[c * plane + idx] = written;
        // Off-screen elements are left untouched in the tolerance; in ReprojectHistory they keep
        // the zero the vector was created with.
        if (onscreen && with_tolerance) {
          float bound = std::fabs(final_multiplier) * 2.0f * subtexel_error * spread[c] +
                        1e-5f * (1.0f + std::fabs(value[c]));
          // The step is taken at the upper end of the bound, because the spacing doubles at powers
          // of two: a value just under 1 has a step of 2^-11, but a result pushed past 1 has
          // 2^-10.
          if (float16) bound += HalfUlp(std::fabs(value[c]) + bound);
          out.tolerance[c * plane + idx] = bound;
        }
      }
      out.mask[idx] = onscreen ? 1.0f : 0.0f;
    }
  }
}

// Velocity rows are decoded into the window, dilated for a whole source row and then used for
// every output row that maps to it. The scratch is overwritten, so two calls running at the same
// time must not share one.
void ReprojectHistoryRows(const RgbaTexture& history, ConstElements velocity, const ReprojectSizes& sizes,
                          RowRange rows, Elements color, Elements mask, ReprojectScratch& scratch) {
  const uint32_t dst_w = sizes.dst_width;
  const uint32_t src_w = sizes.src_width;
  const uint32_t src_h = sizes.src_height;
  const uint32_t row_end = std::min(rows.end, sizes.dst_height);
  if (rows.begin >= row_end || src_w == 0 || src_h == 0) return;
  const size_t src_plane = size_t{src_w} * src_h;
  std::vector<int32_t>& src_x = scratch.src_x;
  src_x.resize(dst_w);
  for (uint32_t x = 0; x < dst_w; ++x) {
    src_x[x] = SourcePixel(x, 0, sizes).x;
    // The operators' shapes (history twice the velocity) keep every source pixel inside.
    if (src_x[x] < 0 || static_cast<uint32_t>(src_x[x]) >= src_w) throw std::logic_error("reprojection: source column outside the velocity");
  }
  // Rows y - 1, y and y + 1 of both velocity planes with a zero at each end, and a zero row for
  // rows outside the image; only the inner elements are ever written, so the zeros of a window
  // of the same size stay. The dilated velocity of every column of the current source row.
  const size_t padded = size_t{src_w} + 2;
  // The size fixes the row width, so a change of source width clears the whole window; otherwise
  // old velocities could end up where the zero padding of the new layout belongs. A width of 4
  // needs 7 * 6 = 42 floats.
  if (scratch.window.size() != 7 * padded) scratch.window.assign(7 * padded, 0.0f);
  const auto window_row = [&](uint32_t i) { return scratch.window.data() + i * padded; };
  const float* zero_row = window_row(6);
  std::vector<float>& dilated = scratch.dilated;
  dilated.resize(2 * size_t{src_w});
  // Kept local, not in the scratch: the dilated row left by an earlier call may come from another
  // velocity image, so each call has to dilate its first row anew.
  int64_t dilated_row = -1;
  const Float2 src_inv = Reciprocal(SizeOf(src_w, src_h));

  for (uint32_t y = rows.begin; y < row_end; ++y) {
    const int32_t src_y = SourcePixel(0, y, sizes).y;
    if (src_y < 0 || static_cast<uint32_t>(src_y) >= src_h) throw std::logic_error("reprojection: source row outside the velocity");
    if (src_y != dilated_row) {
      kernels::DilateRowArgs dilate{};
      for (int dy = -1; dy <= 1; ++dy) {
        const int64_t r = int64_t{src_y} + dy;
        // A zero vector is never strictly longer than another, so under the strict comparison of
        // DilatedVelocityAt a zero row has the same effect as skipping the neighbours outside the
        // image.
        if (r < 0 || r >= src_h) {
          dilate.x[dy + 1] = zero_row;
          dilate.y[dy + 1] = zero_row;
          continue;
        }
        // Each image row takes two window rows, x then y: dy = 0 uses rows 2 and 3. Decoding
        // starts at element 1 to leave the zero at the left end alone, and its length of src_w
        // spares the one at the right.
        float* wx = window_row(2 * (dy + 1));
        float* wy = window_row(2 * (dy + 1) + 1);
        kernels::Decode(velocity.storage, velocity.data, static_cast<size_t>(r) * src_w, src_w, wx + 1);
        kernels::Decode(velocity.storage, velocity.data, src_plane + static_cast<size_t>(r) * src_w, src_w, wy + 1);
        dilate.x[dy + 1] = wx;
        dilate.y[dy + 1] = wy;
      }
      dilate.width = src_w;
      dilate.out_x = dilated.data();
      dilate.out_y = dilated.data() + src_w;
      kernels::DilateRow(dilate);
      dilated_row = src_y;
    }
    // The history's own width and height are not passed, only the output's, so the two sizes have
    // to agree.
    kernels::ReprojectRow({history.texels.data()->data(), dst_w, sizes.dst_height, y, src_x.data(),
                           dilated.data(), dilated.data() + src_w, src_inv.x, src_inv.y, color.storage, color.data,
                           mask.data});
  }
}

// Allocates its buffers on every call; a caller looping over bands can keep one ReprojectScratch
// per thread and use the other overload.
void ReprojectHistoryRows(const RgbaTexture& history, ConstElements velocity, const ReprojectSizes& sizes,
                          RowRange rows, Elements color, Elements mask) {
  ReprojectScratch scratch;
  ReprojectHistoryRows(history, velocity, sizes, rows, color, mask, scratch);
}

}  // namespace qvx::taau::reference
