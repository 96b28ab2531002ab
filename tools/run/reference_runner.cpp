#include "tools/run/reference_runner.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <span>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "host/half.h"
#include "cpu/copy_to_texture.h"
#include "cpu/kernels.h"
#include "cpu/reproject_history.h"
#include "cpu/unjitter_color.h"
#include "cpu/upsample_shader.h"

namespace qvx::taau::host {
namespace {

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

using reference::ConstElements;
using reference::Elements;
using reference::Storage;

// Elements of a float array (of a float16 tensor: half values, rounded on every read and write).
ConstElements ElementsOf(const NpyArray& a, bool f16) {
  return {a.values.data(), a.values.size(), f16 ? Storage::kHalfAsFloat32 : Storage::kFloat32};
}
Elements ElementsOf(NpyArray& a, bool f16) {
  return {a.values.data(), a.values.size(), f16 ? Storage::kHalfAsFloat32 : Storage::kFloat32};
}

// The jitter's two values as its view reads them.
std::array<float, 2> JitterOf(ConstElements jitter) {
  std::array<float, 2> j{};
  reference::kernels::Decode(jitter.storage, jitter.data, 0, 2, j.data());
  return j;
}

// Elements [from, count) of e set to 0: those the operator leaves alone.
void ZeroFrom(Elements e, size_t from) {
  if (from >= e.count) return;
  const size_t size = reference::ElementSize(e.storage);
  std::memset(static_cast<uint8_t*>(e.data) + from * size, 0, (e.count - from) * size);
}

void UnjitterInto(reference::RowPool& pool, ConstElements color, const std::vector<uint64_t>& shape,
                  ConstElements jitter, Elements out) {
  const reference::UnjitterSizes sizes{static_cast<uint32_t>(shape[2]), static_cast<uint32_t>(shape[3])};
  const std::array<float, 2> j = JitterOf(jitter);
  pool.ForRows(sizes.height, [&](reference::RowRange rows) {
    reference::UnjitterColor(color, j[0], j[1], sizes, out, rows);
  });
}

void UpsampleInto(reference::RowPool& pool, ConstElements color, const std::vector<uint64_t>& shape,
                  ConstElements jitter, Elements upsampled, Elements weight, reference::UpsampleColumns& columns,
                  std::vector<reference::UpsampleScratch>& scratch) {
  const reference::UpsampleSizes sizes =
      reference::MakeUpsampleSizes(static_cast<uint32_t>(shape[2]), static_cast<uint32_t>(shape[3]));
  const std::array<float, 2> j = JitterOf(jitter);
  reference::PlanUpsampleColumns(j[0], sizes, {}, columns);
  // Bands of even rows: a shader thread's 2 x 2 outputs stay in one band.
  pool.ForRows(
      sizes.dst_height,
      [&](reference::RowRange rows, uint32_t thread) {
        reference::Upsample(color, j[0], j[1], sizes, upsampled, weight, columns, scratch.at(thread), {}, rows);
      },
      2);
}

void ReprojectInto(reference::RowPool& pool, ConstElements history, const std::vector<uint64_t>& history_shape,
                   ConstElements velocity, const std::vector<uint64_t>& velocity_shape, Elements color, Elements mask,
                   reference::RgbaTexture& texture, std::vector<reference::ReprojectScratch>& scratch) {
  const uint32_t h = static_cast<uint32_t>(history_shape[2]);
  const uint32_t w = static_cast<uint32_t>(history_shape[3]);
  // Every texel is written: a texture of the size from an earlier call is reused as it is.
  texture.width = w;
  texture.height = h;
  texture.texels.resize(size_t{w} * h);
  pool.ForRows(h, [&](reference::RowRange rows) { reference::CopyToTextureRows(history, rows, texture); });
  const reference::ReprojectSizes sizes{static_cast<uint32_t>(velocity_shape[3]),
                                        static_cast<uint32_t>(velocity_shape[2]), w, h};
  pool.ForRows(h, [&](reference::RowRange rows, uint32_t thread) {
    reference::ReprojectHistoryRows(texture, velocity, sizes, rows, color, mask, scratch.at(thread));
  });
}

}  // namespace

ReferenceRunner::ReferenceRunner(uint32_t threads)
    : pool_(std::make_unique<reference::RowPool>(threads)), reproject_scratch_(pool_->threads()),
      upsample_scratch_(pool_->threads()) {}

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
  const bool f16 = dtype == NpyDType::kFloat16;
  const NpyArray& a = Converted(pool, inputs.at(0), dtype, converted_[0]);
  const NpyArray& b = Converted(pool, inputs.at(1), dtype, converted_[1]);
  std::vector<NpyArray> outputs;
  for (const details::TensorInfo& info : declared.view()) outputs.push_back(Zeros(pool, DeclaredShape(info), dtype));
  if (op.name == kUnjitterColor) {
    UnjitterInto(pool, ElementsOf(a, f16), a.shape, ElementsOf(b, f16), ElementsOf(outputs[0], f16));
  } else if (op.name == kUpsample) {
    UpsampleInto(pool, ElementsOf(a, f16), a.shape, ElementsOf(b, f16), ElementsOf(outputs[0], f16),
                 ElementsOf(outputs[1], f16), columns_, upsample_scratch_);
  } else {
    // Image 0 of each output; the rest stays 0.
    Elements color = ElementsOf(outputs[0], f16);
    Elements mask = ElementsOf(outputs[1], f16);
    color.count = details::WrittenElements(declared, 0);
    mask.count = details::WrittenElements(declared, 1);
    ReprojectInto(pool, ElementsOf(a, f16), a.shape, ElementsOf(b, f16), b.shape, color, mask, texture_,
                  reproject_scratch_);
  }
  return outputs;
}

