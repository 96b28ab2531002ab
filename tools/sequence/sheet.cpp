/*
 * Draws one frame of a finished sequence as a PNG contact sheet by reading its files back from
 * disk, without running the operators. The input colour is read first, and its height and width
 * set the size that the other files are checked against before their values reach the image code.
 * Frames that reproject get three more panels, for the history, its reprojection and the mask. The
 * sheet is written only once every panel is drawn, so a missing or misshapen file throws before
 * any output is started.
 */
#include "tools/sequence/sheet.h"

#include <cstdio>

#include "tools/image/image.h"
#include "tools/io/files.h"
#include "tools/sequence/output_folder.h"

namespace qvx::taau::host {
namespace {

// A file read for the sheet holds what its panel draws: at least planes planes of height x
// width in its first image. The files were checked when the sequence was planned, but an
// output may have been replaced since.
const NpyArray& Drawable(const NpyArray& array, const std::filesystem::path& path, uint64_t planes, uint64_t height,
                         uint64_t width, const char* what) {
  const std::vector<uint64_t>& s = array.shape;
  // The rank test comes first because the later tests index four dimensions. Extra images or
  // planes pass: a 2 x 4 x H x W colour is accepted for 3 planes, and the first image is drawn.
  if (s.size() != 4 || s[0] < 1 || s[1] < planes || s[2] != height || s[3] != width ||
      array.values.size() < planes * height * width) {
    throw ToolError(PathToUtf8(path) + ": expected N x " + std::to_string(planes) + " x " + std::to_string(height) +
                    " x " + std::to_string(width) + " (" + what + ") to draw the contact sheet, got shape " +
                    ShapeText(s));
  }
  return array;
}

}  // namespace

std::filesystem::path WriteSequenceSheet(const SequencePlan& plan, uint32_t number, const std::string& title) {
  const PlannedFrame* found = plan.FindNumber(number);
  if (found == nullptr) throw ToolError("--sheet " + std::to_string(number) + ": the sequence has " + plan.NumbersText());
  const PlannedFrame& planned = *found;
  // Frame numbers can have gaps, so lists are indexed by position: with frames 10 and 12, number
  // 12 is index 1.
  const uint32_t frame = planned.index;
  const Manifest& manifest = plan.manifest;
  const ManifestFrame& files = manifest.frames[frame];
  const NpyArray color = ReadFrameTensor(files.color, FrameRole::kColor, manifest);
  if (color.shape.size() != 4) {
    throw ToolError(PathToUtf8(files.color) + ": expected an N x C x H x W colour to draw the contact sheet, got shape " +
                    ShapeText(color.shape));
  }
  const uint64_t h = color.shape[2];
  const uint64_t w = color.shape[3];
  // Height and width come from this same array, so here only the image count, the planes and the
  // number of values can fail.
  Drawable(color, files.color, 3, h, w, "the colour");
  const NpyArray velocity = ReadFrameTensor(files.velocity, FrameRole::kVelocity, manifest);
  Drawable(velocity, files.velocity, 2, h, w, "x and y at the colour's size");

  std::vector<NpyArray> read;  // kept alive while the panels are drawn
  auto output = [&](size_t role, uint64_t planes, uint64_t scale, const char* what) -> const float* {
    const std::filesystem::path& path = planned.outputs[role];
    // Three planes mean a colour output, whose reader also takes the input colour's path; the
    // weight and mask have one plane.
    read.push_back(planes == 3 ? ReadColorOutput(path, files.color, manifest)
                               : ReadFrameTensor(path, FrameRole::kOutput, manifest));
    return Drawable(read.back(), path, planes, scale * h, scale * w, what).values.data();
  };
  // At most five outputs are read, so the vector never reallocates under the pointers already
  // handed out.
  read.reserve(6);

  // Velocity colours saturate at this many render pixels per frame, as in the demo.
  constexpr float kVelocityRange = 4.0f;
  const auto iw = static_cast<uint32_t>(w);
  const auto ih = static_cast<uint32_t>(h);
  std::vector<Panel> panels;
  // Doubling render-size panels matches them to the upsampled ones: 960 x 540 becomes 1920 x 1080.
  panels.push_back({"input colour, 2x nearest", Enlarge(ColorImage(color.values.data(), iw, ih), 2)});
  panels.push_back({"velocity, 2x nearest", Enlarge(VelocityImage(velocity.values.data(), iw, ih, kVelocityRange), 2)});
  panels.push_back(
      {"unjittered, 2x nearest", Enlarge(ColorImage(output(0, 3, 1, "the unjittered colour"), iw, ih), 2)});
  panels.push_back({"upsampled", ColorImage(output(1, 3, 2, "the upsampled colour"), 2 * iw, 2 * ih)});
  panels.push_back({"temporal weight", GreyImage(output(2, 1, 2, "the temporal weight"), 2 * iw, 2 * ih)});
  if (planned.reproject) {
    const bool named = files.history.has_value();
    // A history named in the manifest wins. Otherwise frame - 1 needs an earlier frame, which
    // holds because a first frame without a named history does not reproject.
    const std::filesystem::path& path = named ? *files.history : plan.frames[frame - 1].outputs[1];
    const NpyArray history = named ? ReadFrameTensor(path, FrameRole::kHistory, manifest)
                                   : ReadColorOutput(path, manifest.frames[frame - 1].color, manifest);
    Drawable(history, path, 3, 2 * h, 2 * w, "the history, twice the colour's size");
    panels.push_back({"history (previous upsampled)", ColorImage(history.values.data(), 2 * iw, 2 * ih)});
    panels.push_back({"reprojected history", ColorImage(output(3, 3, 2, "the reprojected colour"), 2 * iw, 2 * ih)});
    panels.push_back({"on-screen mask", GreyImage(output(4, 1, 2, "the on-screen mask"), 2 * iw, 2 * ih)});
  }
  const Image sheet = ContactSheet(title, panels, 3);
  OutputSet written(plan.options.out);
  const std::filesystem::path path = written.Write(SheetFileName(number), EncodePng(sheet));
  written.Commit();
  return path;
}

}  // namespace qvx::taau::host
