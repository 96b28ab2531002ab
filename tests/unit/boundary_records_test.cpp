// TensorInfo accessors; the record layouts themselves are pinned by static_asserts.
#include <gtest/gtest.h>

#include "plugin/records.h"

namespace qvx::taau::details {
namespace {

// Checks the functions that read batch, channels, height, width and element count out of a
// TensorInfo. An unknown layout code reads its dimensions in NHWC order but counts 0 elements, so
// {1, 3, 4, 5} with layout 0 has height 3, width 4 and 5 channels.
struct AccessorCase {
  const char* name;
  TensorInfo tensor;
  uint32_t batch, channels, height, width, element_count;
};

TEST(BoundaryRecords, TensorInfoAccessorsFollowTheLayoutCode) {
  const AccessorCase cases[] = {
      {"NHWC", {kDTypeFloat16, kLayoutNHWC, {1, 720, 1280, 3}, 0}, 1, 3, 720, 1280, 2764800},
      {"NCHW", {kDTypeFloat32, kLayoutNCHW, {1, 3, 720, 1280}, 0}, 1, 3, 720, 1280, 2764800},
      {"unknown layout reads as NHWC, counts 0", {kDTypeFloat16, 7, {2, 720, 1280, 3}, 0}, 2, 3,
       720, 1280, 0},
      {"layout 0", {kDTypeFloat16, 0, {1, 3, 4, 5}, 0}, 1, 5, 3, 4, 0},
      {"product wraps in 32 bits", {kDTypeFloat32, kLayoutNCHW, {2, 65536, 65536, 1}, 0}, 2,
       65536, 65536, 1, 0},
      {"product wraps to a remainder", {kDTypeFloat32, kLayoutNCHW, {3, 65536, 65537, 1}, 0}, 3,
       65536, 65537, 1, 196608u},
  };
  for (const AccessorCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Batch(c.tensor), c.batch);
    EXPECT_EQ(Channels(c.tensor), c.channels);
    EXPECT_EQ(Height(c.tensor), c.height);
    EXPECT_EQ(Width(c.tensor), c.width);
    // The count is a 32-bit product: 2 * 65536 * 65536 is 2^33 and wraps to 0, while 3 * 65536 *
    // 65537 leaves 3 * 65536 = 196608.
    EXPECT_EQ(ElementCount(c.tensor), c.element_count);
  }
}

}  // namespace
}  // namespace qvx::taau::details
