// Reference-counting COM objects for test fakes, on top of the generated not-implemented bases.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fakes/not_implemented.h"

namespace qvx::taau::fakes {

// NotImplemented<ID3D12Device> is the generated ID3D12DeviceNotImpl, and so on.
template <typename Interface>
struct NotImplementedBase;
#define TAAU_FAKE_BASE(Interface)            \
  template <>                                \
  struct NotImplementedBase<Interface> {     \
    using type = Interface##NotImpl;         \
  };
TAAU_FAKE_BASE(ID3D12Device)
TAAU_FAKE_BASE(ID3D12GraphicsCommandList)
TAAU_FAKE_BASE(ID3D12Resource)
TAAU_FAKE_BASE(ID3D12RootSignature)
TAAU_FAKE_BASE(ID3D12PipelineState)
#undef TAAU_FAKE_BASE
template <typename Interface>
using NotImplemented = typename NotImplementedBase<Interface>::type;

// An ordered record of what fakes saw, shared by a device, the objects it creates and a
// recording platform, so a test can check the order of calls across objects.
struct EventLog {
  std::vector<std::string> events;
  void Add(std::string event) { events.push_back(std::move(event)); }
};

// A fake's reference count starts at 1: the reference its creator (the test, or the fake
// device handing it out) holds. Release never frees: the test or the fake device keeps the
// object so it can be inspected after the code under test let it go.
template <typename Interface>
class ComObject : public NotImplemented<Interface> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == __uuidof(Interface) || riid == __uuidof(IUnknown)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    Log("AddRef");
    return ++refs_;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    if (refs_ == 0) {
      ReportNotImplemented(label_.c_str(), "Release without a reference");
      return 0;
    }
    Log("Release");
    return --refs_;
  }

  ULONG refs() const { return refs_; }
  const std::string& label() const { return label_; }
  // Names the object in the event log; events are logged only once a log is attached.
  void AttachLog(EventLog* log, std::string label) {
    log_ = log;
    label_ = std::move(label);
  }

 protected:
  void Log(const std::string& what) const {
    if (log_ != nullptr) log_->Add(label_ + " " + what);
  }

 private:
  ULONG refs_ = 1;
  EventLog* log_ = nullptr;
  std::string label_ = "object";
};

// A COM object with an ID3D12Object debug name.
template <typename Interface>
class NamedComObject : public ComObject<Interface> {
 public:
  HRESULT STDMETHODCALLTYPE SetName(LPCWSTR name) override {
    name_.clear();
    for (const WCHAR* c = name; c != nullptr && *c != 0; ++c) name_.push_back(static_cast<char>(*c));
    ++set_name_calls_;
    this->Log("SetName " + name_);
    return S_OK;
  }
  // The last debug name, narrowed (names are ASCII).
  const std::string& name() const { return name_; }
  int set_name_calls() const { return set_name_calls_; }

 private:
  std::string name_;
  int set_name_calls_ = 0;
};

}  // namespace qvx::taau::fakes
