#include "tools/sequence/sheet.h"

#include <cstdio>

#include "tools/demo/image.h"
#include "tools/io/files.h"

namespace qvx::taau::host {

std::filesystem::path WriteSequenceSheet(const SequencePlan& plan, uint32_t number, const std::string& title) {
  const PlannedFrame* found = plan.FindNumber(number);
  if (found == nullptr) throw ToolError("--sheet " + std::to_string(number) + ": the sequence has " + plan.NumbersText());
  const PlannedFrame& planned = *found;
  const uint32_t frame = planned.index;
  const Manifest& manifest = plan.manifest;
  const NpyArray color = ReadFrameTensor(manifest.frames[frame].color, FrameRole::kColor, manifest);
  const NpyArray velocity = ReadFrameTensor(manifest.frames[frame].velocity, FrameRole::kVelocity, manifest);
  const auto w = static_cast<uint32_t>(color.shape[3]);
  const auto h = static_cast<uint32_t>(color.shape[2]);
  auto output = [&](size_t role) { return ReadFrameTensor(planned.outputs[role], FrameRole::kOutput, manifest); };

  // Velocity colours saturate at this many render pixels per frame, as in the demo.
  constexpr float kVelocityRange = 4.0f;
  std::vector<Panel> panels;
  panels.push_back({"input colour, 2x nearest", Enlarge(ColorImage(color.values.data(), w, h), 2)});
  panels.push_back({"velocity, 2x nearest", Enlarge(VelocityImage(velocity.values.data(), w, h, kVelocityRange), 2)});
  panels.push_back({"unjittered, 2x nearest", Enlarge(ColorImage(output(0).values.data(), w, h), 2)});
  panels.push_back({"upsampled", ColorImage(output(1).values.data(), 2 * w, 2 * h)});
  panels.push_back({"temporal weight", GreyImage(output(2).values.data(), 2 * w, 2 * h)});
  if (planned.reproject) {
    const NpyArray history =
        manifest.frames[frame].history
            ? ReadFrameTensor(*manifest.frames[frame].history, FrameRole::kHistory, manifest)
            : ReadFrameTensor(plan.frames[frame - 1].outputs[1], FrameRole::kOutput, manifest);
    panels.push_back({"history (previous upsampled)", ColorImage(history.values.data(), 2 * w, 2 * h)});
    panels.push_back({"reprojected history", ColorImage(output(3).values.data(), 2 * w, 2 * h)});
    panels.push_back({"on-screen mask", GreyImage(output(4).values.data(), 2 * w, 2 * h)});
  }
  const Image sheet = ContactSheet(title, panels, 3);
  char name[32];
  std::snprintf(name, sizeof name, "frame_%04u_sheet.png", number);
  OutputSet written(plan.options.out);
  const std::filesystem::path path = written.Write(name, EncodePng(sheet));
  written.Commit();
  return path;
}

}  // namespace qvx::taau::host
