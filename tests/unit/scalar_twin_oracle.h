// The CPU twin's scalar loops as they were before the vector kernels: the oracle the vector
// kernels are held to, with the same signatures as the twin's float entry points.
#pragma once

#include <cstdint>
#include <span>

#include "cpu/copy_to_texture.h"
#include "cpu/reproject_history.h"
#include "cpu/unjitter_color.h"
#include "cpu/upsample_shader.h"

namespace qvx::taau::oracle {

void UnjitterColor(std::span<const float> input, float jitter_x, float jitter_y, const reference::UnjitterSizes& sizes,
                   std::span<float> output, bool float16, reference::RowRange rows = {});

void Upsample(std::span<const float> input, float jitter_x, float jitter_y, const reference::UpsampleSizes& sizes,
              std::span<float> upsampled, std::span<float> temporal_weight, bool float16,
              const reference::Exp2Fn& exp2 = {}, reference::RowRange rows = {});

void CopyToTextureRows(std::span<const float> buffer, const reference::CopyConstantsRef& constants, bool float16,
                       reference::RowRange rows, reference::RgbaTexture& texture);

void ReprojectHistoryRows(const reference::RgbaTexture& history, std::span<const float> velocity,
                          const reference::ReprojectSizes& sizes, bool float16, reference::RowRange rows,
                          const reference::ReprojectTargets& out, int subtexel_bits = 8);

}  // namespace qvx::taau::oracle
