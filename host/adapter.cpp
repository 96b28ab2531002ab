#include "host/adapter.h"

#include "gpu/com_ptr.h"
#include "host/host_error.h"

#if defined(_WIN32)
#include <dxgi.h>
#else
#include "standin/standin.h"
#endif

namespace qvx::taau::host {

#if defined(_WIN32)
AdapterInfo DescribeAdapter(ID3D12Device* device) {
  details::ComPtr<IDXGIFactory1> factory;
  ThrowIfFailed(CreateDXGIFactory1(IID_PPV_ARGS(factory.ReleaseAndGetAddressOf())), "CreateDXGIFactory1");
  const LUID luid = device->GetAdapterLuid();
  details::ComPtr<IDXGIAdapter1> adapter;
  // Taking the slot's address releases the previous adapter first, so the loop holds one reference
  // at a time.
  for (UINT i = 0; factory->EnumAdapters1(i, adapter.ReleaseAndGetAddressOf()) != DXGI_ERROR_NOT_FOUND; ++i) {
    DXGI_ADAPTER_DESC1 desc{};
    ThrowIfFailed(adapter->GetDesc1(&desc), "IDXGIAdapter1::GetDesc1");
    if (desc.AdapterLuid.LowPart != luid.LowPart || desc.AdapterLuid.HighPart != luid.HighPart) continue;
    AdapterInfo info;
    // Each UTF-16 unit outside ASCII becomes one '?', so a surrogate pair gives two.
    for (const WCHAR* c = desc.Description; *c != 0; ++c) info.name.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
    info.software = (desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0;
    return info;
  }
  throw HostError("no DXGI adapter has the device's LUID");
}
#else
AdapterInfo DescribeAdapter(ID3D12Device* device) {
  const standin::AdapterDescription d = standin::DescribeAdapter(device);
  return {d.name, d.software};
}
#endif

}  // namespace qvx::taau::host
