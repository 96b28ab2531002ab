// The twin's vector loops, once per instruction set (Highway's foreach_target includes this file
// again for each). Only exact IEEE operations are used, each in the scalar twin's order, and the
// build turns off contraction into fused multiply-adds, so every target rounds alike.
#include "cpu/kernels.h"

#undef HWY_TARGET_INCLUDE
// The path must resolve from the include directories, as Highway includes it by this name. The
// file has no include guard because its body is compiled repeatedly.
#define HWY_TARGET_INCLUDE "cpu/kernels.cpp"
#if !defined(TAAU_SIMD_STATIC)
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#endif
#include "hwy/highway.h"

#include <cmath>

// Up to HWY_AFTER_NAMESPACE, code is compiled with the current target's instruction set enabled.
// HWY_NAMESPACE is a different name in each pass, which keeps the copies of one function from
// colliding.
HWY_BEFORE_NAMESPACE();
namespace qvx::taau::reference::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// F16C's conversions round to nearest even and keep a NaN's upper payload bits with the quiet
// bit set, as host/half.h does; without F16C the integer forms below do the same.
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2 && !defined(HWY_DISABLE_F16C)
#define TAAU_HARDWARE_HALF 1
#else
// Highway gives better x86 targets lower numbers, so the test above takes AVX2 and newer; the
// remaining targets use the integer conversions.
#define TAAU_HARDWARE_HALF 0
#endif

#if !TAAU_HARDWARE_HALF
// Half bits (in 32-bit lanes) as floats.
template <class D>
HWY_INLINE hn::Vec<D> FloatFromHalfBits(D d, hn::Vec<hn::RebindToUnsigned<D>> h) {
  const hn::RebindToUnsigned<D> du;
  // The half's five exponent bits, 0x7C00, after the shift by 13 that lines its mantissa up with a
  // float's.
  const auto exponent_mask = hn::Set(du, 0x0F800000u);
  auto o = hn::ShiftLeft<13>(hn::And(h, hn::Set(du, 0x7FFFu)));
  const auto exponent = hn::And(o, exponent_mask);
  // For 1.0, 0x3C00 shifts to 0x07800000 and the rebias makes it 0x3F800000.
  o = hn::Add(o, hn::Set(du, 0x38000000u));  // rebias 15 -> 127
  // An all-ones half exponent must become an all-ones float exponent, which takes the rebias
  // twice: 0x0F800000 goes to 0x47800000 and then to 0x7F800000. The mantissa, and so a NaN's
  // payload, is untouched.
  o = hn::IfThenElse(hn::Eq(exponent, exponent_mask), hn::Add(o, hn::Set(du, 0x38000000u)), o);  // Inf, NaN
  // Zero and subnormals: 2^-14 x (1 + m / 1024) - 2^-14, exact.
  const auto small =
      hn::BitCast(du, hn::Sub(hn::BitCast(d, hn::Add(o, hn::Set(du, 0x00800000u))), hn::Set(d, 0x1p-14f)));
  // The smallest subnormal, 0x0001, becomes 2^-14 x (1 + 2^-10) - 2^-14 = 2^-24. The subtraction
  // normalizes the number without a count of leading zeros.
  o = hn::IfThenElse(hn::Eq(exponent, hn::Zero(du)), small, o);
  // The sign was masked off at the start and returns last, so that 0x8000 comes out as -0 although
  // the arithmetic above gave +0.
  return hn::BitCast(d, hn::Or(o, hn::ShiftLeft<16>(hn::And(h, hn::Set(du, 0x8000u)))));
}

// Floats as half bits (in 32-bit lanes), rounded to nearest even.
template <class D>
HWY_INLINE hn::Vec<hn::RebindToUnsigned<D>> HalfBitsFromFloat(D d, hn::Vec<D> v) {
  const hn::RebindToSigned<D> di;
  const hn::RebindToUnsigned<D> du;
  const auto bits = hn::BitCast(di, v);
  // With the sign cleared, the bits order as signed integers just as the magnitudes do, which the
  // threshold comparisons below rely on.
  const auto abs = hn::And(bits, hn::Set(di, 0x7FFFFFFF));
  const auto sign = hn::And(hn::ShiftRight<16>(bits), hn::Set(di, 0x8000));
  // Normal halves: drop 13 bits, rounding to nearest even; a carry moves the exponent (up to Inf).
  const auto odd = hn::And(hn::ShiftRight<13>(abs), hn::Set(di, 1));
  // Adding 0xFFF, plus 1 if the last kept bit is odd, carries a tie up only from an odd value.
  // 0x3F801000 lies halfway and stays at 0x3C00, while 0x3F803000 goes up to 0x3C02. The same
  // constant takes off the exponent rebias.
  const auto normal = hn::ShiftRight<13>(hn::Add(hn::Add(abs, hn::Set(di, 0xFFF - 0x38000000)), odd));
  // Below the smallest normal half: adding 0.5 rounds at 2^-24 in the current (nearest) mode.
  const auto small =
      hn::Sub(hn::BitCast(di, hn::Add(hn::BitCast(d, abs), hn::Set(d, 0.5f))), hn::Set(di, 0x3F000000));
  // 0x7E00 is the Inf exponent with the quiet bit, so a NaN whose upper payload bits are all 0
  // cannot turn into Inf.
  const auto nan = hn::Or(hn::Set(di, 0x7E00), hn::And(hn::ShiftRight<13>(abs), hn::Set(di, 0x3FF)));
  const auto large = hn::IfThenElse(hn::Gt(abs, hn::Set(di, 0x7F800000)), nan, hn::Set(di, 0x7C00));
  // The threshold is 2^-14. A value just below it may round up to 0x0400, which is the encoding of
  // 2^-14 itself, so the two branches meet without a gap.
  auto h = hn::IfThenElse(hn::Lt(abs, hn::Set(di, 0x38800000)), small, normal);
  // The limit is 65536, not the largest half, 65504. Values from 65520 up to it are left to the
  // normal branch, whose carry gives Inf: 0x477FF000 becomes 0x7C00.
  h = hn::IfThenElse(hn::Lt(abs, hn::Set(di, 0x47800000)), h, large);
  return hn::BitCast(du, hn::Or(h, sign));
}
#endif

