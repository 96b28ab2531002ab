// What the stand-in device's methods share: the call count with its fault hook, handing out a new
// object's interface, and a debug name as the messages quote it.
#pragma once

#include <string>

#include "standin/control.h"
#include "standin/objects.h"

namespace qvx::taau::standin::details {

// Counts the device call and fires an armed fault; clears the out-pointer on failure.
#define TAAU_DEVICE_CALL(name, out)                              \
  do {                                                           \
    if (out) *(out) = nullptr;                                   \
    HRESULT injected_;                                           \
    if (FaultFires("ID3D12Device::" name, &injected_)) return injected_; \
  } while (0)

template <typename T>
HRESULT HandOut(T* object, REFIID riid, void** out) {
  if (out == nullptr) {
    object->Release();
    return S_FALSE;
  }
  HRESULT hr = object->QueryInterface(riid, out);
  object->Release();
  if (FAILED(hr)) ReportError("the object was created but does not implement the interface asked for");
  return hr;
}

inline std::string Quote(const std::string& name) { return name.empty() ? std::string() : " '" + name + "'"; }

}  // namespace qvx::taau::standin::details
