// Rules the shaders and their CPU twin share: both include this header, so they cannot drift.
// Platform-free, so that the twin builds without the D3D12 headers.
#pragma once

#include <algorithm>
#include <cstdint>

namespace qvx::taau::details {

// Whole planes of plane_size elements (at most max_planes) that a view of element_count elements
// holds; 0 for an empty plane. Shaders read a missing plane as 0 and do not write it.
constexpr uint32_t HeldPlanes(uint64_t element_count, uint32_t plane_size, uint32_t max_planes) {
  if (plane_size == 0) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(element_count / plane_size, max_planes));
}

// The upsample's Gaussian (sigma 0.47 input pixels) as exp2's factor per squared distance in
// input pixels: exp(x) = exp2(x log2(e)), so -0.5 / (0.47 * 0.47) times log2(e), each step in
// float32.
inline constexpr float kUpsampleSigma = 0.47f;
inline constexpr float kUpsampleExpFactor = -0.5f / (kUpsampleSigma * kUpsampleSigma);
inline constexpr float kUpsampleExp2Factor = kUpsampleExpFactor * 1.44269504088896341f;

// The largest width or height of a 2D texture (D3D12's limit): the reprojection's history is one.
inline constexpr uint32_t kMaxTextureExtent = 16384;

}  // namespace qvx::taau::details
