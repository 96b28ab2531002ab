// taau demo: the synthetic scene frame by frame through unjitter, upsample and reprojection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <vector>

#include "ops/shader_rules.h"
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

// The largest render extent: the reprojection's history is a D3D12 texture of twice the render
// size, and D3D12 makes none beyond kMaxTextureExtent pixels in either direction.
inline constexpr uint32_t kMaxDemoExtent = details::kMaxTextureExtent / 2;
// Why the demo cannot run at a render size of width x height ("" when it can): the limit above,
// or a contact sheet too large for the PNG encoder. Checked before anything starts.
std::string DemoSizeProblem(uint32_t width, uint32_t height);

// Writes the images of every frame into options.out and returns what it wrote.
std::vector<DemoFile> RunDemo(const DemoOptions& options, OperatorRunner& runner, std::ostream& log);

}  // namespace qvx::taau::host
