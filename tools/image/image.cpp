/*
 * Converts float planes to 8-bit images, arranges them as labelled contact sheets and encodes them
 * as PNG. The converters share one helper for clamping and rounding. Text is drawn as small filled
 * rectangles, so it gets its clipping from FillRect. The sheet's size is computed by a separate
 * function, which lets a caller compare it with the encoder's limit before any pixels are
 * allocated. Encoding produces bytes in memory, and writing them to disk is a separate step.
 */
#include "tools/image/image.h"

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#endif
#include <stb_easy_font.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "tools/io/files.h"

namespace qvx::taau::host {
namespace {

uint8_t ToByte(float value) {
  // Written as a negation because comparisons with NaN are false: value <= 0 would let NaN through
  // to lround, which has no defined result for it.
  if (!(value > 0)) return 0;  // NaN shows black
  if (value >= 1) return 255;
  return static_cast<uint8_t>(std::lround(value * 255.0f));
}

constexpr int kLabelScale = 2;
// Text starts 4 pixels down and its capitals are 14 high at scale 2, which leaves 4 pixels below
// them.
constexpr int kLabelBar = 22;
constexpr int kGap = 4;
constexpr Rgb8 kSheetBackground{24, 24, 28};
constexpr Rgb8 kLabelColor{235, 235, 235};

}  // namespace

Image ColorImage(const float* planes, uint32_t width, uint32_t height) {
  Image image(width, height, 3);
  const size_t plane = static_cast<size_t>(width) * height;
  for (size_t i = 0; i < plane; ++i) {
    // Planar to interleaved: in a 4x2 image a plane has 8 values, so the green of pixel 5 is read
    // from planes[13] and stored in pixels[16].
    for (int c = 0; c < 3; ++c) image.pixels[3 * i + c] = ToByte(planes[c * plane + i]);
  }
  return image;
}

Image GreyImage(const float* plane, uint32_t width, uint32_t height, float lo, float hi) {
  Image image(width, height, 1);
  // lo and hi must differ, since their difference is the divisor. With 0..4 a value of 1 becomes
  // 0.25 and is stored as 64.
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = ToByte((plane[i] - lo) / (hi - lo));
  return image;
}

Image VelocityImage(const float* planes, uint32_t width, uint32_t height, float range) {
  Image image(width, height, 3);
  const size_t plane = static_cast<size_t>(width) * height;
  for (size_t i = 0; i < plane; ++i) {
    // With a range of 4, a motion of -2 gives 0.25, stored as 64, and +4 or more gives 255.
    image.pixels[3 * i + 0] = ToByte(0.5f + 0.5f * planes[i] / range);
    image.pixels[3 * i + 1] = ToByte(0.5f + 0.5f * planes[plane + i] / range);
    // Zero motion rounds 127.5 up to 128 in red and green, so the same value in blue makes still
    // areas a neutral grey.
    image.pixels[3 * i + 2] = 128;
  }
  return image;
}

Image Enlarge(const Image& image, uint32_t factor) {
  Image out(image.width * factor, image.height * factor, image.channels);
  for (uint32_t y = 0; y < out.height; ++y) {
    for (uint32_t x = 0; x < out.width; ++x) {
      // Integer division picks the source pixel: with factor 2, output (5, 3) reads source (2, 1).
      const size_t from = (static_cast<size_t>(y / factor) * image.width + x / factor) * image.channels;
      const size_t to = (static_cast<size_t>(y) * out.width + x) * out.channels;
      std::copy_n(&image.pixels[from], image.channels, &out.pixels[to]);
    }
  }
  return out;
}

Image ToRgb(const Image& image) {
  if (image.channels == 3) return image;
  Image out(image.width, image.height, 3);
  // The loop counts bytes as pixels, which holds because an image that gets here has one channel.
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    out.pixels[3 * i] = out.pixels[3 * i + 1] = out.pixels[3 * i + 2] = image.pixels[i];
  }
  return out;
}

void Blit(Image& dst, const Image& src, int x, int y) {
  for (uint32_t row = 0; row < src.height; ++row) {
    const int ty = y + static_cast<int>(row);
    // The comparison is made on signed values so that a negative offset skips rows instead of
    // wrapping to a huge index.
    if (ty < 0 || ty >= static_cast<int>(dst.height)) continue;
    for (uint32_t col = 0; col < src.width; ++col) {
      const int tx = x + static_cast<int>(col);
      if (tx < 0 || tx >= static_cast<int>(dst.width)) continue;
      std::copy_n(&src.pixels[(static_cast<size_t>(row) * src.width + col) * 3], 3,
                  &dst.pixels[(static_cast<size_t>(ty) * dst.width + tx) * 3]);
    }
  }
}

void FillRect(Image& image, int x, int y, int w, int h, Rgb8 color) {
  // The rectangle is cut to the image once. If it lies wholly outside, or has no area, an end
  // falls at or before its start and the loops do not run.
  const int x0 = std::max(x, 0);
  const int y0 = std::max(y, 0);
  const int x1 = std::min(x + w, static_cast<int>(image.width));
  const int y1 = std::min(y + h, static_cast<int>(image.height));
  for (int ty = y0; ty < y1; ++ty) {
    for (int tx = x0; tx < x1; ++tx) {
      uint8_t* p = &image.pixels[(static_cast<size_t>(ty) * image.width + tx) * image.channels];
      if (image.channels == 1) {
        // A grey image takes the red component alone as its level.
        p[0] = color.r;
      } else {
        p[0] = color.r;
        p[1] = color.g;
        p[2] = color.b;
      }
    }
  }
}

