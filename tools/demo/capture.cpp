/*
 * Renders the demo scene frame by frame and writes colour and velocity files plus a manifest that
 * lists them with each frame's jitter. Everything goes through one OutputSet and is committed at
 * the end.
 */
#include "tools/demo/capture.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "tools/demo/scene.h"
#include "tools/io/files.h"

namespace qvx::taau::host {

std::filesystem::path WriteCapture(const DemoOptions& options, const std::filesystem::path& dir, TensorFormat format,
                                   std::ostream& log) {
  if (options.frames == 0) throw ToolError("demo: --frames must be at least 1");
  const uint32_t w = options.width;
  const uint32_t h = options.height;
  const DemoScene scene(w, h);
  OutputSet written(dir);
  nlohmann::json frames = nlohmann::json::array();
  for (uint32_t f = 0; f < options.frames; ++f) {
    const Jitter jitter = FrameJitter(f);
    // Not const, so that its pixel data can be moved into the tensors below.
    RenderedFrame frame = scene.Render(f, jitter);
    char prefix[32];
    // Pads to four digits, as in "frame_0007_", so names sort in frame order up to 9999, the last
    // index the demo command allows.
    std::snprintf(prefix, sizeof prefix, "frame_%04u_", f);
    const std::string color = prefix + std::string("color") + FormatExtension(format);
    const std::string velocity = prefix + std::string("velocity") + FormatExtension(format);
    written.Write(color,
                  EncodeOutput("color", {options.dtype, {1, 3, h, w}, std::move(frame.color)}, format, {}, "color"));
    written.Write(velocity, EncodeOutput("velocity", {options.dtype, {1, 2, h, w}, std::move(frame.velocity)}, format,
                                         {}, "velocity"));
    // Stores bare file names without the folder, and the jitter as x, then y.
    frames.push_back({{"color", color}, {"velocity", velocity}, {"jitter", {jitter.x, jitter.y}}});
  }
  // The folder's name names the sequence: the outputs of several go to folders of those names.
  std::string name = PathToUtf8(std::filesystem::absolute(dir).lexically_normal().filename());
  // A path ending in a slash has an empty last part: "out/cap/" needs its parent path to give
  // "cap".
  if (name.empty()) name = PathToUtf8(std::filesystem::absolute(dir).lexically_normal().parent_path().filename());
  if (name.empty()) name = "capture";
  // One frame a line.
  std::string text = "{\"name\": " + nlohmann::json(name).dump() + ",\n \"frames\": [\n";
  // JSON allows no comma after the last element.
  for (size_t i = 0; i < frames.size(); ++i) text += "  " + frames[i].dump() + (i + 1 < frames.size() ? ",\n" : "\n");
  text += " ]}\n";
  const std::filesystem::path path = written.Write("manifest.json", text);
  written.Commit();
  log << "demo: wrote a capture of " << options.frames << " frames of " << w << "x" << h << " ("
      << FormatExtension(format) << " colour and velocity, " << DTypeName(options.dtype) << ") and "
      << PathToUtf8(path) << "\n";
  return path;
}

}  // namespace qvx::taau::host
