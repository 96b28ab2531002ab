// A contact sheet of one frame of a sequence that has run: its inputs and outputs side by side,
// drawn with the demo's image code.
#pragma once

#include <cstdint>
#include <filesystem>

#include "tools/sequence/sequence_runner.h"

namespace qvx::taau::host {

// Reads the frame's colour and velocity, and its outputs (and the previous frame's upsampled
// colour, its history) from the plan's output folder, and writes frame_NNNN_sheet.png there.
// Returns its path; throws ToolError naming the file that is missing or wrong.
// number is the frame's number, as its outputs are named.
std::filesystem::path WriteSequenceSheet(const SequencePlan& plan, uint32_t number, const std::string& title);

}  // namespace qvx::taau::host
