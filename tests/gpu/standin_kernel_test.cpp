// Every binding form the library uses, through its own CompileShader and ComputeKernel, on the
// stand-in: root constants, R32 and R16 typed buffer UAVs, a texture UAV written by one dispatch
// and the same texture sampled through an SRV with a wrapping bilinear sampler by the next.
#include <array>
#include <cmath>

#include "gpu/compute_kernel.h"
#include "gpu/shader_compiler.h"
#include "host/half.h"
#include "tests/gpu/standin_harness.h"

namespace qvx::taau::standin_test {
namespace {

using details::ComputeKernel;
using details::ShaderMacros;

// PASS 0 fills the texture from two buffers; PASS 1 samples it at given coordinates.
constexpr char kBindingFormsShader[] = R"(
#if PASS == 0
struct Constants { uint width; uint height; float scale; uint pad; };
ConstantBuffer<Constants> g_constants : register(b0);
RWBuffer<float> g_a : register(u1);
RWBuffer<half> g_b : register(u2);
RWTexture2D<float4> g_texture : register(u3);

[numthreads(GROUP_SIZE, GROUP_SIZE, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  if (id.x >= g_constants.width || id.y >= g_constants.height) return;
  uint i = id.y * g_constants.width + id.x;
  g_texture[id.xy] = float4(g_a[i] * g_constants.scale, g_b[i], g_a[i] + g_b[i], 1.0);
}
#else
struct Constants { uint count; uint3 pad; };
ConstantBuffer<Constants> g_constants : register(b0);
Texture2D<float4> g_texture : register(t1);
RWBuffer<float> g_coordinates : register(u2);
RWBuffer<half> g_samples : register(u3);
SamplerState g_sampler : register(s4);

[numthreads(GROUP_SIZE, 1, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  if (id.x >= g_constants.count) return;
  float4 s = g_texture.SampleLevel(g_sampler, float2(g_coordinates[2 * id.x], g_coordinates[2 * id.x + 1]), 0);
  for (uint c = 0; c < 4; ++c) g_samples[4 * id.x + c] = s[c];
}
#endif
)";

// CPU reference for the GPU's sampler: texels stored row by row, read with wrapping and bilinear
// weights.
struct Texels {
  int width, height;
  std::vector<std::array<float, 4>> values;
  std::array<float, 4> At(int x, int y) const {  // wrap addressing
    // The remainder is taken twice because % keeps the sign in C++. With width 5, x = -1 gives -1,
    // then 4, then 4, the last column; x = 5 gives 0.
    x = ((x % width) + width) % width;
    y = ((y % height) + height) % height;
    return values[y * width + x];
  }
  std::array<float, 4> Bilinear(float u, float v) const {
    // Texel centres lie at half-integers, so half a texel is subtracted. With width 5, u = 0.1
    // gives x = 0, texel 0 alone, while u = 0 gives x = -0.5.
    const float x = u * width - 0.5f, y = v * height - 0.5f;
    // floor is needed for negative positions: -0.5 must give x0 = -1 and fx = 0.5. A plain cast
    // would truncate to 0 and make the weight negative.
    const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    const float fx = x - x0, fy = y - y0;
    std::array<float, 4> r{};
    for (int c = 0; c < 4; ++c) {
      r[c] = (At(x0, y0)[c] * (1 - fx) + At(x0 + 1, y0)[c] * fx) * (1 - fy) +
             (At(x0, y0 + 1)[c] * (1 - fx) + At(x0 + 1, y0 + 1)[c] * fx) * fy;
    }
    return r;
  }
};

// Builds one of the two shaders in the source, chosen by PASS. The group size comes from
// kGroupSize, while the dispatches below divide by 8, so they cover all elements as long as
// kGroupSize is at least 8.
std::vector<uint8_t> Compile(int pass) {
  ShaderMacros macros;
  details::DefineUintMacro(macros, "PASS", pass);
  details::DefineUintMacro(macros, "GROUP_SIZE", details::kGroupSize);
  return details::CompileShader({"StandinBindingForms", kBindingFormsShader}, macros);
}

// For each texture format, the buffers are uploaded, one kernel fills the texture, a second
// samples it into a buffer, and the result is compared with Texels. Both dispatches go into one
// submission.
TEST_F(StandinTest, EveryBindingFormThroughTheLibrarysKernel) {
  // Neither size is a multiple of 8, so the single 8 by 8 group has threads outside the texture
  // and the shader's early return is exercised.
  constexpr uint32_t kWidth = 5, kHeight = 3;
  constexpr float kScale = 0.5f;
  for (DXGI_FORMAT format : {DXGI_FORMAT_R32G32B32A32_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT}) {
    SCOPED_TRACE(std::to_string(format));
    const bool half_texture = format == DXGI_FORMAT_R16G16B16A16_FLOAT;
    std::vector<float> a(kWidth * kHeight);
    std::vector<uint16_t> b(kWidth * kHeight);
    Texels texels{kWidth, kHeight, {}};
    for (uint32_t i = 0; i < a.size(); ++i) {
      // These values, and the products and sums below, are exact in half precision. For i = 14, a
      // is 7.5 and b is 1.75, which gives the texel (3.75, 1.75, 9.25, 1).
      a[i] = 0.75f * i - 3.0f;
      b[i] = host::FloatToHalf(0.125f * i);
      std::array<float, 4> t = {a[i] * kScale, host::HalfToFloat(b[i]), a[i] + host::HalfToFloat(b[i]), 1.0f};
      // A 16-bit texture stores rounded halves, so the reference is rounded in the same way before
      // it is filtered.
      if (half_texture) {
        for (float& c : t) c = host::RoundToHalf(c);
      }
      texels.values.push_back(t);
    }
    // Texel centres, a point between four texels, and the four edges where wrap reads the far side.
    const std::vector<float> uv = {0.5f / kWidth, 0.5f / kHeight, 2.0f / kWidth, 1.0f / kHeight,
                                   0.0f,          1.5f / kHeight, 1.0f,          0.5f / kHeight,
                                   2.5f / kWidth, 0.0f,           1.5f / kWidth, 1.0f,
                                   0.0f,          0.0f};
    // The 14 floats are seven (u, v) pairs. The second, (2/5, 1/3), maps to x = 1.5 and y = 0.5,
    // so it averages columns 1 and 2 of rows 0 and 1 with equal weights.
    const uint32_t count = static_cast<uint32_t>(uv.size() / 2);

    auto a_buffer = Buffer(a.size() * 4), b_buffer = Buffer(b.size() * 2), uv_buffer = Buffer(uv.size() * 4);
    auto samples_buffer = Buffer(count * 4 * 2);
    auto texture = Texture(kWidth, kHeight, format);
    Upload(a_buffer.Get(), a.data(), a.size() * 4);
    Upload(b_buffer.Get(), b.data(), b.size() * 2);
    Upload(uv_buffer.Get(), uv.data(), uv.size() * 4);
    // A sample the shader fails to write stays NaN, and EXPECT_NEAR fails for NaN whatever the
    // tolerance.
    const std::vector<uint16_t> sentinel(count * 4, 0x7E00);  // NaN
    Upload(samples_buffer.Get(), sentinel.data(), sentinel.size() * 2);

    // Constants and views are added in the order of the shader's registers, b0 and then u1 to u3.
    // The three views take heap slots 0 to 2.
    ComputeKernel fill(device.Get(), Compile(0));
    fill.AddRootConstants(4);
    fill.AddBufferUav(a_buffer.Get(), kWidth * kHeight, DXGI_FORMAT_R32_FLOAT);
    fill.AddBufferUav(b_buffer.Get(), kWidth * kHeight, DXGI_FORMAT_R16_FLOAT);
    fill.AddTextureUav(texture.Get());
    const D3D12_CPU_DESCRIPTOR_HANDLE fill_cpu[] = {Cpu(0), Cpu(1), Cpu(2)};
    fill.Finalize("StandinFill", fill_cpu);

    ComputeKernel sample(device.Get(), Compile(1));
    sample.AddRootConstants(4);
    sample.AddTextureSrv(texture.Get());
    sample.AddBufferUav(uv_buffer.Get(), count * 2, DXGI_FORMAT_R32_FLOAT);
    sample.AddBufferUav(samples_buffer.Get(), count * 4, DXGI_FORMAT_R16_FLOAT);
    sample.AddStaticSampler(WrapLinearSampler(0));
    // The second kernel gets slots of its own. Both dispatches are recorded before either runs, so
    // reusing slots 0 to 2 would replace descriptors the first one still needs.
    const D3D12_CPU_DESCRIPTOR_HANDLE sample_cpu[] = {Cpu(3), Cpu(4), Cpu(5)};
    sample.Finalize("StandinSample", sample_cpu);
    ASSERT_TRUE(fill.IsReady() && sample.IsReady()) << standin::ValidationErrorText();

    ID3D12DescriptorHeap* heaps[] = {heap.Get()};
    // The heap is set only now because each Upload ends in Run, and resetting the list drops its
    // bindings.
    list->SetDescriptorHeaps(1, heaps);
    uint32_t fill_constants[4] = {kWidth, kHeight, 0, 0};
    // The shader reads this constant as a float, so its bits are copied. Converting 0.5 to an
    // integer would pass 0.
    std::memcpy(&fill_constants[2], &kScale, 4);
    const D3D12_GPU_DESCRIPTOR_HANDLE gpu[] = {Gpu(0), Gpu(1), Gpu(2), Gpu(3), Gpu(4), Gpu(5)};
    fill.RecordDispatch(list.Get(), fill_constants, gpu, (kWidth + 7) / 8, (kHeight + 7) / 8, 1);
    // The resource pointer stays null, so the barrier covers all unordered access, not one
    // resource. It separates the fill's writes from the sampling dispatch, which would otherwise
    // be free to overlap them.
    D3D12_RESOURCE_BARRIER barrier{};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
    list->ResourceBarrier(1, &barrier);
    const uint32_t sample_constants[4] = {count, 0, 0, 0};
    // Handles are indexed by slot, so gpu + 3 starts at the second kernel's first view. Seven
    // samples round up to one group.
    sample.RecordDispatch(list.Get(), sample_constants, gpu + 3, (count + 7) / 8, 1, 1);
    ASSERT_EQ(Run(), S_OK) << standin::ValidationErrorText();

    auto samples = Download<uint16_t>(samples_buffer.Get(), count * 4);
    for (uint32_t i = 0; i < count; ++i) {
      const auto want = texels.Bilinear(uv[2 * i], uv[2 * i + 1]);
      for (int c = 0; c < 4; ++c) {
        const float got = host::HalfToFloat(samples[4 * i + c]);
        // The tolerance has a relative and an absolute part, which leaves room for half rounding
        // and for a sampler's limited weight precision. For an expected 3.75 it is 0.019.
        EXPECT_NEAR(got, want[c], std::abs(want[c]) * 4e-3f + 4e-3f) << "sample " << i << " channel " << c;
      }
    }
    // The left-edge sample (u = 0) takes half of column 0 and half of column 4, row 1.
    EXPECT_NEAR(host::HalfToFloat(samples[8]), (texels.At(0, 1)[0] + texels.At(4, 1)[0]) / 2, 1e-2f);
  }
}

}  // namespace
}  // namespace qvx::taau::standin_test
