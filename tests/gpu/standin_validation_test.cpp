// Debug-layer-like validation of the stand-in, the serialiser's and compiler's refusals, and
// fault injection of device calls and the two free functions.
#include "tests/gpu/standin_harness.h"

namespace qvx::taau::standin_test {
namespace {

constexpr char kTwoBufferShader[] = R"(
struct Constants { uint count; uint offset; float scale; uint pad; };
ConstantBuffer<Constants> g_constants : register(b0);
Texture2D<float4> g_texture : register(t1);
RWBuffer<float> g_output : register(u2);
SamplerState g_sampler : register(s3);

[numthreads(8, 1, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  if (id.x >= g_constants.count) return;
  g_output[id.x] = g_texture.SampleLevel(g_sampler, float2(0.5, 0.5), 0).x * g_constants.scale;
}
)";

class StandinValidationTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    // Several tests end with errors still recorded, the last case of a table for instance, so
    // expect_clean is off for the whole fixture. Tests that want no errors compare
    // ValidationErrorText with an empty string themselves.
    expect_clean = false;
    code = Compile(kTwoBufferShader, "validated");
  }
  void TearDown() override {
    // The blob is a member of the derived fixture and would otherwise live until the destructor,
    // after the base TearDown has finished.
    code.Reset();
    StandinTest::TearDown();
  }
  ComPtr<ID3DBlob> code;
};

// One root signature that is valid in itself but does not fit kTwoBufferShader. The message holds
// fragments rather than a full sentence, so the wording around them may change.
struct RootCase {
  const char* name;
  std::vector<D3D12_ROOT_PARAMETER> params;
  std::vector<D3D12_STATIC_SAMPLER_DESC> samplers;
  std::vector<std::string> message;  // parts the recorded error must contain
};

// A root signature must cover every register the shader uses, with the right kind and size.
TEST_F(StandinValidationTest, PipelineRefusesRootSignaturesThatDoNotFitTheShader) {
  // A D3D12 root parameter holds only a pointer to its descriptor ranges, so these must outlive
  // each parameter list built from them.
  static const auto t1 = Range(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1), u1 = Range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1),
                    u2 = Range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 2), t2 = Range(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 2);
  // Each row departs from the fitting signature, four constants, t1, u2 and a sampler at s3, in a
  // single respect, so the refusal can be put down to that. In the last row two root constants
  // give 8 bytes where the shader's struct takes 4 * 4 = 16.
  const RootCase cases[] = {
      {"missing u2", {Constants(0, 4), Table(&t1)}, {WrapLinearSampler(3)}, {"u2", "g_output", "not covered"}},
      {"t1 declared as a UAV", {Constants(0, 4), Table(&u1), Table(&u2)}, {WrapLinearSampler(3)},
       {"t1", "wrong kind", "UAV u1"}},
      {"u2 declared as an SRV", {Constants(0, 4), Table(&t1), Table(&t2)}, {WrapLinearSampler(3)},
       {"u2", "wrong kind", "SRV t2"}},
      {"missing static sampler", {Constants(0, 4), Table(&t1), Table(&u2)}, {}, {"s3", "not covered"}},
      {"too few root constants", {Constants(0, 2), Table(&t1), Table(&u2)}, {WrapLinearSampler(3)},
       {"b0", "16 bytes", "2 32-bit values"}},
  };
  for (const RootCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the errors of the preceding case; without this a stale message could satisfy the check
    // below.
    standin::Reset();
    auto rs = MakeRootSignature(device.Get(), c.params, c.samplers);
    // The signature must be created without trouble: the refusal under test belongs to pipeline
    // creation, where the shader and the signature first meet.
    ASSERT_TRUE(rs);
    auto pso = Pipeline(rs.Get(), code.Get(), E_INVALIDARG);
    EXPECT_FALSE(pso);
    EXPECT_TRUE(ErrorMentions(c.message)) << standin::ValidationErrorText();
  }
  // The fitting root signature is accepted.
  standin::Reset();
  // Counterpart to the table: it shows that the shader itself is acceptable, so the refusals above
  // come from the signatures.
  auto rs = MakeRootSignature(device.Get(), {Constants(0, 4), Table(&t1), Table(&u2)}, {WrapLinearSampler(3)});
  EXPECT_TRUE(Pipeline(rs.Get(), code.Get()));
  EXPECT_EQ(standin::ValidationErrorText(), "");
}

