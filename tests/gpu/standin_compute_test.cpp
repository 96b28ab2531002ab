// The stand-in's D3D12 subset run directly: typed buffers in both view formats, a texture
// written then sampled, copies, timestamps and object lifetime.
#include <cmath>

#include "host/half.h"
#include "tests/gpu/standin_harness.h"

namespace qvx::taau::standin_test {
namespace {

// DATA_TYPE arrives as a macro at compile time, while the element format in memory comes from each
// view, so one compiled shader can run on R32 and R16 buffers alike. The member order of Constants
// fixes the order in which the test packs its root constant words.
constexpr char kScaleShader[] = R"(
struct Constants { uint count; float scale; float bias; uint pad; };
ConstantBuffer<Constants> g_constants : register(b0);
RWBuffer<DATA_TYPE> g_input : register(u1);
RWBuffer<DATA_TYPE> g_output : register(u2);

[numthreads(64, 1, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  if (id.x >= g_constants.count) return;
  g_output[id.x] = g_input[id.x] * (DATA_TYPE)g_constants.scale + (DATA_TYPE)g_constants.bias;
}
)";

// One pairing of view formats. Only the views change from case to case; the shader and the
// pipeline state stay the same.
struct FormatCase {
  DXGI_FORMAT input;
  DXGI_FORMAT output;
};

// Packs the values tightly in the element size of the view: 2 bytes each for R16_FLOAT, 4 bytes
// for any other format, which is taken to be float32.
std::vector<uint8_t> Encode(DXGI_FORMAT format, const std::vector<float>& values) {
  std::vector<uint8_t> bytes;
  for (float v : values) {
    if (format == DXGI_FORMAT_R16_FLOAT) {
      uint16_t h = host::FloatToHalf(v);
      bytes.insert(bytes.end(), reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + 2);
    } else {
      bytes.insert(bytes.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
    }
  }
  return bytes;
}

// The inverse of Encode, with the same rule for the element size. Trailing bytes too few for a
// whole element are dropped.
std::vector<float> Decode(DXGI_FORMAT format, const std::vector<uint8_t>& bytes) {
  std::vector<float> values;
  const size_t size = format == DXGI_FORMAT_R16_FLOAT ? 2 : 4;
  for (size_t i = 0; i + size <= bytes.size(); i += size) {
    if (size == 2) {
      // Copied out with memcpy because a position in a byte vector may not be read through a
      // pointer to another type.
      uint16_t h;
      std::memcpy(&h, &bytes[i], 2);
      values.push_back(host::HalfToFloat(h));
    } else {
      float f;
      std::memcpy(&f, &bytes[i], 4);
      values.push_back(f);
    }
  }
  return values;
}

// One pipeline state bound with every combination of R32 and R16 views: the stand-in builds
// a pipeline per format combination, and each reads and writes its view's element size.
TEST_F(StandinTest, TypedBufferViewsInR32AndR16RunOnePipeline) {
  constexpr UINT kCount = 100;
  auto code = Compile(kScaleShader, "scale", {{"DATA_TYPE", "half"}});
  const auto u1 = Range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1), u2 = Range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 2);
  auto rs = MakeRootSignature(device.Get(), {Constants(0, 4), Table(&u1), Table(&u2)});
  auto pso = Pipeline(rs.Get(), code.Get());
  ASSERT_TRUE(pso);

  std::vector<float> input(kCount);
  // Quarter steps from -7 to 17.75 are exact in float16, so encoding the input as R16 loses
  // nothing. The results, 0.375 i - 10, run from -10 to 27.125 in multiples of 0.125 and are exact
  // in float16 as well.
  for (UINT i = 0; i < kCount; ++i) input[i] = 0.25f * i - 7.0f;
  const float scale = 1.5f, bias = 0.5f;
  const uint32_t constants[4] = {kCount, 0, 0, 0};
  // Root constants are raw 32-bit words. Word 0 holds the count as an integer; words 1 and 2 must
  // hold the bit patterns of the floats, so they are copied with memcpy, as an assignment would
  // convert 1.5 to the integer 1. Word 3 is the shader's pad.
  uint32_t words[4];
  std::memcpy(words, constants, sizeof words);
  std::memcpy(&words[1], &scale, 4);
  std::memcpy(&words[2], &bias, 4);

