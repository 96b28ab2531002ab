// The twin's vector kernels against its scalar loops as they were (the oracle): the same bits on
// every instruction set the machine runs and on the scalar one, in every storage, for any split
// of the rows, with NaN, infinities, denormals and huge values among the inputs.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/copy_to_texture.h"
#include "cpu/kernels.h"
#include "cpu/reproject_history.h"
#include "cpu/unjitter_color.h"
#include "cpu/upsample_shader.h"
#include "host/half.h"
#include "tests/unit/scalar_twin_oracle.h"

namespace qvx::taau::reference {
namespace {

// The comparison tests build seeded input, take the expected output from the oracle, and run the
// kernels inside ForEachTarget: first on float arrays split into row bands, then, when float16 is
// set, on arrays of real halves in one call. Outputs start filled with a sentinel, so elements a
// kernel leaves alone take part in the comparison too. Expected values in half storage go through
// the host's conversions, and the last test holds the kernels' own Decode and Encode to those same
// conversions.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Comparing bits tells -0.0 from 0.0, which == would not. memcpy reads them without breaking the
// aliasing rules.
uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Equal bits, or NaN on both sides.
bool Same(float a, float b) { return Bits(a) == Bits(b) || (std::isnan(a) && std::isnan(b)); }

// Elements that fail, named by index, at most a few.
std::string Mismatches(const std::vector<float>& got, const std::vector<float>& want) {
  // An empty result means a match, which is why callers compare it with "". The loop runs over
  // want, so got must be at least as long, and elements past want's end are not looked at.
  // std::to_string prints six decimals: 1e-40 and 0.0 both show as 0.000000, and then only the
  // index tells where they differ.
  std::string text;
  int shown = 0;
  for (size_t i = 0; i < want.size() && shown < 5; ++i) {
    if (!Same(got[i], want[i])) {
      text += " [" + std::to_string(i) + "] got " + std::to_string(got[i]) + " want " + std::to_string(want[i]);
      ++shown;
    }
  }
  return text;
}

// Mostly values in [-2, 2], with specials sprinkled in: NaN, infinities, float denormals, half
// denormals, values beyond the half range, signed zeros and huge ones.
std::vector<float> Values(size_t count, uint32_t seed) {
  // A fixed seed gives every target the same input, so results can be compared between instruction
  // sets.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
  // Several of these sit on the edges of half rounding. 65504 is the largest finite half and
  // -65520 lies midway between -65504 and the next step, where rounding overflows to -infinity.
  // 2.0009765625 is midway between the halves 2.0 and 2.001953125.
  const float specials[] = {kNaN, kInf, -kInf, 1e-40f, -3e-39f, 3e-6f, -6e-8f, 7e4f, -65520.0f,
                            65504.0f, -0.0f, 0.0f, 3e38f, -1e30f, 1e-20f, 2.0009765625f};
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) {
    v[i] = uniform(rng);
    // About one element in nine becomes a special, so most vectors of eight or more mix ordinary
    // and special lanes.
    if (rng() % 9 == 0) v[i] = specials[rng() % std::size(specials)];
  }
  return v;
}

std::vector<uint16_t> ToHalfBits(const std::vector<float>& v) {
  std::vector<uint16_t> h(v.size());
  for (size_t i = 0; i < v.size(); ++i) h[i] = host::FloatToHalf(v[i]);
  return h;
}

std::vector<float> FromHalfBits(const std::vector<uint16_t>& h) {
  std::vector<float> v(h.size());
  for (size_t i = 0; i < h.size(); ++i) v[i] = host::HalfToFloat(h[i]);
  return v;
}

// Row bands for a split over threads: uneven, of the given step.
std::vector<RowRange> Bands(uint32_t rows, uint32_t step) {
  // The bands cover the rows once, in order and without overlap, each one step longer than the
  // last until the end cuts it short. Seven rows with step 1 give {0,1}, {1,3}, {3,6}, {6,7}. The
  // step must be above zero, or the loop would never advance.
  std::vector<RowRange> bands;
  uint32_t begin = 0;
  for (uint32_t size = step; begin < rows; size += step) {
    bands.push_back({begin, std::min(rows, begin + size)});
    begin += size;
  }
  return bands;
}

struct Shape {
  uint32_t height;
  uint32_t width;
  uint32_t input_planes;  // of the 3 the kernels read; fewer read as 0
};

// The widths cover a single pixel, a full 16, and sizes that leave a remainder after vectors of 4,
// 8 or 16: 37 leaves 5 after 16s, 70 leaves 6. Two shapes supply fewer than three planes.
const Shape kShapes[] = {{1, 1, 3}, {3, 2, 3}, {5, 37, 3}, {4, 16, 2}, {7, 9, 1}, {6, 70, 3}};

struct Jitter {
  float x;
  float y;
};

// The first row holds ordinary offsets, zero and the half-pixel edges. The second holds
// non-finite, huge and tiny values and shifts of more than a pixel; 1e30 becomes infinity once
// rounded to half.
const Jitter kJitters[] = {{0.3125f, -0.1875f}, {-0.4f, 0.45f}, {0.0f, 0.0f}, {0.5f, -0.5f},
                           {kInf, -kInf},        {kNaN, 0.25f}, {1e30f, -1e-30f}, {-3.0f, 2.5f}};

// Runs body once per instruction set the machine has, the scalar one included, and restores the
// choice afterwards.
template <typename Body>
void ForEachTarget(const Body& body) {
  // The target choice outlives each call, so it has to be lifted again at the end or later tests
  // would stay on the last target. A failed ASSERT inside body returns from the lambda only, so
  // the remaining targets and the restore still run.
  const std::vector<kernels::Target> targets = kernels::AvailableTargets();
  ASSERT_FALSE(targets.empty());
  for (const kernels::Target& target : targets) {
    kernels::UseOnlyTargetForTest(target.bits);
    SCOPED_TRACE("target " + target.name);
    body();
  }
  kernels::UseOnlyTargetForTest(0);
}

// Without this check, a target list that lacked the scalar entry would let the other tests pass
// without running it.
TEST(TwinKernels, ScalarTargetIsAmongThoseTested) {
  bool scalar = false;
  for (const kernels::Target& t : kernels::AvailableTargets()) scalar |= t.name == "SCALAR";
  EXPECT_TRUE(scalar);
}

TEST(TwinKernels, UnjitterMatchesTheScalarLoops) {
  ForEachTarget([] {
    for (const Shape& shape : kShapes) {
      const uint32_t plane = shape.height * shape.width;
      const std::vector<float> input = Values(size_t{shape.input_planes} * plane, plane);
      const UnjitterSizes sizes{shape.height, shape.width};
      for (const Jitter& j : kJitters) {
        for (const bool float16 : {false, true}) {
          SCOPED_TRACE(std::to_string(shape.height) + "x" + std::to_string(shape.width) + " planes " +
                       std::to_string(shape.input_planes) + " jitter " + std::to_string(j.x) + "," +
                       std::to_string(j.y) + (float16 ? " f16" : " f32"));
          // Four output planes: the fourth is never written and keeps its sentinel.
          std::vector<float> want(4 * plane, -7.0f);
          oracle::UnjitterColor(input, j.x, j.y, sizes, want, float16);
          std::vector<float> got(4 * plane, -7.0f);
          // The oracle fills the image in one call while the kernel gets it band by band. A row
          // missed between bands keeps -7 and shows up as a mismatch.
          for (const RowRange band : Bands(shape.height, 1)) UnjitterColor(input, j.x, j.y, sizes, got, float16, band);
          EXPECT_EQ(Mismatches(got, want), "");
          if (!float16) continue;
          // Half elements, converted inside the kernel.
          const std::vector<uint16_t> half_input = ToHalfBits(input);
          std::vector<uint16_t> half_out(4 * plane, 0xABCD);
          UnjitterColor(ConstElements{half_input.data(), half_input.size(), Storage::kFloat16}, j.x, j.y, sizes,
                        Elements{half_out.data(), half_out.size(), Storage::kFloat16});
          std::vector<float> from_halves(4 * plane, -7.0f);
          // The oracle is rerun on the decoded halves, because converting the input to half has
          // already rounded it. Its result then passes through half once more, as storing into
          // half_out rounds too.
          oracle::UnjitterColor(FromHalfBits(half_input), j.x, j.y, sizes, from_halves, true);
          std::vector<float> expected = FromHalfBits(ToHalfBits(from_halves));
          // The round trip turned the oracle's untouched fourth plane into -7, while half_out
          // still holds 0xABCD there, so that plane gets the decoded half sentinel.
          std::fill(expected.begin() + 3 * plane, expected.end(), host::HalfToFloat(0xABCD));
          EXPECT_EQ(Mismatches(FromHalfBits(half_out), expected), "");
        }
      }
    }
  });
}

TEST(TwinKernels, UpsampleMatchesTheScalarLoops) {
  // One thread's scratch, carried over every shape as a runner's is.
  UpsampleScratch scratch;
  // Every target after the first starts at 1x1 with scratch last used for the 70-wide shape, so
  // results that depended on leftover contents would differ from the oracle.
  ForEachTarget([&] {
    for (const Shape& shape : kShapes) {
      const uint32_t plane = shape.height * shape.width;
      const std::vector<float> input = Values(size_t{shape.input_planes} * plane, plane + 1);
      const UpsampleSizes sizes = MakeUpsampleSizes(shape.height, shape.width);
      const size_t out_plane = size_t{sizes.dst_height} * sizes.dst_width;
      for (const Jitter& j : kJitters) {
        for (const bool float16 : {false, true}) {
          SCOPED_TRACE(std::to_string(shape.height) + "x" + std::to_string(shape.width) + " planes " +
                       std::to_string(shape.input_planes) + " jitter " + std::to_string(j.x) + "," +
                       std::to_string(j.y) + (float16 ? " f16" : " f32"));
          std::vector<float> want(4 * out_plane, -7.0f);
          std::vector<float> want_weight(2 * out_plane, -7.0f);
          oracle::Upsample(input, j.x, j.y, sizes, want, want_weight, float16);
          std::vector<float> got(4 * out_plane, -7.0f);
          std::vector<float> got_weight(2 * out_plane, -7.0f);
          // Step 2 makes every band start on an even output row: ten rows give {0,2}, {2,6},
          // {6,10}.
          for (const RowRange band : Bands(sizes.dst_height, 2)) {
            // The empty braces stand for the default exp2, passed only to reach the row range
            // after it.
            Upsample(input, j.x, j.y, sizes, got, got_weight, float16, {}, band);
          }
          EXPECT_EQ(Mismatches(got, want), "");
          EXPECT_EQ(Mismatches(got_weight, want_weight), "");
          if (!float16) continue;
          const std::vector<uint16_t> half_input = ToHalfBits(input);
          std::vector<uint16_t> half_out(4 * out_plane, 0xABCD);
          std::vector<uint16_t> half_weight(2 * out_plane, 0xABCD);
          UpsampleColumns columns;
          // The column plan takes the jitter already rounded to half, while Upsample below is
          // given the raw j.x. The two can differ: -0.4 rounds to -0.39990234375. A plan belongs
          // to one jitter and one set of sizes, so it is rebuilt for each case.
          PlanUpsampleColumns(host::RoundToHalf(j.x), sizes, {}, columns);
          Upsample(ConstElements{half_input.data(), half_input.size(), Storage::kFloat16}, j.x, j.y, sizes,
                   Elements{half_out.data(), half_out.size(), Storage::kFloat16},
                   Elements{half_weight.data(), half_weight.size(), Storage::kFloat16}, columns, scratch);
          // Starting from the decoded sentinel makes unwritten elements match half_out. The
          // oracle's values are compared without another rounding, which requires them to be exact
          // halves already.
          std::vector<float> from_halves(4 * out_plane, host::HalfToFloat(0xABCD));
          std::vector<float> from_halves_weight(2 * out_plane, host::HalfToFloat(0xABCD));
          oracle::Upsample(FromHalfBits(half_input), j.x, j.y, sizes, from_halves, from_halves_weight, true);
          EXPECT_EQ(Mismatches(FromHalfBits(half_out), from_halves), "");
          EXPECT_EQ(Mismatches(FromHalfBits(half_weight), from_halves_weight), "");
        }
      }
    }
  });
}

// Velocities of up to a few pixels, some long enough to leave the image, with specials.
std::vector<float> Velocities(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-3.0f, 3.0f);
  // 0.49999997 is the largest float below 0.5. Adding 0.5 to it in float gives exactly 1.0, so
  // rounding by floor(v + 0.5) would yield 1 instead of 0.
  const float specials[] = {kNaN, kInf, -kInf, 1e-40f, -0.0f, 40.0f, -1e6f, 0.49999997f, 3e38f};
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) {
    v[i] = uniform(rng);
    if (rng() % 11 == 0) v[i] = specials[rng() % std::size(specials)];
  }
  return v;
}