template <class D>
HWY_INLINE hn::Vec<D> LoadHalf(D d, const uint16_t* p) {
#if TAAU_HARDWARE_HALF
  // Rebind keeps the lane count of d, so a one-lane tag reads a single half and the tail of a loop
  // does not touch memory past the last element.
  const hn::Rebind<hwy::float16_t, D> df16;
  return hn::PromoteTo(d, hn::LoadU(df16, reinterpret_cast<const hwy::float16_t*>(p)));
#else
  const hn::Rebind<uint16_t, D> du16;
  return FloatFromHalfBits(d, hn::PromoteTo(hn::RebindToUnsigned<D>(), hn::LoadU(du16, p)));
#endif
}

template <class D>
HWY_INLINE void StoreHalf(D d, hn::Vec<D> v, uint16_t* p) {
#if TAAU_HARDWARE_HALF
  const hn::Rebind<hwy::float16_t, D> df16;
  hn::StoreU(hn::DemoteTo(df16, v), df16, reinterpret_cast<hwy::float16_t*>(p));
#else
  const hn::Rebind<uint16_t, D> du16;
  const hn::RebindToSigned<D> di;
  // This demotion saturates, but half bits lie between 0 and 0xFFFF, so no lane is clipped.
  hn::StoreU(hn::DemoteTo(du16, hn::BitCast(di, HalfBitsFromFloat(d, v))), du16, p);
#endif
}

// A round trip through half bits. Applying it to a value that is already a half changes nothing,
// so rounding on both load and store does no harm.
template <class D>
HWY_INLINE hn::Vec<D> RoundToHalf(D d, hn::Vec<D> v) {
#if TAAU_HARDWARE_HALF
  const hn::Rebind<hwy::float16_t, D> df16;
  return hn::PromoteTo(d, hn::DemoteTo(df16, v));
#else
  return FloatFromHalfBits(d, HalfBitsFromFloat(d, v));
#endif
}

// The index counts elements, not bytes; the cast chosen by the storage sets the step. Loads are
// unaligned, since callers pass arbitrary offsets.
template <Storage S, class D>
HWY_INLINE hn::Vec<D> LoadAt(D d, const void* base, size_t i) {
  if constexpr (S == Storage::kFloat16) {
    return LoadHalf(d, static_cast<const uint16_t*>(base) + i);
  } else {
    const auto v = hn::LoadU(d, static_cast<const float*>(base) + i);
    // Rounding on the read as well makes floats that were never rounded act as a real float16
    // tensor would.
    if constexpr (S == Storage::kHalfAsFloat32) return RoundToHalf(d, v);
    return v;
  }
}

// The counterpart of LoadAt. The arithmetic between the two stays in float32, and a half storage
// rounds once more here, at the end.
template <Storage S, class D>
HWY_INLINE void StoreAt(D d, hn::Vec<D> v, void* base, size_t i) {
  if constexpr (S == Storage::kFloat16) {
    StoreHalf(d, v, static_cast<uint16_t*>(base) + i);
  } else {
    if constexpr (S == Storage::kHalfAsFloat32) v = RoundToHalf(d, v);
    hn::StoreU(v, d, static_cast<float*>(base) + i);
  }
}

// body(d, i) over [begin, end): whole vectors, then single lanes.
template <class Body>
HWY_INLINE void ForLanes(size_t begin, size_t end, const Body& body) {
  // The body gets a tag of one of two types and must take it as auto. It must also do the same
  // operations for either, or a column's result would depend on where the vectors end.
  const hn::ScalableTag<float> d;
  const size_t n = hn::Lanes(d);
  size_t i = begin;
  // With 8 lanes and the range [0, 19), vectors start at 0 and 8, and then 16, 17 and 18 run
  // singly. An empty range calls nothing. A return inside the body ends one step, not the loop.
  for (; i + n <= end; i += n) body(d, i);
  const hn::CappedTag<float, 1> d1;
  for (; i < end; ++i) body(d1, i);
}

// Calls F<S>(args...) for the storage s.
#define TAAU_BY_STORAGE(s, F, ...)                                           \
  switch (s) {                                                               \
    case Storage::kFloat32: return F<Storage::kFloat32>(__VA_ARGS__);        \
    case Storage::kHalfAsFloat32: return F<Storage::kHalfAsFloat32>(__VA_ARGS__); \
    case Storage::kFloat16: return F<Storage::kFloat16>(__VA_ARGS__);        \
  }

template <Storage S>
void DecodeT(const void* src, size_t offset, size_t count, float* dst) {
  // The offset moves the source alone; the floats always go to dst from its start.
  ForLanes(0, count, [&](auto d, size_t i) { hn::StoreU(LoadAt<S>(d, src, offset + i), d, dst + i); });
}
void DecodeImpl(Storage s, const void* src, size_t offset, size_t count, float* dst) {
  // The switch stands outside the loop, turning the run-time storage into a template argument, so
  // there is no branch per element.
  TAAU_BY_STORAGE(s, DecodeT, src, offset, count, dst);
}

