// What the bench's probe sees an operator run on the stand-in: every view its kernels bind,
// the reprojection's history texture included, sized by its format.
#include <gtest/gtest.h>

#include "tools/bench/probe.h"
#include "tools/run/operators.h"
#include "tools/run/session.h"

namespace qvx::taau::host {
namespace {

TEST(GpuBenchProbe, SeesEveryViewTheKernelsBind) {
  GpuSession session(TAAU_PLUGIN_PATH);
  Host& host = session.host();
  // Render size 8 x 4, output 16 x 8 (128 pixels).
  struct Case {
    std::string_view op;
    int32_t dtype;
    uint64_t bytes;  // per kernel view: tensors, jitter, and for the reprojection the texture twice
    int textures;
  };
  const Case cases[] = {
      {kUnjitterColor, kDTypeFloat32, (3 * 32 + 2 + 3 * 32) * 4, 0},
      {kUpsample, kDTypeFloat16, (3 * 32 + 2 + 3 * 128 + 128) * 2, 0},
      {kReprojectHistory, kDTypeFloat32, (3 * 128 + 4 * 128 + 4 * 128 + 2 * 32 + 3 * 128 + 128) * 4, 2},
      {kReprojectHistory, kDTypeFloat16, (3 * 128 + 4 * 128 + 4 * 128 + 2 * 32 + 3 * 128 + 128) * 2, 2},
  };
  for (const Case& c : cases) {
    const std::string op(c.op);
    std::vector<TensorValue> inputs;
    if (op == kReprojectHistory) {
      inputs = {{NchwInfo(c.dtype, 1, 3, 8, 16), std::vector<float>(3 * 128, 0.5f)},
                {NchwInfo(c.dtype, 1, 2, 4, 8), std::vector<float>(2 * 32, 0.25f)}};
    } else {
      inputs = {{NchwInfo(c.dtype, 1, 3, 4, 8), std::vector<float>(3 * 32, 0.5f)},
                {NchwInfo(c.dtype, 1, 1, 1, 2), {0.3f, -0.2f}}};
    }
    const uint32_t free_slots = host.device().descriptor_slots().free_count();
    const ProbedOperator probe = ProbeOperator(host, op, inputs);
    EXPECT_EQ(host.device().descriptor_slots().free_count(), free_slots) << op << ": slots kept";
    EXPECT_EQ(probe.bytes(), c.bytes) << op << " " << c.dtype;
    int textures = 0;
    for (const ProbedKernel& k : probe.kernels) {
      EXPECT_FALSE(k.bytecode.empty()) << op;
      for (const ProbedTable& t : k.tables) {
        textures += t.view.kind == ViewKind::kTextureUav || t.view.kind == ViewKind::kTextureSrv;
      }
    }
    EXPECT_EQ(textures, c.textures) << op;
    EXPECT_EQ(probe.output_width, op == kUnjitterColor ? 8u : 16u) << op;
  }
}

}  // namespace
}  // namespace qvx::taau::host
