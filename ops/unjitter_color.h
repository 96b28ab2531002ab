// ORXTAAUUnjitterColor: blends the sub-pixel camera jitter out of the current frame's colour.
#pragma once

#include <cstdint>
#include <memory>

#include "gpu/compute_kernel.h"
#include "gpu/platform_api.h"
#include "ops/declared_outputs.h"
#include "plugin/records.h"

namespace qvx::taau::details {

// Root constants of the unjitter kernel; height comes before width. The size is fixed at
// create, the plane counts of the colour and output views at prepare.
struct UnjitterConstants {
  uint32_t height;
  uint32_t width;
  uint32_t input_planes;
  uint32_t output_planes;
};

inline constexpr uint32_t kUnjitterConstantCount = sizeof(UnjitterConstants) / sizeof(uint32_t);
static_assert(sizeof(UnjitterConstants) % 16 == 0, "root constants bind whole 16-byte registers");

class UnjitterColorOp {
 public:
  static constexpr char kName[] = "ORXTAAUUnjitterColor";
  static constexpr bool kInferTypesRaises = false;

  static void InferTypes(const TypeInferenceContext& context);
  // The shape checks of create, raised as create raises them, and the outputs it declares; the
  // tools, the Python sessions and the CPU twin ask it too.
  static DeclaredOutputs CheckInputs(const TensorInfo& color);
  void Create(const OpCreateContext& context);
  void Prepare(const OpPrepareContext& context);
  void Dispatch(const OpDispatchContext& context);

  // First member: the instance's address is the root-constant data at dispatch.
  UnjitterConstants constants{};
  std::unique_ptr<ComputeKernel> kernel;
  // Set by a prepare that completed; cleared when a prepare starts.
  bool prepared = false;
  // Platform functions for compilation and serialisation; null means the real imports.
  const PlatformApi* platform = nullptr;
};

}  // namespace qvx::taau::details