// A constant buffer takes whole 16-byte registers: root constants must cover the last one
// entirely, as vkd3d requires of its push constants, even where the shader's values end sooner.
TEST_F(StandinValidationTest, RootConstantsCoverTheConstantBufferInWholeRegisters) {
  // Five uints take 20 bytes, which spill into a second 16-byte register. The buffer therefore
  // needs 32 bytes, or 8 root constants, although the shader's values end after 5.
  constexpr char kSource[] = R"(
cbuffer g_constants : register(b0) { uint count; uint offset; uint stride; uint width; uint height; };
RWBuffer<float> g_output : register(u1);
[numthreads(8, 1, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  if (id.x < count) g_output[id.x * stride + offset] = float(width * height);
}
)";
  static const auto u1 = Range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1);
  ComPtr<ID3DBlob> five_values = Compile(kSource, "five_values");
  struct Case {
    UINT values;
    bool accepted;
  };
  // 5 constants hold all the declared values but only 20 of the 32 bytes, and 7 stop at 28, one
  // value short. 8 fit exactly, and 12 show that a surplus is allowed.
  for (const Case& c : {Case{5, false}, Case{7, false}, Case{8, true}, Case{12, true}}) {
    SCOPED_TRACE(std::to_string(c.values) + " root constants");
    standin::Reset();
    auto rs = MakeRootSignature(device.Get(), {Constants(0, c.values), Table(&u1)});
    auto pso = Pipeline(rs.Get(), five_values.Get(), c.accepted ? S_OK : E_INVALIDARG);
    EXPECT_EQ(static_cast<bool>(pso), c.accepted);
    if (!c.accepted) {
      // The needed size is the same for both refused cases, while the supplied size follows the
      // case: 5 values read as 20 bytes, 7 as 28.
      EXPECT_TRUE(ErrorMentions({"b0", "constant buffer", "needs 32 bytes (2 16-byte registers)",
                                 std::to_string(c.values) + " 32-bit values (" + std::to_string(4 * c.values) + " bytes)"}))
          << standin::ValidationErrorText();
    } else {
      EXPECT_EQ(standin::ValidationErrorText(), "");
    }
  }
}

