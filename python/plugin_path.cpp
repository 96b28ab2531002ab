#include "python/plugin_path.h"

#include <dlfcn.h>

#include <system_error>

#include "host/plugin_library.h"

namespace qvx::taau::python {

// The plug-in beside the extension (an installed package carries its own copy), else where the
// build puts it (<build>/python/orx_taau/_orx_taau*.so and <build>/orx_taau_ops.qvx_plugin.so):
// relative places only, so that no installed module carries a path of the machine it was built
// on. With neither there, the path beside it, which a load then names in its error.
const std::filesystem::path& DefaultPluginPath() {
  static const std::filesystem::path path = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&DefaultPluginPath), &info) == 0 || info.dli_fname == nullptr) {
      return std::filesystem::path(host::kPluginFileName);
    }
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::absolute(std::filesystem::path(info.dli_fname), error).parent_path();
    const std::filesystem::path beside = folder / host::kPluginFileName;
    const std::filesystem::path built = folder.parent_path().parent_path() / host::kPluginFileName;
    if (!std::filesystem::is_regular_file(beside, error) && std::filesystem::is_regular_file(built, error)) return built;
    return beside;
  }();
  return path;
}

}  // namespace qvx::taau::python
