// The plug-in a GPU session loads when no plugin= is given.
#pragma once

#include <filesystem>

namespace qvx::taau::python {

// The one beside the extension module (cmake --install puts a copy in the package), else the one
// the module was built with. Decided at the first call (at import), as an absolute path.
const std::filesystem::path& DefaultPluginPath();

}  // namespace qvx::taau::python
