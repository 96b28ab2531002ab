// A tensor as the host owns it: a default-heap buffer with unordered access holding NCHW
// float32 or float16 elements (other element codes are stored as 32-bit words).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "host/device.h"
#include "plugin/records.h"

namespace qvx::taau::host {

using details::TensorInfo;

// Product of the four extents without 32-bit wrap-around.
uint64_t ExtentProduct(const TensorInfo& info);
// 2 for float16, 4 for everything else.
uint32_t ElementSize(int32_t dtype);

// NaN bit patterns written before a dispatch: an element the shader should have written
// and did not, or one it must not touch and did, shows up.
inline constexpr uint32_t kSentinelFloat32 = 0x7FA5A5A5u;
inline constexpr uint16_t kSentinelFloat16 = 0x7DA5u;

class Tensor {
 public:
  // element_count 0: the product of the extents. The buffer holds at least one element.
  Tensor(Device& device, const TensorInfo& info, uint64_t element_count = 0);
  Tensor(Tensor&&) noexcept = default;
  Tensor& operator=(Tensor&&) noexcept = default;

  const TensorInfo& info() const { return info_; }
  ID3D12Resource* resource() const { return buffer_.Get(); }
  uint64_t element_count() const { return element_count_; }
  uint32_t element_size() const { return ElementSize(info_.dtype); }
  uint64_t byte_size() const { return element_count_ * element_size(); }

  // Writes values from element 0, converted to float16 for float16 tensors.
  void Upload(std::span<const float> values);
  void UploadBytes(std::span<const uint8_t> bytes);
  // Every element, float16 widened to float.
  std::vector<float> Read();
  std::vector<uint8_t> ReadBytes();
  // Record a copy of the first bytes between staging and the tensor, for a submission of the
  // caller's; HostError when they exceed either.
  void RecordUpload(const UploadBuffer& staging, uint64_t bytes);
  void RecordReadback(const ReadbackBuffer& staging, uint64_t bytes);

  void FillSentinel();
  // How many elements still hold the sentinel.
  uint64_t CountSentinel();

 private:
  Device* device_;
  TensorInfo info_;
  uint64_t element_count_;
  ComPtr<ID3D12Resource> buffer_;
  D3D12_RESOURCE_STATES state_ = D3D12_RESOURCE_STATE_COMMON;
};

// Host-side bytes of values in dtype's element format.
std::vector<uint8_t> EncodeElements(std::span<const float> values, int32_t dtype);
std::vector<float> DecodeElements(std::span<const uint8_t> bytes, int32_t dtype);

}  // namespace qvx::taau::host