template <Storage S>
void EncodeT(const float* src, size_t count, void* dst, size_t offset) {
  // The mirror of DecodeT: here the offset applies to the destination, and src is read from its
  // start.
  ForLanes(0, count, [&](auto d, size_t i) { StoreAt<S>(d, hn::LoadU(d, src + i), dst, offset + i); });
}
void EncodeImpl(Storage s, const float* src, size_t count, void* dst, size_t offset) {
  TAAU_BY_STORAGE(s, EncodeT, src, count, dst, offset);
}

template <Storage S>
void FillT(float value, void* dst, size_t offset, size_t count) {
  ForLanes(0, count, [&](auto d, size_t i) { StoreAt<S>(d, hn::Set(d, value), dst, offset + i); });
}
void FillImpl(Storage s, float value, void* dst, size_t offset, size_t count) {
  TAAU_BY_STORAGE(s, FillT, value, dst, offset, count);
}

// Blends the columns that have a neighbour in the row as vectors, and the border column on its
// own. With step -1 the output must not overlap the input, because a later column reads neighbours
// that an earlier one would already have overwritten.
template <Storage S>
void UnjitterRowT(const UnjitterRowArgs& a) {
  // a + t * (b - a), as Lerp does.
  const auto blend = [&](auto d, size_t x, size_t neighbour) {
    const auto jx = hn::Set(d, a.jx);
    const auto jy = hn::Set(d, a.jy);
    const auto p1 = LoadAt<S>(d, a.input, a.row + x);
    const auto p2 = LoadAt<S>(d, a.input, a.row + neighbour);
    const auto p3 = LoadAt<S>(d, a.input, a.neighbour_row + x);
    const auto p4 = LoadAt<S>(d, a.input, a.neighbour_row + neighbour);
    // Kept as a + t * (b - a): the form a * (1 - t) + b * t rounds differently and would break the
    // match with the scalar code.
    const auto lerp1 = hn::Add(p1, hn::Mul(jx, hn::Sub(p2, p1)));
    const auto lerp2 = hn::Add(p3, hn::Mul(jx, hn::Sub(p4, p3)));
    StoreAt<S>(d, hn::Add(lerp1, hn::Mul(jy, hn::Sub(lerp2, lerp1))), a.output, a.output_row + x);
  };
  const size_t width = a.width;
  // The columns whose neighbour is x + step; the one at the border on the step's side is its own.
  const size_t begin = a.step < 0 ? 1 : 0;
  // For width 5, step 1 gives columns 0 to 3 here and leaves column 4; step -1 gives 1 to 4 and
  // leaves 0; step 0 covers all five, each its own neighbour. A step other than 0 needs a width of
  // at least 1.
  const size_t end = a.step > 0 ? width - 1 : width;
  // Going through ptrdiff_t extends the sign, so that adding a step of -1 wraps to x - 1 in
  // size_t.
  ForLanes(begin, end, [&](auto d, size_t x) { blend(d, x, x + static_cast<size_t>(static_cast<ptrdiff_t>(a.step))); });
  const hn::CappedTag<float, 1> d1;
  // At the border p1 equals p2 and p3 equals p4, so for finite values the horizontal lerp drops
  // out and the vertical one remains.
  if (a.step < 0) blend(d1, 0, 0);
  if (a.step > 0) blend(d1, width - 1, width - 1);
}
void UnjitterRowImpl(const UnjitterRowArgs& a) { TAAU_BY_STORAGE(a.storage, UnjitterRowT, a); }

// The indices are signed 32-bit element positions in src and are not checked, so the caller must
// clamp or wrap them beforehand.
void WeightedGather3Impl(const float* src, const int32_t* const index[3], const float* const weight[3], float* out,
                         uint32_t count) {
  ForLanes(0, count, [&](auto d, size_t x) {
    const hn::RebindToSigned<decltype(d)> di;
    auto row = hn::Mul(hn::GatherIndex(d, src, hn::LoadU(di, index[0] + x)), hn::LoadU(d, weight[0] + x));
    row = hn::Add(row, hn::Mul(hn::GatherIndex(d, src, hn::LoadU(di, index[1] + x)), hn::LoadU(d, weight[1] + x)));
    row = hn::Add(row, hn::Mul(hn::GatherIndex(d, src, hn::LoadU(di, index[2] + x)), hn::LoadU(d, weight[2] + x)));
    hn::StoreU(row, d, out + x);
  });
}

void WeightedPairs3Impl(const float* src, const int32_t offset[2], const float* const even[3], const float* const odd[3],
                        uint32_t begin, uint32_t end, float* out) {
  // An offset may be negative; it is sign-extended so that the unsigned sum with k comes back into
  // range. The caller chooses begin and end so that all three columns read for each k lie inside
  // the source.
  const size_t o0 = static_cast<size_t>(static_cast<ptrdiff_t>(offset[0]));
  const size_t o1 = static_cast<size_t>(static_cast<ptrdiff_t>(offset[1]));
  ForLanes(begin, end, [&](auto d, size_t k) {
    // With offsets 0 and 1, k = 4 reads columns 3, 4, 5 for out[8] and columns 4, 5, 6 for out[9].
    const float* e = src + k + o0 - 1;
    const float* o = src + k + o1 - 1;
    auto sum_even = hn::Mul(hn::LoadU(d, e), hn::LoadU(d, even[0] + k));
    sum_even = hn::Add(sum_even, hn::Mul(hn::LoadU(d, e + 1), hn::LoadU(d, even[1] + k)));
    sum_even = hn::Add(sum_even, hn::Mul(hn::LoadU(d, e + 2), hn::LoadU(d, even[2] + k)));
    auto sum_odd = hn::Mul(hn::LoadU(d, o), hn::LoadU(d, odd[0] + k));
    sum_odd = hn::Add(sum_odd, hn::Mul(hn::LoadU(d, o + 1), hn::LoadU(d, odd[1] + k)));
    sum_odd = hn::Add(sum_odd, hn::Mul(hn::LoadU(d, o + 2), hn::LoadU(d, odd[2] + k)));
    // Interleaving puts the even and odd sums back in column order. The position comes from k
    // itself, so out is the start of the whole row, not of the range.
    hn::StoreInterleaved2(sum_even, sum_odd, d, out + 2 * k);
  });
}

