/*
 * Renders a synthetic scene and puts each frame through the unjitter, upsample and reprojection
 * operators, saving inputs and outputs as PNG files. The size is checked before any work starts.
 * Each frame is then rendered, wrapped as tensors and run, and its images are gathered into a
 * contact sheet. The upsampled colour of one frame becomes the history that the next one
 * reprojects, so frames must run in order. Output files stay pending until a single commit after
 * the last frame.
 */
#include "tools/demo/demo.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "tools/io/files.h"
#include "tools/image/image.h"
#include "tools/demo/scene.h"

namespace qvx::taau::host {
namespace {

// Velocity colours saturate at this many render pixels per frame.
constexpr float kVelocityRange = 4.0f;
// Supersampling of the ground-truth panel, per axis.
constexpr uint32_t kReferenceSamples = 4;

// Labels the data with dtype but leaves the values as floats, also for float16. The caller must
// make the product of shape equal the number of values.
NpyArray Tensor(std::vector<uint64_t> shape, std::vector<float> values, NpyDType dtype) {
  NpyArray array;
  array.dtype = dtype;
  array.shape = std::move(shape);
  array.values = std::move(values);
  return array;
}

// The sign is printed for positive values too, so 0.125 becomes "+0.125" and lines up with
// "-0.250".
std::string Signed(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.3f", value);
  return text;
}

// Three digits are a minimum, not a limit: frame 7 gives "frame_007_" and frame 1000 gives
// "frame_1000_", so file names sort in frame order only up to 999.
std::string FramePrefix(uint32_t frame) {
  char text[32];
  std::snprintf(text, sizeof text, "frame_%03u_", frame);
  return text;
}

struct Legend {
  const char* file;
  const char* meaning;
};

// Printed once after the run. The file names must match those passed to emit in RunDemo, since
// nothing ties the two together.
constexpr Legend kLegend[] = {
    {"input_color", "the jittered render at low resolution (operator input)"},
    {"velocity", "motion vectors at low resolution: red = x, green = y, grey = still"},
    {"unjittered_color", "ORXTAAUUnjitterColor output (low resolution)"},
    {"upsampled_color", "ORXTAAUUpsample colour output (2x)"},
    {"temporal_weight", "ORXTAAUUpsample temporal weight, black 0 .. white 1 (2x)"},
    {"reference", "the unjittered scene, supersampled at 2x (ground truth)"},
    {"reprojected_color", "ORXTAAUReprojectHistory output: the previous frame's upsampled colour moved here (2x)"},
    {"onscreen_mask", "ORXTAAUReprojectHistory mask: white where the history lies on screen (2x)"},
    {"sheet", "contact sheet of all of the above"},
};

// Panels on a contact sheet, in its columns: see RunDemo.
constexpr uint32_t kSheetPanels = 9;
// Nine panels fill three rows. RunDemo adds nine in every frame, placeholders included, so the
// size that DemoSizeProblem computes holds for each sheet.
constexpr uint32_t kSheetColumns = 3;

}  // namespace

std::string DemoSizeProblem(uint32_t width, uint32_t height) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // This test comes first because it also keeps the doubled extents below from overflowing 32
  // bits.
  if (width > kMaxDemoExtent || height > kMaxDemoExtent) {
    return "--size " + size + " is too large: the outputs are twice the render size, and the reprojection's " +
           "history texture can be at most " + std::to_string(details::kMaxTextureExtent) + "x" +
           std::to_string(details::kMaxTextureExtent) + " (D3D12's limit), so the render size can be at most " +
           std::to_string(kMaxDemoExtent) + "x" + std::to_string(kMaxDemoExtent);
  }
  uint64_t sheet_w = 0;
  uint64_t sheet_h = 0;
  // For 256x144 the cells are 512x288, so the sheet is 3 * 516 + 4 = 1552 wide and 22 + 3 * 314 +
  // 4 = 968 high.
  ContactSheetSize(2 * width, 2 * height, kSheetPanels, kSheetColumns, sheet_w, sheet_h);
  if (!PngEncodable(sheet_w, sheet_h, 3)) {
    return "--size " + size + " is too large: its contact sheet of " + std::to_string(sheet_w) + "x" +
           std::to_string(sheet_h) + " pixels exceeds the PNG encoder's limit of " + std::to_string(kMaxPngBytes) +
           " bytes of pixels per image (about 19 million render pixels, e.g. 4096x4096)";
  }
  return "";
}

