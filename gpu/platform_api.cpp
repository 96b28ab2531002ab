/*
 * Passes shader compilation and root signature serialization straight through to the system
 * imports, which gives the default function table two addresses inside the library to hold.
 */
#include "gpu/platform_api.h"

namespace qvx::taau::details {

HRESULT WINAPI ImportedD3DCompile(LPCVOID src_data, SIZE_T src_data_size, LPCSTR source_name,
                                  const D3D_SHADER_MACRO* defines, ID3DInclude* include,
                                  LPCSTR entrypoint, LPCSTR target, UINT flags1, UINT flags2,
                                  ID3DBlob** code, ID3DBlob** error_msgs) {
  return D3DCompile(src_data, src_data_size, source_name, defines, include, entrypoint, target,
                    flags1, flags2, code, error_msgs);
}

// The result code and both blob pointers come back unchanged, so the caller must release the blobs
// it receives.
HRESULT WINAPI ImportedD3D12SerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC* desc,
                                                   D3D_ROOT_SIGNATURE_VERSION version,
                                                   ID3DBlob** blob, ID3DBlob** error_blob) {
  return D3D12SerializeRootSignature(desc, version, blob, error_blob);
}

}  // namespace qvx::taau::details