template <Storage S>
void Combine3T(const float* const rows[3], const float weight[3], const float* divisor, float divisor_factor,
               void* out, size_t offset, uint32_t count) {
  ForLanes(0, count, [&](auto d, size_t x) {
    auto total = hn::Mul(hn::LoadU(d, rows[0] + x), hn::Set(d, weight[0]));
    total = hn::Add(total, hn::Mul(hn::LoadU(d, rows[1] + x), hn::Set(d, weight[1])));
    total = hn::Add(total, hn::Mul(hn::LoadU(d, rows[2] + x), hn::Set(d, weight[2])));
    // The divisor varies by column and its factor is common to the row, so a weight sum that
    // splits into two axes needs no array for each row.
    const auto total_weight = hn::Mul(hn::LoadU(d, divisor + x), hn::Set(d, divisor_factor));
    // A true division rounds once; multiplying by a reciprocal would round twice and could change
    // the last bit. A total weight of 0 gives Inf or NaN, without a trap.
    StoreAt<S>(d, hn::Div(total, total_weight), out, offset + x);
  });
}
void Combine3Impl(const float* const rows[3], const float weight[3], const float* divisor, float divisor_factor,
                  Storage s, void* out, size_t offset, uint32_t count) {
  TAAU_BY_STORAGE(s, Combine3T, rows, weight, divisor, divisor_factor, out, offset, count);
}

template <Storage S>
void ScaleT(const float* a, float factor, void* out, size_t offset, uint32_t count) {
  ForLanes(0, count, [&](auto d, size_t x) { StoreAt<S>(d, hn::Mul(hn::LoadU(d, a + x), hn::Set(d, factor)), out, offset + x); });
}
void ScaleImpl(const float* a, float factor, Storage s, void* out, size_t offset, uint32_t count) {
  TAAU_BY_STORAGE(s, ScaleT, a, factor, out, offset, count);
}

// Each lane keeps its own longest velocity so far, and compare-and-select takes the place of a
// branch, so neighbouring columns can settle on different neighbours in one pass.
void DilateRowImpl(const DilateRowArgs& a) {
  // kNeighbourOffsets: (dx, dy) with dx slowest.
  constexpr int kOffsets[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}};
  ForLanes(0, a.width, [&](auto d, size_t x) {
    // The padding element shifts column x to x + 1. The loads at one less and one more then stay
    // inside the padded row for the first and last columns too.
    const size_t centre = x + 1;
    auto best_x = hn::LoadU(d, a.x[1] + centre);
    auto best_y = hn::LoadU(d, a.y[1] + centre);
    // Squared lengths order as the lengths do and save a square root.
    auto best_square = hn::Add(hn::Mul(best_x, best_x), hn::Mul(best_y, best_y));
    for (const auto& offset : kOffsets) {
      const size_t at = centre + static_cast<size_t>(static_cast<ptrdiff_t>(offset[0]));
      const auto cx = hn::LoadU(d, a.x[offset[1] + 1] + at);
      const auto cy = hn::LoadU(d, a.y[offset[1] + 1] + at);
      const auto square = hn::Add(hn::Mul(cx, cx), hn::Mul(cy, cy));
      // Strictly greater keeps the earlier candidate on a tie: a centre of (3, 4) with square 25
      // survives a neighbour (5, 0), but (0, 6) with 36 replaces it. Comparisons with NaN are
      // false, so a NaN neighbour is not taken and a NaN centre stays.
      const auto longer = hn::Gt(square, best_square);
      best_square = hn::IfThenElse(longer, square, best_square);
      best_x = hn::IfThenElse(longer, cx, best_x);
      best_y = hn::IfThenElse(longer, cy, best_y);
    }
    hn::StoreU(best_x, d, a.out_x + x);
    hn::StoreU(best_y, d, a.out_y + x);
  });
}

// std::max and std::min, signed zeros included: (a < b) ? b : a and (b < a) ? b : a.
template <class V>
HWY_INLINE V StdMax(V a, V b) { return hn::IfThenElse(hn::Lt(a, b), b, a); }
// If the values are equal or one is NaN, the comparison is false and a comes back, so the order of
// the arguments matters. Highway's own Min and Max leave the NaN case to the platform.
template <class V>
HWY_INLINE V StdMin(V a, V b) { return hn::IfThenElse(hn::Lt(b, a), b, a); }

// One axis of a bilinear fetch at u: the wrapped texel indices and the fraction between them.
template <class D>
struct AxisFetch {
  // Both indices are already inside [0, extent), and f is the weight of i1.
  hn::Vec<hn::RebindToSigned<D>> i0;
  hn::Vec<hn::RebindToSigned<D>> i1;
  hn::Vec<D> f;
};