  const FormatCase cases[] = {{DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_FLOAT},
                              {DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R16_FLOAT},
                              {DXGI_FORMAT_R16_FLOAT, DXGI_FORMAT_R16_FLOAT},
                              {DXGI_FORMAT_R16_FLOAT, DXGI_FORMAT_R32_FLOAT}};
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.input) + " -> " + std::to_string(c.output));
    // Room for a sentinel beyond the view: the element after the last must stay untouched.
    auto in = Buffer(kCount * 4 + 64), out = Buffer(kCount * 4 + 64);
    auto in_bytes = Encode(c.input, input);
    Upload(in.Get(), in_bytes.data(), in_bytes.size());
    // All-ones bits are NaN in float32 and in float16, so an element the dispatch failed to write
    // also fails the comparison below, as NaN is near nothing.
    std::vector<uint8_t> sentinel(kCount * 4 + 64, 0xFF);
    Upload(out.Get(), sentinel.data(), sentinel.size());
    // A view's size is counted in elements: the same kCount covers 400 bytes in R32 and 200 bytes
    // in R16.
    auto in_view = BufferUav(c.input, kCount), out_view = BufferUav(c.output, kCount);
    // Every case rewrites descriptor slots 0 and 1, so the GPU work of the case before must have
    // finished by this point.
    device->CreateUnorderedAccessView(in.Get(), nullptr, &in_view, Cpu(0));
    device->CreateUnorderedAccessView(out.Get(), nullptr, &out_view, Cpu(1));

    ID3D12DescriptorHeap* heaps[] = {heap.Get()};
    list->SetDescriptorHeaps(1, heaps);
    // The root signature goes before the constants and tables, since setting a different one drops
    // the arguments already bound. The parameter indices follow the list given to
    // MakeRootSignature: 0 for the constants, 1 for u1, 2 for u2.
    list->SetComputeRootSignature(rs.Get());
    list->SetComputeRoot32BitConstants(0, 4, words, 0);
    list->SetComputeRootDescriptorTable(1, Gpu(0));
    list->SetComputeRootDescriptorTable(2, Gpu(1));
    list->SetPipelineState(pso.Get());
    // The group count is rounded up: 100 elements need (100 + 63) / 64 = 2 groups of 64 threads,
    // and the 28 threads past the count return early in the shader.
    list->Dispatch((kCount + 63) / 64, 1, 1);
    ASSERT_EQ(Run(), S_OK) << standin::ValidationErrorText();

    const size_t out_size = c.output == DXGI_FORMAT_R16_FLOAT ? 2 : 4;
    auto raw = Download<uint8_t>(out.Get(), kCount * 4 + 64);
    auto got = Decode(c.output, std::vector<uint8_t>(raw.begin(), raw.begin() + kCount * out_size));
    // The expected values start from the encoded input, so any rounding by the input format is not
    // counted as an error of the shader.
    auto in_seen = Decode(c.input, in_bytes);
    for (UINT i = 0; i < kCount; ++i) {
      const float want = in_seen[i] * scale + bias;
      // A float16 result may be off by about one part in a thousand, close to its 10-bit mantissa
      // step, plus a fixed 1e-3 that keeps the bound useful near zero. For 27.125 that gives about
      // 0.028.
      const float tolerance = c.output == DXGI_FORMAT_R16_FLOAT ? std::abs(want) * 1e-3f + 1e-3f : 1e-5f;
      ASSERT_NEAR(got[i], want, tolerance) << "element " << i;
    }
    // The first byte past the view is at offset 200 for R16 output and 400 for R32, and must still
    // hold the fill value.
    EXPECT_EQ(raw[kCount * out_size], 0xFF) << "the element after the view was written";
  }
}

// Green is twice red, so a test that reads both channels also notices swapped or repeated
// components.
constexpr char kFillTextureShader[] = R"(
struct Constants { uint width; uint height; };
ConstantBuffer<Constants> g_constants : register(b0);
RWBuffer<float> g_values : register(u1);
RWTexture2D<float4> g_texture : register(u2);

[numthreads(8, 8, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  if (id.x >= g_constants.width || id.y >= g_constants.height) return;
  uint i = id.y * g_constants.width + id.x;
  g_texture[id.xy] = float4(g_values[i], 2.0 * g_values[i], 0.0, 1.0);
}
)";

// Coordinates are interleaved as u, v and results as red, green, so sample i uses elements 2i and
// 2i + 1 in both buffers. SampleLevel names the mip level itself, because a compute thread has no
// screen-space derivatives to choose one from.
constexpr char kSampleTextureShader[] = R"(
struct Constants { uint count; };
ConstantBuffer<Constants> g_constants : register(b0);
Texture2D<float4> g_texture : register(t1);
RWBuffer<float> g_coordinates : register(u2);
RWBuffer<float> g_samples : register(u3);
SamplerState g_sampler : register(s4);

