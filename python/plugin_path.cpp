#include "python/plugin_path.h"

#include <dlfcn.h>

#include <system_error>

#include "host/plugin_library.h"

namespace qvx::taau::python {

const std::filesystem::path& DefaultPluginPath() {
  static const std::filesystem::path path = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&DefaultPluginPath), &info) != 0 && info.dli_fname != nullptr) {
      std::error_code error;
      const std::filesystem::path beside =
          std::filesystem::absolute(std::filesystem::path(info.dli_fname), error).parent_path() /
          host::kPluginFileName;
      if (!error && std::filesystem::is_regular_file(beside, error)) return beside;
    }
    return std::filesystem::path(TAAU_PLUGIN_PATH);
  }();
  return path;
}

}  // namespace qvx::taau::python
