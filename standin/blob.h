// ID3DBlob: an owned byte buffer.
#pragma once

#include <string_view>
#include <vector>

#include "standin/com.h"

namespace qvx::taau::standin::details {

class Blob final : public ComObject<ID3DBlobNotImpl, ID3D10Blob, IUnknown> {
 public:
  explicit Blob(std::vector<uint8_t> bytes) : ComObject("ID3DBlob"), bytes_(std::move(bytes)) {}
  LPVOID STDMETHODCALLTYPE GetBufferPointer() override { return bytes_.data(); }
  SIZE_T STDMETHODCALLTYPE GetBufferSize() override { return bytes_.size(); }

  // A blob holding `text` and a terminating NUL.
  static Blob* FromText(std::string_view text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return new Blob(std::move(bytes));
  }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace qvx::taau::standin::details
