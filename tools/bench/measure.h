// What the bench's device timings share: deterministic operator cases, instances created and
// prepared on the host, the copy kernel that moves a given number of bytes, and device time from
// timestamps with the recordings taken in turn in one submission.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gpu/compute_kernel.h"
#include "host/host.h"
#include "host/host_error.h"
#include "plugin/errors.h"
#include "tools/io/npy.h"
#include "tools/run/operators.h"

namespace qvx::taau::host::bench {

constexpr NpyDType kDTypes[] = {NpyDType::kFloat32, NpyDType::kFloat16};

int32_t Code(NpyDType dtype);
uint32_t Groups(uint32_t extent);
double Median(std::vector<double> values);
std::string Fixed(double value, int digits);
double MsSince(std::chrono::steady_clock::time_point start);

// Runs f and turns the library's and the host's errors into ToolError with their text.
template <typename F>
auto Checked(const std::string& what, F&& f) {
  try {
    return f();
  } catch (const details::hresult_error& e) {
    throw ToolError(what + ": HRESULT " + HresultText(e.code()));
  } catch (const details::Exception& e) {
    throw ToolError(what + ": status " + std::to_string(e.code()) + ": " + e.what());
  } catch (const HostError& e) {
    throw ToolError(what + ": " + e.what());
  }
}

// The operators' tensors for an output (high-resolution) size, with deterministic contents.
struct BenchCase {
  const OperatorSpec* op;
  std::vector<TensorValue> inputs;
};
BenchCase MakeCase(const OperatorSpec& op, uint32_t width, uint32_t height, NpyDType dtype);

// One operator instance with its tensors, created and prepared.
struct PreparedOp {
  std::unique_ptr<OperatorInstance> instance;
  std::vector<Tensor> inputs;
  double prepare_ms = 0;
  uint64_t bytes = 0;  // read and written through its tensors

  void Check() const {
    const CallLog& log = instance->log();
    if (!log.reports.empty()) {
      const Report& r = log.reports.front();
      throw OperatorError(instance->name(), StageName(r.stage), r.status, r.message);
    }
    if (!log.host_errors.empty()) throw ToolError(log.Describe(instance->name()));
  }
};
PreparedOp Prepare(Host& host, const BenchCase& c);

// The copy kernel over two buffers of count elements, laid out in rows of row_length.
class CopyKernel {
 public:
  CopyKernel(Device& device, NpyDType dtype, uint64_t count, uint32_t row_length);
  CopyKernel(const CopyKernel&) = delete;
  CopyKernel& operator=(const CopyKernel&) = delete;
  ~CopyKernel() { device_->descriptor_slots().Free(slots_); }

  void Record() {
    kernel_->RecordDispatch(device_->command_list(), constants_, gpu_, Groups(constants_[1]), Groups(rows_), 1);
    device_->UavBarrier();
  }
  const std::vector<uint8_t>& bytecode() const { return bytecode_; }
  uint64_t element_count() const { return constants_[0]; }

 private:
  Device* device_;
  std::vector<uint8_t> bytecode_;
  uint32_t rows_;
  uint32_t constants_[4];
  Tensor source_;
  Tensor destination_;
  SlotRange slots_;
  std::unique_ptr<details::ComputeKernel> kernel_;
  D3D12_GPU_DESCRIPTOR_HANDLE gpu_[2];
};

// Median device time in ms of each recording, from timestamps around it, the recordings taken
// in turn in each of repeat rounds of one submission (after one warm-up submission), so that
// all of them see the machine in the same state.
std::vector<double> InterleavedMs(Device& device, uint32_t repeat, const std::vector<std::function<void()>>& records);
double DeviceMs(Device& device, uint32_t repeat, std::function<void()> record);

}  // namespace qvx::taau::host::bench
