/*
 * Defines a moving scene as a function of position and frame number, and samples it into images.
 * Positions are measured in render heights from the top-left corner, so u runs to the aspect ratio
 * and v to 1. At tests the layers from front to back and gives the colour and motion of the first
 * that covers the point. Render takes one jittered sample a pixel and scales the motion to pixels,
 * while RenderReference averages many unjittered ones. No state passes between frames, so they can
 * be rendered in any order.
 */
#include "tools/demo/scene.h"

#include <cmath>

namespace qvx::taau::host {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Scene layout in units of the render height; speeds per frame.
constexpr double kBackgroundSpeed = 0.02;   // scrolls left
constexpr double kCheckerCell = 0.06;
constexpr double kGridLine = 0.0042;         // about 0.6 render pixels at 144 lines

constexpr double kWheelRadius = 0.24;
constexpr double kWheelY = 0.58;
// At 144 lines this is 0.016 * 144, about 2.3 render pixels a frame.
constexpr double kWheelSpeed = 0.016;        // moves right
constexpr double kWheelSpin = 0.12;          // radians per frame
// Must be even, or two neighbouring sectors would share a colour where the angle wraps round.
constexpr int kWheelSectors = 10;

constexpr double kPanelHalfWidth = 0.21;
constexpr double kPanelHalfHeight = 0.11;
constexpr double kPanelVelocityU = -0.011;   // moves left, bobbing up and down
constexpr double kPanelY = 0.78;
constexpr double kPanelBob = 0.05;
constexpr double kPanelBobRate = 0.35;        // radians per frame
constexpr double kPanelBorder = 0.012;

constexpr double kFenceSpacing = 0.09;
// Measured along u + v or u - v, so the line's true thickness is smaller by the square root of 2:
// about 0.0035, or half a render pixel at 144 lines.
constexpr double kFenceLine = 0.005;

// Stays in [0, 1) for negative input too: -0.25 gives 0.75.
double Fract(double x) { return x - std::floor(x); }

// Position on a horizontal track that wraps round the screen plus the object's margin.
double Track(double start, double speed, uint32_t frame, double aspect, double margin) {
  // The result runs from -margin to aspect + margin, so the object jumps back only while it is off
  // screen. At 256x144 the wheel's track is 1.778 + 0.48 = 2.258 long; it starts at 0.3 and wraps
  // at frame 108.
  return Fract((start + margin + speed * frame) / (aspect + 2 * margin)) * (aspect + 2 * margin) -
         margin;
}

uint32_t Hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

void Set(SceneSample& s, double r, double g, double b) {
  s.color[0] = static_cast<float>(r);
  s.color[1] = static_cast<float>(g);
  s.color[2] = static_cast<float>(b);
}

// Mirrors the digits of index about the radix point: 6 in base 2 is 110, which becomes 0.011, or
// 0.375. Index 0 gives 0.
double RadicalInverse(uint32_t index, uint32_t base) {
  double result = 0;
  double fraction = 1.0 / base;
  while (index > 0) {
    result += (index % base) * fraction;
    index /= base;
    fraction /= base;
  }
  return result;
}

}  // namespace

Jitter HaltonJitter(uint32_t index) {
  return {static_cast<float>(RadicalInverse(index, 2) - 0.5),
          static_cast<float>(RadicalInverse(index, 3) - 0.5)};
}

// Adding 1 skips index 0, whose offset would be the corner (-0.5, -0.5). Index 1 gives (0,
// -0.167). The offsets repeat after kJitterPhases frames.
Jitter FrameJitter(uint32_t frame) { return HaltonJitter(frame % kJitterPhases + 1); }

DemoScene::DemoScene(uint32_t width, uint32_t height) : width_(width), height_(height) {}

