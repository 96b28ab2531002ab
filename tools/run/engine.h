// Which engine runs a sequence's operators: the plug-in on the GPU, or the CPU twin. "auto"
// takes the twin where the device is a software one (lavapipe's threads, a software D3D12
// adapter): there the twin does the same work without the device's copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tools/run/session.h"

namespace qvx::taau::host {

enum class Engine { kGpu, kCpu, kAuto };

// "gpu", "cpu" or "auto"; throws ToolError naming option otherwise.
Engine ParseEngine(const std::string& option, const std::string& text);

struct EngineChoice {
  bool cpu = false;
  std::string reason;  // why auto chose it ("the D3D12 adapter ... is a software one"); "" otherwise
};

// kGpu and kCpu as they are; kAuto asks the adapter of a device made for the question (no device
// at all: the twin).
EngineChoice ChooseEngine(Engine engine);

// The session of a choice (the twin on threads threads) and the words the tools print for it:
// "GPU (D3D12)", "CPU reference". Throws ToolError when the GPU session cannot be set up.
std::unique_ptr<Session> MakeSession(const EngineChoice& choice, const std::filesystem::path& plugin,
                                     uint32_t threads = reference::DefaultThreadCount());
const char* EngineDescription(const EngineChoice& choice);

}  // namespace qvx::taau::host
