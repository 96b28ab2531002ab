/*
 * Creates GPU buffers for tensors and moves their contents to and from host memory, converting
 * between float and the stored element format. Float transfers go through EncodeElements or
 * DecodeElements and then the byte versions, which call the Device. The constructor fixes the
 * element count, and the upload and recorded-copy methods check their byte counts against the size
 * that follows from it. The sentinel pair brackets a dispatch: fill before it, count after it.
 */
#include "host/tensor.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "host/half.h"
#include "host/host_error.h"

namespace qvx::taau::host {

// An extent of 0 makes the product 0, which the Tensor constructor raises to 1.
uint64_t ExtentProduct(const TensorInfo& info) {
  uint64_t product = 1;
  for (uint32_t d : info.dims) product *= d;
  return product;
}

uint32_t ElementSize(int32_t dtype) { return dtype == details::kDTypeFloat16 ? 2 : 4; }

std::vector<uint8_t> EncodeElements(std::span<const float> values, int32_t dtype) {
  std::vector<uint8_t> bytes(values.size() * ElementSize(dtype));
  if (dtype == details::kDTypeFloat16) {
    for (size_t i = 0; i < values.size(); ++i) {
      const uint16_t half = FloatToHalf(values[i]);
      std::memcpy(bytes.data() + 2 * i, &half, 2);
    }
  } else if (!values.empty()) {
    // For codes other than float16 the float's bits are copied unchanged, with no conversion to an
    // integer type. The guard keeps a possibly null data() of an empty span from memcpy.
    std::memcpy(bytes.data(), values.data(), bytes.size());
  }
  return bytes;
}

std::vector<float> DecodeElements(std::span<const uint8_t> bytes, int32_t dtype) {
  const uint32_t size = ElementSize(dtype);
  // Division drops an incomplete last element: 10 bytes of float32 give 2 values, and only 8 bytes
  // are copied.
  std::vector<float> values(bytes.size() / size);
  if (dtype == details::kDTypeFloat16) {
    for (size_t i = 0; i < values.size(); ++i) {
      uint16_t half;
      std::memcpy(&half, bytes.data() + 2 * i, 2);
      values[i] = HalfToFloat(half);
    }
  } else if (!values.empty()) {
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  }
  return values;
}

Tensor::Tensor(Device& device, const TensorInfo& info, uint64_t element_count)
    : device_(&device), info_(info), element_count_(element_count != 0 ? element_count : ExtentProduct(info)) {
  // D3D12 makes no buffer of 0 bytes, so an empty tensor still gets room for one element.
  element_count_ = std::max<uint64_t>(element_count_, 1);
  // Far beyond any frame this host drives; refuse rather than ask the device for it.
  constexpr uint64_t kMaxBytes = uint64_t{1} << 32;
  // Dividing the limit avoids a product that could wrap. It allows 2^30 elements of 4 bytes or
  // 2^31 of 2 bytes, exactly 4 GiB.
  if (element_count_ > kMaxBytes / element_size()) {
    throw HostError("tensor of " + std::to_string(element_count_) + " elements is too large");
  }
  buffer_ = device.CreateBuffer(byte_size(), D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS,
                                D3D12_RESOURCE_STATE_COMMON, "tensor");
  // Tensors rest in the state the plug-in's views use. Submitted at once, so that no
  // recorded barrier outlives a tensor destroyed before the next submission.
  device.Transition(buffer_.Get(), state_, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  device.Submit();
}

void Tensor::Upload(std::span<const float> values) { UploadBytes(EncodeElements(values, info_.dtype)); }

void Tensor::UploadBytes(std::span<const uint8_t> bytes) {
  // Fewer bytes than the tensor holds are accepted. For float16 the count is taken after encoding,
  // so 4 values need 8 bytes.
  if (bytes.size() > byte_size()) {
    throw HostError("cannot upload " + std::to_string(bytes.size()) + " bytes into a tensor of " +
                    std::to_string(byte_size()));
  }
  device_->Upload(buffer_.Get(), state_, bytes);
}

void Tensor::RecordUpload(const UploadBuffer& staging, uint64_t bytes) {
  // Checked first, so a refused copy records nothing.
  if (bytes > byte_size()) {
    throw HostError("cannot upload " + std::to_string(bytes) + " bytes into a tensor of " + std::to_string(byte_size()));
  }
  device_->RecordUpload(buffer_.Get(), state_, staging, bytes);
}

void Tensor::RecordReadback(const ReadbackBuffer& staging, uint64_t bytes) {
  if (bytes > byte_size()) {
    throw HostError("cannot read " + std::to_string(bytes) + " bytes from a tensor of " + std::to_string(byte_size()));
  }
  device_->RecordReadback(buffer_.Get(), state_, staging, bytes);
}

std::vector<float> Tensor::Read() { return DecodeElements(ReadBytes(), info_.dtype); }

std::vector<uint8_t> Tensor::ReadBytes() { return device_->Readback(buffer_.Get(), state_, byte_size()); }

// Writes the bit patterns as raw bytes, so no float conversion can alter the NaN payload that
// CountSentinel looks for.
void Tensor::FillSentinel() {
  std::vector<uint8_t> bytes(byte_size());
  if (element_size() == 2) {
    for (size_t i = 0; i < bytes.size(); i += 2) std::memcpy(&bytes[i], &kSentinelFloat16, 2);
  } else {
    for (size_t i = 0; i < bytes.size(); i += 4) std::memcpy(&bytes[i], &kSentinelFloat32, 4);
  }
  UploadBytes(bytes);
}

// Compares bits because a NaN never equals itself as a float. If a dispatch writes ordinary values
// to 4 of 6 filled elements, this returns 2. It reads back the whole buffer, including any
// elements beyond the product of the extents.
uint64_t Tensor::CountSentinel() {
  const std::vector<uint8_t> bytes = ReadBytes();
  uint64_t count = 0;
  if (element_size() == 2) {
    for (size_t i = 0; i < bytes.size(); i += 2) count += std::memcmp(&bytes[i], &kSentinelFloat16, 2) == 0;
  } else {
    for (size_t i = 0; i < bytes.size(); i += 4) count += std::memcmp(&bytes[i], &kSentinelFloat32, 4) == 0;
  }
  return count;
}

}  // namespace qvx::taau::host
