#include "tools/image/image.h"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <filesystem>

namespace qvx::taau::host {
namespace {

TEST(Image, ContactSheetLaysOutLabelledPanelsAndDecodes) {
  const float red[3 * 4] = {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  const float ramp[4] = {0, 0.5f, 1, 2};
  std::vector<Panel> panels;
  panels.push_back({"red", Enlarge(ColorImage(red, 2, 2), 20)});
  panels.push_back({"grey", Enlarge(GreyImage(ramp, 2, 2), 20)});
  panels.push_back({"third", Enlarge(ColorImage(red, 2, 2), 20)});
  const Image sheet = ContactSheet("title", panels, 2);
  ASSERT_EQ(sheet.channels, 3u);
  // Two columns of 40 + gap, two rows of (label bar + 40 + gap) under a title bar.
  EXPECT_EQ(sheet.width, 2 * (40 + 4) + 4u);
  EXPECT_EQ(sheet.height, 22 + 2 * (40 + 22 + 4) + 4u);

  const auto path = std::filesystem::temp_directory_path() / "taau_image_test_sheet.png";
  WritePng(path, sheet);
  int w = 0, h = 0, n = 0;
  unsigned char* decoded = stbi_load(path.string().c_str(), &w, &h, &n, 3);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(w, static_cast<int>(sheet.width));
  EXPECT_EQ(h, static_cast<int>(sheet.height));
  const auto pixel = [&](int x, int y, int c) { return decoded[(y * w + x) * 3 + c]; };
  // First panel's body is red; the second panel's last quadrant (2 clamps to 1) is white.
  EXPECT_EQ(pixel(4 + 10, 44 + 10, 0), 255);
  EXPECT_EQ(pixel(4 + 10, 44 + 10, 1), 0);
  EXPECT_EQ(pixel(48 + 30, 44 + 30, 1), 255);
  EXPECT_EQ(pixel(48 + 5, 44 + 5, 1), 0);     // 0 is black
  EXPECT_EQ(pixel(48 + 30, 44 + 5, 1), 128);  // 0.5 is mid-grey
  // The label bar has lit text pixels.
  int lit = 0;
  for (int y = 22; y < 44; ++y) {
    for (int x = 4; x < 44; ++x) lit += pixel(x, y, 0) > 200;
  }
  EXPECT_GT(lit, 10);
  stbi_image_free(decoded);
  std::filesystem::remove(path);
}

TEST(Image, WritingIntoAMissingDirectoryIsAnError) {
  EXPECT_THROW(WritePng("/nonexistent/dir/x.png", Image(2, 2, 3)), std::runtime_error);
}

}  // namespace
}  // namespace qvx::taau::host
