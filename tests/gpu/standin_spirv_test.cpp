// The stand-in's SPIR-V module: reflection of a compiled shader's bindings, and the rewriting
// of storage formats per bound view, checked by reflecting again and by the SPIR-V validator.
#include <gtest/gtest.h>
#include <spirv-tools/libspirv.h>
#include <spirv/unified1/spirv.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "standin/spirv.h"
#include "tests/gpu/standin_harness.h"

namespace qvx::taau::standin_test {
namespace {

using standin::details::BindingKind;
using standin::details::ReflectShader;
using standin::details::RewriteImageFormats;
using standin::details::ShaderReflection;

// Two typed buffers of one declaration share an image type; the texture writes RGBA.
constexpr char kShader[] = R"(
struct Constants { uint4 sizes; float2 scale; };
ConstantBuffer<Constants> g_constants : register(b0);
RWBuffer<float> g_first : register(u1);
RWBuffer<float> g_second : register(u2);
RWTexture2D<float4> g_image : register(u3);
Texture2D<float4> g_source : register(t4);
SamplerState g_sampler : register(s5);

[numthreads(8, 8, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  float v = g_first[id.x] * g_constants.scale.x;
  g_second[id.x] = v;
  g_image[id.xy] = g_source.SampleLevel(g_sampler, float2(0.5, 0.5), 0) * v;
}
)";

// SPIR-V is a stream of 32-bit words, so the byte size is divided by 4. Copying avoids relying on
// the alignment of the blob's memory. The blob must not be null.
std::vector<uint32_t> Words(ID3DBlob* blob) {
  std::vector<uint32_t> words(blob->GetBufferSize() / 4);
  std::memcpy(words.data(), blob->GetBufferPointer(), words.size() * 4);
  return words;
}

// Checks a module against the Vulkan 1.1 rules. An empty result means valid; a failure gives a
// non-empty text even when the validator supplies no diagnostic.
std::string Validate(const std::vector<uint32_t>& words) {
  spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_1);
  spv_diagnostic diagnostic = nullptr;
  const spv_result_t result = spvValidateBinary(context, words.data(), words.size(), &diagnostic);
  // The message belongs to the diagnostic, so it is copied into the string before the diagnostic
  // is destroyed.
  std::string text = result == SPV_SUCCESS ? "" : (diagnostic ? diagnostic->error : "invalid");
  spvDiagnosticDestroy(diagnostic);
  spvContextDestroy(context);
  return text;
}

// Looks up by binding number alone and ignores the set. The pointer refers into r and is valid
// only while its bindings stay unchanged; it is null when there is no match.
const standin::details::ShaderBinding* Find(const ShaderReflection& r, uint32_t binding) {
  for (const auto& b : r.bindings) {
    if (b.binding == binding) return &b;
  }
  return nullptr;
}

// Needs no device, so it does not derive from StandinTest. Each test starts from a freshly
// compiled module and its reflection.
class StandinSpirvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto blob = Compile(kShader, "spirv");
    // Compile reports a failure without stopping, so this check keeps Words from reading a null
    // blob. A fatal failure in SetUp also keeps the test body from running.
    ASSERT_TRUE(blob);
    words = Words(blob.Get());
    // ReflectShader returns an error text, and empty means success.
    ASSERT_EQ(ReflectShader(words, &reflection), "");
  }
  std::vector<uint32_t> words;
  ShaderReflection reflection;
};

// A register's number becomes its binding number whatever its class: b0 is 0, u3 is 3, t4 is 4.
// The shader therefore uses no number twice, and Find can identify a resource by number.
TEST_F(StandinSpirvTest, ReflectsRegistersAsBindingsWithKindsNamesAndSizes) {
  EXPECT_EQ(reflection.entry_point, "main");
  EXPECT_EQ(reflection.local_size[0], 8u);
  struct Expected {
    uint32_t binding;
    BindingKind kind;
    const char* name;
  };
  const Expected expected[] = {{0, BindingKind::kUniformBuffer, "g_constants"},
                               {1, BindingKind::kStorageTexelBuffer, "g_first"},
                               {2, BindingKind::kStorageTexelBuffer, "g_second"},
                               {3, BindingKind::kStorageImage, "g_image"},
                               {4, BindingKind::kSampledImage, "g_source"},
                               {5, BindingKind::kSampler, "g_sampler"}};
  // The loop below only looks for expected bindings, so an additional one would be noticed only by
  // this count.
  ASSERT_EQ(reflection.bindings.size(), std::size(expected));
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const auto* b = Find(reflection, e.binding);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->set, 0u);
    EXPECT_EQ(b->kind, e.kind);
    EXPECT_EQ(b->name, e.name);
  }
  // 16 bytes for the uint4 and 8 for the float2 make 24; the size is not rounded up to a multiple
  // of 16.
  EXPECT_EQ(Find(reflection, 0)->block_size, 24u) << "uint4 then float2";
  // The formats that follow from the declarations: one 32-bit float for RWBuffer<float>, four for
  // RWTexture2D<float4>. The first case of the next test counts as unchanged because of these.
  EXPECT_EQ(Find(reflection, 1)->format, static_cast<uint32_t>(spv::ImageFormatR32f));
  EXPECT_EQ(Find(reflection, 3)->format, static_cast<uint32_t>(spv::ImageFormatRgba32f));
}

// Each case gives the first buffer, the second buffer and the image a format; the rewritten
// module must validate and reflect exactly those formats.
TEST_F(StandinSpirvTest, RewritesEachBindingToItsViewFormatAndStaysValid) {
  struct Case {
    uint32_t first, second, image;
  };
  const Case cases[] = {
      {spv::ImageFormatR32f, spv::ImageFormatR32f, spv::ImageFormatRgba32f},  // unchanged
      {spv::ImageFormatR16f, spv::ImageFormatR32f, spv::ImageFormatRgba32f},  // a shared type split
      {spv::ImageFormatR32f, spv::ImageFormatR16f, spv::ImageFormatRgba16f},
      {spv::ImageFormatR16f, spv::ImageFormatR16f, spv::ImageFormatRgba16f},  // both moved together
  };
  // The compiled module must be valid to begin with, so that an error inside the loop can be put
  // down to the rewriting.
  ASSERT_EQ(Validate(words), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "/" + std::to_string(c.second) + "/" + std::to_string(c.image));
    // Formats are assigned per variable id, taken from the reflection of the original module. Each
    // case starts again from the original words, so no case builds on the one before. In the
    // second case only g_first moves to R16f, and g_second must keep R32f although both were
    // declared with one type.
    auto rewritten = RewriteImageFormats(words, {{Find(reflection, 1)->variable, c.first},
                                                 {Find(reflection, 2)->variable, c.second},
                                                 {Find(reflection, 3)->variable, c.image}});
    EXPECT_EQ(Validate(rewritten), "");
    ShaderReflection after;
    ASSERT_EQ(ReflectShader(rewritten, &after), "");
    EXPECT_EQ(Find(after, 1)->format, c.first);
    EXPECT_EQ(Find(after, 2)->format, c.second);
    EXPECT_EQ(Find(after, 3)->format, c.image);
    // The sampled texture is not in the list of rewrites, so it must come through as the same kind
    // of binding.
    EXPECT_EQ(Find(after, 4)->kind, BindingKind::kSampledImage);
  }
}

}  // namespace
}  // namespace qvx::taau::standin_test
