// The operators on the GPU: the plug-in loaded by the reference host, on the platform's
// D3D12 device (the stand-in over Vulkan on Linux).
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "tools/run/operators.h"

namespace qvx::taau::host {

class GpuSession;

// The plug-in for a run without --plugin: the first that exists of the one in this program's own
// folder, the one where the build puts it and the one where cmake --install puts it, each found
// from the program's own path. Throws ToolError naming the places looked at when there is none.
std::filesystem::path DefaultPluginPath();

// The operators on the GPU for NpyArray values (taau run, demo): a GpuSession, the one GPU path,
// with the values converted to and from element bytes.
class GpuRunner : public OperatorRunner {
 public:
  // Loads the plug-in and makes the device; throws ToolError saying what failed.
  explicit GpuRunner(const std::filesystem::path& plugin_path);
  ~GpuRunner() override;

  // Each operator stays prepared for the shapes and dtype it last ran on. Elements an operator
  // does not write come back as 0, as the CPU reference leaves them.
  std::vector<NpyArray> Run(const OperatorSpec& op, const std::vector<NpyArray>& inputs,
                            NpyDType dtype) override;
  std::string Description() const override;

  GpuSession& session() { return *session_; }

 private:
  std::unique_ptr<GpuSession> session_;
};

}  // namespace qvx::taau::host
