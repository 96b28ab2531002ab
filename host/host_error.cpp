/*
 * Formats HRESULTs as eight hex digits and turns negative ones, which are the failures, into
 * HostError.
 */
#include "host/host_error.h"

#include <cstdio>

namespace qvx::taau::host {

std::string HresultText(int32_t hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

void ThrowIfFailed(int32_t hr, const std::string& what) {
  if (hr < 0) throw HostError(what + " failed: HRESULT " + HresultText(hr));
}

}  // namespace qvx::taau::host
