// The operators on the GPU: the plug-in loaded by the reference host, on the platform's
// D3D12 device (the stand-in over Vulkan on Linux).
#pragma once

#include <filesystem>
#include <memory>

#include "tools/run/operators.h"

namespace qvx::taau::host {

class Host;

// The plug-in next to this build of the tool, or the one given with --plugin.
std::filesystem::path DefaultPluginPath();

class GpuRunner : public OperatorRunner {
 public:
  // Loads the plug-in and makes the device; throws ToolError saying what failed.
  explicit GpuRunner(const std::filesystem::path& plugin_path);
  ~GpuRunner() override;

  // Elements an operator does not write come back as 0, as the CPU reference leaves them.
  std::vector<NpyArray> Run(const OperatorSpec& op, const std::vector<NpyArray>& inputs,
                            NpyDType dtype) override;
  std::string Description() const override;

  Host& host() { return *host_; }

 private:
  std::unique_ptr<Host> host_;
};

}  // namespace qvx::taau::host
