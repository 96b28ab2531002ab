// The twin's vector loops, compiled for several instruction sets and chosen at run time for the
// machine (AVX-512, AVX2, SSE4, scalar). Every target does each element's operations in the
// same order as the others, so all give the same numbers bit for bit; float16 elements are
// converted to and from float inside the loops (by the F16C instructions where there are).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cpu/elements.h"

namespace qvx::taau::reference::kernels {

// count elements of src from element offset, as floats (rounded to half for kHalfAsFloat32).
void Decode(Storage storage, const void* src, size_t offset, size_t count, float* dst);
// count floats into dst from element offset, as the storage holds them.
void Encode(Storage storage, const float* src, size_t count, void* dst, size_t offset);
// value (already as the storage holds it) into count elements of dst from element offset.
void Fill(Storage storage, float value, void* dst, size_t offset, size_t count);

// One unjittered row of one plane: out[x] = lerp(lerp(a[x], a[nx], jx), lerp(b[x], b[nx], jx), jy)
// with nx = x + step where that is inside the row, else x; a and b are the row and its neighbour
// row, element offsets into input.
struct UnjitterRowArgs {
  Storage storage;
  const void* input;
  size_t row;
  size_t neighbour_row;
  void* output;
  size_t output_row;
  uint32_t width;
  int32_t step;  // -1, 0 or 1
  float jx;
  float jy;
};
void UnjitterRow(const UnjitterRowArgs& args);

// out[x] = src[i0[x]] * w0[x] + src[i1[x]] * w1[x] + src[i2[x]] * w2[x], summed left to right.
void WeightedGather3(const float* src, const int32_t* const index[3], const float* const weight[3], float* out,
                     uint32_t count);
// WeightedGather3 where each output pair (2k, 2k + 1) reads source columns k + offset[p] - 1,
// k + offset[p] and k + offset[p] + 1 (p the column's parity), for k in [begin, end): contiguous
// loads instead of gathers. even and odd hold the weights of the even and odd columns by k.
void WeightedPairs3(const float* src, const int32_t offset[2], const float* const even[3], const float* const odd[3],
                    uint32_t begin, uint32_t end, float* out);
// out[x] = (r0[x] * w[0] + r1[x] * w[1] + r2[x] * w[2]) / (divisor[x] * divisor_factor), summed left
// to right, stored from element offset.
void Combine3(const float* const rows[3], const float weight[3], const float* divisor, float divisor_factor,
              Storage storage, void* out, size_t offset, uint32_t count);
// out[x] = a[x] * factor, stored from element offset.
void Scale(const float* a, float factor, Storage storage, void* out, size_t offset, uint32_t count);

// The reprojection's dilated velocity for every column of one source row: the centre's, replaced
// by the first strictly longer one of its neighbours in kNeighbourOffsets' order. x[dy + 1] and
// y[dy + 1] are the velocity planes' rows y + dy with one element of padding at each end, all 0
// for rows outside the image (a zero neighbour is never longer, as a skipped one).
struct DilateRowArgs {
  const float* x[3];
  const float* y[3];
  uint32_t width;
  float* out_x;
  float* out_y;
};
void DilateRow(const DilateRowArgs& args);

// One output row of the reprojection: dilated velocity, history position, on-screen test, the
// five Catmull-Rom taps of bilinear fetches with wrap addressing, as ReprojectHistoryRows does
// without its tolerance.
struct ReprojectRowArgs {
  const float* texels;  // the history texture: RGBA texels, height x width
  uint32_t width;  // of the history and the outputs
  uint32_t height;
  uint32_t y;
  const int32_t* src_x;  // the source column of each output column
  const float* dilated_x;  // per source column of the row's source row
  const float* dilated_y;
  float src_inv_width;  // 1 / the velocity's extents
  float src_inv_height;
  Storage storage;  // of both outputs
  void* color;      // three planes of height x width
  void* mask;
};
void ReprojectRow(const ReprojectRowArgs& args);

// count RGBA texels (alpha 1) from element offset of three planes of plane elements each, as the
// copy kernel writes them: texels[4 i + c] = src[c * plane + offset + i].
void InterleaveRgba(Storage storage, const void* src, size_t plane, size_t offset, size_t count, float* texels);

// The instruction sets the loops are built for that this machine runs, best first, and their names.
struct Target {
  int64_t bits;
  std::string name;
};
std::vector<Target> AvailableTargets();
// For tests: the loops use only the given target from now on; 0 restores the machine's best.
void UseOnlyTargetForTest(int64_t bits);

}  // namespace qvx::taau::reference::kernels