template <class D>
HWY_INLINE AxisFetch<D> FetchAxis(D d, hn::Vec<D> u, uint32_t extent) {
  const hn::RebindToSigned<D> di;
  // Texel centres lie at half positions, hence the 0.5. With extent 4, u = 0.5 gives 1.5: texels 1
  // and 2 with a fraction of 0.5.
  const auto a = hn::Sub(hn::Mul(u, hn::Set(d, static_cast<float>(extent))), hn::Set(d, 0.5f));
  // The floor must come before the conversion, which truncates toward zero. For u = 0 and extent
  // 4, -0.5 has to become -1, which wraps to texel 3 with a fraction of 0.5.
  const auto b = hn::Floor(a);
  const auto i = hn::ConvertTo(di, b);
  const auto i_next = hn::Add(i, hn::Set(di, 1));
  const int32_t e = static_cast<int32_t>(extent);
  const auto ext = hn::Set(di, e);
  const auto last = hn::Set(di, e - 1);
  // Indices in [-extent, 2 extent) wrap by one extent; others (not met by on-screen samples,
  // which stay within a texel or two of the texture) lane by lane, as the scalar loop does.
  if (!hn::AllTrue(di, hn::And(hn::Gt(i, hn::Set(di, -e - 1)), hn::Lt(i_next, hn::Add(ext, ext))))) {
    int32_t lanes[2][hn::MaxLanes(di)];
    hn::StoreU(i, di, lanes[0]);
    hn::StoreU(i_next, di, lanes[1]);
    for (auto& l : lanes) {
      // The remainder of a negative number is negative in C++, so the extent is added and the
      // remainder taken again: -9 with extent 4 gives -1, then 3. The 64-bit type keeps that sum
      // from overflowing.
      for (int32_t& v : l) v = static_cast<int32_t>(((int64_t{v} % e) + e) % e);
    }
    return {hn::LoadU(di, lanes[0]), hn::LoadU(di, lanes[1]), hn::Sub(a, b)};
  }
  // One addition or subtraction is enough because the test above has confined both indices to
  // within one extent of the texture.
  const auto wrap = [&](auto v) {
    return hn::IfThenElse(hn::Lt(v, hn::Zero(di)), hn::Add(v, ext), hn::IfThenElse(hn::Gt(v, last), hn::Sub(v, ext), v));
  };
  return {wrap(i), wrap(i_next), hn::Sub(a, b)};
}

// The Catmull-Rom weights (w0, w1 + w2, w3) and texture coordinates of one axis at u.
template <class D>
HWY_INLINE void CatmullRomAxis(D d, hn::Vec<D> u, float size, float inv, hn::Vec<D> weight[3], hn::Vec<D> sample[3]) {
  const auto half = hn::Set(d, 0.5f);
  const auto one = hn::Set(d, 1.0f);
  const auto p = hn::Mul(u, hn::Set(d, size));
  // The centre of the texel at or before p, which makes f lie in [0, 1). For p = 2.75 it is 2.5
  // and f is 0.25.
  const auto tc = hn::Add(hn::Floor(hn::Sub(p, half)), half);
  const auto f = hn::Sub(p, tc);
  const auto f2 = hn::Mul(f, f);
  const auto f3 = hn::Mul(f2, f);
  // At f = 0.5 the four weights are -0.0625, 0.5625, 0.5625 and -0.0625.
  const auto w0 = hn::Sub(f2, hn::Mul(half, hn::Add(f3, f)));
  const auto w1 = hn::Add(hn::Sub(hn::Mul(hn::Set(d, 1.5f), f3), hn::Mul(hn::Set(d, 2.5f), f2)), one);
  const auto w3 = hn::Mul(half, hn::Sub(f3, f2));
  // Taking w2 as the remainder makes the weights add up to 1 apart from rounding.
  const auto w2 = hn::Sub(hn::Sub(hn::Sub(one, w0), w1), w3);
  weight[0] = w0;
  weight[1] = hn::Add(w1, w2);
  weight[2] = w3;
  const auto inv_v = hn::Set(d, inv);
  sample[0] = hn::Mul(hn::Sub(tc, one), inv_v);
  // One bilinear fetch placed w2 / (w1 + w2) of the way between the two middle texels weighs them
  // as two separate fetches would. The outer weights are never positive, so w1 + w2 is at least 1
  // before rounding and the division is well defined.
  sample[1] = hn::Mul(hn::Add(tc, hn::Div(w2, weight[1])), inv_v);
  sample[2] = hn::Mul(hn::Add(tc, hn::Set(d, 2.0f)), inv_v);
}

// One pixel's five taps of bilinear fetches from RGBA texels, as SampleChannels and the tap loop
// of the scalar reprojection do them, channel by channel.
struct PixelTaps {
  // Per tap: texel indices of the footprint, (i0, j0), (i1, j0), (i0, j1), (i1, j1), the two
  // fractions and the tap's weight; one pixel's lane of arrays of stride lanes.
  const int32_t* texel;  // [tap][4][stride]
  const float* fx;       // [tap][stride]
  const float* fy;
  const float* weight;
  // The distance between one tap's entry and the next, since the arrays hold all pixels of a tap
  // side by side.
  size_t stride;
  // The factor 4 turns a texel index into a float index. For tap 2, corner 1 and stride 8 it reads
  // entry 72.
  size_t Texel(int tap, int k) const { return 4 * static_cast<size_t>(texel[(size_t(tap) * 4 + k) * stride]); }
  float Fx(int tap) const { return fx[tap * stride]; }
  float Fy(int tap) const { return fy[tap * stride]; }
  float Weight(int tap) const { return weight[tap * stride]; }
};

