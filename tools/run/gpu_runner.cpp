#include "tools/run/gpu_runner.h"

#include "host/host.h"
#include "host/host_error.h"
#include "tools/io/files.h"

namespace qvx::taau::host {

std::filesystem::path DefaultPluginPath() {
  // Beside the program first, as a Windows program ships with its DLL; then where the build puts
  // it (<build>/tools/taau and <build>/orx_taau_ops.qvx_plugin.so); then where cmake --install
  // puts it (<prefix>/bin/taau and <prefix>/lib/orx_taau_ops/); then the path it was built with.
  std::vector<std::filesystem::path> candidates;
  const std::filesystem::path self = ExecutablePath();
  if (!self.empty()) {
    candidates.push_back(self.parent_path() / kPluginFileName);
    candidates.push_back(self.parent_path().parent_path() / kPluginFileName);
#ifdef TAAU_INSTALLED_PLUGIN_DIR
    const std::filesystem::path installed =
        (self.parent_path() / TAAU_INSTALLED_PLUGIN_DIR / kPluginFileName).lexically_normal();
    if (installed != candidates.front().lexically_normal()) candidates.push_back(installed);
#endif
  }
#ifdef TAAU_PLUGIN_PATH
  candidates.emplace_back(TAAU_PLUGIN_PATH);
#endif
  std::string looked;
  for (const std::filesystem::path& candidate : candidates) {
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    looked += (looked.empty() ? "" : ", ") + PathToUtf8(candidate);
  }
  throw ToolError(std::string("no plug-in found (looked for ") + (looked.empty() ? kPluginFileName : looked) +
                  "); give one with --plugin PATH");
}

GpuRunner::GpuRunner(const std::filesystem::path& plugin_path) {
  try {
    host_ = std::make_unique<Host>(plugin_path);
  } catch (const HostError& e) {
    throw ToolError(std::string("cannot start the GPU host: ") + e.what());
  }
  RequireOperators(host_->library());
}

GpuRunner::~GpuRunner() = default;

std::string GpuRunner::Description() const { return "GPU (D3D12)"; }

std::vector<NpyArray> GpuRunner::Run(const OperatorSpec& op, const std::vector<NpyArray>& inputs, NpyDType dtype) {
  const int32_t code = dtype == NpyDType::kFloat16 ? kDTypeFloat16 : kDTypeFloat32;
  std::vector<TensorValue> values;
  for (size_t i = 0; i < inputs.size(); ++i) values.push_back({InputInfo(op, i, inputs[i].shape, code), inputs[i].values});

  RunResult result;
  try {
    result = host_->Run(op.name, values);
  } catch (const HostError& e) {
    throw ToolError(std::string(op.name) + ": host failure: " + e.what());
  }
  if (!result.reports.empty()) {
    const Report& report = result.reports.front();
    throw OperatorError(std::string(op.name), StageName(report.stage), report.status, report.message);
  }
  if (!result.host_errors.empty()) throw ToolError(result.Describe(op.name));
  if (result.outputs.size() != result.output_infos.size()) {
    throw ToolError(std::string(op.name) + ": the run produced no outputs");
  }

  std::vector<NpyArray> outputs;
  for (size_t i = 0; i < result.outputs.size(); ++i) {
    NpyArray out;
    out.dtype = dtype;
    const TensorInfo& info = result.output_infos[i];
    out.shape.assign(std::begin(info.dims), std::end(info.dims));
    out.values = std::move(result.outputs[i]);
    out.values.resize(out.ElementCount());
    for (float& v : out.values) {
      if (IsSentinel(v, code)) v = 0.0f;
    }
    outputs.push_back(std::move(out));
  }
  return outputs;
}

}  // namespace qvx::taau::host
