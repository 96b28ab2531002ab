// taau --version: the build's version and git revision, what it runs and the plug-in it loads.
#pragma once

#include <string>

namespace qvx::taau::host {

std::string VersionText();

}  // namespace qvx::taau::host