#if HWY_TARGET == HWY_SCALAR
HWY_INLINE void SamplePixel(const float* texels, const PixelTaps& p, float out[3]) {
  float value[3] = {0.0f, 0.0f, 0.0f};
  for (int tap = 0; tap < 5; ++tap) {
    for (int c = 0; c < 3; ++c) {
      const float t0 = texels[p.Texel(tap, 0) + c];
      const float t1 = texels[p.Texel(tap, 1) + c];
      const float t2 = texels[p.Texel(tap, 2) + c];
      const float t3 = texels[p.Texel(tap, 3) + c];
      const float fx = p.Fx(tap);
      const float fy = p.Fy(tap);
      float s;
      // The choice is made for each channel and matters for the result: between two equal
      // infinities with a fraction inside (0, 1), the weighted form stays infinite, while the lerp
      // subtracts them and gives NaN.
      if (std::isfinite(t0) && std::isfinite(t1) && std::isfinite(t2) && std::isfinite(t3)) {
        const float top = t0 * (1.0f - fx) + t1 * fx;
        const float bottom = t2 * (1.0f - fx) + t3 * fx;
        s = top * (1.0f - fy) + bottom * fy;
      } else {
        const float top = t0 + fx * (t1 - t0);
        const float bottom = t2 + fx * (t3 - t2);
        s = top + fy * (bottom - top);
      }
      value[c] = value[c] + s * p.Weight(tap);
    }
  }
  for (int c = 0; c < 3; ++c) out[c] = value[c];
}
#else
// The four channels of a texel are the lanes of one 128-bit vector.
template <bool kExact>
HWY_INLINE hn::Vec<hn::Full128<float>> SampleTaps(const float* texels, const PixelTaps& p) {
  const hn::Full128<float> d4;
  auto value = hn::Zero(d4);
  const auto one = hn::Set(d4, 1.0f);
  for (int tap = 0; tap < 5; ++tap) {
    // Loads all four channels at once, which stays inside the texture because the index is the
    // start of a texel.
    const auto t0 = hn::LoadU(d4, texels + p.Texel(tap, 0));
    const auto t1 = hn::LoadU(d4, texels + p.Texel(tap, 1));
    const auto t2 = hn::LoadU(d4, texels + p.Texel(tap, 2));
    const auto t3 = hn::LoadU(d4, texels + p.Texel(tap, 3));
    const auto fx = hn::Set(d4, p.Fx(tap));
    const auto fy = hn::Set(d4, p.Fy(tap));
    const auto gx = hn::Sub(one, fx);
    const auto top = hn::Add(hn::Mul(t0, gx), hn::Mul(t1, fx));
    const auto bottom = hn::Add(hn::Mul(t2, gx), hn::Mul(t3, fx));
    auto s = hn::Add(hn::Mul(top, hn::Sub(one, fy)), hn::Mul(bottom, fy));
    if constexpr (kExact) {
      const auto finite =
          hn::And(hn::And(hn::IsFinite(t0), hn::IsFinite(t1)), hn::And(hn::IsFinite(t2), hn::IsFinite(t3)));
      const auto ltop = hn::Add(t0, hn::Mul(fx, hn::Sub(t1, t0)));
      const auto lbottom = hn::Add(t2, hn::Mul(fx, hn::Sub(t3, t2)));
      // The selection is by lane, that is by channel, so a NaN in red does not change how green is
      // computed.
      s = hn::IfThenElse(finite, s, hn::Add(ltop, hn::Mul(fy, hn::Sub(lbottom, ltop))));
    }
    // The sum starts at zero and adds the taps in order, as the scalar version does; another order
    // could round differently.
    value = hn::Add(value, hn::Mul(s, hn::Set(d4, p.Weight(tap))));
  }
  return value;
}

HWY_INLINE void SamplePixel(const float* texels, const PixelTaps& p, float out[3]) {
  const hn::Full128<float> d4;
  // An infinity or NaN among a footprint's texels makes its weighted form, and so the sum,
  // non-finite; only then are the texels looked at, and the sampler's lerps taken for the
  // channels of the footprints that hold one.
  auto value = SampleTaps<false>(texels, p);
  // Finite texels whose sum overflows also lead to the second pass. It then selects the same
  // weighted form and returns the same value, so the repeat costs time but changes nothing.
  if (!hn::AllTrue(d4, hn::IsFinite(value))) value = SampleTaps<true>(texels, p);
  HWY_ALIGN float lanes[4];
  hn::Store(value, d4, lanes);
  for (int c = 0; c < 3; ++c) out[c] = lanes[c];
}
#endif