[numthreads(8, 1, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  if (id.x >= g_constants.count) return;
  float2 uv = float2(g_coordinates[2 * id.x], g_coordinates[2 * id.x + 1]);
  float4 s = g_texture.SampleLevel(g_sampler, uv, 0);
  g_samples[2 * id.x] = s.x;
  g_samples[2 * id.x + 1] = s.y;
}
)";

float Texel(const std::vector<float>& values, int width, int height, int x, int y) {
  // The % operator keeps the sign of its left operand, hence the second step: for width 6, x = -1
  // gives -1, then 5, then 5, while x = 6 gives 0.
  x = ((x % width) + width) % width;  // wrap addressing
  y = ((y % height) + height) % height;
  return values[y * width + x];
}

// Bilinear filtering with wrap addressing, as the sampler does on the texture's red channel.
float Bilinear(const std::vector<float>& values, int width, int height, float u, float v) {
  // Texel centres lie at half-integers, so subtracting 0.5 puts them on whole numbers. With width
  // 6, u = 0 gives x = -0.5, x0 = -1 and fx = 0.5: half of column 5 through the wrap and half of
  // column 0.
  const float x = u * width - 0.5f, y = v * height - 0.5f;
  // The floor is needed for negative positions: a plain cast would turn -0.5 into 0 and leave a
  // weight of -0.5.
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  const float fx = x - x0, fy = y - y0;
  const float top = Texel(values, width, height, x0, y0) * (1 - fx) + Texel(values, width, height, x0 + 1, y0) * fx;
  const float bottom = Texel(values, width, height, x0, y0 + 1) * (1 - fx) + Texel(values, width, height, x0 + 1, y0 + 1) * fx;
  return top * (1 - fy) + bottom * fy;
}