TEST(TwinKernels, ReprojectionMatchesTheScalarLoops) {
  // Widths past a few chunks of pixels (32 output columns), ending in part-vectors and single
  // pixels.
  const Shape shapes[] = {{1, 1, 3}, {2, 3, 3}, {5, 19, 3}, {8, 12, 3}, {3, 40, 3}, {3, 70, 3}, {2, 65, 3}};
  // One thread's scratch, carried over every shape and band as a runner's is.
  ReprojectScratch scratch;
  ForEachTarget([&] {
    for (const Shape& shape : shapes) {
      for (const bool float16 : {false, true}) {
        // shape is the velocity's; the history is twice its size.
        const ReprojectSizes sizes{shape.width, shape.height, 2 * shape.width, 2 * shape.height};
        const size_t plane = size_t{sizes.dst_width} * sizes.dst_height;
        SCOPED_TRACE(std::to_string(shape.height) + "x" + std::to_string(shape.width) + (float16 ? " f16" : " f32"));
        std::vector<float> history = Values(3 * plane, static_cast<uint32_t>(plane));
        std::vector<float> velocity = Velocities(2 * size_t{shape.width} * shape.height, shape.width);
        // Rounding up front makes the later ToHalfBits calls exact, so the float arrays and the
        // real half arrays hold the same values and can share one oracle result.
        if (float16) {
          // As the views read them.
          for (float& v : history) v = host::RoundToHalf(v);
          for (float& v : velocity) v = host::RoundToHalf(v);
        }
        RgbaTexture texture{sizes.dst_width, sizes.dst_height, std::vector<Texel>(plane)};
        oracle::CopyToTextureRows(history, MakeCopyConstants(sizes.dst_height, sizes.dst_width), float16, {}, texture);
        std::vector<float> want_color(3 * plane, -7.0f);
        std::vector<float> want_mask(plane, -7.0f);
        oracle::ReprojectHistoryRows(texture, velocity, sizes, float16, {}, {want_color, want_mask, {}});

        // kHalfAsFloat32 means float elements that are read as if rounded to half, so the float16
        // case can run on float arrays as well.
        const Storage storage = float16 ? Storage::kHalfAsFloat32 : Storage::kFloat32;
        std::vector<float> color(3 * plane, -7.0f);
        std::vector<float> mask(plane, -7.0f);
        // The texture as the vector copy fills it, band by band.
        RgbaTexture copied{sizes.dst_width, sizes.dst_height, std::vector<Texel>(plane)};
        for (const RowRange band : Bands(sizes.dst_height, 1)) {
          CopyToTextureRows(ConstElements{history.data(), history.size(), storage}, band, copied);
        }
        for (size_t i = 0; i < plane; ++i) {
          // This asserts instead of expecting because the reprojection below samples copied, and a
          // wrong texel would make its mismatches meaningless. A failure ends the body for the
          // current target only.
          for (int c = 0; c < 4; ++c) ASSERT_TRUE(Same(copied.texels[i][c], texture.texels[i][c])) << "texel " << i;
        }
        for (const RowRange band : Bands(sizes.dst_height, 1)) {
          ReprojectHistoryRows(copied, ConstElements{velocity.data(), velocity.size(), storage}, sizes, band,
                               Elements{color.data(), color.size(), storage}, Elements{mask.data(), mask.size(), storage},
                               scratch);
        }
        EXPECT_EQ(Mismatches(color, want_color), "");
        EXPECT_EQ(Mismatches(mask, want_mask), "");
        if (!float16) continue;
        const std::vector<uint16_t> half_history = ToHalfBits(history);
        RgbaTexture from_halves{sizes.dst_width, sizes.dst_height, std::vector<Texel>(plane)};
        CopyToTextureRows(ConstElements{half_history.data(), half_history.size(), Storage::kFloat16}, {}, from_halves);
        for (size_t i = 0; i < plane; ++i) {
          for (int c = 0; c < 4; ++c) ASSERT_TRUE(Same(from_halves.texels[i][c], texture.texels[i][c])) << "texel " << i;
        }
        const std::vector<uint16_t> half_velocity = ToHalfBits(velocity);
        std::vector<uint16_t> half_color(3 * plane, 0xABCD);
        std::vector<uint16_t> half_mask(plane, 0xABCD);
        // The input is copied, not from_halves; the checks above have shown both equal to the
        // oracle's texture. This call covers the rows at once and passes no scratch, unlike the
        // banded one.
        ReprojectHistoryRows(copied,
                             ConstElements{half_velocity.data(), half_velocity.size(), Storage::kFloat16}, sizes, {},
                             Elements{half_color.data(), half_color.size(), Storage::kFloat16},
                             Elements{half_mask.data(), half_mask.size(), Storage::kFloat16});
        EXPECT_EQ(Mismatches(FromHalfBits(half_color), want_color), "");
        EXPECT_EQ(Mismatches(FromHalfBits(half_mask), want_mask), "");
      }
    }
  });
}

