/*
 * Builds repeatable operator inputs, turns them into prepared instances, and times recorded GPU
 * work by the median of timestamp differences. A case from MakeCase goes to Prepare, which creates
 * the instance, fills its tensors and checks the instance's log after creation and again after
 * preparation. CopyKernel offers a recording of known size, and InterleavedMs takes such
 * recordings as callbacks. The callbacks only record; InterleavedMs itself submits, so they must
 * work on the same device.
 */
#include "tools/bench/measure.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>

#include "gpu/shader_compiler.h"
#include "tools/bench/copy_shader.h"

namespace qvx::taau::host::bench {

using details::CompileShader;
using details::ComputeKernel;
using details::DefineTypeMacro;
using details::DefineUintMacro;
using details::kGroupSize;
using details::ShaderMacros;

// Every value other than kFloat16 maps to the float32 code.
int32_t Code(NpyDType dtype) { return dtype == NpyDType::kFloat16 ? kDTypeFloat16 : kDTypeFloat32; }

// Rounds up, so a partly filled last group is still dispatched; an extent of 0 gives 0 groups.
uint32_t Groups(uint32_t extent) { return (extent + kGroupSize - 1) / kGroupSize; }

// Sorts its own copy, leaving the caller's order alone. There must be at least one value; {4, 1,
// 3, 2} gives 2.5.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

std::string Fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

BenchCase MakeCase(const OperatorSpec& op, uint32_t width, uint32_t height, NpyDType dtype) {
  const int32_t code = Code(dtype);
  // Integer division drops an odd pixel: an output height of 1081 gives an input height of 540.
  const uint32_t w = width / 2;
  const uint32_t h = height / 2;
  // The fixed seed repeats the contents from run to run. All calls of values draw from this one
  // generator, so changing their order changes the data.
  std::mt19937 random(7);
  auto values = [&](size_t count, float lo, float hi) {
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(count);
    for (float& x : v) x = d(random);
    return v;
  };
  const TensorValue jitter{NchwInfo(code, 1, 1, 1, 2), {0.3f, -0.2f}};
  if (op.name == kReprojectHistory) {
    // The size_t factor comes first so that the whole product is computed in size_t rather than in
    // 32 bits.
    return {&op,
            {{NchwInfo(code, 1, 3, height, width), values(size_t{3} * width * height, 0, 1)},
             {NchwInfo(code, 1, 2, h, w), values(size_t{2} * w * h, -3, 3)}}};
  }
  const TensorValue color{NchwInfo(code, 1, 3, h, w), values(size_t{3} * w * h, 0, 1)};
  return {&op, {color, jitter}};
}

PreparedOp Prepare(Host& host, const BenchCase& c) {
  PreparedOp p;
  std::vector<TensorInfo> infos;
  for (const TensorValue& v : c.inputs) infos.push_back(v.info);
  p.instance = host.Create(c.op->name, infos);
  p.Check();
  std::vector<Tensor*> pointers;
  p.inputs.reserve(c.inputs.size());
  for (const TensorValue& v : c.inputs) {
    p.inputs.push_back(host.MakeTensor(v));
    p.bytes += ExtentProduct(v.info) * ElementSize(v.info.dtype);
  }
  // Pointers are taken only once inputs is full, because a reallocation would move the tensors.
  for (Tensor& t : p.inputs) pointers.push_back(&t);
  // Outputs are allocated before the clock starts, which keeps their allocation out of prepare_ms.
  for (const Tensor& t : p.instance->AllocateOutputs()) p.bytes += ExtentProduct(t.info()) * t.element_size();
  const auto start = std::chrono::steady_clock::now();
  p.instance->Prepare(pointers);
  p.prepare_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  p.Check();
  return p;
}

// The row count rounds up: 1000 elements in rows of 256 give 4 rows. row_length must not be zero,
// and count must fit in 32 bits because the constants hold it that way. rows_ is declared before
// the tensors, so it is ready when their shapes use it.
CopyKernel::CopyKernel(Device& device, NpyDType dtype, uint64_t count, uint32_t row_length)
    : device_(&device),
      rows_(static_cast<uint32_t>((count + row_length - 1) / row_length)),
      constants_{static_cast<uint32_t>(count), row_length, 0, 0},
      source_(device, NchwInfo(Code(dtype), 1, 1, rows_, row_length), count),
      destination_(device, NchwInfo(Code(dtype), 1, 1, rows_, row_length), count) {
  const std::optional<SlotRange> slots = device.descriptor_slots().Allocate(2);
  if (!slots) throw ToolError("bench: no free descriptor slots for the copy kernel");
  slots_ = *slots;
  ShaderMacros macros;
  DefineTypeMacro(macros, "DATA_TYPE", Code(dtype), 1);
  DefineUintMacro(macros, "GROUP_SIZE", kGroupSize);
  Checked("bench copy kernel", [&] {
    bytecode_ = CompileShader(details::kBenchCopyShader, macros);
    kernel_ = std::make_unique<ComputeKernel>(device.device(), bytecode_);
    kernel_->AddRootConstants(4);
    const DXGI_FORMAT format = details::BufferFormat(Code(dtype));
    // Source then destination, the same order as the handles in cpu and gpu_.
    kernel_->AddBufferUav(source_.resource(), static_cast<uint32_t>(count), format);
    kernel_->AddBufferUav(destination_.resource(), static_cast<uint32_t>(count), format);
    const D3D12_CPU_DESCRIPTOR_HANDLE cpu[2] = {device.descriptor_slots().Cpu(slots_.first),
                                                device.descriptor_slots().Cpu(slots_.first + 1)};
    kernel_->Finalize(details::kBenchCopyShader.name, cpu);
    return 0;
  });
  gpu_[0] = device.descriptor_slots().Gpu(slots_.first);
  gpu_[1] = device.descriptor_slots().Gpu(slots_.first + 1);
}

// Each recording runs repeat + 1 times, so it must be callable again. repeat must be at least 1
// for Median to have a value.
std::vector<double> InterleavedMs(Device& device, uint32_t repeat, const std::vector<std::function<void()>>& records) {
  for (const auto& record : records) record();
  device.Submit();
  const uint32_t marks = 2 * static_cast<uint32_t>(records.size());
  GpuTimestamps timestamps(device, marks * repeat);
  for (uint32_t i = 0; i < repeat; ++i) {
    for (uint32_t r = 0; r < records.size(); ++r) {
      // Each round owns marks consecutive slots, a begin and end pair per recording. With 3
      // recordings, marks is 6, and recording 1 of round 2 uses slots 14 and 15.
      timestamps.Mark(i * marks + 2 * r);
      records[r]();
      timestamps.Mark(i * marks + 2 * r + 1);
    }
  }
  // The resolve is recorded after the last mark and before Submit, so it belongs to the submission
  // whose ticks are read next.
  timestamps.Resolve(marks * repeat);
  device.Submit();
  const std::vector<uint64_t> ticks = timestamps.Read(marks * repeat);
  std::vector<double> medians;
  for (uint32_t r = 0; r < records.size(); ++r) {
    std::vector<double> ms;
    for (uint32_t i = 0; i < repeat; ++i) {
      ms.push_back(1e3 * timestamps.Seconds(ticks[i * marks + 2 * r], ticks[i * marks + 2 * r + 1]));
    }
    medians.push_back(Median(ms));
  }
  return medians;
}

double DeviceMs(Device& device, uint32_t repeat, std::function<void()> record) {
  return InterleavedMs(device, repeat, {std::move(record)}).front();
}

}  // namespace qvx::taau::host::bench
