// A synthetic capture sequence from the demo's scene: per frame the jittered colour and the
// motion vectors as files, and the manifest that taau sequence reads.
#pragma once

#include <filesystem>
#include <ostream>

#include "tools/demo/demo.h"
#include "tools/io/tensor_file.h"

namespace qvx::taau::host {

// Writes frame_NNNN_color<ext>, frame_NNNN_velocity<ext> and manifest.json into dir; they
// appear together. Returns the manifest's path.
std::filesystem::path WriteCapture(const DemoOptions& options, const std::filesystem::path& dir, TensorFormat format,
                                   std::ostream& log);

}  // namespace qvx::taau::host
