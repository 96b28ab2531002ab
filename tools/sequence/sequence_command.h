// taau sequence: a capture sequence from its manifest through the three operators.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qvx::taau::host {

// Printed by UsageFail straight after its "usage:" line, hence the indentation and the closing
// newline. The option lists that SequenceCommand hands to Options are separate from this text, so
// an option added, renamed or dropped there has to be changed here by hand. The pieces join into
// one string, and each needs its own \n to end a line.
inline constexpr const char kSequenceUsage[] =
    "  taau sequence MANIFEST --out DIR [--engine gpu|cpu|auto] [--force] [--format exr|npy]\n"
    "                [--dtype f16|f32] [--sheet FRAME] [--convention blender]\n"
    "                [--compression piz|zip|zips|rle|none] [--threads N] [--plugin PATH]\n"
    "      Runs a capture sequence frame by frame as a temporal upsampler does: each frame's colour\n"
    "      is unjittered and upsampled, and from the second frame on the previous frame's upsampled\n"
    "      colour (or the history the manifest names for the frame) is reprojected with the frame's\n"
    "      velocity. MANIFEST is a JSON file (see the README):\n"
    "        {\"velocity_scale\": [1, 1], \"frames\": [{\"color\": \"c0.exr\", \"velocity\": \"v0.exr\",\n"
    "         \"jitter\": [0.25, -0.17]}, ...]}\n"
    "      with paths relative to its folder. Writes frame_NNNN_<role>.<ext> into DIR (NNNN the\n"
    "      frame's number: its \"frame\", else counted from \"first_frame\", default 0) for\n"
    "      unjittered_color, upsampled_color, temporal_weight, reprojected_color and onscreen_mask;\n"
    "      a frame's files appear together, and DIR/sequence_record.json keeps the settings and\n"
    "      inputs they were made from. A rerun skips the frames whose outputs are all there and\n"
    "      were made so, and refuses files there made otherwise (or not known to the record).\n"
    "      SIGINT or SIGTERM stops it once the frames in flight are written.\n"
    "      --force     run every frame again\n"
    "      --format    output files (default: that of the first colour file)\n"
    "      --dtype     element type to run in (default: that of the first colour file)\n"
    "      --sheet     then draw frame number FRAME's inputs and outputs as DIR/frame_NNNN_sheet.png\n"
    "      --engine    gpu (the default): the plug-in on the D3D12 device; cpu: the CPU reference\n"
    "                  (--reference is the same); auto: the CPU reference where the device is a\n"
    "                  software one (as the stand-in's lavapipe is), else the GPU; the first line\n"
    "                  says which and why\n"
    "      --convention blender: Blender's passes and Vector convention (as for run; a Blender\n"
    "                  render is recognised without it)\n"
    "      --compression of EXR outputs, as for run\n"
    "      --threads   the CPU reference's threads, as for run (with --engine cpu or auto)\n"
    "      --plugin as for run\n"
    "      example: taau sequence capture/manifest.json --out out/sequence\n";

// Blocks until the run has ended. Returns 0 when the run succeeded and the sheet, if asked for, is
// drawn; 2 for a bad command line, before the manifest is read; 1 when planning, a frame or the
// sheet fails; and after an interrupted run the exit status that DeferredStop gives for the
// signal. Progress, the summary and the sheet's path go to out, messages about failures to err.
int SequenceCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qvx::taau::host
