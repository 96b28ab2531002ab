// D3DCompile on shaderc: HLSL compute shaders to SPIR-V, registers mapped to bindings by number.
#include <shaderc/shaderc.h>

#include <cstring>
#include <string>

#include "standin/blob.h"

namespace qvx::taau::standin::details {
namespace {

// Owns the shaderc handles of one compilation, so whichever return D3DCompile takes after creating
// it, they are released. The result is null until the compile call has run, so the destructor
// tests it; the result goes first and the compiler last.
struct CompilerHandles {
  shaderc_compiler_t compiler = shaderc_compiler_initialize();
  shaderc_compile_options_t options = shaderc_compile_options_initialize();
  shaderc_compilation_result_t result = nullptr;
  ~CompilerHandles() {
    if (result) shaderc_result_release(result);
    shaderc_compile_options_release(options);
    shaderc_compiler_release(compiler);
  }
};

// Gives the caller the message as a text blob if it asked for one, then returns hr unchanged. The
// message is not recorded here: the target and include checks call ReportError themselves, while
// an HLSL compile failure reaches just the caller.
HRESULT Fail(HRESULT hr, const std::string& message, ID3DBlob** error_msgs) {
  if (error_msgs) *error_msgs = Blob::FromText(message);
  return hr;
}

}  // namespace
}  // namespace qvx::taau::standin::details

using namespace qvx::taau::standin::details;

extern "C" TAAU_STANDIN_API HRESULT WINAPI D3DCompile(LPCVOID src_data, SIZE_T src_data_size, LPCSTR source_name,
                                     const D3D_SHADER_MACRO* defines, ID3DInclude* include,
                                     LPCSTR entrypoint, LPCSTR target, UINT flags1, UINT /*flags2*/,
                                     ID3DBlob** code, ID3DBlob** error_msgs) {
  // Cleared ahead of the fault check, so that an injected failure leaves no stale pointers in the
  // caller's variables.
  if (code) *code = nullptr;
  if (error_msgs) *error_msgs = nullptr;
  HRESULT injected;
  if (FaultFires("D3DCompile", &injected)) return injected;
  const std::string name = source_name ? source_name : "<memory>";
  if (code == nullptr || src_data == nullptr || entrypoint == nullptr) {
    ReportError("D3DCompile: source, entry point and code output are required");
    return E_INVALIDARG;
  }
  if (target == nullptr || std::strcmp(target, "cs_5_1") != 0) {
    std::string message = name + ": D3DCompile target '" + (target ? target : "(null)") +
                          "' is not supported; the stand-in compiles cs_5_1 only";
    ReportError(message);
    return Fail(E_INVALIDARG, message, error_msgs);
  }
  if (include != nullptr) {
    std::string message = name + ": D3DCompile include handlers are not supported by the stand-in";
    ReportError(message);
    return Fail(E_NOTIMPL, message, error_msgs);
  }

  CompilerHandles h;
  shaderc_compile_options_set_source_language(h.options, shaderc_source_language_hlsl);
  shaderc_compile_options_set_target_env(h.options, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_1);
  // Register bN/tN/uN/sN becomes binding N of set 0 (register space = set).
  shaderc_compile_options_set_hlsl_io_mapping(h.options, true);
  // With automatic numbering off, binding numbers are those of the registers. PlanBindings relies
  // on this when it looks a binding up as a register of the root signature.
  shaderc_compile_options_set_auto_bind_uniforms(h.options, false);
  const bool skip_optimization = (flags1 & 4u) != 0;      // D3DCOMPILE_SKIP_OPTIMIZATION
  // Debug information keeps the HLSL names of resources, which validation messages quote.
  shaderc_compile_options_set_generate_debug_info(h.options);
  // HLSL needs the optimiser's legalisation passes even when unoptimised code is asked for.
  shaderc_compile_options_set_optimization_level(
      h.options, skip_optimization ? shaderc_optimization_level_size : shaderc_optimization_level_performance);
  // The list ends at the entry whose Name is null, and a null Definition defines the macro as
  // empty text.
  for (const D3D_SHADER_MACRO* m = defines; m != nullptr && m->Name != nullptr; ++m) {
    const char* value = m->Definition ? m->Definition : "";
    shaderc_compile_options_add_macro_definition(h.options, m->Name, std::strlen(m->Name), value, std::strlen(value));
  }
  h.result = shaderc_compile_into_spv(h.compiler, static_cast<const char*>(src_data), src_data_size,
                                      shaderc_compute_shader, name.c_str(), entrypoint, h.options);
  const char* diagnostics = shaderc_result_get_error_message(h.result);
  const std::string text = diagnostics ? diagnostics : "";
  if (shaderc_result_get_compilation_status(h.result) != shaderc_compilation_status_success) {
    // Every diagnostic names the source; add the name where the compiler gave none.
    std::string message = text.empty() ? name + ": compilation failed\n" : text;
    // For a source named a.hlsl, the text 'syntax error' becomes 'a.hlsl: syntax error'.
    if (message.find(name) == std::string::npos) message = name + ": " + message;
    return Fail(E_FAIL, message, error_msgs);
  }
  // These bytes belong to h.result, which is released on return, so the blob takes its own copy.
  auto bytes = static_cast<const uint8_t*>(static_cast<const void*>(shaderc_result_get_bytes(h.result)));
  *code = new Blob(std::vector<uint8_t>(bytes, bytes + shaderc_result_get_length(h.result)));
  // A successful compile can also hand out text, such as warnings, so a filled error_msgs does not
  // mean failure; the HRESULT decides.
  if (error_msgs && !text.empty()) *error_msgs = Blob::FromText(text);
  return S_OK;
}
