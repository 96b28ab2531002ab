// libFuzzer target: the capture manifest's parser and checks on arbitrary files, as taau
// sequence and run_sequence read them (the frames' files are named, never opened).
//
// Invariants (a violation aborts):
//   - every failure is a ToolError whose message starts with the manifest's name;
//   - a manifest that passes has at least one frame, each with a colour and a velocity file,
//     finite jitters and a finite velocity scale, and a name;
//   - SequenceName never throws and gives a name whenever ReadManifest passes: the same one.
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>

#include "tests/fuzz/input_file.h"
#include "tools/io/npy.h"
#include "tools/sequence/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvx::taau;
  using fuzz::Broken;
  constexpr char kTarget[] = "manifest";
  const std::filesystem::path path = fuzz::WriteInput(data, size, ".json");
  std::string name;
  try {
    name = host::SequenceName(path);
  } catch (const std::exception& e) {
    Broken(kTarget, std::string("SequenceName threw: ") + e.what());
  }
  try {
    const host::Manifest manifest = host::ReadManifest(path);
    if (manifest.frames.empty()) Broken(kTarget, "a manifest without frames passed");
    if (manifest.name.empty() || manifest.name != name) Broken(kTarget, "names differ: " + manifest.name + ", " + name);
    for (const float v : manifest.velocity_scale) {
      if (!std::isfinite(v)) Broken(kTarget, "a velocity scale that is not finite passed");
    }
    for (const host::ManifestFrame& frame : manifest.frames) {
      if (frame.color.empty() || frame.velocity.empty()) Broken(kTarget, "a frame without its files passed");
      for (const float v : frame.jitter) {
        if (!std::isfinite(v)) Broken(kTarget, "a jitter that is not finite passed");
      }
    }
  } catch (const host::ToolError& e) {
    if (std::string(e.what()).rfind(path.string() + ": ", 0) != 0) {
      Broken(kTarget, std::string("message without the manifest: ") + e.what());
    }
  } catch (const std::exception& e) {
    Broken(kTarget, std::string("not a ToolError: ") + e.what());
  }
  return 0;
}
