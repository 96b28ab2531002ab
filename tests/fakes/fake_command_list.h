// A recording fake of the command list: the compute calls a kernel records, in order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fakes/fake_com.h"

namespace qvx::taau::fakes {

struct CommandCall {
  enum class Kind {
    kSetComputeRootSignature,
    kSetComputeRootDescriptorTable,
    kSetComputeRoot32BitConstants,
    kSetPipelineState,
    kDispatch,
  };
  static constexpr size_t kMaxValues = 16;

  Kind kind;
  const void* object;                  // root signature or pipeline state
  UINT index;                          // root parameter index
  D3D12_GPU_DESCRIPTOR_HANDLE handle;  // descriptor table
  UINT count;                          // 32-bit constants
  const void* data;
  UINT offset;
  std::array<uint32_t, kMaxValues> values;  // the first kMaxValues constants, copied at the call
  UINT x, y, z;                              // group counts
};

// "SetComputeRootSignature", "SetComputeRootDescriptorTable(1, gpu 102)",
// "SetComputeRoot32BitConstants(0, 2 values, offset 0)", "SetPipelineState", "Dispatch(3, 2, 1)".
std::string Describe(const CommandCall& call);

// Records without allocating (fixed capacity), so allocation counts around a recorded dispatch
// see only the code under test. Any other command-list method fails the test.
class FakeCommandList : public NamedComObject<ID3D12GraphicsCommandList> {
 public:
  static constexpr size_t kCapacity = 256;

  void STDMETHODCALLTYPE SetComputeRootSignature(ID3D12RootSignature* root_signature) override;
  void STDMETHODCALLTYPE SetComputeRootDescriptorTable(UINT index, D3D12_GPU_DESCRIPTOR_HANDLE handle) override;
  void STDMETHODCALLTYPE SetComputeRoot32BitConstants(UINT index, UINT count, const void* data,
                                                      UINT offset) override;
  void STDMETHODCALLTYPE SetPipelineState(ID3D12PipelineState* pipeline_state) override;
  void STDMETHODCALLTYPE Dispatch(UINT x, UINT y, UINT z) override;

  std::span<const CommandCall> calls() const { return {calls_.data(), count_}; }
  std::vector<std::string> Described() const;
  void Clear() { count_ = 0; }

 private:
  CommandCall& Append(CommandCall::Kind kind);

  std::array<CommandCall, kCapacity> calls_{};
  size_t count_ = 0;
  CommandCall overflow_{};
};

}  // namespace qvx::taau::fakes
