// 8-bit images of tensors, for the demo and the sequence sheets: planes to pixels, labels,
// contact sheets and PNG files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::taau::host {

struct Rgb8 {
  uint8_t r, g, b;
};

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 3;  // 1 (grey) or 3 (RGB), interleaved rows
  std::vector<uint8_t> pixels;

  Image() = default;
  Image(uint32_t w, uint32_t h, uint32_t c, uint8_t fill = 0)
      : width(w), height(h), channels(c), pixels(static_cast<size_t>(w) * h * c, fill) {}
};

// Three planes of a planar NCHW tensor (values in [0, 1], clamped) as RGB.
Image ColorImage(const float* planes, uint32_t width, uint32_t height);
// One plane, lo..hi mapped to black..white, clamped.
Image GreyImage(const float* plane, uint32_t width, uint32_t height, float lo = 0, float hi = 1);
// Two velocity planes: x to red, y to green, 0 at mid-grey, +-range pixels at the ends.
Image VelocityImage(const float* planes, uint32_t width, uint32_t height, float range);

// Nearest-neighbour enlargement by an integer factor.
Image Enlarge(const Image& image, uint32_t factor);
// RGB copy of a grey or RGB image.
Image ToRgb(const Image& image);

// Copies src (RGB) into dst (RGB) with its top-left corner at (x, y), clipped.
void Blit(Image& dst, const Image& src, int x, int y);
void FillRect(Image& image, int x, int y, int w, int h, Rgb8 color);
// A line of text in a small built-in font; scale multiplies its 7-pixel cap height.
void DrawText(Image& image, int x, int y, std::string_view text, int scale, Rgb8 color);
int TextWidth(std::string_view text, int scale);

struct Panel {
  std::string label;
  Image image;
};

// Panels of equal size in a grid of columns, each under a label bar, with a title line.
Image ContactSheet(const std::string& title, const std::vector<Panel>& panels, uint32_t columns);
// The width and height of the contact sheet of count panels of cell_w x cell_h pixels.
void ContactSheetSize(uint32_t cell_w, uint32_t cell_h, uint32_t count, uint32_t columns, uint64_t& width,
                      uint64_t& height);

// The PNG encoder takes images of at most this many bytes of pixels (rows filtered, one byte
// more per row), as it counts them in an int.
inline constexpr uint64_t kMaxPngBytes = 2147483647;
bool PngEncodable(uint64_t width, uint64_t height, uint32_t channels);

// The bytes of a PNG file of image.
std::string EncodePng(const Image& image);
void WritePng(const std::filesystem::path& path, const Image& image);

}  // namespace qvx::taau::host
