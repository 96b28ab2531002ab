// CPU reference of the colour unjitter shader (ORXTAAUUnjitterColor), in the shader's own
// float32 operation order.
#pragma once

#include <cstdint>
#include <span>

#include "cpu/elements.h"
#include "cpu/row_pool.h"

namespace qvx::taau::reference {

// The unjitter kernel's root constants.
struct UnjitterSizes {
  uint32_t height;
  uint32_t width;
};

// Neighbour coordinate one step of sign(jitter) away; at the border the pixel itself.
uint32_t UnjitterNeighbour(uint32_t coord, float jitter, uint32_t size);

// a + t * (b - a).
float Lerp(float a, float b, float t);

// The whole shader over height x width. input and output are the elements of the colour and
// output views: a channel plane a view does not hold whole reads as 0 and is not written, so
// output elements outside the written planes keep what they held. float16 rounds the colour and
// jitter as R16_FLOAT views read them and every written value as such a view stores it. Only the
// given rows are written.
void UnjitterColor(std::span<const float> input, float jitter_x, float jitter_y,
                   const UnjitterSizes& sizes, std::span<float> output, bool float16, RowRange rows = {});
// The same on elements of one storage for input and output (the jitter is rounded to half for
// the float16 storages, as the view reads it).
void UnjitterColor(ConstElements input, float jitter_x, float jitter_y, const UnjitterSizes& sizes,
                   Elements output, RowRange rows = {});

}  // namespace qvx::taau::reference
