// The CPU reference split over threads: the row bands of the pool, and the same outputs bit for
// bit for every thread count, odd sizes and grids with fewer rows than threads included.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

#include "cpu/reproject_history.h"
#include "cpu/row_pool.h"
#include "cpu/upsample_shader.h"
#include "tools/bench/alloc_count.h"
#include "host/tensor.h"
#include "tools/run/reference_runner.h"

namespace qvx::taau::host {
namespace {

// Counts how often each row is visited. A row left out gives 0 and one shared by two bands gives
// 2, so a count of 1 everywhere proves that the bands split the rows exactly.
TEST(RowPool, BandsCoverEveryRowOnceAtMultiplesOfTheStep) {
  struct Case {
    // {7, 3, 1} and {2, 1, 1} have fewer rows than threads, and 1081 rows at step 2 leave a last
    // band that must end on an odd row.
    uint32_t threads, rows, step;
  } cases[] = {{1, 5, 1}, {2, 1, 1}, {3, 2, 2}, {7, 3, 1}, {7, 1081, 2}, {4, 64, 1}, {15, 1080, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.rows << " rows, step " << c.step);
    reference::RowPool pool(c.threads);
    EXPECT_EQ(pool.threads(), c.threads);
    for (int round = 0; round < 3; ++round) {  // the same pool loops again
      // Bands may run at the same time on different threads, so the counters are atomic; a double
      // visit is then counted and is not a data race.
      std::vector<std::atomic<int>> hits(c.rows);
      pool.ForRows(
          c.rows,
          [&](reference::RowRange r) {
            // With too few rows for the threads, the spare ones must get no call at all, never an
            // empty range.
            EXPECT_LT(r.begin, r.end);
            EXPECT_EQ(r.begin % c.step, 0u);
            // Just the band that ends the grid may stop off a multiple of the step, as 1081 does
            // at step 2.
            EXPECT_TRUE(r.end == c.rows || r.end % c.step == 0) << r.end;
            for (uint32_t y = r.begin; y < r.end; ++y) ++hits[y];
          },
          c.step);
      // Read after ForRows has returned, so this also requires that the call waits for its bands.
      for (uint32_t y = 0; y < c.rows; ++y) ASSERT_EQ(hits[y].load(), 1) << "row " << y;
    }
  }
}

// The callback refers to locals of the caller. ForRows may therefore pass the exception on only
// when the other bands have finished, or they would write to variables that are gone.
TEST(RowPool, AnExceptionOfOneBandReachesTheCallerAfterAllBands) {
  reference::RowPool pool(4);
  std::atomic<uint32_t> rows_done{0};
  EXPECT_THROW(pool.ForRows(100,
                            [&](reference::RowRange r) {
                              // Band 0 throws before it counts, so whatever rows_done holds came
                              // from other bands.
                              if (r.begin == 0) throw std::runtime_error("band 0");
                              rows_done += r.end - r.begin;
                            }),
               std::runtime_error);
  EXPECT_GT(rows_done.load(), 0u);
  std::atomic<uint32_t> after{0};
  pool.ForRows(10, [&](reference::RowRange r) { after += r.end - r.begin; });
  EXPECT_EQ(after.load(), 10u);  // the pool still runs loops
}

// Fills an array with uniform values from a seeded generator: the same shape, range and seed give
// the same numbers within a build, so a failure can be repeated. The shape has to be set before
// ElementCount is asked for the size.
NpyArray Random(std::vector<uint64_t> shape, float lo, float hi, uint32_t seed) {
  NpyArray a;
  a.shape = std::move(shape);
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  a.values.resize(a.ElementCount());
  for (float& v : a.values) v = d(random);
  return a;
}

// Compares the raw bytes because float equality is both too loose and too strict here: it takes 0
// and -0 as equal, and a NaN as different from itself.
bool SameBits(const NpyArray& a, const NpyArray& b) {
  return a.shape == b.shape && a.values.size() == b.values.size() &&
         std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(float)) == 0;
}

// The runner with 1 thread sets the reference result, and those with 2, 3 and 7 threads must match
// it for both element types. The grids start at a single pixel, so some have fewer rows than the
// runner has threads.
TEST(ReferenceRunner, EveryThreadCountGivesTheSameBits) {
  struct Size {
    uint64_t h, w;  // render size; the reprojection's history is twice as large
  } sizes[] = {{1, 1}, {1, 9}, {2, 3}, {3, 5}, {7, 13}, {37, 21}};
  // The runners live across sizes, operators and types, so storage left from one run is there in
  // the next and must not show in its results.
  std::vector<std::unique_ptr<ReferenceRunner>> runners;
  for (uint32_t threads : {1u, 2u, 3u, 7u}) runners.push_back(std::make_unique<ReferenceRunner>(threads));
  for (const Size& size : sizes) {
    // The range goes below 0 and above 1 on purpose, so that values outside the usual colour range
    // are covered.
    const NpyArray color = Random({1, 3, size.h, size.w}, -1, 2, 1);
    const NpyArray jitter = Random({2}, -0.5f, 0.5f, 2);
    const NpyArray history = Random({1, 3, 2 * size.h, 2 * size.w}, 0, 1, 3);
    const NpyArray velocity = Random({1, 2, size.h, size.w}, -2, 2, 4);
    for (const OperatorSpec& op : Operators()) {
      // The history reprojection takes a history and a velocity; the other operators take a colour
      // and a jitter.
      const std::vector<NpyArray> inputs =
          op.name == kReprojectHistory ? std::vector<NpyArray>{history, velocity} : std::vector<NpyArray>{color, jitter};
      for (NpyDType dtype : {NpyDType::kFloat32, NpyDType::kFloat16}) {
        SCOPED_TRACE(testing::Message() << op.name << " " << DTypeName(dtype) << " " << size.h << "x" << size.w);
        const std::vector<NpyArray> one = runners[0]->Run(op, inputs, dtype);
        for (size_t r = 1; r < runners.size(); ++r) {
          for (int call = 0; call < 2; ++call) {  // the second call reuses the runner's storage
            const std::vector<NpyArray> many = runners[r]->Run(op, inputs, dtype);
            // Fatal on a mismatch, since the loop below indexes many by the outputs of one.
            ASSERT_EQ(many.size(), one.size());
            for (size_t o = 0; o < one.size(); ++o) {
              EXPECT_TRUE(SameBits(one[o], many[o])) << runners[r]->threads() << " threads, output " << o;
            }
          }
        }
      }
    }
  }
}

// The element path (what the sessions call): the kernels read and write the bytes themselves and
// write every output element, those the operator leaves alone as 0, into buffers full of
// garbage; the numbers are those of the float path, bit for bit, call after call of new shapes.
TEST(ReferenceRunner, ElementBytesGiveTheFloatPathsOutputsAndWriteEveryElement) {
  // Batches of 2 and channel counts of 2 and 5 are covered besides plain RGB. The last shape
  // repeats the second after two smaller ones, so the runner's storage has to serve a grid again
  // that it had before.
  struct Shape {
    uint64_t n, c, h, w;
  } shapes[] = {{1, 3, 5, 7}, {2, 3, 4, 9}, {1, 5, 3, 3}, {1, 2, 6, 4}, {2, 3, 4, 9}};
  ReferenceRunner runner(3);
  for (const Shape& s : shapes) {
    const NpyArray color = Random({s.n, s.c, s.h, s.w}, -1, 2, 1);
    const NpyArray jitter = Random({2}, -0.5f, 0.5f, 2);
    const NpyArray history = Random({s.n, 3, 2 * s.h, 2 * s.w}, 0, 1, 3);
    // The velocity keeps a batch of 1 even where the history has 2, so one motion field serves
    // both images.
    const NpyArray velocity = Random({1, 2, s.h, s.w}, -2, 2, 4);
    for (const OperatorSpec& op : Operators()) {
      const std::vector<NpyArray> inputs =
          op.name == kReprojectHistory ? std::vector<NpyArray>{history, velocity} : std::vector<NpyArray>{color, jitter};
      for (int32_t code : {details::kDTypeFloat32, details::kDTypeFloat16}) {
        const NpyDType dtype = code == details::kDTypeFloat16 ? NpyDType::kFloat16 : NpyDType::kFloat32;
        SCOPED_TRACE(testing::Message() << op.name << " " << DTypeName(dtype) << " " << s.n << "x" << s.c << "x"
                                        << s.h << "x" << s.w);
        std::vector<std::vector<uint8_t>> bytes;
        std::vector<ElementView> views;
        for (const NpyArray& input : inputs) bytes.push_back(EncodeElements(input.values, code));
        for (size_t i = 0; i < inputs.size(); ++i) views.push_back({inputs[i].shape, bytes[i]});
        // The float path runs first, as its results also give the sizes of the output buffers
        // below.
        const std::vector<NpyArray> want = runner.Run(op, inputs, dtype);
        std::vector<std::vector<uint8_t>> out;
        std::vector<std::span<uint8_t>> spans;
        // Bytes of 0xFF read as NaN in both float types, so an element the kernel skips cannot
        // pass for a computed 0.
        for (const NpyArray& w : want) out.emplace_back(w.values.size() * ElementSize(code), uint8_t{0xFF});
        for (auto& o : out) spans.push_back(o);
        runner.RunElements(op, views, code, spans);
        for (size_t o = 0; o < want.size(); ++o) {
          // Comparing the encoded bytes avoids a decoding step that could hide a difference.
          EXPECT_EQ(out[o], EncodeElements(want[o].values, code)) << "output " << o;
        }
      }
    }
  }
}

TEST(ReferenceRunner, ElementOutputsOfTheWrongSizeAreRefused) {
  ReferenceRunner runner(2);
  const NpyArray color = Random({1, 3, 4, 4}, 0, 1, 1);
  const std::vector<uint8_t> color_bytes = EncodeElements(color.values, details::kDTypeFloat32);
  const std::vector<uint8_t> jitter_bytes = EncodeElements(std::vector<float>{0.25f, -0.25f}, details::kDTypeFloat32);
  const ElementView views[2] = {{color.shape, color_bytes}, {{2}, jitter_bytes}};
  // The output is 1 x 3 x 4 x 4 floats, 48 values of 4 bytes, so 192 bytes are expected and 10
  // must be refused.
  std::vector<uint8_t> small(10);
  const std::span<uint8_t> spans[1] = {small};
  try {
    runner.RunElements(FindOperator("unjitter"), views, details::kDTypeFloat32, spans);
    FAIL() << "no error";
  } catch (const ToolError& e) {
    EXPECT_STREQ(e.what(), "ORXTAAUUnjitterColor: output 0 holds 10 bytes; expected 192");
  }
}

// The runner's own coding must agree with the free functions of the same names, in both directions
// and for both types.
TEST(ReferenceRunner, ElementCodingMatchesTheHostsAndKeepsEveryBit) {
  ReferenceRunner runner(3);
  // In binary16, 1/3 must be rounded, 65504 is the largest finite value, 1e-7 falls among the
  // subnormals and 70000 overflows to infinity. -0 shows whether the sign survives. NaN is left
  // out, as the vector comparison of decoded values would fail on it.
  std::vector<float> values = {0.0f, -0.0f, 1.0f / 3, 65504.0f, 1e-7f, -2.5f, 70000.0f, INFINITY};
  // 300001 elements leave a remainder of 1 over 3 threads, so an even split would lose the last
  // one.
  values.resize(300001, 0.7f);
  for (int32_t dtype : {details::kDTypeFloat32, details::kDTypeFloat16}) {
    const std::vector<uint8_t> bytes = runner.EncodeElements(values, dtype);
    EXPECT_EQ(bytes, EncodeElements(values, dtype)) << dtype;
    EXPECT_EQ(runner.DecodeElements(bytes, dtype), DecodeElements(bytes, dtype)) << dtype;
  }
}

// A thread's scratch sized by a first call is all a band of that shape needs: a run of one shape
// allocates nothing in the twin's row loops once it is going.
TEST(ReferenceRunner, ScratchOfOneShapeMakesLaterBandsAllocateNothing) {
  const uint32_t h = 6, w = 20;
  const NpyArray color = Random({1, 3, h, w}, -1, 2, 1);
  const NpyArray history = Random({1, 3, 2 * h, 2 * w}, 0, 1, 3);
  const NpyArray velocity = Random({1, 2, h, w}, -2, 2, 4);
  using reference::Storage;
  // Twice the size in both directions gives 4 output pixels for each input pixel: 4 * 3 * 6 * 20 =
  // 1440 colour values and 480 weights.
  std::vector<float> upsampled(4 * 3 * size_t{h} * w), weight(4 * size_t{h} * w);
  std::vector<float> reprojected(3 * 4 * size_t{h} * w), mask(4 * size_t{h} * w);
  const reference::UpsampleSizes up = reference::MakeUpsampleSizes(h, w);
  reference::UpsampleColumns columns;
  // The columns and the texture are prepared before counting starts, so their allocations stay out
  // of the numbers.
  reference::PlanUpsampleColumns(0.25f, up, {}, columns);
  reference::RgbaTexture texture{2 * w, 2 * h, std::vector<reference::Texel>(4 * size_t{h} * w)};
  reference::CopyToTextureRows(reference::ConstElements{history.values.data(), history.values.size(), Storage::kFloat32},
                               {}, texture);
  const reference::ReprojectSizes sizes{w, h, 2 * w, 2 * h};
  reference::UpsampleScratch upsample_scratch;
  reference::ReprojectScratch reproject_scratch;
  uint64_t allocations[2] = {};
  // Two equal passes over the same buffers: the first meets empty scratch, the second what the
  // first left behind.
  for (uint64_t& count : allocations) {
    const uint64_t before = AllocationCount();
    // The bands are 4 and 8 rows of the 12 output rows, so the scratch has to do for bands of
    // unequal height.
    for (const reference::RowRange band : {reference::RowRange{0, 4}, reference::RowRange{4, 2 * h}}) {
      // The jitter 0.25 is the one the columns were planned with; the two must agree.
      reference::Upsample(reference::ConstElements{color.values.data(), color.values.size(), Storage::kFloat32}, 0.25f,
                          -0.125f, up, reference::Elements{upsampled.data(), upsampled.size(), Storage::kFloat32},
                          reference::Elements{weight.data(), weight.size(), Storage::kFloat32}, columns,
                          upsample_scratch, {}, band);
      reference::ReprojectHistoryRows(
          texture, reference::ConstElements{velocity.values.data(), velocity.values.size(), Storage::kFloat32}, sizes,
          band, reference::Elements{reprojected.data(), reprojected.size(), Storage::kFloat32},
          reference::Elements{mask.data(), mask.size(), Storage::kFloat32}, reproject_scratch);
    }
    // The difference is taken before any check runs, since a failing check may allocate by itself.
    count = AllocationCount() - before;
  }
  EXPECT_GT(allocations[0], 0u);  // the first call sizes the scratch
  EXPECT_EQ(allocations[1], 0u);
}

}  // namespace
}  // namespace qvx::taau::host
