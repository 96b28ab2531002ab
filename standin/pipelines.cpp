// Root signatures and their samplers, and compute pipeline states with the binding plan that
// matches every shader register with its root-signature entry.
#include <algorithm>
#include <cstring>

#include "standin/commands.h"
#include "standin/device_calls.h"
#include "standin/objects.h"

namespace qvx::taau::standin::details {

// --- root signature -----------------------------------------------------------------------------

RootSignature::~RootSignature() {
  // samplers_ holds just the handles CreateSamplers managed to make, so a root signature abandoned
  // halfway through that call still frees what it owns and nothing else.
  for (VkSampler s : samplers_) vkDestroySampler(vk_->device, s, nullptr);
}

namespace {

// Modes without an entry here come back as VK_SAMPLER_ADDRESS_MODE_MAX_ENUM. That is a marker for
// the caller and not a value Vulkan accepts, so CreateSamplers must test for it before it creates
// the sampler.
VkSamplerAddressMode AddressMode(D3D12_TEXTURE_ADDRESS_MODE mode) {
  switch (mode) {
    case D3D12_TEXTURE_ADDRESS_MODE_WRAP: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case D3D12_TEXTURE_ADDRESS_MODE_MIRROR: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case D3D12_TEXTURE_ADDRESS_MODE_CLAMP: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case D3D12_TEXTURE_ADDRESS_MODE_BORDER: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    default: return VK_SAMPLER_ADDRESS_MODE_MAX_ENUM;
  }
}

}  // namespace

// Makes one VkSampler per static sampler, in layout order. That order matters: the static sampler
// index that CoversOf records is later the number PipelineState::Build passes to sampler().
// Returns an empty text on success and otherwise stops at the first problem, leaving the samplers
// already made to the destructor.
std::string RootSignature::CreateSamplers() {
  for (size_t i = 0; i < layout_.samplers.size(); ++i) {
    const D3D12_STATIC_SAMPLER_DESC& s = layout_.samplers[i];
    const uint32_t filter = s.Filter;
    // A D3D12 filter packs its settings into bits: bit 0 is linear mip, bit 2 linear mag, bit 4
    // linear min, bit 6 anisotropic, and bits 7 and 8 the reduction (0 standard, 1 comparison, 2
    // minimum, 3 maximum). For example 0x94, comparison with linear min and mag and point mip,
    // gives 0x94 >> 7 = 1, has 0x10 and 0x04 set and 0x01 clear.
    const uint32_t reduction = (filter >> 7) & 3u;
    const bool anisotropic = (filter & 0x40u) != 0;
    if (reduction >= 2) return "static sampler s" + std::to_string(s.ShaderRegister) + ": minimum/maximum filters are not supported";
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    // The anisotropic bit alone is enough to choose linear for min, mag and mip, whatever the
    // three separate bits say.
    info.minFilter = (anisotropic || (filter & 0x10u)) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.magFilter = (anisotropic || (filter & 0x04u)) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.mipmapMode = (anisotropic || (filter & 0x01u)) ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = AddressMode(s.AddressU);
    info.addressModeV = AddressMode(s.AddressV);
    info.addressModeW = AddressMode(s.AddressW);
    // One axis without a Vulkan counterpart refuses the whole sampler. W is tested as well,
    // because Vulkan gets all three modes.
    if (info.addressModeU == VK_SAMPLER_ADDRESS_MODE_MAX_ENUM || info.addressModeV == VK_SAMPLER_ADDRESS_MODE_MAX_ENUM ||
        info.addressModeW == VK_SAMPLER_ADDRESS_MODE_MAX_ENUM) {
      return "static sampler s" + std::to_string(s.ShaderRegister) + ": MIRROR_ONCE addressing is not supported";
    }
    info.mipLodBias = s.MipLODBias;
    // Vulkan forbids enabling anisotropy unless the device feature is on. Without it the sampler
    // falls back to plain linear filtering instead of failing.
    info.anisotropyEnable = anisotropic && vk_->anisotropy ? VK_TRUE : VK_FALSE;
    // Keeps the value within the 1 to 16 range of D3D12, so a MaxAnisotropy of 0 becomes 1.0.
    info.maxAnisotropy = std::clamp(static_cast<float>(s.MaxAnisotropy), 1.0f, 16.0f);
    // Only reduction 1 is a comparison sampler. For it LESS_EQUAL, which is 4 in D3D12, becomes 3,
    // VK_COMPARE_OP_LESS_OR_EQUAL; other samplers have comparison off and their operator is
    // ignored.
    info.compareEnable = reduction == 1 ? VK_TRUE : VK_FALSE;
    // D3D12_COMPARISON_FUNC is VkCompareOp plus one.
    info.compareOp = reduction == 1 ? static_cast<VkCompareOp>(s.ComparisonFunc - 1) : VK_COMPARE_OP_NEVER;
    info.minLod = s.MinLOD;
    // D3D12 callers commonly pass the largest float to mean no upper limit; the minimum turns that
    // into Vulkan's own constant for an unclamped level of detail.
    info.maxLod = std::min(s.MaxLOD, VK_LOD_CLAMP_NONE);
    info.borderColor = s.BorderColor == D3D12_STATIC_BORDER_COLOR_TRANSPARENT_BLACK ? VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK
                       : s.BorderColor == D3D12_STATIC_BORDER_COLOR_OPAQUE_BLACK    ? VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK
                                                                                    : VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
    VkSampler sampler;
    VkResult r = vkCreateSampler(vk_->device, &info, nullptr, &sampler);
    if (r != VK_SUCCESS) return "vkCreateSampler failed (" + std::to_string(r) + ")";
    // Stored at once, so that a failure on a later sampler cannot leak this one.
    samplers_.push_back(sampler);
  }
  return {};
}

// --- pipeline state -----------------------------------------------------------------------------

PipelineState::~PipelineState() {
  // Build may have stopped at any step, so both layouts can still be null here. The immutable
  // samplers named in set_layout_ belong to the root signature and are not destroyed with the
  // pipeline state.
  for (auto& [key, pipeline] : variants_) vkDestroyPipeline(vk_->device, pipeline, nullptr);
  if (pipeline_layout_) vkDestroyPipelineLayout(vk_->device, pipeline_layout_, nullptr);
  if (set_layout_) vkDestroyDescriptorSetLayout(vk_->device, set_layout_, nullptr);
}

std::string PipelineState::Label() const { return "pipeline state" + Quote(Name()); }

// Second half of construction, to be called once on a new object before it is handed out. It makes
// the descriptor set layout, then the pipeline layout, then a first pipeline, each needing the one
// before. On failure it returns the reason and leaves what was made in the members, where the
// destructor finds it after the caller's Release.
std::string PipelineState::Build() {
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  // Sized in full up front because the bindings keep pointers to its elements. Growing it inside
  // the loop could move them, and they must stay valid until vkCreateDescriptorSetLayout has read
  // them.
  std::vector<VkSampler> immutable(plan_.size(), VK_NULL_HANDLE);
  for (size_t i = 0; i < plan_.size(); ++i) {
    const BindingPlan& p = plan_[i];
    VkDescriptorSetLayoutBinding b{};
    // The shader's binding numbers are kept unchanged. Root constants also become a uniform buffer
    // binding in this set; the pipeline layout below declares no push constant range.
    b.binding = p.shader.binding;
    b.descriptorType = p.type;
    b.descriptorCount = 1;
    b.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    if (p.type == VK_DESCRIPTOR_TYPE_SAMPLER) {
      // For a sampler binding, parameter is an index into the static samplers and not a root
      // parameter index.
      immutable[i] = root_signature_->sampler(p.parameter);
      b.pImmutableSamplers = &immutable[i];
    }
    bindings.push_back(b);
  }
  VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  set_info.bindingCount = static_cast<uint32_t>(bindings.size());
  set_info.pBindings = bindings.data();
  VkResult r = vkCreateDescriptorSetLayout(vk_->device, &set_info, nullptr, &set_layout_);
  if (r != VK_SUCCESS) return "vkCreateDescriptorSetLayout failed (" + std::to_string(r) + ")";
  VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  // A single set is enough because PlanBindings refuses any binding outside register space 0.
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &set_layout_;
  r = vkCreatePipelineLayout(vk_->device, &layout_info, nullptr, &pipeline_layout_);
  if (r != VK_SUCCESS) return "vkCreatePipelineLayout failed (" + std::to_string(r) + ")";
  // One entry per storage image or storage texel buffer, in plan_ order, which is the shape
  // Variant expects. These are the formats the shader itself declares, so the first variant needs
  // no format changes.
  std::vector<uint32_t> own_formats;
  for (const BindingPlan& p : plan_) {
    if (p.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE || p.type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER) {
      own_formats.push_back(p.shader.format);
    }
  }
  std::string error;
  // Compiling now makes a shader the driver rejects fail at creation and not at first use. The
  // handle is not needed here: Variant keeps it in variants_, and a failure shows in error.
  Variant(own_formats, &error);
  return error;
}

// Returns the pipeline whose storage bindings have the given formats, compiling it on first
// request. formats must hold one entry for each storage image and storage texel buffer in plan_
// order, since it is indexed without a check. The result stays owned by this object. On failure it
// returns VK_NULL_HANDLE and fills error; on success error is left untouched.
VkPipeline PipelineState::Variant(const std::vector<uint32_t>& formats, std::string* error) {
  // Held through the compile as well, so two threads asking for the same formats get one pipeline
  // instead of both building it.
  std::lock_guard lock(mutex_);
  auto it = variants_.find(formats);
  if (it != variants_.end()) return it->second;
  std::vector<std::pair<uint32_t, uint32_t>> rewrites;
  size_t k = 0;
  for (const BindingPlan& p : plan_) {
    if (p.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE || p.type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER) {
      // k counts storage bindings only, while the loop walks all of them. With a sampled image, a
      // storage image and a storage texel buffer in the plan, formats[0] belongs to the second
      // binding and formats[1] to the third; if only formats[1] differs, rewrites gets a single
      // pair for the third binding's variable.
      if (formats[k] != p.shader.format) rewrites.emplace_back(p.shader.variable, formats[k]);
      ++k;
    }
  }
  // Always rewritten: besides the formats, stores to 16-bit float views get their rounding.
  std::vector<uint32_t> code = RewriteImageFormats(code_, rewrites);
  VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  // Vulkan wants the size in bytes, whereas code counts 32-bit words.
  module_info.codeSize = code.size() * sizeof(uint32_t);
  module_info.pCode = code.data();
  VkShaderModule module;
  VkResult r = vkCreateShaderModule(vk_->device, &module_info, nullptr, &module);
  if (r != VK_SUCCESS) {
    *error = Label() + ": vkCreateShaderModule failed (" + std::to_string(r) + ")";
    return VK_NULL_HANDLE;
  }
  VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = reflection_.entry_point.c_str();
  info.layout = pipeline_layout_;
  VkPipeline pipeline = VK_NULL_HANDLE;
  r = vkCreateComputePipelines(vk_->device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
  // A module is needed only while the pipeline is being created. Destroying it before the result
  // is examined covers the success and failure paths alike.
  vkDestroyShaderModule(vk_->device, module, nullptr);
  if (r != VK_SUCCESS) {
    *error = Label() + ": vkCreateComputePipelines failed (" + std::to_string(r) + ")";
    return VK_NULL_HANDLE;
  }
  // Failures return before this point and are not remembered, so a later call with the same
  // formats tries again.
  variants_.emplace(formats, pipeline);
  return pipeline;
}

// Parses the blob into a RootLayout, builds the object around it and then creates its samplers. A
// sampler that cannot be made fails the whole call.
HRESULT Device::CreateRootSignature(UINT, const void* blob, SIZE_T size, REFIID riid, void** out) {
  // Can return from this method when a fault is armed, so it has to stay ahead of anything that
  // would need releasing.
  TAAU_DEVICE_CALL("CreateRootSignature", out);
  RootLayout layout;
  std::string error = ParseRootLayout(blob, size, &layout);
  if (!error.empty()) return Invalid(E_INVALIDARG, "CreateRootSignature: " + error);
  // The object gets its own copy of the blob, so the caller may free the original after the call.
  auto bytes = static_cast<const uint8_t*>(blob);
  auto* rs = new RootSignature(this, vk_, std::move(layout), std::vector<uint8_t>(bytes, bytes + size));
  error = rs->CreateSamplers();
  if (!error.empty()) {
    // Drops the reference from creation, which lets the destructor free the samplers made before
    // the failure.
    rs->Release();
    return Invalid(E_INVALIDARG, "CreateRootSignature: " + error);
  }
  // With a null out the call only validates: HandOut releases the new object and returns S_FALSE.
  return HandOut(rs, riid, out);
}

namespace {

// Gives the register class a shader binding needs in the root signature: both sampled images and
// uniform texel buffers are SRVs, and both storage kinds are UAVs. The value -1 marks a kind
// without a class, which PlanBindings checks before it uses the result.
D3D12_DESCRIPTOR_RANGE_TYPE ClassOf(BindingKind kind) {
  switch (kind) {
    case BindingKind::kUniformBuffer: return D3D12_DESCRIPTOR_RANGE_TYPE_CBV;
    case BindingKind::kUniformTexelBuffer:
    case BindingKind::kSampledImage: return D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
    case BindingKind::kStorageTexelBuffer:
    case BindingKind::kStorageImage: return D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
    case BindingKind::kSampler: return D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER;
    default: return static_cast<D3D12_DESCRIPTOR_RANGE_TYPE>(-1);
  }
}

// Handles the same kinds as ClassOf, and PlanBindings asks ClassOf first, so its default is not
// reached from there. A new kind has to be added to both.
VkDescriptorType VkTypeOf(BindingKind kind) {
  switch (kind) {
    case BindingKind::kUniformBuffer: return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    case BindingKind::kUniformTexelBuffer: return VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
    case BindingKind::kStorageTexelBuffer: return VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
    case BindingKind::kSampledImage: return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    case BindingKind::kStorageImage: return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    case BindingKind::kSampler: return VK_DESCRIPTOR_TYPE_SAMPLER;
    default: return VK_DESCRIPTOR_TYPE_MAX_ENUM;
  }
}

// One root-signature entry covering a register number.
struct Cover {
  D3D12_DESCRIPTOR_RANGE_TYPE type;
  uint32_t parameter;  // root parameter index, or static sampler index for samplers
  // Position in descriptors from the start of the table; 0 for entries that are not in a table.
  uint32_t offset;
  D3D12_ROOT_PARAMETER_TYPE parameter_type;
  // Text for messages, but PlanBindings also tests it for the prefix "static sampler" to tell
  // static samplers from sampler tables, so that wording must not change on one side only.
  std::string where;
};

// Collects entries by register number and space alone, whatever their class, because t0, u0 and b0
// share the number 0. The caller picks the right class and uses the rest to explain a mismatch.
std::vector<Cover> CoversOf(const RootLayout& layout, uint32_t reg, uint32_t space) {
  std::vector<Cover> covers;
  for (uint32_t i = 0; i < layout.parameters.size(); ++i) {
    const RootParameter& p = layout.parameters[i];
    if (p.visibility != D3D12_SHADER_VISIBILITY_ALL) continue;  // compute sees only ALL
    const std::string where = "root parameter " + std::to_string(i);
    switch (p.type) {
      case D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE:
        for (const RootRange& r : p.ranges) {
          // Computed in 64 bits so that a range reaching the last register does not wrap: base
          // 0xFFFFFFFF with count 1 ends at 2^32. An unbounded range ends there too and so covers
          // every register from its base upward.
          const uint64_t end = r.count == kUnboundedRange ? (1ull << 32) : uint64_t{r.base_register} + r.count;
          if (r.space == space && reg >= r.base_register && reg < end) {
            // With base register 4, count 3 and offset 2, register 5 lands in slot 2 + (5 - 4) = 3
            // of the table. r.offset is added as it is, so it must already count from the table
            // start.
            covers.push_back(Cover{r.type, i, r.offset + (reg - r.base_register), p.type, where + " (table)"});
          }
        }
        break;
      case D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS:
        if (p.space == space && p.shader_register == reg) {
          covers.push_back(Cover{D3D12_DESCRIPTOR_RANGE_TYPE_CBV, i, 0, p.type, where + " (root constants)"});
        }
        break;
      // Root descriptors are recorded even though PlanBindings refuses them, so that the message
      // can name the unsupported form instead of calling the register uncovered.
      default: {
        const auto type = p.type == D3D12_ROOT_PARAMETER_TYPE_CBV   ? D3D12_DESCRIPTOR_RANGE_TYPE_CBV
                          : p.type == D3D12_ROOT_PARAMETER_TYPE_SRV ? D3D12_DESCRIPTOR_RANGE_TYPE_SRV
                                                                    : D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
        if (p.space == space && p.shader_register == reg) covers.push_back(Cover{type, i, 0, p.type, where + " (root descriptor)"});
      }
    }
  }
  for (uint32_t i = 0; i < layout.samplers.size(); ++i) {
    const auto& s = layout.samplers[i];
    if (s.RegisterSpace == space && s.ShaderRegister == reg && s.ShaderVisibility == D3D12_SHADER_VISIBILITY_ALL) {
      // Static samplers carry the table parameter type, which lets them pass the check in
      // PlanBindings that turns away root descriptors.
      covers.push_back(Cover{D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, i, 0, D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE,
                             "static sampler " + std::to_string(i)});
    }
  }
  return covers;
}

const char* ClassName(D3D12_DESCRIPTOR_RANGE_TYPE type) {
  switch (type) {
    case D3D12_DESCRIPTOR_RANGE_TYPE_SRV: return "SRV";
    case D3D12_DESCRIPTOR_RANGE_TYPE_UAV: return "UAV";
    case D3D12_DESCRIPTOR_RANGE_TYPE_CBV: return "CBV";
    case D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER: return "sampler";
  }
  return "?";
}

// Matches every shader binding with its root-signature entry; "" when all are covered correctly.
std::string PlanBindings(const ShaderReflection& reflection, const RootLayout& layout, std::vector<BindingPlan>* plan) {
  // Plan entries follow the order of the reflected bindings, and Build and Variant both rely on
  // that order. An error leaves the plan partly filled, so the caller must discard it.
  for (const ShaderBinding& b : reflection.bindings) {
    const std::string shader_name = b.name.empty() ? std::string() : " ('" + b.name + "')";
    const auto klass = ClassOf(b.kind);
    if (static_cast<int>(klass) < 0) {
      return std::string("the shader's binding ") + std::to_string(b.binding) + shader_name + " is a " +
             BindingKindName(b.kind) + ", which the stand-in does not support";
    }
    if (b.array_size != 1) {
      return "the shader's binding " + std::to_string(b.binding) + shader_name + " is an array, which the stand-in does not support";
    }
    BindingPlan p;
    p.shader = b;
    p.type = VkTypeOf(b.kind);
    p.register_name = RegisterName(klass, b.binding, b.set);
    const std::string what = std::string("shader register ") + p.register_name + shader_name + ", a " + BindingKindName(b.kind);
    std::vector<Cover> covers = CoversOf(layout, b.binding, b.set);
    const Cover* match = nullptr;
    // Should several entries have the right class, the last one wins. match points into covers,
    // which must not change after this.
    for (const Cover& c : covers) {
      if (c.type == klass) match = &c;
    }
    if (match == nullptr) {
      if (covers.empty()) return what + ", is not covered by the root signature";
      return what + ", is covered with the wrong kind: " + covers.front().where + " declares it as " +
             ClassName(covers.front().type) + " " + RegisterName(covers.front().type, b.binding, b.set);
    }
    // Tested after the match, so a register in another space that the signature lacks is reported
    // as not covered first.
    if (b.set != 0) return what + ": register spaces other than 0 are not supported by the stand-in";
    if (match->parameter_type == D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS) {
      // D3D12 sees a constant buffer as whole 16-byte registers, and so do the compilers that
      // declare it (vkd3d warns when its push constants are smaller).
      const uint32_t values = layout.parameters[match->parameter].value_count;
      // A 20-byte block rounds up to (20 + 15) / 16 = 2 registers, or 32 bytes, so it needs 8 root
      // constants; 5 would hold its 20 bytes but are still refused.
      const uint32_t registers = (b.block_size + 15) / 16;
      if (values * 4 < registers * 16) {
        return what + ", needs " + std::to_string(registers * 16) + " bytes (" + std::to_string(registers) +
               (registers == 1 ? " 16-byte register" : " 16-byte registers") + ") but " + match->where + " holds " +
               std::to_string(values) + " 32-bit values (" + std::to_string(values * 4) + " bytes)";
      }
    } else if (klass == D3D12_DESCRIPTOR_RANGE_TYPE_CBV) {
      return what + ": constant buffers in tables or root CBVs are not supported by the stand-in; use root constants";
    } else if (match->parameter_type != D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE) {
      return what + ": root SRV/UAV descriptors are not supported by the stand-in; use a descriptor table";
    } else if (klass == D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER && match->where.rfind("static sampler", 0) != 0) {
      return what + ": sampler tables are not supported by the stand-in; use a static sampler";
    }
    p.parameter = match->parameter;
    p.table_offset = match->offset;
    plan->push_back(std::move(p));
  }
  return {};
}

}  // namespace

// Checks the description, reflects the shader, plans its bindings and only then creates the
// object. Failures up to the plan therefore have nothing to release.
HRESULT Device::CreateComputePipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc, REFIID riid, void** out) {
  TAAU_DEVICE_CALL("CreateComputePipelineState", out);
  if (desc == nullptr) return Invalid(E_INVALIDARG, "CreateComputePipelineState: pDesc is null");
  if (desc->pRootSignature == nullptr) {
    return Invalid(E_INVALIDARG, "CreateComputePipelineState: pRootSignature is null (root signatures embedded in "
                                 "shaders are not supported)");
  }
  const auto& cs = desc->CS;
  // The shader code is a stream of 32-bit words, so a length that is not a multiple of 4 cannot be
  // whole.
  if (cs.pShaderBytecode == nullptr || cs.BytecodeLength == 0 || cs.BytecodeLength % 4 != 0) {
    return Invalid(E_INVALIDARG, "CreateComputePipelineState: CS bytecode is missing or not whole 32-bit words");
  }
  std::vector<uint32_t> code(cs.BytecodeLength / 4);
  // Copying gives word-aligned data even if the caller's pointer is not aligned, and code that
  // lives on after the caller frees its buffer.
  std::memcpy(code.data(), cs.pShaderBytecode, cs.BytecodeLength);
  ShaderReflection reflection;
  std::string error = ReflectShader(code, &reflection);
  if (!error.empty()) return Invalid(E_INVALIDARG, "CreateComputePipelineState: " + error);
  // Requires a root signature created by this device implementation, since the cast does not check
  // the type.
  auto* rs = static_cast<RootSignature*>(desc->pRootSignature);
  std::vector<BindingPlan> plan;
  error = PlanBindings(reflection, rs->layout(), &plan);
  if (!error.empty()) {
    return Invalid(E_INVALIDARG, "CreateComputePipelineState (root signature" + Quote(rs->Name()) + "): " + error);
  }
  // code, reflection and plan are moved from here and must not be read afterwards.
  auto* pso = new PipelineState(this, vk_, rs, std::move(code), std::move(reflection), std::move(plan));
  error = pso->Build();
  if (!error.empty()) {
    // The destructor then frees whichever layouts Build had already created.
    pso->Release();
    return Invalid(E_INVALIDARG, "CreateComputePipelineState: " + error);
  }
  return HandOut(pso, riid, out);
}

}  // namespace qvx::taau::standin::details