// The conversions inside the kernels against host/half.h, over every half and a sweep of floats
// around each rounding boundary.
TEST(TwinKernels, HalfConversionsMatchTheHostsOnEveryTarget) {
  std::vector<uint16_t> all_halves(65536);
  // The counter is wider than 16 bits because a uint16_t would wrap to 0 before reaching 65536 and
  // loop forever.
  for (uint32_t i = 0; i < 65536; ++i) all_halves[i] = static_cast<uint16_t>(i);
  std::vector<float> floats;
  // The range runs from zero through 0x7C00, the half infinity; the sign is added further in.
  for (uint32_t h = 0; h < 0x7C01; ++h) {
    const uint32_t b = Bits(host::HalfToFloat(static_cast<uint16_t>(h)));
    // A normal half keeps 10 of a float's 23 fraction bits, so neighbouring halves are 0x2000
    // float steps apart and 0x1000 is the midpoint. The offsets hit the half itself, both sides of
    // the midpoint, the tie and the last float before the next half. From 1.0, adding 0x1000 gives
    // 1.00048828125, midway to 1.0009765625. Above infinity, the nonzero offsets produce NaNs.
    for (const uint32_t d : {0u, 1u, 0xFFFu, 0x1000u, 0x1001u, 0x1FFFu}) {
      for (const uint32_t sign : {0u, 0x80000000u}) {
        uint32_t v = (b + d) | sign;
        float f;
        std::memcpy(&f, &v, sizeof f);
        floats.push_back(f);
      }
    }
  }
  // Half denormals are spaced differently, so their lowest boundary is added by hand: 3e-8 and
  // 2.98e-8 lie on either side of 2^-25, half the smallest denormal. 65519.99 and 65520 do the
  // same for overflow to infinity.
  for (const float f : {kNaN, -kNaN, 1e-45f, 3e-8f, 2.98e-8f, 65519.99f, 65520.0f, 1e38f}) floats.push_back(f);
  ForEachTarget([&] {
    std::vector<float> decoded(all_halves.size());
    kernels::Decode(Storage::kFloat16, all_halves.data(), 0, all_halves.size(), decoded.data());
    EXPECT_EQ(Mismatches(decoded, FromHalfBits(all_halves)), "");
    std::vector<uint16_t> encoded(floats.size());
    kernels::Encode(Storage::kFloat16, floats.data(), floats.size(), encoded.data(), 0);
    // Both sides are decoded before comparing so that NaNs with different payloads count as equal.
    // Other halves each have their own float, so no other difference is hidden.
    EXPECT_EQ(Mismatches(FromHalfBits(encoded), FromHalfBits(ToHalfBits(floats))), "");
    std::vector<float> rounded(floats.size());
    // With this storage Decode goes from float to float, and its result must equal the host's
    // RoundToHalf. The float16 reprojection case depends on that.
    kernels::Decode(Storage::kHalfAsFloat32, floats.data(), 0, floats.size(), rounded.data());
    std::vector<float> want(floats.size());
    for (size_t i = 0; i < floats.size(); ++i) want[i] = host::RoundToHalf(floats[i]);
    EXPECT_EQ(Mismatches(rounded, want), "");
  });
}

}  // namespace
}  // namespace qvx::taau::reference
