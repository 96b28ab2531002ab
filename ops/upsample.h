// ORXTAAUUpsample: 2x jitter-aware Gaussian upsample of the colour plus a temporal weight.
#pragma once

#include <cstdint>
#include <memory>

#include "gpu/compute_kernel.h"
#include "gpu/platform_api.h"
#include "ops/declared_outputs.h"
#include "plugin/records.h"

namespace qvx::taau::details {

// Root constants of the upsample kernel; heights come before widths. The sizes and the factor
// are fixed at create, the plane counts of the colour, upsampled colour and weight views at
// prepare.
struct UpsampleConstants {
  uint32_t src_height;
  uint32_t src_width;
  uint32_t dst_height;
  uint32_t dst_width;
  uint32_t input_planes;
  uint32_t upsampled_planes;
  uint32_t weight_planes;
  // The Gaussian's exp2 factor per squared distance in input pixels: -0.5 / (0.47 * 0.47)
  // times log2(e), each step in float32.
  float exp2_input_factor;
};

inline constexpr uint32_t kUpsampleConstantCount = sizeof(UpsampleConstants) / sizeof(uint32_t);
static_assert(sizeof(UpsampleConstants) % 16 == 0, "root constants bind whole 16-byte registers");

class UpsampleOp {
 public:
  static constexpr char kName[] = "ORXTAAUUpsample";
  static constexpr bool kInferTypesRaises = false;

  static void InferTypes(const TypeInferenceContext& context);
  // The shape checks of create, raised as create raises them, and the outputs it declares; the
  // tools, the Python sessions and the CPU twin ask it too.
  static DeclaredOutputs CheckInputs(const TensorInfo& color);
  void Create(const OpCreateContext& context);
  void Prepare(const OpPrepareContext& context);
  void Dispatch(const OpDispatchContext& context);

  // First member: the instance's address is the root-constant data at dispatch.
  UpsampleConstants constants{};
  std::unique_ptr<ComputeKernel> kernel;
  // Set by a prepare that completed; cleared when a prepare starts.
  bool prepared = false;
  // Platform functions for compilation and serialisation; null means the real imports.
  const PlatformApi* platform = nullptr;
};

}  // namespace qvx::taau::details
