// ORXTAAUReprojectHistory: reprojects the high-resolution history colour along the dilated
// low-resolution velocity, and writes a mask of the pixels whose history lies on screen.
// Two kernels: a copy of the history tensor into an RGBA texture the operator owns, then the
// reprojection, which samples that texture through a bilinear sampler.
#pragma once

#include <cstdint>
#include <memory>

#include "gpu/com_ptr.h"
#include "gpu/compute_kernel.h"
#include "gpu/platform_api.h"
#include "ops/declared_outputs.h"
#include "plugin/platform.h"
#include "plugin/records.h"

namespace qvx::taau::details {

// Root constants of the copy kernel.
struct CopyConstants {
  uint32_t dims_nchw[4];
  uint32_t in_strides_nchw[4];
};

// Root constants of the reprojection kernel; each width comes before its height. The
// reciprocals are the correctly rounded float32 ones, the same for every thread.
struct ReprojectConstants {
  uint32_t src_width;
  uint32_t src_height;
  uint32_t dst_width;
  uint32_t dst_height;
  float src_inv_width;
  float src_inv_height;
  float dst_inv_width;
  float dst_inv_height;
};

inline constexpr uint32_t kCopyConstantCount = sizeof(CopyConstants) / sizeof(uint32_t);
inline constexpr uint32_t kReprojectConstantCount = sizeof(ReprojectConstants) / sizeof(uint32_t);
static_assert(sizeof(CopyConstants) % 16 == 0 && sizeof(ReprojectConstants) % 16 == 0,
              "root constants bind whole 16-byte registers");

class ReprojectHistoryOp {
 public:
  static constexpr char kName[] = "ORXTAAUReprojectHistory";
  static constexpr bool kInferTypesRaises = true;

  static void InferTypes(const TypeInferenceContext& context);
  // The shape checks of create, raised as create raises them, and the outputs it declares; the
  // tools, the Python sessions and the CPU twin ask it too.
  static DeclaredOutputs CheckInputs(const TensorInfo& history, const TensorInfo& velocity);
  void Create(const OpCreateContext& context);
  void Prepare(const OpPrepareContext& context);
  void Dispatch(const OpDispatchContext& context);

  // Destroyed in reverse order: reprojection kernel, copy kernel, then the texture.
  ComPtr<ID3D12Resource> history_texture;
  CopyConstants copy_constants{};
  std::unique_ptr<ComputeKernel> copy_kernel;
  ReprojectConstants reproject_constants{};
  std::unique_ptr<ComputeKernel> reproject_kernel;
  // Set by a prepare that completed; cleared when a prepare starts building kernels.
  bool prepared = false;
  // Platform functions for compilation and serialisation; null means the real imports.
  const PlatformApi* platform = nullptr;
};

}  // namespace qvx::taau::details
