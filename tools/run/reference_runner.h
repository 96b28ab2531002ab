// The operators on the CPU: the reference implementations of their shaders, with the shape
// checks of the operators' create, so that a machine without a GPU makes the GPU's numbers within
// the bounds the README gives (a few ulps, not bit for bit).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "cpu/copy_to_texture.h"
#include "cpu/reproject_history.h"
#include "cpu/row_pool.h"
#include "cpu/upsample_shader.h"
#include "tools/run/operators.h"

namespace qvx::taau::host {

// One input of RunElements: its extents and its elements' bytes in the call's element type.
struct ElementView {
  std::vector<uint64_t> shape;
  std::span<const uint8_t> bytes;
};

class ReferenceRunner : public OperatorRunner {
 public:
  // The output rows are split over threads (>= 1) kept for the runner's life; the numbers are
  // the same for every count.
  explicit ReferenceRunner(uint32_t threads = reference::DefaultThreadCount());

  std::vector<NpyArray> Run(const OperatorSpec& op, const std::vector<NpyArray>& inputs,
                            NpyDType dtype) override;
  // The same on element bytes of dtype (kDTypeFloat32 or kDTypeFloat16), which the kernels read
  // and write themselves, float16 included: outputs are the bytes of arrays of the shapes create declares, and
  // every element is written (0 where the operator leaves one alone), so they need not be
  // cleared first. What else the call needs is kept for the next.
  void RunElements(const OperatorSpec& op, std::span<const ElementView> inputs, int32_t dtype,
                   std::span<const std::span<uint8_t>> outputs);
  std::string Description() const override;
  uint32_t threads() const { return pool_->threads(); }

  // Element bytes of dtype (float32 or float16) to floats and back, on the runner's threads.
  std::vector<float> DecodeElements(std::span<const uint8_t> bytes, int32_t dtype);
  std::vector<uint8_t> EncodeElements(std::span<const float> values, int32_t dtype);

 private:
  std::unique_ptr<reference::RowPool> pool_;
  // Storage kept between calls (fresh memory is zeroed and mapped in on one thread): the
  // float16 inputs as their views read them, the reprojection's texture, the upsample's column
  // plan and each thread's scratch buffers. Calls take turns.
  std::mutex mutex_;
  NpyArray converted_[2];
  reference::RgbaTexture texture_;
  reference::UpsampleColumns columns_;
  std::vector<reference::ReprojectScratch> reproject_scratch_;  // one per thread of the pool
  std::vector<reference::UpsampleScratch> upsample_scratch_;
};

}  // namespace qvx::taau::host