SceneSample DemoScene::At(double u, double v, uint32_t frame) const {
  const double aspect = static_cast<double>(width_) / height_;
  // Zero-initialized, so the fence can return without setting a velocity: it stands still.
  SceneSample s{};

  // Static fence of thin crossing lines, in front of everything.
  if (u > aspect - 0.62 && u < aspect - 0.06 && v > 0.06 && v < 0.46) {
    // The product is the distance past the last line, repeating at each spacing; one test serves
    // each diagonal direction.
    if (Fract((u + v) / kFenceSpacing) * kFenceSpacing < kFenceLine ||
        Fract((u - v) / kFenceSpacing) * kFenceSpacing < kFenceLine) {
      Set(s, 0.12, 0.42, 0.16);
      return s;
    }
  }

  // The wheel: coloured sectors, a dark rim and a hub, spinning while it rolls right.
  const double wheel_x = Track(0.3, kWheelSpeed, frame, aspect, kWheelRadius);
  const double dx = u - wheel_x;
  const double dy = v - kWheelY;
  const double r = std::sqrt(dx * dx + dy * dy);
  if (r < kWheelRadius) {
    const double angle = std::atan2(dy, dx) - kWheelSpin * frame;
    // Subtracting the spin makes the sectors turn with the wheel. The angle can be negative, where
    // floor keeps the sectors equally wide and the remainder test below still tells even from odd.
    const int sector = static_cast<int>(std::floor(angle / (2 * kPi / kWheelSectors)));
    if (r > 0.86 * kWheelRadius) {
      Set(s, 0.16, 0.12, 0.10);
    } else if (r < 0.2 * kWheelRadius) {
      Set(s, 0.72, 0.72, 0.78);
    } else if (sector % 2 == 0) {
      Set(s, 0.95, 0.52, 0.10);
    } else {
      Set(s, 0.98, 0.86, 0.28);
    }
    // The surface point here was one spin step back, round the previous centre.
    const double c = std::cos(-kWheelSpin);
    const double sn = std::sin(-kWheelSpin);
    // Uses the centre less one step rather than Track of the previous frame, so the velocity has
    // no jump when the wheel wraps. Near the top of the rim u changes by 0.016 + 0.24 * sin(0.12)
    // = 0.045, about 6.4 pixels at 144 lines.
    const double prev_u = wheel_x - kWheelSpeed + dx * c - dy * sn;
    const double prev_v = kWheelY + dx * sn + dy * c;
    s.velocity_u = static_cast<float>(u - prev_u);
    s.velocity_v = static_cast<float>(v - prev_v);
    return s;
  }

  // The panel: lines of "text" on paper with a red border.
  const double panel_x = Track(aspect - 0.3, kPanelVelocityU, frame, aspect, kPanelHalfWidth);
  const double panel_y = kPanelY + kPanelBob * std::sin(kPanelBobRate * frame);
  const double pu = u - panel_x;
  const double pv = v - panel_y;
  if (std::fabs(pu) < kPanelHalfWidth && std::fabs(pv) < kPanelHalfHeight) {
    s.velocity_u = static_cast<float>(kPanelVelocityU);
    // Subtracting 1.0 makes this a double, so frame 0 looks back to -1 instead of wrapping round
    // as an unsigned number. There the panel moves down by 0.05 * sin(0.35) = 0.017.
    s.velocity_v = static_cast<float>(panel_y - (kPanelY + kPanelBob * std::sin(kPanelBobRate * (frame - 1.0))));
    if (std::fabs(pu) > kPanelHalfWidth - kPanelBorder || std::fabs(pv) > kPanelHalfHeight - kPanelBorder) {
      Set(s, 0.80, 0.12, 0.12);
      return s;
    }
    const double tu = pu + kPanelHalfWidth;
    // Both offsets are positive inside the border, so the casts below round down as floor would.
    const double tv = pv + kPanelHalfHeight - kPanelBorder;
    const int line = static_cast<int>(tv / 0.036);
    const int glyph = static_cast<int>(tu / 0.022);
    // Ink fills the upper half of a line and the first 80% of a glyph cell. The hash depends only
    // on the cell, so the blanks, about one cell in five, move with the panel instead of
    // flickering.
    const bool ink = Fract(tv / 0.036) < 0.5 && Fract(tu / 0.022) < 0.8 &&
                     (Hash(static_cast<uint32_t>(line * 977 + glyph)) % 5) != 0;
    if (ink) {
      Set(s, 0.10, 0.10, 0.12);
    } else {
      Set(s, 0.93, 0.91, 0.84);
    }
    return s;
  }

  // Background: a checker texture with thin grid lines under a sky gradient, scrolling left.
  const double tu = u + kBackgroundSpeed * frame;
  // The parity of column plus row: cells 2 and 1 add to 3, which is odd. Masking with 1 also works
  // for a negative sum.
  const bool odd = (static_cast<int64_t>(std::floor(tu / kCheckerCell)) +
                    static_cast<int64_t>(std::floor(v / kCheckerCell))) & 1;
  const double shade = 0.75 + 0.25 * v;
  if (Fract(tu / kCheckerCell) * kCheckerCell < kGridLine || Fract(v / kCheckerCell) * kCheckerCell < kGridLine) {
    Set(s, 0.88, 0.92, 0.96);
  } else if (odd) {
    Set(s, 0.20 * shade, 0.34 * shade, 0.58 * shade);
  } else {
    Set(s, 0.30 * shade, 0.50 * shade, 0.74 * shade);
  }
  s.velocity_u = static_cast<float>(-kBackgroundSpeed);
  return s;
}

