#include "tools/run/reference_runner.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "host/half.h"
#include "cpu/copy_to_texture.h"
#include "cpu/reproject_history.h"
#include "cpu/unjitter_color.h"
#include "cpu/upsample_shader.h"

namespace qvx::taau::host {
namespace {

uint32_t Extent(const NpyArray& a, int axis) { return static_cast<uint32_t>(a.shape[axis]); }

// The arrays moved into a vector (a braced list would copy them).
template <typename... Arrays>
std::vector<NpyArray> Outputs(Arrays&&... arrays) {
  std::vector<NpyArray> outputs;
  (outputs.push_back(std::forward<Arrays>(arrays)), ...);
  return outputs;
}

// Elements per band of the element-wise loops.
constexpr uint32_t kElementBand = 1u << 16;

uint32_t Bands(size_t count) { return static_cast<uint32_t>((count + kElementBand - 1) / kElementBand); }

// Calls body(begin, end) over element bands of [0, count) in parallel.
template <typename Body>
void ForElements(reference::RowPool& pool, size_t count, Body body) {
  pool.ForRows(Bands(count), [&](reference::RowRange bands) {
    body(size_t{bands.begin} * kElementBand, std::min(count, size_t{bands.end} * kElementBand));
  });
}

// count zeroed elements. Fresh memory of a large vector is mapped in page by page on the first
// write, which costs more than the work of a call when one thread does it: on Linux the pages
// are mapped in on the pool's threads first, so that only the zero fill is left to this one.
template <typename T>
std::vector<T> ZeroedVector(reference::RowPool& pool, size_t count) {
  std::vector<T> v;
  v.reserve(count);
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  constexpr size_t kPage = 4096;
  constexpr size_t kPrefaultBand = size_t{1} << 19;
  const size_t bytes = count * sizeof(T);
  if (bytes >= 2 * kPrefaultBand) {
    const uintptr_t first = (reinterpret_cast<uintptr_t>(v.data()) + kPage - 1) & ~(kPage - 1);
    const uintptr_t last = (reinterpret_cast<uintptr_t>(v.data()) + bytes) & ~(kPage - 1);
    const size_t bands = (last - first + kPrefaultBand - 1) / kPrefaultBand;
    pool.ForRows(static_cast<uint32_t>(bands), [&](reference::RowRange r) {
      const uintptr_t begin = first + r.begin * kPrefaultBand;
      const uintptr_t end = std::min<uintptr_t>(last, first + size_t{r.end} * kPrefaultBand);
      // Only a hint: a kernel without it leaves the pages to the zero fill.
      madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    });
  }
#else
  (void)pool;
#endif
  v.resize(count);
  return v;
}

NpyArray Zeros(reference::RowPool& pool, std::vector<uint64_t> shape, NpyDType dtype) {
  NpyArray a;
  a.dtype = dtype;
  a.shape = std::move(shape);
  a.values = ZeroedVector<float>(pool, a.ElementCount());
  return a;
}

bool SameBits(float a, float b) {
  uint32_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

// The input as the views of a tensor of dtype hold it: float32 holds every value of a file
// exactly, and so does float16 for values read from float16; only others make a copy (into
// storage).
const NpyArray& Converted(reference::RowPool& pool, const NpyArray& input, NpyDType dtype, NpyArray& storage) {
  if (dtype == NpyDType::kFloat32) return input;
  std::atomic<bool> exact{true};
  ForElements(pool, input.values.size(), [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end && exact.load(std::memory_order_relaxed); ++i) {
      if (!SameBits(RoundToHalf(input.values[i]), input.values[i])) exact = false;
    }
  });
  if (exact) return input;
  storage.dtype = dtype;
  storage.shape = input.shape;
  storage.values.resize(input.values.size());
  ForElements(pool, input.values.size(), [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) storage.values[i] = RoundToHalf(input.values[i]);
  });
  return storage;
}

// Each operator's outputs, of the shapes its create declares (declared).
std::vector<NpyArray> Unjitter(reference::RowPool& pool, const NpyArray& color, const NpyArray& jitter, bool f16,
                               const details::DeclaredOutputs& declared) {
  NpyArray out = Zeros(pool, DeclaredShape(declared.infos[0]), NpyDTypeOf(declared.infos[0].dtype));
  const reference::UnjitterSizes sizes{Extent(color, 2), Extent(color, 3)};
  pool.ForRows(sizes.height, [&](reference::RowRange rows) {
    reference::UnjitterColor(color.values, jitter.values[0], jitter.values[1], sizes, out.values, f16, rows);
  });
  return Outputs(std::move(out));
}

std::vector<NpyArray> Upsample(reference::RowPool& pool, const NpyArray& color, const NpyArray& jitter, bool f16,
                               const details::DeclaredOutputs& declared) {
  NpyArray upsampled = Zeros(pool, DeclaredShape(declared.infos[0]), NpyDTypeOf(declared.infos[0].dtype));
  NpyArray weight = Zeros(pool, DeclaredShape(declared.infos[1]), NpyDTypeOf(declared.infos[1].dtype));
  const reference::UpsampleSizes sizes = reference::MakeUpsampleSizes(Extent(color, 2), Extent(color, 3));
  // Bands of even rows: a shader thread's 2 x 2 outputs stay in one band.
  pool.ForRows(
      sizes.dst_height,
      [&](reference::RowRange rows) {
        reference::Upsample(color.values, jitter.values[0], jitter.values[1], sizes, upsampled.values, weight.values,
                            f16, {}, rows);
      },
      2);
  return Outputs(std::move(upsampled), std::move(weight));
}

std::vector<NpyArray> Reproject(reference::RowPool& pool, const NpyArray& history, const NpyArray& velocity,
                                bool f16, const details::DeclaredOutputs& declared, reference::RgbaTexture& texture) {
  const uint32_t h = Extent(history, 2);
  const uint32_t w = Extent(history, 3);
  const reference::CopyConstantsRef copy = reference::MakeCopyConstants(h, w);
  // Every texel is written below: a texture of the size from an earlier call is reused as it is.
  texture.width = w;
  texture.height = h;
  texture.texels.resize(size_t{w} * h);
  pool.ForRows(h, [&](reference::RowRange rows) {
    reference::CopyToTextureRows(history.values, copy, f16, rows, texture);
  });

  NpyArray color = Zeros(pool, DeclaredShape(declared.infos[0]), NpyDTypeOf(declared.infos[0].dtype));
  NpyArray mask = Zeros(pool, DeclaredShape(declared.infos[1]), NpyDTypeOf(declared.infos[1].dtype));
  const size_t plane = size_t{w} * h;
  // The velocity is already as its view reads it (Converted).
  const reference::ReprojectTargets targets{std::span<float>(color.values).first(3 * plane),
                                            std::span<float>(mask.values).first(plane), {}};
  const reference::ReprojectSizes sizes{Extent(velocity, 3), Extent(velocity, 2), w, h};
  pool.ForRows(h, [&](reference::RowRange rows) {
    reference::ReprojectHistoryRows(texture, velocity.values, sizes, f16, rows, targets);
  });
  return Outputs(std::move(color), std::move(mask));
}

}  // namespace

