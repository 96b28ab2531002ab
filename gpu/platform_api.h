// The two free platform functions the library calls, as an injectable table.
// kPlatformApi calls the real imports; tests pass their own recorders.
#pragma once

#include "plugin/platform.h"

namespace qvx::taau::details {

using D3DCompileFn = HRESULT(WINAPI*)(LPCVOID, SIZE_T, LPCSTR, const D3D_SHADER_MACRO*, ID3DInclude*,
                                      LPCSTR, LPCSTR, UINT, UINT, ID3DBlob**, ID3DBlob**);

struct PlatformApi {
  D3DCompileFn compile;
  PFN_D3D12_SERIALIZE_ROOT_SIGNATURE serialize_root_signature;
};

// Forwarders to the imports. The address of an imported function is not a constant
// expression on every compiler; the address of a function of our own is.
HRESULT WINAPI ImportedD3DCompile(LPCVOID src_data, SIZE_T src_data_size, LPCSTR source_name,
                                  const D3D_SHADER_MACRO* defines, ID3DInclude* include,
                                  LPCSTR entrypoint, LPCSTR target, UINT flags1, UINT flags2,
                                  ID3DBlob** code, ID3DBlob** error_msgs);
HRESULT WINAPI ImportedD3D12SerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC* desc,
                                                   D3D_ROOT_SIGNATURE_VERSION version,
                                                   ID3DBlob** blob, ID3DBlob** error_blob);

inline constexpr PlatformApi kPlatformApi{&ImportedD3DCompile, &ImportedD3D12SerializeRootSignature};

}  // namespace qvx::taau::details
