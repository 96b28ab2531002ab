// Checks of GPU outputs against the CPU references of the unjitter and upsample shaders, and
// the device's own exp for the upsample reference.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/compute_kernel.h"
#include "gpu/shader_compiler.h"
#include "host/half.h"
#include "host/host.h"
#include "host/tensor.h"

namespace qvx::taau::gpu_tests {

// Reference arrays start as this: an element the reference leaves unwritten must still hold
// the host's sentinel on the GPU side.
inline constexpr float kUnwritten = std::numeric_limits<float>::quiet_NaN();

// Tolerances. float32 within 2 ulp: the reference rounds each step as written, a device may fuse
// a multiply-add into one rounding. float16 within 1 ulp of the reference rounded to half: a
// float16 store may round either way (vkd3d rounds toward zero, the stand-in to nearest even),
// and the float32 value before it is far closer than half a float16 ulp.
inline constexpr uint32_t kFloat32Ulps = 2;
inline constexpr uint32_t kFloat16Ulps = 1;

// How far D3D12 lets the upsample's weights be from the exact value, relative. One exp(x) of
// the weight's whole exponent would be exp2(x log2(e)): exp2 is guaranteed to a relative 2^-21,
// and the rounding of its argument adds |x| log2(e) 2^-23, with |x| at most 2.26 * 4.5 (offsets
// of up to 1.5 pixels on both axes, 1 / (2 * 0.47^2) = 2.26). The shader's weight is a product
// of two exp2 of exponents it rounds itself, within 2 * 2^-21 (and a rounding), which this
// bound covers too.
inline constexpr float kDeviceExpRelativeError = 0x1p-21f + 2.2635f * 4.5f * 1.4427f * 0x1p-23f;

// Position of a float on a line where adjacent representable values differ by one.
inline int64_t OrderedFloat32(float v) {
  int32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits < 0 ? int64_t{INT32_MIN} - bits : bits;
}
inline int64_t OrderedFloat16(float v) {
  const int32_t bits = host::FloatToHalf(v);
  return (bits & 0x8000) ? -(bits & 0x7FFF) : bits;
}

// Deterministic pseudo-random values in [lo, hi), exact in float16 as well.
inline std::vector<float> PatternValues(size_t count, uint32_t seed, float lo = 0.0f, float hi = 1.0f) {
  std::vector<float> values(count);
  uint32_t state = seed * 2654435761u + 12345u;
  for (float& v : values) {
    state = state * 1664525u + 1013904223u;
    const float unit = static_cast<float>(state >> 8) / 16777216.0f;
    v = host::RoundToHalf(lo + (hi - lo) * unit);
  }
  return values;
}

// gpu against reference element by element, float32 also within float32_slack in absolute
// terms; names the first few mismatches with their (plane, y, x) position in planes of
// plane_width x plane_height.
inline ::testing::AssertionResult MatchesReference(const std::vector<float>& gpu, const std::vector<float>& reference,
                                                   int32_t dtype, uint32_t plane_width, uint32_t plane_height,
                                                   float float32_slack = 0.0f) {
  if (gpu.size() != reference.size()) {
    return ::testing::AssertionFailure() << "GPU output has " << gpu.size() << " elements, reference "
                                         << reference.size();
  }
  const bool half = dtype == details::kDTypeFloat16;
  const uint64_t plane = uint64_t{plane_width} * plane_height;
  std::ostringstream failures;
  failures << std::setprecision(9);
  size_t mismatches = 0;
  for (size_t i = 0; i < gpu.size(); ++i) {
    const float g = gpu[i];
    const float r = reference[i];
    bool ok;
    if (std::isnan(r)) {
      ok = host::IsSentinel(g, dtype);
    } else if (std::isnan(g)) {
      ok = false;
    } else {
      const int64_t distance = half ? OrderedFloat16(g) - OrderedFloat16(r) : OrderedFloat32(g) - OrderedFloat32(r);
      ok = std::llabs(distance) <= (half ? kFloat16Ulps : kFloat32Ulps) || (!half && std::fabs(g - r) <= float32_slack);
    }
    if (!ok && ++mismatches <= 8) {
      failures << "\n  plane " << i / plane << " (x " << (i % plane) % plane_width << ", y "
               << (i % plane) / plane_width << "): GPU " << g << (host::IsSentinel(g, dtype) ? " (unwritten)" : "")
               << ", reference ";
      if (std::isnan(r)) {
        failures << "unwritten";
      } else {
        failures << r;
      }
    }
  }
  if (mismatches == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << mismatches << " of " << gpu.size() << " elements differ"
                                       << failures.str();
}

// exp2 as the device computes it, for the given arguments (keyed by their bits). The
// device's exp2 is an approximation (up to about ten ulp on the stand-in), which a 2-ulp
// comparison cannot absorb; with the device's own values the reference checks the rest of the
// upsample arithmetic at full tolerance.
inline std::unordered_map<uint32_t, float> DeviceExp2(host::Device& device, const std::vector<float>& arguments) {
  static constexpr char kExpShader[] = R"(
cbuffer g_constants : register(b0) { uint count; uint row_length; uint2 pad; };
RWBuffer<float> g_arguments : register(u1);
RWBuffer<float> g_values : register(u2);
[numthreads(64, 1, 1)]
void main(uint3 id : SV_DispatchThreadID)
{
    const uint i = id.y * row_length + id.x;
    if (i < count) g_values[i] = exp2(g_arguments[i]);
}
)";
  std::unordered_map<uint32_t, float> table;
  if (arguments.empty()) return table;
  const auto count = static_cast<uint32_t>(arguments.size());
  host::Tensor input(device, host::NchwInfo(details::kDTypeFloat32, 1, 1, 1, count));
  host::Tensor output(device, host::NchwInfo(details::kDTypeFloat32, 1, 1, 1, count));
  input.Upload(arguments);

  details::ComputeKernel kernel(device.device(),
                                details::CompileShader({"DeviceExp2", kExpShader}, details::ShaderMacros{}));
  kernel.AddRootConstants(4);
  kernel.AddBufferUav(input.resource(), count, DXGI_FORMAT_R32_FLOAT);
  kernel.AddBufferUav(output.resource(), count, DXGI_FORMAT_R32_FLOAT);
  host::SlotAllocator& slots = device.descriptor_slots();
  const std::optional<host::SlotRange> range = slots.Allocate(2);
  if (!range) throw std::runtime_error("DeviceExp2: no descriptor slots");
  const D3D12_CPU_DESCRIPTOR_HANDLE cpu[] = {slots.Cpu(range->first), slots.Cpu(range->first + 1)};
  const D3D12_GPU_DESCRIPTOR_HANDLE gpu[] = {slots.Gpu(range->first), slots.Gpu(range->first + 1)};
  kernel.Finalize("DeviceExp2", cpu);
  // Rows of at most 65535 groups of 64 threads.
  const uint32_t groups = (count + 63) / 64;
  const uint32_t groups_x = std::min<uint32_t>(groups, 65535);
  const uint32_t constants[] = {count, groups_x * 64, 0, 0};
  kernel.RecordDispatch(device.command_list(), constants, gpu, groups_x, (groups + groups_x - 1) / groups_x, 1);
  device.Submit();
  slots.Free(*range);

  const std::vector<float> values = output.Read();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &arguments[i], sizeof bits);
    table.emplace(bits, values[i]);
  }
  return table;
}

// A colour whose dispatch grid is beyond what one Dispatch takes: create reports -180 with
// message, and nothing is prepared or dispatched.
inline void ExpectGridRefusedAtCreate(host::Host& host, const char* op, const host::TensorInfo& color,
                                      const std::string& message) {
  const host::TensorValue colour{color, {}};
  const host::TensorValue jitter{host::NchwInfo(color.dtype, 1, 2, 1, 1), {0.25f, -0.25f}};
  const host::RunResult run = host.Run(op, {colour, jitter});
  ASSERT_EQ(run.reports.size(), 1u) << run.Describe(op);
  EXPECT_EQ(run.reports[0].stage, host::Stage::kCreate);
  EXPECT_EQ(run.reports[0].status, details::kStatusInvalidShape);
  EXPECT_EQ(run.reports[0].message, message);
  EXPECT_TRUE(run.host_errors.empty()) << run.Describe(op);
  EXPECT_EQ(run.dispatched, 0u);
}

}  // namespace qvx::taau::gpu_tests
