// The two free platform functions the library calls, as an injectable table.
// kPlatformApi holds the real imports; tests pass their own recorders.
#pragma once

#include "plugin/platform.h"

namespace qvx::taau::details {

using D3DCompileFn = HRESULT(WINAPI*)(LPCVOID, SIZE_T, LPCSTR, const D3D_SHADER_MACRO*, ID3DInclude*,
                                      LPCSTR, LPCSTR, UINT, UINT, ID3DBlob**, ID3DBlob**);

struct PlatformApi {
  D3DCompileFn compile;
  PFN_D3D12_SERIALIZE_ROOT_SIGNATURE serialize_root_signature;
};

inline constexpr PlatformApi kPlatformApi{&D3DCompile, &D3D12SerializeRootSignature};

}  // namespace qvx::taau::details