ReferenceRunner::ReferenceRunner(uint32_t threads) : pool_(std::make_unique<reference::RowPool>(threads)) {}

std::string ReferenceRunner::Description() const {
  return "CPU reference (" + std::to_string(threads()) + (threads() == 1 ? " thread)" : " threads)");
}

std::vector<NpyArray> ReferenceRunner::Run(const OperatorSpec& op, const std::vector<NpyArray>& inputs,
                                           NpyDType dtype) {
  // The twin refuses what the operator refuses, with its status and message, and writes the
  // outputs the operator declares.
  const details::DeclaredOutputs declared = CheckCreate(op, inputs, dtype);
  const std::lock_guard<std::mutex> lock(mutex_);
  reference::RowPool& pool = *pool_;
  const NpyArray& a = Converted(pool, inputs.at(0), dtype, converted_[0]);
  const NpyArray& b = Converted(pool, inputs.at(1), dtype, converted_[1]);
  const bool f16 = dtype == NpyDType::kFloat16;
  if (op.name == kUnjitterColor) return Unjitter(pool, a, b, f16, declared);
  if (op.name == kUpsample) return Upsample(pool, a, b, f16, declared);
  return Reproject(pool, a, b, f16, declared, texture_);
}

std::vector<float> ReferenceRunner::DecodeElements(std::span<const uint8_t> bytes, int32_t dtype) {
  const bool half = dtype == details::kDTypeFloat16;
  const size_t size = half ? sizeof(uint16_t) : sizeof(float);
  std::vector<float> values = ZeroedVector<float>(*pool_, bytes.size() / size);
  ForElements(*pool_, values.size(), [&](size_t begin, size_t end) {
    if (!half) {
      std::memcpy(values.data() + begin, bytes.data() + begin * size, (end - begin) * size);
      return;
    }
    for (size_t i = begin; i < end; ++i) {
      uint16_t element;  // a constant size: the copy is a load, not a call
      std::memcpy(&element, bytes.data() + i * sizeof element, sizeof element);
      values[i] = HalfToFloat(element);
    }
  });
  return values;
}

std::vector<uint8_t> ReferenceRunner::EncodeElements(std::span<const float> values, int32_t dtype) {
  const bool half = dtype == details::kDTypeFloat16;
  const size_t size = half ? sizeof(uint16_t) : sizeof(float);
  std::vector<uint8_t> bytes = ZeroedVector<uint8_t>(*pool_, values.size() * size);
  ForElements(*pool_, values.size(), [&](size_t begin, size_t end) {
    if (!half) {
      std::memcpy(bytes.data() + begin * size, values.data() + begin, (end - begin) * size);
      return;
    }
    for (size_t i = begin; i < end; ++i) {
      const uint16_t element = FloatToHalf(values[i]);
      std::memcpy(bytes.data() + i * sizeof element, &element, sizeof element);
    }
  });
  return bytes;
}

}  // namespace qvx::taau::host
