/*
 * Builds the version text from build constants, the operator table and the plug-in lookup.
 */
#include "tools/cli/version.h"

#include "plugin/records.h"
#include "taau_version.h"
#include "tools/io/exr.h"
#include "tools/run/gpu_runner.h"
#include "tools/run/operators.h"

namespace qvx::taau::host {

std::string VersionText() {
  std::string text = std::string("taau ") + build::kVersion + " (git " + build::kGitRevision + ")\n";
  text += "operators:";
  // The first name follows the colon and gets a space; later ones get a comma.
  for (const OperatorSpec& op : Operators()) text += (text.back() == ':' ? " " : ", ") + std::string(op.name);
  text += "\nelement types: float32 (" + std::to_string(details::kDTypeFloat32) + "), float16 (" +
          std::to_string(details::kDTypeFloat16) + ")\n";
  text += ExrSupported() ? "files: .npy and .exr (OpenEXR)\n" : "files: .npy (this build has no OpenEXR)\n";
  // A failed lookup becomes part of the text, so the version still prints on a machine without the
  // plug-in.
  try {
    text += "plug-in: " + DefaultPluginPath().string() + "\n";
  } catch (const ToolError& e) {
    text += std::string("plug-in: ") + e.what() + "\n";
  }
  return text;
}

}  // namespace qvx::taau::host