// Dispatches without their state are skipped, reported, and make Close fail.
TEST_F(StandinValidationTest, DispatchWithMissingStateFailsWithAMessage) {
  static const auto t1 = Range(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1), u2 = Range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 2);
  auto rs = MakeRootSignature(device.Get(), {Constants(0, 4), Table(&t1), Table(&u2)}, {WrapLinearSampler(3)});
  auto pso = Pipeline(rs.Get(), code.Get());
  // With a pipeline known to be good, the errors below can only come from the state each case
  // leaves out.
  ASSERT_TRUE(pso);
  const uint32_t constants[4] = {8, 0, 0, 0};
  ID3D12DescriptorHeap* heaps[] = {heap.Get()};

  // record puts commands on the fixture's list but does not close it; Run does that afterwards and
  // returns the result the loop checks.
  struct Case {
    const char* name;
    std::function<void()> record;
    std::vector<std::string> message;
  };
  // The cases bind progressively more, and each expects the message for the first thing still
  // absent. They rely on nothing staying bound from one case to the next: "constants missing"
  // follows a case that did set the constants, and leftovers would hide its error.
  const Case cases[] = {
      {"nothing bound", [&] { list->Dispatch(1, 1, 1); }, {"Dispatch", "no pipeline state"}},
      {"no root signature",
       [&] {
         list->SetPipelineState(pso.Get());
         list->Dispatch(1, 1, 1);
       },
       {"no compute root signature"}},
      {"a table missing",
       [&] {
         list->SetDescriptorHeaps(1, heaps);
         list->SetComputeRootSignature(rs.Get());
         list->SetComputeRoot32BitConstants(0, 4, constants, 0);
         // Only parameter 1 gets a table, so parameter 2, which covers u2, is the gap. No view has
         // been created in slot 0, which does not matter here because slot contents are checked
         // only when work runs.
         list->SetComputeRootDescriptorTable(1, Gpu(0));
         list->SetPipelineState(pso.Get());
         list->Dispatch(1, 1, 1);
       },
       {"u2", "g_output", "no descriptor table"}},
      {"constants missing",
       [&] {
         list->SetDescriptorHeaps(1, heaps);
         list->SetComputeRootSignature(rs.Get());
         // Both tables are set and parameter 0 is left out, so the root constants are the only
         // state missing.
         list->SetComputeRootDescriptorTable(1, Gpu(0));
         list->SetComputeRootDescriptorTable(2, Gpu(1));
         list->SetPipelineState(pso.Get());
         list->Dispatch(1, 1, 1);
       },
       {"b0", "root constants", "not all set"}},
      {"table outside the heap",
       [&] {
         list->SetDescriptorHeaps(1, heaps);
         list->SetComputeRootSignature(rs.Get());
         // There is no Dispatch in this case: the bad handle is reported by the setter itself, and
         // that alone is enough to make Run fail.
         list->SetComputeRootDescriptorTable(1, Gpu(99));
       },
       {"SetComputeRootDescriptorTable(1)", "not inside the descriptor heap"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::Reset();
    c.record();
    // The recording calls return void, so a mistake made while recording can reach the caller as
    // an HRESULT only later, through Close.
    EXPECT_EQ(Run(), E_INVALIDARG);
    EXPECT_TRUE(ErrorMentions(c.message)) << standin::ValidationErrorText();
  }
}

// Descriptors are checked when the work runs: a slot holding the wrong kind of view, or none.
TEST_F(StandinValidationTest, DispatchOfWrongOrMissingViewsIsSkippedWithAMessage) {
  static const auto t1 = Range(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1), u2 = Range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 2);
  auto rs = MakeRootSignature(device.Get(), {Constants(0, 4), Table(&t1), Table(&u2)}, {WrapLinearSampler(3)});
  auto pso = Pipeline(rs.Get(), code.Get());
  auto out = Buffer(64);
  auto view = BufferUav(DXGI_FORMAT_R32_FLOAT, 8);
  // Slot 1 is the only slot given a view. It is right for u2 and wrong for t1, which lets one
  // descriptor serve both the valid and the invalid binding below.
  device->CreateUnorderedAccessView(out.Get(), nullptr, &view, Cpu(1));
  const uint32_t constants[4] = {8, 0, 0, 0};
  ID3D12DescriptorHeap* heaps[] = {heap.Get()};
  list->SetDescriptorHeaps(1, heaps);
  list->SetComputeRootSignature(rs.Get());
  list->SetComputeRoot32BitConstants(0, 4, constants, 0);
  list->SetComputeRootDescriptorTable(1, Gpu(1));  // a buffer UAV where the texture SRV belongs
  list->SetComputeRootDescriptorTable(2, Gpu(1));
  list->SetPipelineState(pso.Get());
  list->Dispatch(1, 1, 1);
  // Only parameter 1 changes; the other root arguments and the pipeline stay bound, so the second
  // dispatch differs from the first just in the slot behind t1.
  list->SetComputeRootDescriptorTable(1, Gpu(5));  // an empty slot
  list->Dispatch(1, 1, 1);
  // Recording was complete and the handles lie inside the heap, so the list closes and runs. The
  // bad views cause skipped dispatches and recorded errors, not a failing result.
  EXPECT_EQ(Run(), S_OK);
  EXPECT_TRUE(ErrorMentions({"t1", "g_texture", "a typed buffer UAV instead of a texture SRV", "skipped"}))
      << standin::ValidationErrorText();
  EXPECT_TRUE(ErrorMentions({"t1", "descriptor 5", "no view"})) << standin::ValidationErrorText();
}

