// The one header that includes the platform: Windows and Direct3D 12 on Windows,
// the Linux adapter headers plus the stand-in's declarations elsewhere.
#pragma once

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#if defined(__MINGW32__) && !defined(WIDL_EXPLICIT_AGGREGATE_RETURNS)
// Struct-returning COM methods (GetDesc, GetCPUDescriptorHandleForHeapStart) must use
// the hidden return pointer of the Windows x64 ABI, as the real runtime does.
#define WIDL_EXPLICIT_AGGREGATE_RETURNS
#endif
#include <windows.h>
#include <d3d12.h>
#include <d3dcompiler.h>

#if defined(__MINGW32__)
// MinGW's d3d12.h declares D3D12SerializeRootSignature without its pointer type.
typedef HRESULT(WINAPI* PFN_D3D12_SERIALIZE_ROOT_SIGNATURE)(const D3D12_ROOT_SIGNATURE_DESC*,
                                                          D3D_ROOT_SIGNATURE_VERSION, ID3DBlob**,
                                                          ID3DBlob**);
#endif

namespace qvx::taau::details {

// The thread's error information of the Windows runtime (IRestrictedErrorInfo, IID
// 82BA7092-4C88-427D-A7BC-16DD93FEB67E), declared here because not every SDK carries it.
// Its functions live in combase.dll and are looked up at run time.
struct RestrictedErrorInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetErrorDetails(BSTR* description, HRESULT* error,
                                                    BSTR* restricted_description,
                                                    BSTR* capability_sid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetReference(BSTR* reference) = 0;
};
inline constexpr GUID kIidRestrictedErrorInfo = {
    0x82BA7092, 0x4C88, 0x427D, {0xA7, 0xBC, 0x16, 0xDD, 0x93, 0xFE, 0xB6, 0x7E}};
using GetRestrictedErrorInfoFn = HRESULT(WINAPI*)(RestrictedErrorInfo** info);
using SetRestrictedErrorInfoFn = HRESULT(WINAPI*)(RestrictedErrorInfo* info);

}  // namespace qvx::taau::details
#else
#include <wsl/winadapter.h>
#include <directx/d3d12.h>
#include <directx/d3dcommon.h>
#include <dxguids/dxguids.h>

// The run-time HLSL compiler; provided by the stand-in platform on Linux.
#define D3DCOMPILE_ENABLE_STRICTNESS (1 << 11)
extern "C" HRESULT WINAPI D3DCompile(LPCVOID src_data, SIZE_T src_data_size, LPCSTR source_name,
                                     const D3D_SHADER_MACRO* defines, ID3DInclude* include,
                                     LPCSTR entrypoint, LPCSTR target, UINT flags1, UINT flags2,
                                     ID3DBlob** code, ID3DBlob** error_msgs);
#endif
