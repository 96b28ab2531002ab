// CPU reference of the history reprojection shader (ORXTAAUReprojectHistory), step by step in
// the shader's own float32 operation order, with a model of its bilinear wrap sampler.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cpu/copy_to_texture.h"
#include "cpu/elements.h"

namespace qvx::taau::reference {

struct Float2 {
  float x;
  float y;
};

struct Int2 {
  int32_t x;
  int32_t y;
};

// The reprojection kernel's root constants.
struct ReprojectSizes {
  uint32_t src_width;  // velocity
  uint32_t src_height;
  uint32_t dst_width;  // output and history
  uint32_t dst_height;
};

inline constexpr Int2 kNeighbourOffsets[8] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1},
                                              {0, 1},   {1, -1}, {1, 0},  {1, 1}};

// Low-resolution pixel of output pixel (x, y): (x, y) * src_size * (1 / dst_size), truncated.
Int2 SourcePixel(uint32_t x, uint32_t y, const ReprojectSizes& sizes);

// Centre velocity replaced by the first strictly longer one of the in-range neighbours.
// velocity holds at least the two planes of image 0.
Float2 DilatedVelocity(std::span<const float> velocity, Int2 src_xy, const ReprojectSizes& sizes);

// (x, y) - velocity * dst_size * (1 / src_size).
Float2 HistoryPosition(uint32_t x, uint32_t y, Float2 velocity, const ReprojectSizes& sizes);

// 0 <= x < dst_width and 0 <= y < dst_height, as floats.
bool OnScreen(Float2 history_xy, const ReprojectSizes& sizes);

struct CatmullRomSamples {
  uint32_t count;
  Int2 uv_dir[5];
  Float2 uv[5];
  float weight[5];
  float final_multiplier;
};

// Per-axis weights (w0, w1 + w2, w3) and positions (tc - 1, tc + w2 / (w1 + w2), tc + 2).
struct CatmullRomAxes {
  Float2 weight[3];
  Float2 sample[3];  // texture coordinates: positions times inv_size
};
CatmullRomAxes Bicubic2DCatmullRom(Float2 uv, Float2 size, Float2 inv_size);
CatmullRomSamples GetBicubic2DCatmullRomSamples(Float2 uv, Float2 size, Float2 inv_size);

// D3D12 bilinear filtering of mip 0 with wrap addressing on both axes: texel centres at
// (i + 0.5) / size, exact fractional weights. Footprints with an infinite or NaN texel follow
// the sampler's lerps (a + f * (b - a)), which give NaN for most of them.
Texel SampleBilinearWrap(const RgbaTexture& texture, Float2 uv);

struct ReprojectOutputs {
  std::vector<float> color;  // planes 0, 1, 2 of image 0: 3 * dst_width * dst_height
  std::vector<float> mask;   // dst_width * dst_height, 1 or 0
  // Per colour element: how far a sampler whose fractional weights carry only subtexel_bits
  // bits may move the result away from color (see ReprojectHistory).
  std::vector<float> tolerance;
};

// The whole shader over the dst grid. float16 rounds each written value as an R16_FLOAT view
// does. The tolerance of an element bounds the effect of a sub-texel error d in each bilinear
// fetch: one lerp moves by at most d times the spread of its texels, so a fetch moves by at most
// 2 d (max - min) of its footprint, a tap by |weight| * final_multiplier times that; d is
// 2^-subtexel_bits plus the coordinate's own float rounding, 8 * 2^-24 * (extent + 2) texels.
// A small float slack, and for float16 one half-precision ulp of the value, are added.
ReprojectOutputs ReprojectHistory(const RgbaTexture& history, std::span<const float> velocity,
                                  const ReprojectSizes& sizes, bool float16,
                                  int subtexel_bits = 8);

// Where ReprojectHistoryRows writes: spans laid out as ReprojectOutputs' vectors. An empty
// tolerance is not computed.
struct ReprojectTargets {
  std::span<float> color;
  std::span<float> mask;
  std::span<float> tolerance;
};

// ReprojectHistory's given output rows, with the velocity as the view reads it (for float16
// already rounded to half).
void ReprojectHistoryRows(const RgbaTexture& history, std::span<const float> velocity,
                          const ReprojectSizes& sizes, bool float16, RowRange rows,
                          const ReprojectTargets& out, int subtexel_bits = 8);

// The buffers of one thread's reprojection bands, kept across calls: a band of a shape met
// before allocates nothing.
struct ReprojectScratch {
  std::vector<int32_t> src_x;   // the source column of each output column
  std::vector<float> window;    // three velocity rows of both planes, zero padded
  std::vector<float> dilated;   // both planes' dilated velocity of the current source row
};

// ReprojectHistoryRows without the tolerance, on the vector kernels: the velocity's elements
// (image 0's two planes at least) and both outputs (three planes and one) of one storage.
void ReprojectHistoryRows(const RgbaTexture& history, ConstElements velocity, const ReprojectSizes& sizes,
                          RowRange rows, Elements color, Elements mask, ReprojectScratch& scratch);
void ReprojectHistoryRows(const RgbaTexture& history, ConstElements velocity, const ReprojectSizes& sizes,
                          RowRange rows, Elements color, Elements mask);

}  // namespace qvx::taau::reference
