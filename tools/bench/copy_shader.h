// The benchmark's copy kernel, embedded from tools/bench/copy.hlsl at build time.
#pragma once

#include "gpu/shader_source.h"

namespace qvx::taau::details {

extern const ShaderSource kBenchCopyShader;

}  // namespace qvx::taau::details