RenderedFrame DemoScene::Render(uint32_t frame, Jitter jitter) const {
  RenderedFrame out;
  out.width = width_;
  out.height = height_;
  out.jitter = jitter;
  const size_t plane = static_cast<size_t>(width_) * height_;
  out.color.resize(3 * plane);
  out.velocity.resize(2 * plane);
  for (uint32_t y = 0; y < height_; ++y) {
    for (uint32_t x = 0; x < width_; ++x) {
      // A jitter of +0.25 samples a quarter pixel to the left, which shifts the picture right.
      // Both axes are divided by the height, which keeps the pixels square.
      const double u = (x + 0.5 - jitter.x) / height_;
      const double v = (y + 0.5 - jitter.y) / height_;
      const SceneSample s = At(u, v, frame);
      const size_t i = static_cast<size_t>(y) * width_ + x;
      for (int c = 0; c < 3; ++c) out.color[c * plane + i] = s.color[c];
      // Converts from render heights to render pixels: the background's -0.02 becomes -2.88 at 144
      // lines.
      out.velocity[i] = static_cast<float>(s.velocity_u * height_);
      out.velocity[plane + i] = static_cast<float>(s.velocity_v * height_);
    }
  }
  return out;
}

std::vector<float> DemoScene::RenderReference(uint32_t frame, uint32_t scale, uint32_t samples) const {
  const uint32_t width = width_ * scale;
  const uint32_t height = height_ * scale;
  const size_t plane = static_cast<size_t>(width) * height;
  const double to_scene = 1.0 / (static_cast<double>(height_) * scale);
  std::vector<float> color(3 * plane);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      double sum[3] = {0, 0, 0};
      for (uint32_t j = 0; j < samples; ++j) {
        for (uint32_t i = 0; i < samples; ++i) {
          // Samples sit at the centres of a samples x samples grid in the pixel: for 4, at 0.125,
          // 0.375, 0.625 and 0.875. samples must be at least 1, as its square divides the sum.
          const SceneSample s = At((x + (i + 0.5) / samples) * to_scene, (y + (j + 0.5) / samples) * to_scene, frame);
          for (int c = 0; c < 3; ++c) sum[c] += s.color[c];
        }
      }
      const size_t index = static_cast<size_t>(y) * width + x;
      for (int c = 0; c < 3; ++c) color[c * plane + index] = static_cast<float>(sum[c] / (samples * samples));
    }
  }
  return color;
}

}  // namespace qvx::taau::host
