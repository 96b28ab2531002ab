// taau demo: the synthetic scene frame by frame through unjitter, upsample and reprojection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <vector>

#include "tools/io/npy.h"
#include "tools/run/operators.h"

namespace qvx::taau::host {

struct DemoOptions {
  std::filesystem::path out = "out/demo";
  uint32_t frames = 8;
  uint32_t width = 256;  // render (low) resolution; outputs are twice as large
  uint32_t height = 144;
  NpyDType dtype = NpyDType::kFloat32;
};

struct DemoFile {
  std::filesystem::path path;
  uint32_t width;
  uint32_t height;
};

// Writes the images of every frame into options.out and returns what it wrote.
std::vector<DemoFile> RunDemo(const DemoOptions& options, OperatorRunner& runner, std::ostream& log);

}  // namespace qvx::taau::host