// For each group of columns: finds the history position, writes the mask, builds weights and texel
// indices for five taps as vectors, fetches the texels pixel by pixel, then scales and stores the
// colour. The planes of the output lie width x height elements apart.
template <Storage S>
void ReprojectRowT(const ReprojectRowArgs& a) {
  const size_t plane = size_t{a.width} * a.height;
  const size_t row = size_t{a.y} * a.width;
  const float dst_w = static_cast<float>(a.width);
  const float dst_h = static_cast<float>(a.height);
  // Later steps multiply by these rounded inverses. Dividing by the extent instead could give
  // other last bits.
  const float dst_inv_w = 1.0f / dst_w;
  const float dst_inv_h = 1.0f / dst_h;
  ForLanes(0, a.width, [&](auto d, size_t x) {
    const hn::RebindToSigned<decltype(d)> di;
    constexpr size_t kMaxLanes = hn::MaxLanes(d);
    const size_t lanes = hn::Lanes(d);
    const auto zero = hn::Zero(d);
    const auto sx = hn::LoadU(di, a.src_x + x);
    const auto vx = hn::GatherIndex(d, a.dilated_x, sx);
    const auto vy = hn::GatherIndex(d, a.dilated_y, sx);
    // The velocity is scaled from source to output pixels and subtracted. At x = 10, a velocity of
    // 3 with a source width of 128 and an output width of 256 is 6 pixels, so the history position
    // is 4.
    auto hx = hn::Sub(hn::ConvertTo(d, hn::Iota(di, static_cast<int32_t>(x))),
                      hn::Mul(hn::Mul(vx, hn::Set(d, dst_w)), hn::Set(d, a.src_inv_width)));
    auto hy = hn::Sub(hn::Set(d, static_cast<float>(a.y)),
                      hn::Mul(hn::Mul(vy, hn::Set(d, dst_h)), hn::Set(d, a.src_inv_height)));
    // The range is half open, and a NaN position fails the comparisons and counts as off-screen.
    const auto onscreen = hn::And(hn::And(hn::Ge(hx, zero), hn::Lt(hx, hn::Set(d, dst_w))),
                                  hn::And(hn::Ge(hy, zero), hn::Lt(hy, hn::Set(d, dst_h))));
    StoreAt<S>(d, hn::IfThenElseZero(onscreen, hn::Set(d, 1.0f)), a.mask, row + x);
    // With no lane on screen the sampling is skipped, but the zeros still have to be written, as
    // nothing else fills these pixels.
    if (hn::AllFalse(d, onscreen)) {
      for (size_t c = 0; c < 3; ++c) StoreAt<S>(d, zero, a.color, c * plane + row + x);
      return;
    }
    // Off-screen lanes sample at (0, 0), in range, and are written as 0.
    hx = hn::IfThenElseZero(onscreen, hx);
    hy = hn::IfThenElseZero(onscreen, hy);
    const auto half = hn::Set(d, 0.5f);
    // Adding half a pixel moves from the pixel's index to its centre before scaling to the [0, 1]
    // range.
    const auto ux = hn::Mul(hn::Add(hx, half), hn::Set(d, dst_inv_w));
    const auto uy = hn::Mul(hn::Add(hy, half), hn::Set(d, dst_inv_h));
    hn::Vec<decltype(d)> wx[3], sxs[3], wy[3], sys[3];
    CatmullRomAxis(d, ux, dst_w, dst_inv_w, wx, sxs);
    CatmullRomAxis(d, uy, dst_h, dst_inv_h, wy, sys);
    // The taps form a cross: up, left, centre, right, down. The four corner products are left out.
    const hn::Vec<decltype(d)> tap_weight[5] = {hn::Mul(wx[1], wy[0]), hn::Mul(wx[0], wy[1]), hn::Mul(wx[1], wy[1]),
                                                hn::Mul(wx[2], wy[1]), hn::Mul(wx[1], wy[2])};
    auto sum = tap_weight[0];
    for (int i = 1; i < 5; ++i) sum = hn::Add(sum, tap_weight[i]);
    // Without the corners the weights fall short of 1 and are renormalized. At a fraction of 0.5
    // on both axes they add up to 0.984375, the lowest they get before rounding, so the divisor is
    // not near zero.
    const auto final_multiplier = hn::Div(hn::Set(d, 1.0f), sum);
    const auto one = hn::Set(d, 1.0f);
    // Only the outer taps are clamped to the texture's range. A fetch clamped to exactly 0 still
    // straddles the border, where FetchAxis wraps and blends the last and first texels.
    const AxisFetch<decltype(d)> fetch_x[3] = {FetchAxis(d, StdMax(sxs[0], zero), a.width),
                                               FetchAxis(d, sxs[1], a.width),
                                               FetchAxis(d, StdMin(sxs[2], one), a.width)};
    const AxisFetch<decltype(d)> fetch_y[3] = {FetchAxis(d, StdMax(sys[0], zero), a.height),
                                               FetchAxis(d, sys[1], a.height),
                                               FetchAxis(d, StdMin(sys[2], one), a.height)};
    // Each lane's taps, laid out per pixel for the texel fetches.
    constexpr int kTapX[5] = {1, 0, 1, 2, 1};
    // These two tables select the axis entries in the order of tap_weight; all three must change
    // together.
    constexpr int kTapY[5] = {0, 1, 1, 1, 2};
    // Rows are kMaxLanes long so that each one starts aligned, as the Store calls below require.
    HWY_ALIGN int32_t texel[5][4][kMaxLanes];
    HWY_ALIGN float fx[5][kMaxLanes];
    HWY_ALIGN float fy[5][kMaxLanes];
    HWY_ALIGN float weight[5][kMaxLanes];
    const auto width = hn::Set(di, static_cast<int32_t>(a.width));
    for (int tap = 0; tap < 5; ++tap) {
      const AxisFetch<decltype(d)>& ax = fetch_x[kTapX[tap]];
      const AxisFetch<decltype(d)>& ay = fetch_y[kTapY[tap]];
      // Texel indices are computed in 32-bit signed lanes, so width x height of the history must
      // fit in an int32_t.
      const auto row0 = hn::Mul(ay.i0, width);
      const auto row1 = hn::Mul(ay.i1, width);
      hn::Store(hn::Add(row0, ax.i0), di, texel[tap][0]);
      hn::Store(hn::Add(row0, ax.i1), di, texel[tap][1]);
      hn::Store(hn::Add(row1, ax.i0), di, texel[tap][2]);
      hn::Store(hn::Add(row1, ax.i1), di, texel[tap][3]);
      hn::Store(ax.f, d, fx[tap]);
      hn::Store(ay.f, d, fy[tap]);
      hn::Store(tap_weight[tap], d, weight[tap]);
    }
    HWY_ALIGN float value[3][kMaxLanes];
    for (size_t lane = 0; lane < lanes; ++lane) {
      // The stride is kMaxLanes, the declared length of the rows, and not the number of lanes in
      // use.
      const PixelTaps p{&texel[0][0][lane], &fx[0][lane], &fy[0][lane], &weight[0][lane], kMaxLanes};
      float v[3];
      SamplePixel(a.texels, p, v);
      for (int c = 0; c < 3; ++c) value[c][lane] = v[c];
    }
    for (size_t c = 0; c < 3; ++c) {
      const auto v = hn::Load(d, value[c]);
      // The mask is applied after the multiplication, so an off-screen lane is written as 0 even
      // if the texel it sampled held a NaN.
      StoreAt<S>(d, hn::IfThenElseZero(onscreen, hn::Mul(v, final_multiplier)), a.color, c * plane + row + x);
    }
  });
}

