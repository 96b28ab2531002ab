/*
 * Checks a D3D12 root signature description, flattens it into a byte blob and reads such a blob
 * back into a RootLayout. D3D12SerializeRootSignature clears its outputs, gives FaultFires a
 * chance to end the call early, runs ValidateRootSignature and only then SerializeRootLayout,
 * which follows the description's pointers without checking them. ParseRootLayout mirrors the
 * writer, so both must handle the same fields in the same order. Errors travel as text, with an
 * empty string for success, and the exported function turns that text into a ReportError call, an
 * optional error blob and E_INVALIDARG.
 */
#include "standin/root_signature.h"

#include <cstring>
#include <sstream>

#include "standin/blob.h"

namespace qvx::taau::standin::details {
namespace {

// Exactly eight characters with no terminating null, so it is written and compared by sizeof and
// memcmp, not with string functions.
constexpr char kMagic[8] = {'Q', 'V', 'X', 'R', 'S', 'I', 'G', '1'};

// Appends values in the machine's own byte order and without padding. Reader copies them out the
// same way, so a blob suits only builds that share byte order and struct layout.
struct Writer {
  std::vector<uint8_t> bytes;
  void U32(uint32_t v) { Raw(&v, sizeof v); }
  void Raw(const void* p, size_t n) {
    auto b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
};

// Bounds-checked cursor over memory it does not own. The first read that does not fit clears ok,
// and later reads then do nothing, so a caller may read several fields and test ok once.
struct Reader {
  const uint8_t* p;
  size_t left;
  bool ok = true;
  uint32_t U32() {
    // Starts at 0 because Raw leaves its output untouched on failure, so a failed read gives 0 and
    // not an indeterminate value.
    uint32_t v = 0;
    Raw(&v, sizeof v);
    return v;
  }
  void Raw(void* out, size_t n) {
    if (!ok || left < n) {
      ok = false;
      return;
    }
    std::memcpy(out, p, n);
    p += n;
    left -= n;
  }
};

// One register interval [first, end) taken by a range, root parameter or static sampler. The
// bounds are 64-bit because an unbounded range ends at 2^32, which 32 bits cannot hold.
struct Claim {
  D3D12_DESCRIPTOR_RANGE_TYPE type;
  uint32_t space;
  uint64_t first;
  uint64_t end;  // exclusive
  D3D12_SHADER_VISIBILITY visibility;
  std::string where;
};

// Splits off the two reduction bits (7 and 8) and checks the rest. Apart from the anisotropic
// pattern, only bits 0, 2 and 4 may be set, the linear flags for mip, mag and min. For example
// 0x94 has reduction 1 and rest 0x14, which passes, while 0x02 fails.
bool ValidFilter(D3D12_FILTER f) {
  const uint32_t v = static_cast<uint32_t>(f);
  const uint32_t reduction = (v >> 7) & 3u;
  const uint32_t rest = v & ~(3u << 7);
  if (rest == 0x55) return true;  // anisotropic
  return (rest & ~0x15u) == 0 && reduction <= 3;
}

bool IsComparisonFilter(D3D12_FILTER f) { return ((static_cast<uint32_t>(f) >> 7) & 3u) == 1; }

}  // namespace

std::string RegisterName(D3D12_DESCRIPTOR_RANGE_TYPE type, uint32_t shader_register, uint32_t space) {
  const char letter = type == D3D12_DESCRIPTOR_RANGE_TYPE_SRV   ? 't'
                      : type == D3D12_DESCRIPTOR_RANGE_TYPE_UAV ? 'u'
                      : type == D3D12_DESCRIPTOR_RANGE_TYPE_CBV ? 'b'
                                                                : 's';
  // The right side is already a std::string, so the letter is joined as text and not added as a
  // number. Space 0 is left out: register 3 of an SRV gives "t3", and in space 2 it gives "t3,
  // space2".
  std::string name = letter + std::to_string(shader_register);
  if (space != 0) name += ", space" + std::to_string(space);
  return name;
}

std::string ValidateRootSignature(const D3D12_ROOT_SIGNATURE_DESC& desc) {
  std::ostringstream error;
  if (desc.NumParameters > 0 && desc.pParameters == nullptr) return "NumParameters is not 0 but pParameters is null";
  if (desc.NumStaticSamplers > 0 && desc.pStaticSamplers == nullptr) {
    return "NumStaticSamplers is not 0 but pStaticSamplers is null";
  }
  // Every register use is gathered first and compared after the loops, so parameters and static
  // samplers are tested against each other as well as among themselves.
  std::vector<Claim> claims;
  uint32_t cost = 0;
  for (UINT i = 0; i < desc.NumParameters; ++i) {
    const D3D12_ROOT_PARAMETER& p = desc.pParameters[i];
    const std::string where = "root parameter [" + std::to_string(i) + "]";
    // The cast makes negative values large, so one comparison rejects both ends. Values 0 to 7 run
    // from ALL to MESH.
    if (static_cast<uint32_t>(p.ShaderVisibility) > 7) {
      return where + " has an invalid ShaderVisibility " + std::to_string(p.ShaderVisibility);
    }
    switch (p.ParameterType) {
      case D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE: {
        const auto& t = p.DescriptorTable;
        if (t.NumDescriptorRanges == 0) return where + " is a descriptor table with 0 ranges";
        if (t.pDescriptorRanges == nullptr) return where + " is a descriptor table with null pDescriptorRanges";
        bool has_sampler = false, has_other = false;
        for (UINT r = 0; r < t.NumDescriptorRanges; ++r) {
          const auto& range = t.pDescriptorRanges[r];
          const std::string rwhere = where + " range [" + std::to_string(r) + "]";
          if (static_cast<uint32_t>(range.RangeType) > D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER) {
            return rwhere + " has an unknown RangeType " + std::to_string(range.RangeType);
          }
          if (range.NumDescriptors == 0) return rwhere + " has NumDescriptors 0";
          (range.RangeType == D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER ? has_sampler : has_other) = true;
          // An unbounded range claims every register from its base upward. Otherwise the sum is
          // made in 64 bits so that it cannot wrap: base 4 with 3 descriptors gives [4, 7).
          uint64_t end = range.NumDescriptors == kUnboundedRange ? (1ull << 32)
                                                                  : uint64_t{range.BaseShaderRegister} + range.NumDescriptors;
          claims.push_back(Claim{range.RangeType, range.RegisterSpace, range.BaseShaderRegister, end,
                                 p.ShaderVisibility, rwhere});
        }
        // Samplers live in a descriptor heap of their own, so one table cannot point at both
        // kinds. The flags are tested after the loop because either kind may come first.
        if (has_sampler && has_other) return where + " mixes SAMPLER ranges with CBV/SRV/UAV ranges";
        // Costs are in DWORDs: a table takes 1 whatever its number of ranges, root constants take
        // one per value and a root descriptor takes 2. A table, a root CBV and 16 constants make 1
        // + 2 + 16 = 19.
        cost += 1;
        break;
      }
      case D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS:
        if (p.Constants.Num32BitValues == 0) return where + " declares 0 32-bit constants";
        // Root constants are read in the shader through a cbuffer, so they compete for b registers
        // with CBVs.
        claims.push_back(Claim{D3D12_DESCRIPTOR_RANGE_TYPE_CBV, p.Constants.RegisterSpace, p.Constants.ShaderRegister,
                               uint64_t{p.Constants.ShaderRegister} + 1, p.ShaderVisibility, where});
        cost += p.Constants.Num32BitValues;
        break;
      case D3D12_ROOT_PARAMETER_TYPE_CBV:
      case D3D12_ROOT_PARAMETER_TYPE_SRV:
      case D3D12_ROOT_PARAMETER_TYPE_UAV: {
        const auto type = p.ParameterType == D3D12_ROOT_PARAMETER_TYPE_CBV   ? D3D12_DESCRIPTOR_RANGE_TYPE_CBV
                          : p.ParameterType == D3D12_ROOT_PARAMETER_TYPE_SRV ? D3D12_DESCRIPTOR_RANGE_TYPE_SRV
                                                                             : D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
        claims.push_back(Claim{type, p.Descriptor.RegisterSpace, p.Descriptor.ShaderRegister,
                               uint64_t{p.Descriptor.ShaderRegister} + 1, p.ShaderVisibility, where});
        cost += 2;
        break;
      }
      default:
        return where + " has an unknown ParameterType " + std::to_string(p.ParameterType);
    }
  }
  for (UINT i = 0; i < desc.NumStaticSamplers; ++i) {
    const D3D12_STATIC_SAMPLER_DESC& s = desc.pStaticSamplers[i];
    const std::string where = "static sampler [" + std::to_string(i) + "]";
    if (!ValidFilter(s.Filter)) return where + " has an invalid Filter " + std::to_string(s.Filter);
    for (auto mode : {s.AddressU, s.AddressV, s.AddressW}) {
      if (mode < D3D12_TEXTURE_ADDRESS_MODE_WRAP || mode > D3D12_TEXTURE_ADDRESS_MODE_MIRROR_ONCE) {
        return where + " has an invalid texture address mode " + std::to_string(mode);
      }
    }
    // ComparisonFunc matters only to comparison filters, so other samplers may leave it at 0.
    if (IsComparisonFilter(s.Filter) &&
        (s.ComparisonFunc < D3D12_COMPARISON_FUNC_NEVER || s.ComparisonFunc > D3D12_COMPARISON_FUNC_ALWAYS)) {
      return where + " has a comparison filter with an invalid ComparisonFunc";
    }
    if (s.MaxAnisotropy > 16) return where + " has MaxAnisotropy " + std::to_string(s.MaxAnisotropy) + " (at most 16)";
    // Written as a negated <= so that a NaN in either bound is rejected too; a plain MinLOD >
    // MaxLOD would let it through.
    if (!(s.MinLOD <= s.MaxLOD)) return where + " has MinLOD greater than MaxLOD";
    if (static_cast<uint32_t>(s.ShaderVisibility) > 7) return where + " has an invalid ShaderVisibility";
    if (s.BorderColor > D3D12_STATIC_BORDER_COLOR_OPAQUE_WHITE) return where + " has an invalid BorderColor";
    claims.push_back(Claim{D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, s.RegisterSpace, s.ShaderRegister,
                           uint64_t{s.ShaderRegister} + 1, s.ShaderVisibility, where});
  }
  if (cost > 64) return "the root signature takes " + std::to_string(cost) + " DWORDs (at most 64)";
  // Compares each pair of claims once. Two claims clash only if they share register type and space
  // and some shader stage sees both, so a VERTEX and a PIXEL parameter may both use b0, but an ALL
  // parameter at b0 clashes with either.
  for (size_t a = 0; a < claims.size(); ++a) {
    for (size_t b = a + 1; b < claims.size(); ++b) {
      const Claim& x = claims[a];
      const Claim& y = claims[b];
      const bool same_class = x.type == y.type && x.space == y.space;
      const bool visible_together = x.visibility == D3D12_SHADER_VISIBILITY_ALL ||
                                    y.visibility == D3D12_SHADER_VISIBILITY_ALL || x.visibility == y.visibility;
      // Half-open intervals overlap when each starts before the other ends: [0, 4) and [3, 4)
      // share register 3, while [0, 4) and [4, 5) only touch.
      if (same_class && visible_together && x.first < y.end && y.first < x.end) {
        // The larger of the two starts is the first register both claims cover, so that is the one
        // named.
        return "shader register " + RegisterName(y.type, static_cast<uint32_t>(std::max(x.first, y.first)), y.space) +
               " of " + y.where + " overlaps " + x.where;
      }
    }
  }
  return {};
}

// Expects a description that ValidateRootSignature has accepted. The layout is magic, two counts
// and flags, then the parameters, then the static samplers.
std::vector<uint8_t> SerializeRootLayout(const D3D12_ROOT_SIGNATURE_DESC& desc) {
  Writer w;
  w.Raw(kMagic, sizeof kMagic);
  w.U32(desc.NumParameters);
  w.U32(desc.NumStaticSamplers);
  w.U32(desc.Flags);
  for (UINT i = 0; i < desc.NumParameters; ++i) {
    const D3D12_ROOT_PARAMETER& p = desc.pParameters[i];
    w.U32(p.ParameterType);
    w.U32(p.ShaderVisibility);
    if (p.ParameterType == D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE) {
      w.U32(p.DescriptorTable.NumDescriptorRanges);
      uint32_t next = 0;
      for (UINT r = 0; r < p.DescriptorTable.NumDescriptorRanges; ++r) {
        const auto& range = p.DescriptorTable.pDescriptorRanges[r];
        // APPEND places a range right after the previous one, so the blob holds concrete offsets.
        // Two appended ranges of 3 and 2 descriptors get offsets 0 and 3, and next becomes 5.
        uint32_t offset = range.OffsetInDescriptorsFromTableStart == D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND
                              ? next
                              : range.OffsetInDescriptorsFromTableStart;
        next = range.NumDescriptors == kUnboundedRange ? kUnboundedRange : offset + range.NumDescriptors;
        w.U32(range.RangeType);
        w.U32(range.NumDescriptors);
        w.U32(range.BaseShaderRegister);
        w.U32(range.RegisterSpace);
        w.U32(offset);
      }
    } else if (p.ParameterType == D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS) {
      w.U32(p.Constants.ShaderRegister);
      w.U32(p.Constants.RegisterSpace);
      w.U32(p.Constants.Num32BitValues);
    } else {
      w.U32(p.Descriptor.ShaderRegister);
      w.U32(p.Descriptor.RegisterSpace);
      // Fills the slot that constants use for their value count, so both kinds of record have
      // three words and the parser needs one branch for them.
      w.U32(0);
    }
  }
  for (UINT i = 0; i < desc.NumStaticSamplers; ++i) w.Raw(&desc.pStaticSamplers[i], sizeof(D3D12_STATIC_SAMPLER_DESC));
  // The move is needed because a member of a local is not moved implicitly on return; without it
  // the whole buffer would be copied.
  return std::move(w.bytes);
}

// Writes into layout while it reads, so after an error the layout may be partly filled and should
// not be used.
std::string ParseRootLayout(const void* data, size_t size, RootLayout* layout) {
  if (data == nullptr || size < sizeof kMagic) return "the blob is too small to be a serialized root signature";
  Reader r{static_cast<const uint8_t*>(data), size};
  char magic[sizeof kMagic];
  r.Raw(magic, sizeof magic);
  if (std::memcmp(magic, kMagic, sizeof kMagic) != 0) {
    return "the blob is not a root signature from D3D12SerializeRootSignature";
  }
  const uint32_t parameter_count = r.U32();
  const uint32_t sampler_count = r.U32();
  layout->flags = static_cast<D3D12_ROOT_SIGNATURE_FLAGS>(r.U32());
  // Limits the counts before they drive loops and the sampler resize. Validation gives every
  // parameter a cost of at least 1 DWORD out of 64, so no accepted signature has more than 64
  // parameters.
  if (!r.ok || parameter_count > 64 || sampler_count > 2048) return "the root signature blob is corrupt";
  layout->parameters.clear();
  for (uint32_t i = 0; i < parameter_count && r.ok; ++i) {
    RootParameter p{};
    p.type = static_cast<D3D12_ROOT_PARAMETER_TYPE>(r.U32());
    p.visibility = static_cast<D3D12_SHADER_VISIBILITY>(r.U32());
    if (p.type == D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE) {
      uint32_t count = r.U32();
      if (count > 1024) return "the root signature blob is corrupt";
      for (uint32_t k = 0; k < count && r.ok; ++k) {
        RootRange range{};
        range.type = static_cast<D3D12_DESCRIPTOR_RANGE_TYPE>(r.U32());
        range.count = r.U32();
        range.base_register = r.U32();
        range.space = r.U32();
        range.offset = r.U32();
        p.ranges.push_back(range);
      }
    } else {
      p.shader_register = r.U32();
      p.space = r.U32();
      p.value_count = r.U32();
    }
    layout->parameters.push_back(std::move(p));
  }
  layout->samplers.resize(sampler_count);
  for (uint32_t i = 0; i < sampler_count && r.ok; ++i) r.Raw(&layout->samplers[i], sizeof(D3D12_STATIC_SAMPLER_DESC));
  // Leftover bytes are an error as well, so a blob passes only if its counts account for its exact
  // size.
  if (!r.ok || r.left != 0) return "the root signature blob is corrupt (size mismatch)";
  return {};
}

}  // namespace qvx::taau::standin::details

using namespace qvx::taau::standin::details;

extern "C" TAAU_STANDIN_API HRESULT WINAPI D3D12SerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC* desc,
                                                                       D3D_ROOT_SIGNATURE_VERSION version,
                                                                       ID3DBlob** blob, ID3DBlob** error_blob) {
  // Outputs are cleared before anything can fail, so a caller never sees a stale pointer after an
  // error, including an injected one.
  if (blob) *blob = nullptr;
  if (error_blob) *error_blob = nullptr;
  HRESULT injected;
  if (FaultFires("D3D12SerializeRootSignature", &injected)) return injected;
  // Shared exit for bad arguments: the same text goes to ReportError and, if the caller asked for
  // it, to the error blob.
  auto fail = [&](const std::string& what) {
    const std::string message = "D3D12SerializeRootSignature: " + what;
    ReportError(message);
    if (error_blob) *error_blob = Blob::FromText(message);
    return E_INVALIDARG;
  };
  if (desc == nullptr || blob == nullptr) return fail("pRootSignature and ppBlob are required");
  if (version != D3D_ROOT_SIGNATURE_VERSION_1) {
    return fail("version " + std::to_string(version) + " is not supported here; only D3D_ROOT_SIGNATURE_VERSION_1");
  }
  std::string error = ValidateRootSignature(*desc);
  if (!error.empty()) return fail(error);
  *blob = new Blob(SerializeRootLayout(*desc));
  return S_OK;
}