void ReferenceRunner::RunElements(const OperatorSpec& op, std::span<const ElementView> inputs, int32_t dtype,
                                  std::span<const std::span<uint8_t>> outputs) {
  std::vector<details::TensorInfo> infos;
  for (size_t i = 0; i < inputs.size(); ++i) infos.push_back(InputInfo(op, i, inputs[i].shape, dtype));
  const details::DeclaredOutputs declared = CheckCreate(op, infos);
  const Storage storage = dtype == details::kDTypeFloat16 ? Storage::kFloat16 : Storage::kFloat32;
  const size_t size = reference::ElementSize(storage);
  const auto elements_in = [&](size_t i) {
    return ConstElements{inputs[i].bytes.data(), inputs[i].bytes.size() / size, storage};
  };
  std::vector<Elements> out;
  for (uint32_t i = 0; i < declared.count; ++i) {
    size_t count = 1;
    for (const uint32_t e : declared.infos[i].dims) count *= e;
    if (i >= outputs.size() || outputs[i].size() != count * size) {
      throw ToolError(std::string(op.name) + ": output " + std::to_string(i) + " holds " +
                      std::to_string(i < outputs.size() ? outputs[i].size() : 0) + " bytes; expected " +
                      std::to_string(count * size));
    }
    out.push_back({outputs[i].data(), count, storage});
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  reference::RowPool& pool = *pool_;
  const std::vector<uint64_t>& a = inputs[0].shape;
  if (op.name == kUnjitterColor) {
    UnjitterInto(pool, elements_in(0), a, elements_in(1), out[0]);
  } else if (op.name == kUpsample) {
    UpsampleInto(pool, elements_in(0), a, elements_in(1), out[0], out[1], columns_, upsample_scratch_);
  } else {
    Elements color = out[0];
    Elements mask = out[1];
    color.count = details::WrittenElements(declared, 0);
    mask.count = details::WrittenElements(declared, 1);
    ReprojectInto(pool, elements_in(0), a, elements_in(1), inputs[1].shape, color, mask, texture_,
                  reproject_scratch_);
  }
  // What the operator leaves alone is 0, as the GPU session makes it.
  for (uint32_t i = 0; i < declared.count; ++i) ZeroFrom(out[i], details::WrittenElements(declared, i));
}

std::vector<float> ReferenceRunner::DecodeElements(std::span<const uint8_t> bytes, int32_t dtype) {
  const Storage storage = dtype == details::kDTypeFloat16 ? Storage::kFloat16 : Storage::kFloat32;
  std::vector<float> values = ZeroedVector<float>(*pool_, bytes.size() / reference::ElementSize(storage));
  ForElements(*pool_, values.size(), [&](size_t begin, size_t end) {
    reference::kernels::Decode(storage, bytes.data(), begin, end - begin, values.data() + begin);
  });
  return values;
}

std::vector<uint8_t> ReferenceRunner::EncodeElements(std::span<const float> values, int32_t dtype) {
  const Storage storage = dtype == details::kDTypeFloat16 ? Storage::kFloat16 : Storage::kFloat32;
  std::vector<uint8_t> bytes = ZeroedVector<uint8_t>(*pool_, values.size() * reference::ElementSize(storage));
  ForElements(*pool_, values.size(), [&](size_t begin, size_t end) {
    reference::kernels::Encode(storage, values.data() + begin, end - begin, bytes.data(), begin);
  });
  return bytes;
}

}  // namespace qvx::taau::host