// RGBA texels of planes 0 to 2 (alpha 1), as the copy kernel writes them.
template <Storage S>
void InterleaveRgbaT(const void* src, size_t plane, size_t offset, size_t count, float* texels) {
  ForLanes(0, count, [&](auto d, size_t i) {
    const auto r = LoadAt<S>(d, src, offset + i);
    // The planes follow one another in src. With plane 8 and offset 4, i = 1 reads elements 5, 13
    // and 21 and writes floats 4 to 7: the offset does not shift the destination.
    const auto g = LoadAt<S>(d, src, plane + offset + i);
    const auto b = LoadAt<S>(d, src, 2 * plane + offset + i);
    hn::StoreInterleaved4(r, g, b, hn::Set(d, 1.0f), d, texels + 4 * i);
  });
}
void InterleaveRgbaImpl(Storage s, const void* src, size_t plane, size_t offset, size_t count, float* texels) {
  TAAU_BY_STORAGE(s, InterleaveRgbaT, src, plane, offset, count, texels);
}

void ReprojectRowImpl(const ReprojectRowArgs& a) { TAAU_BY_STORAGE(a.storage, ReprojectRowT, a); }

#undef TAAU_BY_STORAGE
#undef TAAU_HARDWARE_HALF

}  // namespace HWY_NAMESPACE
}  // namespace qvx::taau::reference::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qvx::taau::reference::kernels {

#if defined(TAAU_SIMD_STATIC)
// One fixed instruction set (a build without Highway's run-time dispatch library).
#define TAAU_DISPATCH(name) HWY_STATIC_DISPATCH(name)
#else
// Each export builds a table with one function pointer per compiled target. A new kernel needs its
// entry here before it can be dispatched at run time, and the tables may be defined in only one of
// the passes.
HWY_EXPORT(DecodeImpl);
HWY_EXPORT(EncodeImpl);
HWY_EXPORT(FillImpl);
HWY_EXPORT(UnjitterRowImpl);
HWY_EXPORT(WeightedGather3Impl);
HWY_EXPORT(WeightedPairs3Impl);
HWY_EXPORT(Combine3Impl);
HWY_EXPORT(ScaleImpl);
HWY_EXPORT(DilateRowImpl);
HWY_EXPORT(ReprojectRowImpl);
HWY_EXPORT(InterleaveRgbaImpl);
// The call goes through that table to the entry for the best target the processor supports.
#define TAAU_DISPATCH(name) HWY_DYNAMIC_DISPATCH(name)
#endif

// The wrappers from here on add no checks: pointers, offsets and counts reach the loops as given.
void Decode(Storage storage, const void* src, size_t offset, size_t count, float* dst) {
  TAAU_DISPATCH(DecodeImpl)(storage, src, offset, count, dst);
}
void Encode(Storage storage, const float* src, size_t count, void* dst, size_t offset) {
  TAAU_DISPATCH(EncodeImpl)(storage, src, count, dst, offset);
}
void Fill(Storage storage, float value, void* dst, size_t offset, size_t count) {
  TAAU_DISPATCH(FillImpl)(storage, value, dst, offset, count);
}
void UnjitterRow(const UnjitterRowArgs& args) { TAAU_DISPATCH(UnjitterRowImpl)(args); }
void WeightedGather3(const float* src, const int32_t* const index[3], const float* const weight[3], float* out,
                     uint32_t count) {
  TAAU_DISPATCH(WeightedGather3Impl)(src, index, weight, out, count);
}
void WeightedPairs3(const float* src, const int32_t offset[2], const float* const even[3], const float* const odd[3],
                    uint32_t begin, uint32_t end, float* out) {
  TAAU_DISPATCH(WeightedPairs3Impl)(src, offset, even, odd, begin, end, out);
}
void Combine3(const float* const rows[3], const float weight[3], const float* divisor, float divisor_factor,
              Storage storage, void* out, size_t offset, uint32_t count) {
  TAAU_DISPATCH(Combine3Impl)(rows, weight, divisor, divisor_factor, storage, out, offset, count);
}
void Scale(const float* a, float factor, Storage storage, void* out, size_t offset, uint32_t count) {
  TAAU_DISPATCH(ScaleImpl)(a, factor, storage, out, offset, count);
}

void DilateRow(const DilateRowArgs& args) { TAAU_DISPATCH(DilateRowImpl)(args); }
void ReprojectRow(const ReprojectRowArgs& args) { TAAU_DISPATCH(ReprojectRowImpl)(args); }
void InterleaveRgba(Storage storage, const void* src, size_t plane, size_t offset, size_t count, float* texels) {
  TAAU_DISPATCH(InterleaveRgbaImpl)(storage, src, plane, offset, count, texels);
}

std::vector<Target> AvailableTargets() {
#if defined(TAAU_SIMD_STATIC)
  return {{HWY_STATIC_TARGET, hwy::TargetName(HWY_STATIC_TARGET)}};
#else
  std::vector<Target> targets;
  // Takes the targets that were both compiled in and found on this processor, so each one listed
  // can be run.
  for (const int64_t bits : hwy::SupportedAndGeneratedTargets()) targets.push_back({bits, hwy::TargetName(bits)});
  return targets;
#endif
}

void UseOnlyTargetForTest(int64_t bits) {
#if defined(TAAU_SIMD_STATIC)
  (void)bits;
#else
  // The setting is global to the process and affects kernels called from other threads as well. A
  // build with a fixed target ignores it.
  hwy::SetSupportedTargetsForTest(bits);
#endif
}

}  // namespace qvx::taau::reference::kernels
#endif  // HWY_ONCE
