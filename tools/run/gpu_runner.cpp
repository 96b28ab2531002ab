#include "tools/run/gpu_runner.h"

#include "host/host.h"
#include "host/host_error.h"
#include "tools/io/files.h"
#include "tools/run/session.h"

namespace qvx::taau::host {

std::filesystem::path DefaultPluginPath() {
  // Every place is relative to the program, so that neither a copy of it nor an installed or
  // packed one carries a path of the machine it was built on: beside it first, as a Windows
  // program ships with its DLL; then where the build puts it (<build>/tools/taau and
  // <build>/orx_taau_ops.qvx_plugin.so); then where cmake --install puts it (<prefix>/bin/taau
  // and <prefix>/lib/orx_taau_ops/).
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
  std::string looked;
  for (const std::filesystem::path& candidate : candidates) {
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    looked += (looked.empty() ? "" : ", ") + PathToUtf8(candidate);
  }
  throw ToolError(std::string("no plug-in found (looked for ") + (looked.empty() ? kPluginFileName : looked) +
                  "); give one with --plugin PATH");
}

GpuRunner::GpuRunner(const std::filesystem::path& plugin_path)
    : session_(std::make_unique<GpuSession>(plugin_path)) {}

// Defined here because the header only declares Host, and unique_ptr needs the complete type to
// delete it.
GpuRunner::~GpuRunner() = default;

std::string GpuRunner::Description() const { return "GPU (D3D12)"; }

std::vector<NpyArray> GpuRunner::Run(const OperatorSpec& op, const std::vector<NpyArray>& inputs, NpyDType dtype) {
  const int32_t code = DTypeCode(dtype);
  std::vector<std::vector<uint8_t>> bytes;
  bytes.reserve(inputs.size());
  std::vector<InputArray> arrays;
  for (const NpyArray& input : inputs) {
    bytes.push_back(EncodeElements(input.values, code));
    arrays.push_back({input.shape, bytes.back()});
  }
  std::vector<NpyArray> outputs;
  for (OutputArray& out : session_->Run(op, arrays, code)) {
    outputs.push_back({dtype, std::move(out.shape), DecodeElements(out.bytes, code)});
  }
  return outputs;
}

}  // namespace qvx::taau::host