// A texture UAV written by one dispatch and sampled through an SRV by the next, with a
// wrapping bilinear static sampler: samples on the edge take half from the opposite edge.
TEST_F(StandinTest, TextureWrittenThenSampledWithWrapLinearSampler) {
  constexpr UINT kWidth = 6, kHeight = 4;
  for (DXGI_FORMAT format : {DXGI_FORMAT_R32G32B32A32_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT}) {
    SCOPED_TRACE(std::to_string(format));
    std::vector<float> values(kWidth * kHeight);
    // Texel (x, y) holds 6y + x, so no two texels are equal and a sample taken from the wrong
    // place shows.
    for (UINT i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);  // exact in half too
    auto texture = Texture(kWidth, kHeight, format);
    auto value_buffer = Buffer(values.size() * 4);
    Upload(value_buffer.Get(), values.data(), values.size() * 4);

    auto fill_code = Compile(kFillTextureShader, "fill");
    const auto u1 = Range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1), u2 = Range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 2);
    auto fill_rs = MakeRootSignature(device.Get(), {Constants(0, 4), Table(&u1), Table(&u2)});
    auto fill = Pipeline(fill_rs.Get(), fill_code.Get());

    // (u, v) pairs: texel centres, between texels, and on the left, right, top and corner edges.
    const std::vector<float> coordinates = {
        0.5f / kWidth, 0.5f / kHeight,    // centre of texel (0, 0)
        2.0f / kWidth, 1.5f / kHeight,    // half-way between (1, 1) and (2, 1)
        0.0f,          1.5f / kHeight,    // left edge: half from column 0, half from column 5
        1.0f,          2.5f / kHeight,    // right edge wraps to column 0
        3.5f / kWidth, 0.0f,              // top edge: half from row 0, half from row 3
        0.0f,          0.0f,              // corner: four texels from four corners
    };
    const UINT count = static_cast<UINT>(coordinates.size() / 2);
    // Each sample takes two floats in and gives two floats out, so both buffers have the same
    // size.
    auto coordinate_buffer = Buffer(coordinates.size() * 4), sample_buffer = Buffer(coordinates.size() * 4);
    Upload(coordinate_buffer.Get(), coordinates.data(), coordinates.size() * 4);

    auto sample_code = Compile(kSampleTextureShader, "sample");
    const auto t1 = Range(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1), su2 = Range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 2),
               u3 = Range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 3);
    // The sampler is static, part of the root signature at s4, so it needs no descriptor slot or
    // root parameter.
    auto sample_rs = MakeRootSignature(device.Get(), {Constants(0, 4), Table(&t1), Table(&su2), Table(&u3)},
                                       {WrapLinearSampler(4)});
    auto sample = Pipeline(sample_rs.Get(), sample_code.Get());
    ASSERT_TRUE(fill && sample);

    auto values_view = BufferUav(DXGI_FORMAT_R32_FLOAT, kWidth * kHeight);
    auto tex_uav = TextureUav();
    auto tex_srv = TextureSrv(format);
    auto coordinates_view = BufferUav(DXGI_FORMAT_R32_FLOAT, count * 2);
    auto samples_view = BufferUav(DXGI_FORMAT_R32_FLOAT, count * 2);
    // Slots 0 and 1 serve the fill, slots 2 to 4 the sampling. Both dispatches go into one command
    // list and read the heap only when it executes, so they cannot share slots with different
    // contents. The texture has two descriptors, one for writing and one for sampling.
    device->CreateUnorderedAccessView(value_buffer.Get(), nullptr, &values_view, Cpu(0));
    device->CreateUnorderedAccessView(texture.Get(), nullptr, &tex_uav, Cpu(1));
    device->CreateShaderResourceView(texture.Get(), &tex_srv, Cpu(2));
    device->CreateUnorderedAccessView(coordinate_buffer.Get(), nullptr, &coordinates_view, Cpu(3));
    device->CreateUnorderedAccessView(sample_buffer.Get(), nullptr, &samples_view, Cpu(4));

    ID3D12DescriptorHeap* heaps[] = {heap.Get()};
    list->SetDescriptorHeaps(1, heaps);
    const uint32_t size[2] = {kWidth, kHeight};
    list->SetComputeRootSignature(fill_rs.Get());
    list->SetComputeRoot32BitConstants(0, 2, size, 0);
    list->SetComputeRootDescriptorTable(1, Gpu(0));
    list->SetComputeRootDescriptorTable(2, Gpu(1));
    list->SetPipelineState(fill.Get());
    // One 8 x 8 group covers the 6 x 4 texture; the other 40 threads return early.
    list->Dispatch(1, 1, 1);
    D3D12_RESOURCE_BARRIER barrier{};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
    barrier.UAV.pResource = texture.Get();
    // Makes the second dispatch wait for the texture writes of the first; without a barrier the
    // two may overlap.
    list->ResourceBarrier(1, &barrier);
    // Changing the root signature invalidates the constants and tables bound for the fill, so all
    // of them are set again. The descriptor heap stays bound.
    list->SetComputeRootSignature(sample_rs.Get());
    list->SetComputeRoot32BitConstants(0, 1, &count, 0);
    list->SetComputeRootDescriptorTable(1, Gpu(2));
    list->SetComputeRootDescriptorTable(2, Gpu(3));
    list->SetComputeRootDescriptorTable(3, Gpu(4));
    list->SetPipelineState(sample.Get());
    list->Dispatch(1, 1, 1);
    ASSERT_EQ(Run(), S_OK) << standin::ValidationErrorText();

    auto samples = Download<float>(sample_buffer.Get(), count * 2);
    for (UINT i = 0; i < count; ++i) {
      // For the corner pair (0, 0) this averages texels 23, 18, 5 and 0, which gives 11.5.
      const float want = Bilinear(values, kWidth, kHeight, coordinates[2 * i], coordinates[2 * i + 1]);
      // Filtering weights have 8 fractional bits on this driver, as on GPUs.
      EXPECT_NEAR(samples[2 * i], want, 0.05f) << "sample " << i;
      // Filtering is linear and every green texel is twice the red one, so the expected value and
      // the tolerance both double.
      EXPECT_NEAR(samples[2 * i + 1], 2 * want, 0.1f) << "sample " << i;
    }
    // The left-edge sample is the mean of columns 0 and 5 of row 1.
    EXPECT_NEAR(samples[4], (values[6] + values[11]) / 2, 0.05f);
  }
}

