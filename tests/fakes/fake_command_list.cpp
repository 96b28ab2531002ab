/*
 * Turns compute calls on a fake command list into an ordered array of records that tests read back
 * raw or as text. Each overridden method claims a slot through Append and fills in the fields its
 * call has; Describe formats one record and Described the whole list. Recording writes only to the
 * fixed array, while the text functions allocate, so call those outside a counted region.
 */
#include "fakes/fake_command_list.h"

#include <algorithm>

namespace qvx::taau::fakes {

// The text leaves out object pointers and constant values, so calls with two different pipeline
// states read the same; compare the record's fields to tell them apart.
std::string Describe(const CommandCall& call) {
  using Kind = CommandCall::Kind;
  switch (call.kind) {
    case Kind::kSetComputeRootSignature:
      return "SetComputeRootSignature";
    case Kind::kSetComputeRootDescriptorTable:
      return "SetComputeRootDescriptorTable(" + std::to_string(call.index) + ", gpu " +
             std::to_string(call.handle.ptr) + ")";
    case Kind::kSetComputeRoot32BitConstants:
      return "SetComputeRoot32BitConstants(" + std::to_string(call.index) + ", " + std::to_string(call.count) +
             " values, offset " + std::to_string(call.offset) + ")";
    case Kind::kSetPipelineState:
      return "SetPipelineState";
    case Kind::kDispatch:
      return "Dispatch(" + std::to_string(call.x) + ", " + std::to_string(call.y) + ", " + std::to_string(call.z) +
             ")";
  }
  return "?";
}

CommandCall& FakeCommandList::Append(CommandCall::Kind kind) {
  // The spare record lets callers fill in fields without a check. It is not part of calls(), so
  // the extra call is reported but not kept.
  if (count_ == kCapacity) {
    ReportNotImplemented("FakeCommandList", "a call beyond its capacity");
    overflow_ = {};
    return overflow_;
  }
  CommandCall& call = calls_[count_++];
  // Clear only resets the count, so a reused slot holds its old fields until this wipes them.
  call = {};
  call.kind = kind;
  return call;
}

void FakeCommandList::SetComputeRootSignature(ID3D12RootSignature* root_signature) {
  Append(CommandCall::Kind::kSetComputeRootSignature).object = root_signature;
}

void FakeCommandList::SetComputeRootDescriptorTable(UINT index, D3D12_GPU_DESCRIPTOR_HANDLE handle) {
  CommandCall& call = Append(CommandCall::Kind::kSetComputeRootDescriptorTable);
  call.index = index;
  call.handle = handle;
}

void FakeCommandList::SetComputeRoot32BitConstants(UINT index, UINT count, const void* data, UINT offset) {
  CommandCall& call = Append(CommandCall::Kind::kSetComputeRoot32BitConstants);
  call.index = index;
  call.count = count;
  call.data = data;
  call.offset = offset;
  if (data != nullptr) {
    const auto* values = static_cast<const uint32_t*>(data);
    // With a count of 20, the first 16 values are copied and the record still says 20. They are
    // stored from index 0 whatever the offset.
    std::copy_n(values, std::min<size_t>(count, CommandCall::kMaxValues), call.values.begin());
  }
}

void FakeCommandList::SetPipelineState(ID3D12PipelineState* pipeline_state) {
  Append(CommandCall::Kind::kSetPipelineState).object = pipeline_state;
}

void FakeCommandList::Dispatch(UINT x, UINT y, UINT z) {
  CommandCall& call = Append(CommandCall::Kind::kDispatch);
  call.x = x;
  call.y = y;
  call.z = z;
}

std::vector<std::string> FakeCommandList::Described() const {
  std::vector<std::string> described;
  for (const CommandCall& call : calls()) described.push_back(Describe(call));
  return described;
}

}  // namespace qvx::taau::fakes
