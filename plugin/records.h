// The binary records and codes exchanged with the host inference runtime.
// Layout is x86-64: little-endian, natural alignment, 8-byte pointers.
#pragma once

#include <cstddef>
#include <cstdint>

// Declared but not defined: the records hold only pointers to these types, so this header needs no
// platform header.
struct ID3D12Device;
struct ID3D12Resource;
struct ID3D12GraphicsCommandList;
struct D3D12_CPU_DESCRIPTOR_HANDLE;
struct D3D12_GPU_DESCRIPTOR_HANDLE;

namespace qvx::taau::details {

// These codes cross the binary boundary as plain int32_t values, so a changed number still
// compiles but no longer matches the host's.
inline constexpr int32_t kDTypeFloat32 = 100;
inline constexpr int32_t kDTypeFloat16 = 101;
inline constexpr int32_t kDTypeInt32 = 121;
inline constexpr int32_t kLayoutNCHW = 240;
inline constexpr int32_t kLayoutNHWC = 241;
inline constexpr int32_t kBackendCode = 410;
inline constexpr int32_t kStatusInvalidInput = -110;
// RunGuarded uses this status for everything except an Exception, which brings its own code.
inline constexpr int32_t kStatusInternal = -140;
inline constexpr int32_t kStatusInvalidShape = -180;

// The meaning of dims depends on layout: a 1280 x 720 image with 3 channels is {1, 3, 720, 1280}
// in NCHW and {1, 720, 1280, 3} in NHWC. Read extents through the accessors below rather than by
// index.
struct TensorInfo {
  int32_t dtype;
  int32_t layout;
  uint32_t dims[4];
  uint32_t reserved;
};

using ReportErrorFn = void (*)(int32_t status, const char* message);

// In this and the following contexts, a field called unused_N holds the place of the bytes from
// offset N, so that the fields after it stay where the host puts them. Removing one shifts the
// rest.
struct TypeInferenceContext {
  uint64_t input_count;
  const TensorInfo* inputs;
  void* unused_16;
  void (*set_output_type)(int32_t dtype, int32_t layout);
  ReportErrorFn report_error;
};

// Unlike TypeInferenceContext, this record carries no input count. It has no instance field
// either, as the instance is what create returns.
struct OpCreateContext {
  void* unused_0[2];
  const TensorInfo* inputs;
  ID3D12Device* device;
  void (*declare_output)(const TensorInfo* output);
  void* unused_40;
  ReportErrorFn report_error;
};

// The instance is the pointer create returned, and it may be null after a failed create;
// OperatorShell checks for that before using it.
struct OpPrepareContext {
  void* instance;
  void* unused_8[2];
  const TensorInfo* inputs;
  ID3D12Resource* const* input_resources;
  void* unused_40;
  const TensorInfo* outputs;
  ID3D12Resource* const* output_resources;
  ID3D12Device* device;
  D3D12_CPU_DESCRIPTOR_HANDLE* (*allocate_descriptors)(uint64_t count);
  ReportErrorFn report_error;
};

struct OpDispatchContext {
  void* instance;
  // Eight pointers fill bytes 8 to 71, which puts gpu_descriptors at 72.
  void* unused_8[8];
  const D3D12_GPU_DESCRIPTOR_HANDLE* gpu_descriptors;
  ID3D12GraphicsCommandList* command_list;
  void (*on_dispatched)();
  ReportErrorFn report_error;
};

struct OpInfo {
  const char* name;
  void* reserved;
  void (*infer_types)(TypeInferenceContext* context);
};

// RegisterOperator fills this with the id that register_op wrote and the functions of one
// OperatorShell. Four bytes of padding follow op_id, so the first pointer sits at 8.
struct OpKernelTable {
  int32_t op_id;
  void* (*create)(OpCreateContext* context);
  void (*prepare)(OpPrepareContext* context);
  void (*dispatch)(OpDispatchContext* context);
  void (*destroy)(void* instance);
};

struct PluginHostApi {
  void (*register_op)(const OpInfo* info, int32_t* id_out);
  void (*register_kernels)(int32_t backend, const OpKernelTable* table);
};

using PluginInitFn = int32_t (*)(const PluginHostApi* api);

// The assertions from here on stop the build when a record's layout drifts. Here two codes, four
// extents and the reserved word make 7 x 4 = 28 bytes, which is also the stride of a TensorInfo
// array.
static_assert(sizeof(TensorInfo) == 28);
static_assert(offsetof(TensorInfo, dtype) == 0 && offsetof(TensorInfo, layout) == 4);
static_assert(offsetof(TensorInfo, dims) == 8 && offsetof(TensorInfo, reserved) == 24);

static_assert(sizeof(PluginHostApi) == 16);
static_assert(offsetof(PluginHostApi, register_op) == 0);
static_assert(offsetof(PluginHostApi, register_kernels) == 8);

static_assert(sizeof(OpInfo) == 24);
static_assert(offsetof(OpInfo, name) == 0 && offsetof(OpInfo, reserved) == 8);
static_assert(offsetof(OpInfo, infer_types) == 16);

// 4 bytes of id, 4 of padding and four 8-byte pointers make 40.
static_assert(sizeof(OpKernelTable) == 40);
static_assert(offsetof(OpKernelTable, op_id) == 0 && offsetof(OpKernelTable, create) == 8);
static_assert(offsetof(OpKernelTable, prepare) == 16 && offsetof(OpKernelTable, dispatch) == 24);
static_assert(offsetof(OpKernelTable, destroy) == 32);

static_assert(sizeof(TypeInferenceContext) == 40);
static_assert(offsetof(TypeInferenceContext, input_count) == 0);
static_assert(offsetof(TypeInferenceContext, inputs) == 8);
static_assert(offsetof(TypeInferenceContext, set_output_type) == 24);
static_assert(offsetof(TypeInferenceContext, report_error) == 32);

static_assert(sizeof(OpCreateContext) == 56);
static_assert(offsetof(OpCreateContext, inputs) == 16 && offsetof(OpCreateContext, device) == 24);
static_assert(offsetof(OpCreateContext, declare_output) == 32);
static_assert(offsetof(OpCreateContext, report_error) == 48);

static_assert(sizeof(OpPrepareContext) == 88);
static_assert(offsetof(OpPrepareContext, instance) == 0 && offsetof(OpPrepareContext, inputs) == 24);
static_assert(offsetof(OpPrepareContext, input_resources) == 32);
static_assert(offsetof(OpPrepareContext, outputs) == 48);
static_assert(offsetof(OpPrepareContext, output_resources) == 56);
static_assert(offsetof(OpPrepareContext, device) == 64);
static_assert(offsetof(OpPrepareContext, allocate_descriptors) == 72);
static_assert(offsetof(OpPrepareContext, report_error) == 80);

// One instance pointer, eight unused and four more make 13 x 8 = 104 bytes.
static_assert(sizeof(OpDispatchContext) == 104);
static_assert(offsetof(OpDispatchContext, instance) == 0);
static_assert(offsetof(OpDispatchContext, gpu_descriptors) == 72);
static_assert(offsetof(OpDispatchContext, command_list) == 80);
static_assert(offsetof(OpDispatchContext, on_dispatched) == 88);
static_assert(offsetof(OpDispatchContext, report_error) == 96);

// Accessors: NCHW reads dims in order; every other layout code is read as NHWC.
inline uint32_t Batch(const TensorInfo& t) { return t.dims[0]; }
inline uint32_t Channels(const TensorInfo& t) { return t.layout == kLayoutNCHW ? t.dims[1] : t.dims[3]; }
inline uint32_t Height(const TensorInfo& t) { return t.layout == kLayoutNCHW ? t.dims[2] : t.dims[1]; }
inline uint32_t Width(const TensorInfo& t) { return t.layout == kLayoutNCHW ? t.dims[3] : t.dims[2]; }

// Product of the four extents in 32-bit unsigned arithmetic; 0 for an unknown layout.
inline uint32_t ElementCount(const TensorInfo& t) {
  if (t.layout != kLayoutNCHW && t.layout != kLayoutNHWC) return 0;
  // The product wraps: extents 65536, 65536, 1, 1 give 0. ElementCountFits32 tells such a case
  // from a true product.
  return t.dims[0] * t.dims[1] * t.dims[2] * t.dims[3];
}

// True when the exact product of the four extents fits in 32 bits.
inline bool ElementCountFits32(const TensorInfo& t) {
  // Zeros are looked for first because a partial product may pass the limit before the zero is
  // reached: {65536, 65536, 2, 0} has the exact product 0 and fits.
  for (uint32_t d : t.dims) {
    if (d == 0) return true;
  }
  uint64_t product = 1;
  for (uint32_t d : t.dims) {
    // The 64-bit product cannot overflow: before each step it is at most UINT32_MAX, and so is d.
    // Checking after every factor keeps that true.
    product *= d;
    if (product > UINT32_MAX) return false;
  }
  return true;
}

}  // namespace qvx::taau::details
