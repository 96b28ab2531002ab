// The demo's synthetic scene: a scrolling textured background, a spinning wheel and a striped
// panel crossing the screen, and a static fence of thin lines, with exact per-pixel motion.
#pragma once

#include <cstdint>
#include <vector>

namespace qvx::taau::host {

struct Jitter {
  float x;
  float y;
};

// The jitter sequence repeats every kJitterPhases frames.
inline constexpr uint32_t kJitterPhases = 8;

// Point index (from 1) of the Halton(2, 3) sequence, centred on 0: components in [-0.5, 0.5).
Jitter HaltonJitter(uint32_t index);
// The jitter of a frame: Halton point (frame % kJitterPhases) + 1.
Jitter FrameJitter(uint32_t frame);

struct SceneSample {
  float color[3];
  // Motion of the surface seen here since the previous frame, in scene units:
  // the point was at (u - velocity_u, v - velocity_v) one frame earlier.
  float velocity_u;
  float velocity_v;
};

// One rendered low-resolution frame, planar NCHW with batch 1.
struct RenderedFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  Jitter jitter{0, 0};
  std::vector<float> color;     // 3 planes
  std::vector<float> velocity;  // 2 planes: x, y in low-resolution pixels
};

class DemoScene {
 public:
  // width x height is the low (render) resolution.
  DemoScene(uint32_t width, uint32_t height);

  // The scene at (u, v) in units of the render height (origin top-left) at a frame.
  SceneSample At(double u, double v, uint32_t frame) const;

  // One point sample per pixel. The jitter moves the sample against the image: pixel (x, y)
  // shows the scene at (x + 0.5 - jitter.x, y + 0.5 - jitter.y), the convention that the
  // unjitter and upsample operators undo.
  RenderedFrame Render(uint32_t frame, Jitter jitter) const;

  // The unjittered scene at scale times the render resolution, averaged over
  // samples x samples points per pixel: planar RGB.
  std::vector<float> RenderReference(uint32_t frame, uint32_t scale, uint32_t samples) const;

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 private:
  uint32_t width_;
  uint32_t height_;
};

}  // namespace qvx::taau::host
