// ORXTAAUReprojectHistory: reprojects the high-resolution history colour along the dilated
// low-resolution velocity, and writes a mask of the pixels whose history lies on screen.
#pragma once

#include <cstdint>

#include "gpu/com_ptr.h"
#include "plugin/platform.h"
#include "plugin/records.h"

namespace qvx::taau::details {

// Root constants of the copy kernel.
struct CopyConstants {
  uint32_t dims_nchw[4];
  uint32_t in_strides_nchw[4];
};

// Root constants of the reprojection kernel; each width comes before its height.
struct ReprojectConstants {
  uint32_t src_width;
  uint32_t src_height;
  uint32_t dst_width;
  uint32_t dst_height;
};

class ReprojectHistoryOp {
 public:
  static constexpr char kName[] = "ORXTAAUReprojectHistory";
  static constexpr bool kInferTypesRaises = true;

  static void InferTypes(const TypeInferenceContext& context);
  void Create(const OpCreateContext& context);
  void Prepare(const OpPrepareContext& context);
  void Dispatch(const OpDispatchContext& context);

  ComPtr<ID3D12Resource> history_texture;
  CopyConstants copy_constants;
  ReprojectConstants reproject_constants;
};

}  // namespace qvx::taau::details
