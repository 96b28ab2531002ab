// The library's one export: registers the three operators with the host.
#include "ops/reproject_history.h"
#include "ops/unjitter_color.h"
#include "ops/upsample.h"
#include "plugin/operator_shell.h"
#include "plugin/records.h"

#if defined(_WIN32)
#define QVX_PLUGIN_EXPORT __declspec(dllexport)
#else
#define QVX_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

namespace qvx::taau::details {
namespace {

// Registers one operator: its description, then its kernel table for the D3D12 backend.
// Results of the host calls are not examined; the id is whatever the host wrote, else 0.
template <typename Op>
int32_t RegisterOperator(const PluginHostApi& api) {
  using Shell = OperatorShell<Op>;
  int32_t id = 0;
  const OpInfo info{Op::kName, nullptr, &Shell::InferTypes};
  api.register_op(&info, &id);
  const OpKernelTable table{id, &Shell::Create, &Shell::Prepare, &Shell::Dispatch, &Shell::Destroy};
  api.register_kernels(kBackendCode, &table);
  return id;
}

}  // namespace
}  // namespace qvx::taau::details

extern "C" QVX_PLUGIN_EXPORT int32_t qvxPluginInit(const qvx::taau::details::PluginHostApi* api) {
  using namespace qvx::taau::details;
  RegisterOperator<ReprojectHistoryOp>(*api);
  RegisterOperator<UnjitterColorOp>(*api);
  return RegisterOperator<UpsampleOp>(*api);
}