std::vector<DemoFile> RunDemo(const DemoOptions& options, OperatorRunner& runner, std::ostream& log) {
  // All argument checks throw before the scene or the output set exists.
  if (options.frames == 0) throw ToolError("demo: --frames must be at least 1");
  if (options.width < 8 || options.height < 8) throw ToolError("demo: --size must be at least 8x8");
  if (const std::string problem = DemoSizeProblem(options.width, options.height); !problem.empty()) {
    throw ToolError("demo: " + problem);
  }

  const uint32_t w = options.width;
  const uint32_t h = options.height;
  const uint32_t w2 = 2 * w;
  const uint32_t h2 = 2 * h;
  const NpyDType dtype = options.dtype;
  const OperatorSpec& unjitter = FindOperator(kUnjitterColor);
  const OperatorSpec& upsample = FindOperator(kUpsample);
  const OperatorSpec& reproject = FindOperator(kReprojectHistory);

  log << "demo: " << options.frames << " frames of " << w << "x" << h << " -> " << w2 << "x" << h2 << ", "
      << (dtype == NpyDType::kFloat16 ? "float16" : "float32") << ", on the " << runner.Description()
      << ", writing to " << options.out.string() << "\n";

  const DemoScene scene(w, h);
  // Every image appears at the end, or none does.
  OutputSet written(options.out);
  std::vector<DemoFile> files;
  // Empty only during the first frame, which is what selects the placeholders below.
  std::optional<NpyArray> history;  // the previous frame's upsampled colour
  const auto start = std::chrono::steady_clock::now();

  for (uint32_t f = 0; f < options.frames; ++f) {
    const Jitter jitter = FrameJitter(f);
    const RenderedFrame frame = scene.Render(f, jitter);
    const NpyArray color = Tensor({1, 3, h, w}, frame.color, dtype);
    const NpyArray jitter_tensor = Tensor({2}, {jitter.x, jitter.y}, dtype);
    const NpyArray velocity = Tensor({1, 2, h, w}, frame.velocity, dtype);

    const std::vector<NpyArray> unjittered = runner.Run(unjitter, {color, jitter_tensor}, dtype);
    // Takes the jittered colour, not the unjittered result: the two operators are shown
    // independently of each other.
    const std::vector<NpyArray> upsampled = runner.Run(upsample, {color, jitter_tensor}, dtype);
    std::optional<std::vector<NpyArray>> reprojected;
    // The velocity belongs to the current frame and has the render resolution, while the history
    // has twice that.
    if (history) reprojected = runner.Run(reproject, {*history, velocity}, dtype);

    std::vector<Panel> panels;
    const std::string prefix = FramePrefix(f);
    // The file keeps the image's own size and only the panel is enlarged. Low-resolution images
    // pass 2, which makes every panel 2w x 2h.
    auto emit = [&](const char* name, const char* label, const Image& image, uint32_t enlarge) {
      files.push_back({written.Write(prefix + name + ".png", EncodePng(image)), image.width, image.height});
      panels.push_back({label, enlarge > 1 ? Enlarge(image, enlarge) : image});
    };
    // Fills the panel's place on the sheet without writing a file. The first frame therefore
    // yields 6 images and a sheet, later ones 8 and a sheet: 70 files for 8 frames.
    auto placeholder = [&](const char* label) {
      Image blank(w2, h2, 3, 40);
      const char* text = "no history in the first frame";
      // At scale 2 the capitals are 14 pixels high, so 7 is half the text's height. In a narrow
      // image x turns negative and the text is clipped.
      DrawText(blank, (static_cast<int>(w2) - TextWidth(text, 2)) / 2, static_cast<int>(h2) / 2 - 7, text, 2,
               {200, 200, 200});
      panels.push_back({label, blank});
    };

    emit("input_color", "input (jittered), 2x nearest", ColorImage(color.values.data(), w, h), 2);
    emit("velocity", "velocity, 2x nearest", VelocityImage(frame.velocity.data(), w, h, kVelocityRange), 2);
    emit("unjittered_color", "unjittered, 2x nearest", ColorImage(unjittered[0].values.data(), w, h), 2);
    emit("upsampled_color", "upsampled", ColorImage(upsampled[0].values.data(), w2, h2), 1);
    emit("temporal_weight", "temporal weight", GreyImage(upsampled[1].values.data(), w2, h2), 1);
    // Scale 2 matches the upsampled output pixel for pixel, with 4 x 4 = 16 scene samples averaged
    // in each.
    const std::vector<float> truth = scene.RenderReference(f, 2, kReferenceSamples);
    emit("reference", "ground truth (supersampled)", ColorImage(truth.data(), w2, h2), 1);
    if (reprojected) {
      // Shown on the sheet only, because the previous frame already saved this image as its
      // upsampled_color file.
      panels.push_back({"history (previous upsampled)", ColorImage(history->values.data(), w2, h2)});
      emit("reprojected_color", "reprojected history", ColorImage((*reprojected)[0].values.data(), w2, h2), 1);
      emit("onscreen_mask", "on-screen mask", GreyImage((*reprojected)[1].values.data(), w2, h2), 1);
    } else {
      placeholder("history (previous upsampled)");
      placeholder("reprojected history");
      placeholder("on-screen mask");
    }

    // The title counts frames from 1 while the file names count from 0, so frame_000_sheet.png is
    // titled "frame 1/8".
    const std::string title = "frame " + std::to_string(f + 1) + "/" + std::to_string(options.frames) +
                              "   jitter (" + Signed(jitter.x) + ", " + Signed(jitter.y) + ")   " +
                              std::to_string(w) + "x" + std::to_string(h) + " -> " + std::to_string(w2) + "x" +
                              std::to_string(h2) + "   " + runner.Description();
    const Image sheet = ContactSheet(title, panels, kSheetColumns);
    const std::filesystem::path sheet_path = written.Write(prefix + "sheet.png", EncodePng(sheet));
    files.push_back({sheet_path, sheet.width, sheet.height});

    log << "demo: frame " << f + 1 << "/" << options.frames << "  jitter (" << Signed(jitter.x) << ", "
        << Signed(jitter.y) << ")" << (reprojected ? "" : "  (first frame: no history to reproject)")
        << "  -> " << sheet_path.string() << "\n";
    // Must stay after the reprojection and the history panel, which both need the colour of the
    // frame before.
    history = upsampled[0];
  }

  // An exception in any frame skips this call, so the set is committed only when all frames have
  // succeeded. The time measured below includes the commit.
  written.Commit();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.1f", seconds);
  log << "demo: wrote " << files.size() << " PNG files to " << options.out.string() << " in " << elapsed
      << " s; per frame (frame_NNN_<name>.png):\n";
  for (const Legend& entry : kLegend) {
    char line[160];
    std::snprintf(line, sizeof line, "  %-18s %s\n", entry.file, entry.meaning);
    log << line;
  }
  return files;
}

}  // namespace qvx::taau::host
