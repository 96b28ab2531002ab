/*
 * Settles which engine runs the operators, in three steps: the option's text becomes an Engine,
 * ChooseEngine reduces that to CPU or GPU with a reason, and MakeSession builds the matching
 * session.
 */
#include "tools/run/engine.h"

#include <exception>

#include "host/adapter.h"
#include "host/device.h"

namespace qvx::taau::host {

Engine ParseEngine(const std::string& option, const std::string& text) {
  if (text == "gpu") return Engine::kGpu;
  if (text == "cpu") return Engine::kCpu;
  if (text == "auto") return Engine::kAuto;
  throw ToolError(option + " must be gpu, cpu or auto, got '" + text + "'");
}

EngineChoice ChooseEngine(Engine engine) {
  // An engine named outright is taken without making a device, so a missing GPU shows up only when
  // the session is made.
  if (engine != Engine::kAuto) return {engine == Engine::kCpu, ""};
  AdapterInfo adapter;
  try {
    const Device device;
    adapter = DescribeAdapter(device.device());
  } catch (const std::exception& e) {
    // A failure while describing the adapter lands here too, and its text becomes the reason.
    return {true, std::string("no D3D12 device could be made (") + e.what() + ")"};
  }
  const std::string named = adapter.name.empty() ? "the D3D12 adapter" : "the D3D12 adapter " + adapter.name;
  if (adapter.software) return {true, named + " is a software one"};
  return {false, named + " is not a software one"};
}

std::unique_ptr<Session> MakeSession(const EngineChoice& choice, const std::filesystem::path& plugin,
                                     uint32_t threads) {
  if (choice.cpu) return std::make_unique<ReferenceSession>(threads);
  return std::make_unique<GpuSession>(plugin);
}

const char* EngineDescription(const EngineChoice& choice) { return choice.cpu ? "CPU reference" : "GPU (D3D12)"; }

}  // namespace qvx::taau::host
