// Plug-ins that load but are not the real one, for the host's load checks. FAKE_INIT_RESULT is
// what qvxPluginInit returns; FAKE_OPERATOR, when defined, is the one operator it registers
// (with a kernel table whose callbacks are never called); FAKE_NO_ENTRY leaves the export out.
#include <cstdint>

#include "plugin/records.h"

#if defined(_WIN32)
#define FAKE_EXPORT __declspec(dllexport)
#else
#define FAKE_EXPORT __attribute__((visibility("default")))
#endif

#if !defined(FAKE_NO_ENTRY)
extern "C" FAKE_EXPORT int32_t qvxPluginInit(const qvx::taau::details::PluginHostApi* api) {
#if defined(FAKE_OPERATOR)
  using namespace qvx::taau::details;
  int32_t id = 0;
  const OpInfo info{FAKE_OPERATOR, nullptr, nullptr};
  api->register_op(&info, &id);
  const OpKernelTable table{id, nullptr, nullptr, nullptr, nullptr};
  api->register_kernels(kBackendCode, &table);
#else
  (void)api;
#endif
  return FAKE_INIT_RESULT;
}
#else
extern "C" FAKE_EXPORT int32_t qvxOtherEntry() { return 0; }
#endif
