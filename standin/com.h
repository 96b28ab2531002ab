// COM plumbing of the stand-in's objects: reference counting, QueryInterface over the
// interface chain, private data and names (ID3D12Object), the owning device (ID3D12DeviceChild).
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "standin/control.h"
#include "standin/notimpl_bases.h"

namespace qvx::taau::standin::details {

// An owned COM reference (AddRef on copy, Release on reset).
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p, bool add_ref = true) : ptr_(p) {
    if (ptr_ && add_ref) ptr_->AddRef();
  }
  Ref(const Ref& other) : Ref(other.ptr_) {}
  Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~Ref() { reset(); }
  void reset() {
    if (ptr_) std::exchange(ptr_, nullptr)->Release();
  }
  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  T* ptr_ = nullptr;
};

inline bool SameIid(REFIID a, REFIID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

template <typename Interface>
GUID IidOf() {
  return __uuidof(Interface);
}
// The adapter headers declare no uuid for the blob interface; its IID constant serves.
template <>
inline GUID IidOf<ID3D10Blob>() {
  return IID_ID3D10Blob;
}

// Hands out `object` as the interface asked for, AddRef'd.
template <typename Interface>
HRESULT Hand(Interface* object, REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  return object->QueryInterface(riid, out);
}

// Reference counting and QueryInterface for an implementation deriving from Base (a generated
// not-implemented base of the most derived interface); Chain lists every interface it answers.
template <typename Base, typename... Chain>
class ComObject : public Base {
 public:
  explicit ComObject(const char* type) { RegisterObject(this, type); }
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;
  virtual ~ComObject() { UnregisterObject(this); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if ((SameIid(riid, IidOf<Chain>()) || ...)) {
      *out = static_cast<Base*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

// ID3D12Object: private data, with the debug name kept under WKPDID_D3DDebugObjectNameW.
template <typename Base, typename... Chain>
class Object : public ComObject<Base, Chain...> {
 public:
  using ComObject<Base, Chain...>::ComObject;

  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT* size, void* data) override {
    if (size == nullptr) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    auto it = data_.find(guid);
    if (it == data_.end()) {
      *size = 0;
      return DXGI_ERROR_NOT_FOUND;
    }
    UINT needed = static_cast<UINT>(it->second.size());
    if (data == nullptr) {
      *size = needed;
      return S_OK;
    }
    if (*size < needed) {
      *size = needed;
      return DXGI_ERROR_MORE_DATA;
    }
    std::memcpy(data, it->second.data(), needed);
    *size = needed;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT size, const void* data) override {
    std::lock_guard lock(mutex_);
    if (data == nullptr || size == 0) {
      data_.erase(guid);
      return S_OK;
    }
    auto bytes = static_cast<const uint8_t*>(data);
    data_[guid].assign(bytes, bytes + size);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override {
    NotImplemented("ID3D12Object", "SetPrivateDataInterface");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetName(LPCWSTR name) override {
    if (name == nullptr) return E_INVALIDARG;
    size_t length = 0;
    while (name[length] != 0) ++length;
    SetPrivateData(WKPDID_D3DDebugObjectNameW, static_cast<UINT>((length + 1) * sizeof(WCHAR)), name);
    std::string narrow;
    for (size_t i = 0; i < length; ++i) {
      narrow.push_back(name[i] < 0x80 ? static_cast<char>(name[i]) : '?');
    }
    RenameObject(this, narrow);
    OnNamed(narrow);
    return S_OK;
  }

  // The name as ASCII, for messages ("" when none was set).
  std::string Name() const {
    std::lock_guard lock(mutex_);
    return name_;
  }

 protected:
  virtual void OnNamed(const std::string& name) {
    std::lock_guard lock(mutex_);
    name_ = name;
  }

 private:
  mutable std::mutex mutex_;
  std::map<GUID, std::vector<uint8_t>, GuidLess> data_;
  std::string name_;
};

// ID3D12DeviceChild: keeps its device alive, as D3D12 objects do.
template <typename Base, typename... Chain>
class DeviceChild : public Object<Base, Chain...> {
 public:
  DeviceChild(const char* type, ID3D12Device* device) : Object<Base, Chain...>(type), device_(device) {}

  HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void** out) override { return Hand(device_.get(), riid, out); }

 protected:
  ID3D12Device* device() const { return device_.get(); }

 private:
  Ref<ID3D12Device> device_;
};

}  // namespace qvx::taau::standin::details
