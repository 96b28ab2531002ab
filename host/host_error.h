// The host's own failures: a D3D12 call that failed, a plug-in that cannot be loaded,
// an operator that is not registered. Reports made by the plug-in are not errors of the host.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qvx::taau::host {

class HostError : public std::runtime_error {
 public:
  explicit HostError(const std::string& message) : std::runtime_error(message) {}
};

// "0x80070057"
std::string HresultText(int32_t hr);

// Throws HostError "<what> failed: HRESULT 0x..." when hr is a failure.
void ThrowIfFailed(int32_t hr, const std::string& what);

}  // namespace qvx::taau::host
