// The bench's static instruments: the shader cost counter on small known shaders, and outputs
// per thread as they follow from a kernel's grid.
#include <gtest/gtest.h>

#include <string>

#include "gpu/shader_compiler.h"
#include "tools/bench/probe.h"
#include "tools/bench/static_cost.h"
#include "tools/io/npy.h"

namespace qvx::taau::host {
namespace {

// Wraps body as the last statements of one fixed compute shader, so the tests differ only in what
// they add. The thread returns early when dtid.x reaches count, which gives each body a bounds
// check in front of it. The read of count from the constant buffer is not part of the expected
// memory figures: two loads and a store give 3.
std::string Shader(const std::string& body) {
  return "cbuffer g_constants : register(b0) { uint count; };\n"
         "RWBuffer<float> g_in : register(u1);\n"
         "RWBuffer<float> g_out : register(u2);\n"
         "groupshared float g_tile[64];\n"
         "[numthreads(4, 2, 1)]\n"
         "void main(uint3 dtid : SV_DispatchThreadID, uint gi : SV_GroupIndex) {\n"
         "  if (dtid.x >= count) return;\n" +
         body + "\n}\n";
}

// The cost of a shader with body; nothing where this build cannot count.
std::optional<ShaderCost> Count(const std::string& body, std::string* why) {
  const std::string text = Shader(body);
  const std::vector<uint8_t> code = details::CompileShader({"bench_test.hlsl", text}, {});
  return CountShaderCost(code, why);
}

// Costs are those of a thread that passes the bounds check and enters its guards. Loops with a
// known trip count multiply their contents, and a guard that depends on the counter adds its
// contents just for the trips where it holds.
TEST(BenchStatic, CountsWhatAnInteriorThreadIssues) {
  struct Case {
    const char* name;
    const char* body;
    double memory, transcendental, divide;
    uint32_t loops, unknown_trips;
  };
  // Worked figures for memory: five trips of one load plus the final store give 6; four loads plus
  // a store on trip 2 give 5; in kDir just the last entry is above 0, so one store remains. The
  // shared memory case has two loads and two stores, and its barrier adds nothing.
  const Case cases[] = {
      {"straight line, early exit left out", "g_out[dtid.x] = g_in[dtid.x] + g_in[dtid.x + 1];", 3, 0, 0, 0, 0},
      {"exp and divide", "g_out[dtid.x] = exp(g_in[dtid.x]) / g_in[0];", 3, 1, 1, 0, 0},
      {"a guard counts as taken", "if (g_in[0] > 0) g_out[dtid.x] = 1;", 2, 0, 0, 0, 0},
      {"a loop counts its trips",
       "float sum = 0; [loop] for (uint i = 0; i < 5; ++i) sum += g_in[dtid.x + i]; g_out[dtid.x] = sum;", 6, 0, 0, 1,
       0},
      {"a guard on the counter counts on its trip only",
       "[loop] for (uint i = 0; i != 4; ++i) { float v = g_in[dtid.x + i]; if (i == 2) g_out[dtid.x] = v; }", 5, 0, 0,
       1, 0},
      {"a guard on a constant table indexed by the counter",
       "const int kDir[3] = {-1, 0, 1}; [loop] for (uint i = 0; i < 3; ++i) "
       "{ if (kDir[i] > 0) g_out[dtid.x + i] = 1; }",
       1, 0, 0, 1, 0},
      {"a loop bound by a constant of the dispatch counts once",
       "[loop] for (uint i = 0; i < count; ++i) g_out[dtid.x + i] = 0;", 1, 0, 0, 0, 1},
      {"shared memory",
       "g_tile[gi] = g_in[dtid.x]; GroupMemoryBarrierWithGroupSync(); g_out[dtid.x] = g_tile[63 - gi];", 4, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::string why;
    const std::optional<ShaderCost> cost = Count(c.body, &why);
    // The skip leaves the whole test, not just this case, since a build that cannot count has
    // nothing to compare.
    if (!cost) GTEST_SKIP() << why;
    EXPECT_EQ(cost->memory, c.memory) << c.name;
    EXPECT_EQ(cost->transcendental, c.transcendental) << c.name;
    EXPECT_EQ(cost->divide, c.divide) << c.name;
    EXPECT_EQ(cost->loops, c.loops) << c.name;
    EXPECT_EQ(cost->unknown_trips, c.unknown_trips) << c.name;
    EXPECT_GT(cost->alu, 0) << c.name;  // the bounds check at least
    EXPECT_EQ(cost->local_size[0], 4u) << c.name;
    EXPECT_EQ(cost->local_size[1], 2u) << c.name;
    EXPECT_EQ(cost->local_size[2], 1u) << c.name;
  }
}

// Both shaders share the loads, the bounds check and a dot product, so subtracting their costs
// cancels whatever those add and leaves the extra multiply.
TEST(BenchStatic, CountsAluLanesOfVectors) {
  const std::string load = "float4 v = float4(g_in[0], g_in[1], g_in[2], g_in[3]);";
  std::string why;
  const std::optional<ShaderCost> dot = Count(load + "g_out[dtid.x] = dot(v, v);", &why);
  if (!dot) GTEST_SKIP() << why;
  const std::optional<ShaderCost> scaled_dot = Count(load + "g_out[dtid.x] = dot(v * v, v);", &why);
  ASSERT_TRUE(scaled_dot);
  EXPECT_EQ(scaled_dot->alu - dot->alu, 4);  // the four lanes of v * v
}

TEST(BenchStatic, MalformedBytecodeIsAnError) {
  std::string why;
  // Probes with an empty body first: the errors below are expected from a build that can count.
  if (!Count("", &why)) GTEST_SKIP() << why;
  // A header alone (no entry point), then an instruction claiming more words than follow.
  const std::vector<uint8_t> header = {0x03, 0x02, 0x23, 0x07, 0, 0, 1, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> truncated = header;
  // Four bytes are a single word, so 63 of the claimed words are absent.
  truncated.insert(truncated.end(), {0x11, 0, 0x40, 0});  // OpCapability of 64 words
  const struct {
    std::vector<uint8_t> bytecode;
    const char* error;
  } cases[] = {
      {header, "no compute entry point"},
      {truncated, "truncated"},
      {{0x44, 0x58, 0x42, 0x43, 0, 0, 0, 0}, "not SPIR-V"},
  };
  for (const auto& c : cases) {
    try {
      CountShaderCost(c.bytecode, &why);
      // Reached when nothing was thrown; the failure is recorded and the remaining cases still
      // run.
      ADD_FAILURE() << "counted: " << c.error;
    } catch (const ToolError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(BenchStatic, OutputsPerThreadFollowFromTheGrid) {
  struct Case {
    uint32_t extent, groups, local;
    double outputs;
  };
  // Threads along the axis are groups times local, and the expected ratio is exact although the
  // last group may overhang. 540 over 68 groups of 8 is 540 / 544, which must come out as 1, and
  // 1080 over the same 544 threads as 2.
  const Case cases[] = {
      {1920, 240, 8, 1},
      {540, 68, 8, 1},  // the last group cut by the edge
      {1920, 120, 8, 2},
      {540, 34, 8, 2},
      {1080, 68, 8, 2},
      {100, 25, 8, 0.5},  // two threads per output
      {12, 1, 8, 2},      // one group: the smallest count that fits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OutputsPerThreadAlong(c.extent, c.groups, c.local), c.outputs)
        << c.extent << " over " << c.groups << " groups of " << c.local;
  }
}

}  // namespace
}  // namespace qvx::taau::host
