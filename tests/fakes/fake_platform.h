// A recording PlatformApi: D3DCompile and D3D12SerializeRootSignature stand-ins that keep
// their arguments, hand out counted blobs and fail on request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_com.h"
#include "gpu/platform_api.h"

namespace qvx::taau::fakes {

// ID3DBlob over a byte array. Starts with the one reference its receiver owns.
class FakeBlob : public ID3DBlob {
 public:
  explicit FakeBlob(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  static std::unique_ptr<FakeBlob> FromText(const std::string& text);  // with its NUL

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  LPVOID STDMETHODCALLTYPE GetBufferPointer() override { return bytes_.data(); }
  SIZE_T STDMETHODCALLTYPE GetBufferSize() override { return bytes_.size(); }

  ULONG refs() const { return refs_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  const std::string& label() const { return label_; }
  void AttachLog(EventLog* log, std::string label) {
    log_ = log;
    label_ = std::move(label);
  }

 private:
  std::vector<uint8_t> bytes_;
  ULONG refs_ = 1;
  EventLog* log_ = nullptr;
  std::string label_ = "blob";
};

struct CompileCall {
  const void* source_data;
  std::string source;  // copied: source_size bytes from source_data
  SIZE_T source_size;
  std::string source_name;
  std::vector<std::pair<std::string, std::string>> macros;  // entries before the terminator
  size_t define_entries;  // including the terminator
  bool terminated;        // the last entry has a null name and a null definition
  ID3DInclude* include;
  std::string entry_point;
  std::string target;
  UINT flags1;
  UINT flags2;
  bool code_requested;
  bool errors_requested;
};

// A deep copy of the description passed to D3D12SerializeRootSignature.
struct SerializeCall {
  D3D_ROOT_SIGNATURE_VERSION version;
  std::vector<D3D12_ROOT_PARAMETER> parameters;  // range pointers point into ranges[i]
  std::vector<std::vector<D3D12_DESCRIPTOR_RANGE>> ranges;
  std::vector<D3D12_STATIC_SAMPLER_DESC> samplers;
  D3D12_ROOT_SIGNATURE_FLAGS flags;
  bool error_blob_requested;
  FakeBlob* blob;  // the blob handed out, null on failure
};

// While an instance lives, api()'s functions record into it (one instance at a time).
class RecordingPlatform {
 public:
  RecordingPlatform();
  ~RecordingPlatform();
  RecordingPlatform(const RecordingPlatform&) = delete;
  RecordingPlatform& operator=(const RecordingPlatform&) = delete;

  const qvx::taau::details::PlatformApi& api() const;

  // D3DCompile: returns compile_result; hands out a code blob of compiled_code on S_OK and
  // an error blob with compile_messages (NUL-terminated) when set, also on success (warnings).
  HRESULT compile_result = S_OK;
  std::optional<std::string> compile_messages;
  std::vector<uint8_t> compiled_code{0x44, 0x58, 0x42, 0x43, 1, 2, 3, 4};

  // D3D12SerializeRootSignature: returns serialize_result; on success a blob whose bytes
  // name the parameter and sampler counts.
  HRESULT serialize_result = S_OK;

  // Logs calls and blob releases, for example into FakeDevice::log.
  void AttachLog(EventLog* log) { log_ = log; }

  std::vector<CompileCall> compile_calls;
  std::vector<SerializeCall> serialize_calls;
  std::vector<std::unique_ptr<FakeBlob>> blobs;  // every blob handed out

  // Labels of blobs that still hold a reference; empty when all were released.
  std::vector<std::string> LiveBlobs() const;

 private:
  friend struct RecordingPlatformAccess;
  FakeBlob* NewBlob(std::unique_ptr<FakeBlob> blob, const char* kind);
  HRESULT Compile(LPCVOID data, SIZE_T size, LPCSTR name, const D3D_SHADER_MACRO* defines,
                  ID3DInclude* include, LPCSTR entry, LPCSTR target, UINT flags1, UINT flags2,
                  ID3DBlob** code, ID3DBlob** errors);
  HRESULT Serialize(const D3D12_ROOT_SIGNATURE_DESC* desc, D3D_ROOT_SIGNATURE_VERSION version,
                    ID3DBlob** blob, ID3DBlob** errors);

  EventLog* log_ = nullptr;
};

}  // namespace qvx::taau::fakes