TEST_F(StandinTest, TimestampsResolveInOrderWithAFrequency) {
  D3D12_QUERY_HEAP_DESC qd{D3D12_QUERY_HEAP_TYPE_TIMESTAMP, 2, 0};
  ComPtr<ID3D12QueryHeap> queries;
  ASSERT_EQ(device->CreateQueryHeap(&qd, IID_PPV_ARGS(queries.ReleaseAndGetAddressOf())), S_OK);
  // Two 64-bit ticks fill the 16 bytes, and a readback heap lets the CPU map them directly.
  auto results = Buffer(16, D3D12_HEAP_TYPE_READBACK);
  auto scratch = Buffer(1 << 20), scratch2 = Buffer(1 << 20);
  list->EndQuery(queries.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 0);
  // Gives the GPU some work between the two timestamps. What the buffers contain does not matter.
  list->CopyBufferRegion(scratch2.Get(), 0, scratch.Get(), 0, 1 << 20);
  list->EndQuery(queries.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 1);
  // Recorded after both queries have ended; it writes query 0 at byte 0 and query 1 at byte 8.
  list->ResolveQueryData(queries.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 0, 2, results.Get(), 0);
  ASSERT_EQ(Run(), S_OK);
  uint64_t* ticks = nullptr;
  ASSERT_EQ(results->Map(0, nullptr, reinterpret_cast<void**>(&ticks)), S_OK);
  EXPECT_GT(ticks[0], 0u);
  // Equal ticks pass, as only the order is checked, not that the copy took measurable time.
  EXPECT_GE(ticks[1], ticks[0]);
  results->Unmap(0, nullptr);
  UINT64 frequency = 0;
  EXPECT_EQ(queue->GetTimestampFrequency(&frequency), S_OK);
  EXPECT_GT(frequency, 0u);
}

TEST_F(StandinTest, ResourcesDescribeThemselvesAndKeepTheirNames) {
  auto texture = Texture(20, 12, DXGI_FORMAT_R16G16B16A16_FLOAT, 0);
  const D3D12_RESOURCE_DESC desc = texture->GetDesc();
  // Each level halves and rounds down, to at least 1: 20x12, 10x6, 5x3, 2x1, 1x1.
  EXPECT_EQ(desc.MipLevels, 5) << "MipLevels 0 means the full chain: 20x12 down to 1x1";
  EXPECT_EQ(desc.Format, DXGI_FORMAT_R16G16B16A16_FLOAT);
  EXPECT_TRUE(desc.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  EXPECT_EQ(texture->SetName(L"history"), S_OK);
  EXPECT_EQ(standin::DebugName(texture.Get()), "history");
  UINT size = 0;
  // With a null destination the call only reports the size needed, in bytes: seven letters and the
  // terminator.
  EXPECT_EQ(texture->GetPrivateData(WKPDID_D3DDebugObjectNameW, &size, nullptr), S_OK);
  EXPECT_EQ(size, 8 * sizeof(WCHAR));

  // Objects keep their device alive and answer for their interface chain.
  ComPtr<ID3D12Device> owner;
  EXPECT_EQ(texture->GetDevice(IID_PPV_ARGS(owner.ReleaseAndGetAddressOf())), S_OK);
  EXPECT_EQ(owner.Get(), device.Get());
  ComPtr<ID3D12Pageable> pageable;
  EXPECT_EQ(texture->QueryInterface(IID_PPV_ARGS(pageable.ReleaseAndGetAddressOf())), S_OK);
  ComPtr<ID3D12Fence> not_a_fence;
  // A fence is not in a resource's inheritance chain, so the query must be refused, unlike the one
  // for ID3D12Pageable, which is a base of ID3D12Resource.
  EXPECT_EQ(texture->QueryInterface(IID_PPV_ARGS(not_a_fence.ReleaseAndGetAddressOf())), E_NOINTERFACE);
  ComPtr<ID3D12Device1> newer;
  EXPECT_EQ(device->QueryInterface(IID_PPV_ARGS(newer.ReleaseAndGetAddressOf())), E_NOINTERFACE);
}

TEST_F(StandinTest, MethodsOutsideTheSubsetFailLoudly) {
  // The refused call below leaves an error in the validation record on purpose, so this test does
  // not expect a clean one.
  expect_clean = false;
  D3D12_GRAPHICS_PIPELINE_STATE_DESC gd{};
  ComPtr<ID3D12PipelineState> pso;
  EXPECT_EQ(device->CreateGraphicsPipelineState(&gd, IID_PPV_ARGS(pso.ReleaseAndGetAddressOf())), E_NOTIMPL);
  // The message must name the method, so that a caller who ignores the HRESULT can still find
  // which call was refused.
  EXPECT_TRUE(ErrorMentions({"ID3D12Device::CreateGraphicsPipelineState", "not implemented"}));
}

}  // namespace
}  // namespace qvx::taau::standin_test