// The font yields one axis-aligned quad (four vertices of 16 bytes) per stroke segment.
void DrawText(Image& image, int x, int y, std::string_view text, int scale, Rgb8 color) {
  std::string copy(text);
  for (char& c : copy) {
    if (c < 32 || c > 126) c = '?';  // the font covers printable ASCII only
  }
  // This gives room for 16 quads of 64 bytes per character, and the extra 64 bytes keep the buffer
  // non-empty for empty text. The library stops adding quads when the buffer is full.
  std::vector<char> vertices(copy.size() * 270 * 4 + 64);
  unsigned char rgba[4] = {255, 255, 255, 255};
  const int quads = stb_easy_font_print(0, 0, copy.data(), rgba, vertices.data(), static_cast<int>(vertices.size()));
  for (int q = 0; q < quads; ++q) {
    const float* v0 = reinterpret_cast<const float*>(vertices.data() + q * 64);
    // Vertex 2 is the corner opposite vertex 0, so the two give the quad's position and size.
    const float* v2 = reinterpret_cast<const float*>(vertices.data() + q * 64 + 32);
    const int qx = static_cast<int>(std::lround(v0[0]));
    const int qy = static_cast<int>(std::lround(v0[1]));
    const int qw = static_cast<int>(std::lround(v2[0])) - qx;
    const int qh = static_cast<int>(std::lround(v2[1])) - qy;
    FillRect(image, x + qx * scale, y + qy * scale, qw * scale, qh * scale, color);
  }
}

int TextWidth(std::string_view text, int scale) {
  std::string copy(text);
  for (char& c : copy) {
    // Must replace the same characters as DrawText, or centred text would be measured differently
    // from what is drawn.
    if (c < 32 || c > 126) c = '?';
  }
  return stb_easy_font_width(copy.data()) * scale;
}

Image ContactSheet(const std::string& title, const std::vector<Panel>& panels, uint32_t columns) {
  uint32_t cell_w = 0;
  uint32_t cell_h = 0;
  for (const Panel& p : panels) {
    cell_w = std::max(cell_w, p.image.width);
    cell_h = std::max(cell_h, p.image.height);
  }
  // These pitches repeat the arithmetic of ContactSheetSize; change both together or panels will
  // be cut off or misplaced.
  const int pitch_x = static_cast<int>(cell_w) + kGap;
  const int pitch_y = static_cast<int>(cell_h) + kLabelBar + kGap;
  uint64_t width = 0;
  uint64_t height = 0;
  ContactSheetSize(cell_w, cell_h, static_cast<uint32_t>(panels.size()), columns, width, height);
  Image sheet(static_cast<uint32_t>(width), static_cast<uint32_t>(height), 3);
  FillRect(sheet, 0, 0, sheet.width, sheet.height, kSheetBackground);
  DrawText(sheet, kGap + 2, 4, title, kLabelScale, kLabelColor);
  for (size_t i = 0; i < panels.size(); ++i) {
    const int x = kGap + static_cast<int>(i % columns) * pitch_x;
    // The title takes the first bar. With 512x288 cells in three columns, panel 4 is in column 1
    // of row 1, at x = 520 and y = 336, and its image starts at y = 358.
    const int y = kLabelBar + static_cast<int>(i / columns) * pitch_y;
    DrawText(sheet, x + 2, y + 4, panels[i].label, kLabelScale, kLabelColor);
    Blit(sheet, ToRgb(panels[i].image), x, y + kLabelBar);
  }
  return sheet;
}

void ContactSheetSize(uint32_t cell_w, uint32_t cell_h, uint32_t count, uint32_t columns, uint64_t& width,
                      uint64_t& height) {
  // Rounds up, so 9 panels in 3 columns need 3 rows and 10 need 4. columns must not be 0.
  const uint64_t rows = (uint64_t{count} + columns - 1) / columns;
  width = columns * (uint64_t{cell_w} + kGap) + kGap;
  height = kLabelBar + rows * (uint64_t{cell_h} + kLabelBar + kGap) + kGap;
}

bool PngEncodable(uint64_t width, uint64_t height, uint32_t channels) {
  return (width * channels + 1) * height <= kMaxPngBytes;
}

std::string EncodePng(const Image& image) {
  struct Sink {
    std::string bytes;
    bool failed = false;
  } sink;
  // The encoder is C: nothing may be thrown through it.
  auto append = [](void* context, void* data, int size) {
    Sink& s = *static_cast<Sink*>(context);
    try {
      s.bytes.append(static_cast<const char*>(data), static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
      s.failed = true;
    }
  };
  const int ok = stbi_write_png_to_func(append, &sink, static_cast<int>(image.width), static_cast<int>(image.height),
                                        static_cast<int>(image.channels), image.pixels.data(),
                                        static_cast<int>(image.width * image.channels));
  // Both kinds of failure are reported here, once the C code has returned and an exception can be
  // thrown.
  if (!ok || sink.failed) throw std::bad_alloc();
  // The explicit move is needed because a member of a local object is not moved automatically on
  // return.
  return std::move(sink.bytes);
}

void WritePng(const std::filesystem::path& path, const Image& image) { WriteFile(path, EncodePng(image)); }

}  // namespace qvx::taau::host