TEST_F(StandinValidationTest, ViewsMustLieInsideAResourceThatAllowsThem) {
  // 256 bytes hold 64 float32 or 128 float16 elements; the limits in the cases follow from these
  // two counts.
  auto buffer = Buffer(256);
  auto plain = Buffer(256, D3D12_HEAP_TYPE_DEFAULT, false);
  struct Case {
    const char* name;
    ID3D12Resource* resource;
    D3D12_UNORDERED_ACCESS_VIEW_DESC view;
    std::vector<std::string> message;
  };
  // In the first row 65 elements exceed 64 by one. In the second, the count of 8 would fit by
  // itself, but starting at element 124 it ends at 132, past the 128 halves. The last two rows
  // stay within the buffer and fail for the missing resource flag and for the format.
  const Case cases[] = {
      {"past the end", buffer.Get(), BufferUav(DXGI_FORMAT_R32_FLOAT, 65), {"NumElements 65", "outside", "64 elements"}},
      {"offset past the end", buffer.Get(), BufferUav(DXGI_FORMAT_R16_FLOAT, 8, 124), {"FirstElement 124", "outside"}},
      {"no UAV flag", plain.Get(), BufferUav(DXGI_FORMAT_R32_FLOAT, 4), {"ALLOW_UNORDERED_ACCESS"}},
      {"unsupported format", buffer.Get(), BufferUav(DXGI_FORMAT_BC1_UNORM, 4), {"format", "not supported"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::Reset();
    device->CreateUnorderedAccessView(c.resource, nullptr, &c.view, Cpu(0));
    EXPECT_TRUE(ErrorMentions(c.message)) << standin::ValidationErrorText();
  }
  standin::Reset();
  auto exact = BufferUav(DXGI_FORMAT_R16_FLOAT, 8, 120);  // the last 8 halves
  device->CreateUnorderedAccessView(buffer.Get(), nullptr, &exact, Cpu(0));
  // The view is the valid one from the line before, so the destination handle is the only thing
  // wrong.
  device->CreateUnorderedAccessView(buffer.Get(), nullptr, &exact, {12345});
  EXPECT_TRUE(ErrorMentions({"CPU descriptor handle 12345", "not inside any live descriptor heap"}));
  // Exactly one error means the first call, whose range 120 + 8 = 128 ends right at the buffer's
  // end, was accepted without a message.
  EXPECT_EQ(standin::ValidationErrors().size(), 1u) << standin::ValidationErrorText();
}

TEST_F(StandinValidationTest, SerializerRejectsWhatD3D12Rejects) {
  static const D3D12_DESCRIPTOR_RANGE u1 = Range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1);
  // Three registers from u0 on, so u0 to u2. That includes u1, which the other table in the
  // overlap case already claims.
  static const D3D12_DESCRIPTOR_RANGE u0_3[] = {{D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 3, 0, 0, D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND}};
  D3D12_ROOT_PARAMETER unknown = Constants(0, 1);
  unknown.ParameterType = static_cast<D3D12_ROOT_PARAMETER_TYPE>(7);
  D3D12_ROOT_PARAMETER empty_table = Table(&u1);
  // The range pointer stays valid and only the count is zero, so the refusal concerns the count.
  empty_table.DescriptorTable.NumDescriptorRanges = 0;
  struct Case {
    const char* name;
    std::vector<D3D12_ROOT_PARAMETER> params;
    D3D_ROOT_SIGNATURE_VERSION version;
    const char* message;
  };
  const Case cases[] = {
      {"unknown parameter type", {unknown}, D3D_ROOT_SIGNATURE_VERSION_1, "unknown ParameterType 7"},
      {"table with no ranges", {empty_table}, D3D_ROOT_SIGNATURE_VERSION_1, "0 ranges"},
      {"overlapping registers", {Table(&u1), Table(u0_3)}, D3D_ROOT_SIGNATURE_VERSION_1, "overlaps"},
      {"version 1.1", {Table(&u1)}, D3D_ROOT_SIGNATURE_VERSION_1_1, "only D3D_ROOT_SIGNATURE_VERSION_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    D3D12_ROOT_SIGNATURE_DESC desc{static_cast<UINT>(c.params.size()), c.params.data(), 0, nullptr,
                                   D3D12_ROOT_SIGNATURE_FLAG_NONE};
    ComPtr<ID3DBlob> blob, errors;
    EXPECT_EQ(D3D12SerializeRootSignature(&desc, c.version, blob.ReleaseAndGetAddressOf(), errors.ReleaseAndGetAddressOf()),
              E_INVALIDARG);
    EXPECT_FALSE(blob);
    // The error blob is read as a C string below, so a missing one has to stop the test here.
    ASSERT_TRUE(errors);
    EXPECT_NE(std::string(static_cast<const char*>(errors->GetBufferPointer())).find(c.message), std::string::npos)
        << static_cast<const char*>(errors->GetBufferPointer());
  }
  // The device refuses bytes that did not come from the serialiser.
  const char junk[] = "not a root signature";
  ComPtr<ID3D12RootSignature> rs;
  EXPECT_EQ(device->CreateRootSignature(0, junk, sizeof junk, IID_PPV_ARGS(rs.ReleaseAndGetAddressOf())), E_INVALIDARG);
}

TEST_F(StandinValidationTest, CompilerTakesCs51OnlyAndNamesTheSourceInDiagnostics) {
  const std::string source = "[numthreads(1,1,1)] void main() { undeclared_thing = 1; }";
  // This local hides the fixture's member of the same name, leaving the shader compiled in SetUp
  // untouched.
  ComPtr<ID3DBlob> code, errors;
  EXPECT_EQ(D3DCompile(source.data(), source.size(), "Broken", nullptr, nullptr, "main", "cs_5_1", 0, 0,
                       code.ReleaseAndGetAddressOf(), errors.ReleaseAndGetAddressOf()),
            E_FAIL);
  EXPECT_FALSE(code);
  ASSERT_TRUE(errors);
  const std::string text(static_cast<const char*>(errors->GetBufferPointer()));
  // The string above stops at the first NUL, so this equality holds only if the terminator is the
  // last byte of the blob and there is none before it.
  EXPECT_EQ(text.size() + 1, errors->GetBufferSize()) << "the error text is NUL-terminated";
  EXPECT_NE(text.find("Broken"), std::string::npos) << text;
  EXPECT_NE(text.find("undeclared_thing"), std::string::npos) << text;

  // The source is the same broken one, yet the result is E_INVALIDARG and not E_FAIL: an
  // unsupported target counts as a bad argument, not as a compile error.
  EXPECT_EQ(D3DCompile(source.data(), source.size(), "Broken", nullptr, nullptr, "main", "cs_5_0", 0, 0,
                       code.ReleaseAndGetAddressOf(), errors.ReleaseAndGetAddressOf()),
            E_INVALIDARG);

  // Macros reach the source: the shader only compiles with VALUE defined.
  const std::string needs_macro = "RWBuffer<float> o : register(u0); [numthreads(1,1,1)] void main() { o[0] = VALUE; }";
  // The null pair ends the list, since D3DCompile takes no count for its macros.
  const D3D_SHADER_MACRO macros[] = {{"VALUE", "2.0"}, {nullptr, nullptr}};
  EXPECT_EQ(D3DCompile(needs_macro.data(), needs_macro.size(), "Macro", macros, nullptr, "main", "cs_5_1", 0, 0,
                       code.ReleaseAndGetAddressOf(), errors.ReleaseAndGetAddressOf()),
            S_OK);
  EXPECT_TRUE(code);
  // The same source without the macro must fail, which proves that the success above came from
  // VALUE.
  EXPECT_EQ(D3DCompile(needs_macro.data(), needs_macro.size(), "Macro", nullptr, nullptr, "main", "cs_5_1", 0, 0,
                       code.ReleaseAndGetAddressOf(), errors.ReleaseAndGetAddressOf()),
            E_FAIL);
}

// Every counted call can be made to fail: a sweep records the call counts of one run of work,
// then fails each call in turn and sees its HRESULT come back.
TEST_F(StandinValidationTest, FaultInjectionReachesEveryDeviceCallAndBothFreeFunctions) {
  static const auto u2 = Range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 2), t1 = Range(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1);
  const std::vector<D3D12_ROOT_PARAMETER> params = {Constants(0, 4), Table(&t1), Table(&u2)};
  const std::vector<D3D12_STATIC_SAMPLER_DESC> samplers = {WrapLinearSampler(3)};
  // Points into params and samplers, so both vectors must stay alive and unchanged while the calls
  // below run.
  D3D12_ROOT_SIGNATURE_DESC rs_desc{3, params.data(), 1, samplers.data(), D3D12_ROOT_SIGNATURE_FLAG_NONE};
  // Differs from the E_FAIL and E_INVALIDARG that the refusals above return, so seeing it come
  // back points to the injected fault and not to a genuine refusal.
  constexpr HRESULT kInjected = static_cast<HRESULT>(0x887A0005);  // DXGI_ERROR_DEVICE_REMOVED

  // Each HRESULT call of the subset, as a caller makes it.
  struct Call {
    const char* name;
    // Builds what it needs afresh and releases it on return, so it can be repeated; only the
    // device, the compiled shader and the descriptions above are shared. It returns the result of
    // the call named beside it, not of the preparatory ones.
    std::function<HRESULT()> run;
  };
  const std::vector<Call> calls = {
      {"D3D12CreateDevice",
       [&] {
         ComPtr<ID3D12Device> d;
         return D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(d.ReleaseAndGetAddressOf()));
       }},
      {"D3DCompile",
       [&] {
         ComPtr<ID3DBlob> c, e;
         // sizeof counts the literal's closing NUL, which is not part of the source.
         return D3DCompile(kTwoBufferShader, sizeof kTwoBufferShader - 1, "x", nullptr, nullptr, "main", "cs_5_1", 0, 0,
                           c.ReleaseAndGetAddressOf(), e.ReleaseAndGetAddressOf());
       }},
      {"D3D12SerializeRootSignature",
       [&] {
         ComPtr<ID3DBlob> b;
         return D3D12SerializeRootSignature(&rs_desc, D3D_ROOT_SIGNATURE_VERSION_1, b.ReleaseAndGetAddressOf(), nullptr);
       }},
      {"ID3D12Device::CreateRootSignature",
       [&] {
         ComPtr<ID3DBlob> b;
         // Preparation only: serialising is counted under its own name, so a fault set for
         // CreateRootSignature does not hit it.
         D3D12SerializeRootSignature(&rs_desc, D3D_ROOT_SIGNATURE_VERSION_1, b.ReleaseAndGetAddressOf(), nullptr);
         ComPtr<ID3D12RootSignature> rs;
         return device->CreateRootSignature(0, b->GetBufferPointer(), b->GetBufferSize(),
                                            IID_PPV_ARGS(rs.ReleaseAndGetAddressOf()));
       }},
      {"ID3D12Device::CreateComputePipelineState",
       [&] {
         auto rs = MakeRootSignature(device.Get(), params, samplers);
         D3D12_COMPUTE_PIPELINE_STATE_DESC pd{};
         pd.pRootSignature = rs.Get();
         pd.CS = {code->GetBufferPointer(), code->GetBufferSize()};
         ComPtr<ID3D12PipelineState> pso;
         return device->CreateComputePipelineState(&pd, IID_PPV_ARGS(pso.ReleaseAndGetAddressOf()));
       }},
      {"ID3D12Device::CreateCommittedResource",
       [&] {
         D3D12_HEAP_PROPERTIES hp{};
         hp.Type = D3D12_HEAP_TYPE_DEFAULT;
         D3D12_RESOURCE_DESC rd{};
         rd.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
         rd.Width = 64;
         rd.Height = rd.DepthOrArraySize = rd.MipLevels = 1;
         rd.SampleDesc.Count = 1;
         rd.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
         ComPtr<ID3D12Resource> r;
         return device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                                IID_PPV_ARGS(r.ReleaseAndGetAddressOf()));
       }},
      {"ID3D12Device::CreateDescriptorHeap",
       [&] {
         D3D12_DESCRIPTOR_HEAP_DESC hd{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 4, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
         ComPtr<ID3D12DescriptorHeap> h;
         return device->CreateDescriptorHeap(&hd, IID_PPV_ARGS(h.ReleaseAndGetAddressOf()));
       }},
      {"ID3D12Device::CreateCommandQueue",
       [&] {
         D3D12_COMMAND_QUEUE_DESC qd{};
         qd.Type = D3D12_COMMAND_LIST_TYPE_COMPUTE;
         ComPtr<ID3D12CommandQueue> q;
         return device->CreateCommandQueue(&qd, IID_PPV_ARGS(q.ReleaseAndGetAddressOf()));
       }},
      {"ID3D12Device::CreateCommandAllocator",
       [&] {
         ComPtr<ID3D12CommandAllocator> a;
         return device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_COMPUTE, IID_PPV_ARGS(a.ReleaseAndGetAddressOf()));
       }},
      {"ID3D12Device::CreateCommandList",
       [&] {
         ComPtr<ID3D12CommandAllocator> a;
         device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_COMPUTE, IID_PPV_ARGS(a.ReleaseAndGetAddressOf()));
         ComPtr<ID3D12GraphicsCommandList> l;
         return device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_COMPUTE, a.Get(), nullptr,
                                          IID_PPV_ARGS(l.ReleaseAndGetAddressOf()));
       }},
      {"ID3D12Device::CreateFence",
       [&] {
         ComPtr<ID3D12Fence> f;
         return device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(f.ReleaseAndGetAddressOf()));
       }},
      {"ID3D12Device::CreateQueryHeap",
       [&] {
         D3D12_QUERY_HEAP_DESC qd{D3D12_QUERY_HEAP_TYPE_TIMESTAMP, 2, 0};
         ComPtr<ID3D12QueryHeap> q;
         return device->CreateQueryHeap(&qd, IID_PPV_ARGS(q.ReleaseAndGetAddressOf()));
       }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    standin::Reset();
    // A run with no fault set comes first. It shows that the call works and tells the loop how
    // many calls there are to fail.
    ASSERT_EQ(call.run(), S_OK) << standin::ValidationErrorText();
    const uint64_t made = standin::CallCount(call.name);
    // Guards the loop below: with a count of 0, from a misspelt name for example, it would run no
    // iterations and pass without testing anything.
    ASSERT_GE(made, 1u) << "the call is counted";
    for (uint64_t n = 1; n <= made; ++n) {
      // The count has to restart at zero each time, because n refers to calls since the reset and
      // the total is compared with made afterwards.
      standin::Reset();
      standin::FailNthCall(call.name, n, kInjected);
      const HRESULT hr = call.run();
      // run hands back the result of its last call of that name, so only a fault in that one is
      // certain to be the value returned.
      if (n == made) {
        EXPECT_EQ(hr, kInjected) << "failing call " << n << " of " << made;
      }
      // A failed call still counts, and the run makes as many calls as it did without the fault.
      EXPECT_EQ(standin::CallCount(call.name), made);
    }
    standin::Reset();
    EXPECT_EQ(call.run(), S_OK) << "a fault fires once";
  }

  // A view creation that is made to fail writes nothing: the slot stays empty.
  auto buffer = Buffer(64);
  // 16 floats fill the 64-byte buffer exactly, so the view is valid and the injected fault is the
  // only reason for it to fail.
  auto view = BufferUav(DXGI_FORMAT_R32_FLOAT, 16);
  standin::Reset();
  standin::FailNthCall("ID3D12Device::CreateUnorderedAccessView", 1, E_OUTOFMEMORY);
  device->CreateUnorderedAccessView(buffer.Get(), nullptr, &view, Cpu(0));
  // CreateUnorderedAccessView returns void, so there is no HRESULT to compare; the check is that
  // the call was counted once.
  EXPECT_EQ(standin::CallCounts().at("ID3D12Device::CreateUnorderedAccessView"), 1u);
}

}  // namespace
}  // namespace qvx::taau::standin_test
