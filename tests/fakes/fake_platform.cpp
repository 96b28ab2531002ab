/*
 * Replaces shader compilation and root signature serialisation with recorded calls and results the
 * test chooses. The function table holds plain function pointers, so static forwarders find the
 * one live RecordingPlatform through a global and pass the call on. The platform logs the call,
 * copies its inputs into a record and hands out blobs that it keeps owning. An instance must
 * therefore be alive before the table is used and outlive the use of its blobs.
 */
#include "fakes/fake_platform.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qvx::taau::fakes {
namespace {
// ID3D10Blob's interface id; the Linux headers declare no __uuidof for it.
constexpr GUID kIidBlob = {0x8BA5FB08, 0x5195, 0x40E2, {0xAC, 0x58, 0x0D, 0x98, 0x9C, 0x3A, 0x01, 0x02}};
}  // namespace

std::unique_ptr<FakeBlob> FakeBlob::FromText(const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  // The terminator lets readers treat the buffer as a C string, and it counts towards the size:
  // "abc" gives 4 bytes.
  bytes.push_back(0);
  return std::make_unique<FakeBlob>(std::move(bytes));
}

HRESULT FakeBlob::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == kIidBlob || riid == __uuidof(IUnknown)) {
    *object = static_cast<ID3DBlob*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG FakeBlob::AddRef() {
  if (log_ != nullptr) log_->Add(label_ + " AddRef");
  return ++refs_;
}

ULONG FakeBlob::Release() {
  // Reported and left at 0, because decrementing the unsigned count would wrap to a huge value.
  // Reaching 0 frees nothing; the platform owns the blob.
  if (refs_ == 0) {
    ADD_FAILURE() << label_ << ": Release without a reference";
    return 0;
  }
  if (log_ != nullptr) log_->Add(label_ + " Release");
  return --refs_;
}

namespace {
// Shared by all threads, and the only link from the context-free callbacks to an instance.
RecordingPlatform* active = nullptr;
}  // namespace

// These signatures have no context argument, so the target has to come from the global. Without a
// live instance the test fails and the caller gets E_FAIL instead of a null dereference.
struct RecordingPlatformAccess {
  static HRESULT WINAPI Compile(LPCVOID data, SIZE_T size, LPCSTR name, const D3D_SHADER_MACRO* defines,
                                ID3DInclude* include, LPCSTR entry, LPCSTR target, UINT flags1, UINT flags2,
                                ID3DBlob** code, ID3DBlob** errors) {
    if (active == nullptr) {
      ADD_FAILURE() << "D3DCompile of the recording platform called without a live RecordingPlatform";
      return E_FAIL;
    }
    return active->Compile(data, size, name, defines, include, entry, target, flags1, flags2, code, errors);
  }
  static HRESULT WINAPI Serialize(const D3D12_ROOT_SIGNATURE_DESC* desc, D3D_ROOT_SIGNATURE_VERSION version,
                                  ID3DBlob** blob, ID3DBlob** errors) {
    if (active == nullptr) {
      ADD_FAILURE() << "D3D12SerializeRootSignature of the recording platform called without a live "
                       "RecordingPlatform";
      return E_FAIL;
    }
    return active->Serialize(desc, version, blob, errors);
  }
};

namespace {
constexpr qvx::taau::details::PlatformApi kRecordingApi{&RecordingPlatformAccess::Compile,
                                                        &RecordingPlatformAccess::Serialize};
}  // namespace

RecordingPlatform::RecordingPlatform() {
  // The failure is not fatal, so the newer instance still takes over the callbacks.
  if (active != nullptr) ADD_FAILURE() << "two RecordingPlatform instances alive at once";
  active = this;
}

RecordingPlatform::~RecordingPlatform() {
  // Clears only its own registration: if A and then B were created and A ends first, calls still
  // go to B.
  if (active == this) active = nullptr;
}

const qvx::taau::details::PlatformApi& RecordingPlatform::api() const { return kRecordingApi; }

FakeBlob* RecordingPlatform::NewBlob(std::unique_ptr<FakeBlob> blob, const char* kind) {
  // Numbered before insertion and across all kinds: a first compile that yields both messages and
  // code makes "error blob 1" and "code blob 2".
  blob->AttachLog(log_, std::string(kind) + " blob " + std::to_string(blobs.size() + 1));
  return blobs.emplace_back(std::move(blob)).get();
}

HRESULT RecordingPlatform::Compile(LPCVOID data, SIZE_T size, LPCSTR name, const D3D_SHADER_MACRO* defines,
                                   ID3DInclude* include, LPCSTR entry, LPCSTR target, UINT flags1,
                                   UINT flags2, ID3DBlob** code, ID3DBlob** errors) {
  if (log_ != nullptr) log_->Add("platform D3DCompile");
  CompileCall& call = compile_calls.emplace_back();
  call.source_data = data;
  // The source is copied so that it can be checked after the caller has freed it; the pointer is
  // recorded separately.
  if (data != nullptr) call.source.assign(static_cast<const char*>(data), size);
  call.source_size = size;
  if (name != nullptr) call.source_name = name;
  call.define_entries = 0;
  call.terminated = false;
  // Reads the array up to its terminator; a bounded walk so that a missing terminator shows
  // as a failed expectation rather than a runaway read.
  for (size_t i = 0; defines != nullptr && i < 64; ++i) {
    // The terminator counts as an entry. For {A, 1}, {B, null}, {null, null} this ends at 3 with
    // two macros, B having an empty value. With no null name in the first 64 entries it ends at 64
    // and terminated stays false.
    ++call.define_entries;
    if (defines[i].Name == nullptr) {
      call.terminated = defines[i].Definition == nullptr;
      break;
    }
    call.macros.emplace_back(defines[i].Name, defines[i].Definition != nullptr ? defines[i].Definition : "");
  }
  call.include = include;
  if (entry != nullptr) call.entry_point = entry;
  if (target != nullptr) call.target = target;
  call.flags1 = flags1;
  call.flags2 = flags2;
  call.code_requested = code != nullptr;
  call.errors_requested = errors != nullptr;

  // Both outputs are cleared first, so a failing compile never leaves the caller with a stale
  // pointer.
  if (code != nullptr) *code = nullptr;
  if (errors != nullptr) *errors = nullptr;
  // Does not depend on the result, so a test can return messages with a successful compile, as a
  // compiler does with warnings.
  if (compile_messages && errors != nullptr) *errors = NewBlob(FakeBlob::FromText(*compile_messages), "error");
  if (compile_result == S_OK && code != nullptr) {
    *code = NewBlob(std::make_unique<FakeBlob>(compiled_code), "code");
  }
  return compile_result;
}

HRESULT RecordingPlatform::Serialize(const D3D12_ROOT_SIGNATURE_DESC* desc, D3D_ROOT_SIGNATURE_VERSION version,
                                     ID3DBlob** blob, ID3DBlob** errors) {
  if (log_ != nullptr) log_->Add("platform D3D12SerializeRootSignature");
  SerializeCall& call = serialize_calls.emplace_back();
  call.version = version;
  call.flags = D3D12_ROOT_SIGNATURE_FLAG_NONE;
  call.error_blob_requested = errors != nullptr;
  call.blob = nullptr;
  if (desc != nullptr) {
    call.flags = desc->Flags;
    for (UINT i = 0; i < desc->NumParameters; ++i) {
      call.parameters.push_back(desc->pParameters[i]);
      std::vector<D3D12_DESCRIPTOR_RANGE> ranges;
      if (desc->pParameters[i].ParameterType == D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE) {
        const D3D12_ROOT_DESCRIPTOR_TABLE& table = desc->pParameters[i].DescriptorTable;
        if (table.pDescriptorRanges != nullptr) {
          ranges.assign(table.pDescriptorRanges, table.pDescriptorRanges + table.NumDescriptorRanges);
        }
      }
      // One entry per parameter, empty for those that are not tables, so that ranges[i] belongs to
      // parameters[i].
      call.ranges.push_back(std::move(ranges));
    }
    for (size_t i = 0; i < call.parameters.size(); ++i) {
      if (call.parameters[i].ParameterType == D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE) {
        // The copied parameter still points at the caller's ranges. Redirecting it to the record's
        // own copy keeps it readable once the caller's description is gone.
        call.parameters[i].DescriptorTable.pDescriptorRanges = call.ranges[i].data();
      }
    }
    for (UINT i = 0; i < desc->NumStaticSamplers; ++i) call.samplers.push_back(desc->pStaticSamplers[i]);
  }

  if (blob != nullptr) *blob = nullptr;
  if (errors != nullptr) *errors = nullptr;
  // The chosen failure comes before the argument check, and the call is recorded either way. No
  // error blob is produced on any path.
  if (serialize_result != S_OK) return serialize_result;
  if (desc == nullptr || blob == nullptr) return E_INVALIDARG;
  // Readable text takes the place of real serialised bytes, so two descriptions with equal counts
  // give the same blob.
  const std::string text = "root signature: " + std::to_string(call.parameters.size()) + " parameters, " +
                           std::to_string(call.samplers.size()) + " samplers";
  call.blob = NewBlob(FakeBlob::FromText(text), "serialized");
  *blob = call.blob;
  return S_OK;
}

std::vector<std::string> RecordingPlatform::LiveBlobs() const {
  std::vector<std::string> live;
  for (const auto& blob : blobs) {
    // Blobs are listed in creation order, and only those still referenced, so an empty result
    // means that each one handed out was fully released.
    if (blob->refs() != 0) live.push_back(blob->label());
  }
  return live;
}

}  // namespace qvx::taau::fakes
