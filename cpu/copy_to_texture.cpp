/*
 * Turns three planar colour channels into interleaved RGBA texels with alpha 1. The whole-texture
 * call sizes the texels and hands them to a scalar row loop, which follows the strides in its
 * constants. A second row function sends tightly packed planes to the vector kernels instead. Both
 * row functions clamp the range to the image height and need texels already allocated.
 */
#include "cpu/copy_to_texture.h"

#include <algorithm>

#include "cpu/kernels.h"
#include "host/half.h"

namespace qvx::taau::reference {

CopyConstantsRef MakeCopyConstants(uint32_t height, uint32_t width) {
  const uint32_t plane = height * width;
  // A 2 x 4 image gives strides 24, 8, 4, 1, so texel (1, 1) reads elements 5, 13 and 21.
  return CopyConstantsRef{{1, 3, height, width}, {3 * plane, plane, width, 1}};
}

RgbaTexture CopyToTexture(std::span<const float> buffer, const CopyConstantsRef& constants,
                          bool float16) {
  const uint32_t height = constants.dims_nchw[2];
  const uint32_t width = constants.dims_nchw[3];
  RgbaTexture texture{width, height, std::vector<Texel>(size_t{width} * height)};
  CopyToTextureRows(buffer, constants, float16, {}, texture);
  return texture;
}

void CopyToTextureRows(std::span<const float> buffer, const CopyConstantsRef& constants, bool float16,
                       RowRange rows, RgbaTexture& texture) {
  const uint32_t height = constants.dims_nchw[2];
  const uint32_t width = constants.dims_nchw[3];
  const uint32_t* strides = constants.in_strides_nchw;
  for (uint32_t y = rows.begin; y < std::min(rows.end, height); ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t offset = y * strides[2] + x * strides[3];
      const uint32_t s = strides[1];
      Texel texel{buffer[offset], buffer[offset + s], buffer[offset + 2 * s], 1.0f};
      if (float16) {
        for (float& c : texel) c = host::RoundToHalf(c);
      }
      texture.texels[size_t{y} * width + x] = texel;
    }
  }
}

void CopyToTextureRows(ConstElements buffer, RowRange rows, RgbaTexture& texture) {
  const size_t width = texture.width;
  const size_t end = std::min<size_t>(rows.end, texture.height);
  // Returning here keeps end - begin from wrapping and the texel index below from passing the end.
  if (rows.begin >= end) return;
  kernels::InterleaveRgba(buffer.storage, buffer.data, width * texture.height, rows.begin * width,
                          (end - rows.begin) * width, texture.texels[rows.begin * width].data());
}

}  // namespace qvx::taau::reference
