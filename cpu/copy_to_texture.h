// CPU reference of the buffer-to-texture copy kernel (CustomCopyToTexture).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "cpu/elements.h"
#include "cpu/row_pool.h"

namespace qvx::taau::reference {

using Texel = std::array<float, 4>;

// An RGBA texture with float texels, row after row.
struct RgbaTexture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<Texel> texels;

  const Texel& At(uint32_t x, uint32_t y) const { return texels[size_t{y} * width + x]; }
};

// The copy kernel's root constants, as the operator fills them.
struct CopyConstantsRef {
  uint32_t dims_nchw[4];        // N, C, H, W
  uint32_t in_strides_nchw[4];  // element strides along N, C, H, W
};

// dims (1, 3, H, W), strides (3HW, HW, W, 1), in 32-bit unsigned arithmetic.
CopyConstantsRef MakeCopyConstants(uint32_t height, uint32_t width);

// Texel (x, y) = (in[o], in[o + s], in[o + 2s], 1) with o = y * H stride + x * W stride and s the
// C stride, over H x W texels. float16 rounds each stored component as an RGBA16F texture does.
RgbaTexture CopyToTexture(std::span<const float> buffer, const CopyConstantsRef& constants,
                          bool float16);
// The same for the given rows of a texture already sized H x W.
void CopyToTextureRows(std::span<const float> buffer, const CopyConstantsRef& constants, bool float16,
                       RowRange rows, RgbaTexture& texture);
// The same on the vector kernels for the constants MakeCopyConstants(H, W) gives, from elements
// of any storage (float16 ones are half values already, which RGBA16F texels keep).
void CopyToTextureRows(ConstElements buffer, RowRange rows, RgbaTexture& texture);

}  // namespace qvx::taau::reference
