// The platform's own checks around a GPU test. The stand-in validates what is recorded like the
// D3D12 debug layer, keeps what it finds and counts its objects; Windows' D3D12 keeps no such
// record for a test to read, so there the outputs are the whole check.
#pragma once

#include <gtest/gtest.h>

#include <string>

#if !defined(_WIN32)
#include "standin/standin.h"
#endif

namespace qvx::taau::gpu_tests {

// Forgets what the platform has recorded so far.
inline void ResetPlatformChecks() {
#if !defined(_WIN32)
  standin::Reset();
#endif
}

// What the platform's validation found since the reset, one finding per line; empty when none.
inline std::string PlatformValidationErrors() {
#if defined(_WIN32)
  return {};
#else
  return standin::ValidationErrorText();
#endif
}

// The platform objects still alive, described; empty when none are, or when the platform does
// not say (Windows).
inline std::string PlatformLiveObjects() {
#if defined(_WIN32)
  return {};
#else
  return standin::LiveObjectCount() == 0 ? std::string() : ::testing::PrintToString(standin::LiveObjects());
#endif
}

}  // namespace qvx::taau::gpu_tests
