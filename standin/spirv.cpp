/*
 * Decodes SPIR-V compute modules into lists of instructions, either to describe their resource
 * bindings or to change image formats. Both paths start with Parse. ReflectShader then builds an
 * Index of types, constants, names and decorations and walks the variables. RewriteImageFormats
 * retypes chosen image variables and their loads, lets RoundHalfWrites add rounding before writes
 * to half-float images, and encodes everything again. New ids come from one shared bound counter,
 * which must end up in the header, and new declarations collect in a separate list that is emitted
 * before the first function.
 */
#include "standin/spirv.h"

#include <spirv/unified1/spirv.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace qvx::taau::standin::details {
namespace {

// Magic number, version, generator, id bound and schema, one word each. The bound in word 3 is
// greater than every id in the module.
constexpr uint32_t kHeaderWords = 5;

// Operand positions depend on the opcode. Type declarations have their result id in operands[0],
// while OpConstant, OpVariable and OpLoad have the result type in operands[0] and the result id in
// operands[1].
struct Instruction {
  uint32_t opcode;
  std::vector<uint32_t> operands;  // words after the first
};

// Copies the words into separate instructions, so the result does not depend on the input span. It
// returns nullopt and sets error for a wrong magic number or a broken length; error is left alone
// on success.
std::optional<std::vector<Instruction>> Parse(std::span<const uint32_t> words, std::string* error) {
  if (words.size() < kHeaderWords || words[0] != spv::MagicNumber) {
    *error = "the bytecode is not a SPIR-V module (bad magic number)";
    return std::nullopt;
  }
  std::vector<Instruction> instructions;
  for (size_t i = kHeaderWords; i < words.size();) {
    // The high half of the first word is the instruction's length including that word, and the low
    // half is the opcode. 0x00040015 is opcode 21 with a length of 4, so three operands follow.
    const uint32_t count = words[i] >> 16;
    // A length of 0 would keep the loop on the same word forever, and a length past the end would
    // read outside the span.
    if (count == 0 || i + count > words.size()) {
      *error = "the SPIR-V module is truncated or corrupt at word " + std::to_string(i);
      return std::nullopt;
    }
    instructions.push_back(Instruction{words[i] & 0xFFFFu, {words.begin() + i + 1, words.begin() + i + count}});
    i += count;
  }
  return instructions;
}

// Characters are packed four to a word, lowest byte first, and end at a null byte: 0x6E69616D
// followed by 0 reads as "main". Without a null the text runs to the last operand.
std::string LiteralString(const std::vector<uint32_t>& operands, size_t first) {
  std::string text;
  for (size_t i = first; i < operands.size(); ++i) {
    for (int b = 0; b < 4; ++b) {
      char c = static_cast<char>((operands[i] >> (8 * b)) & 0xFF);
      if (c == 0) return text;
      text.push_back(c);
    }
  }
  return text;
}

// Lookup tables over one parsed module. defs points into the instruction vector given to Index, so
// that vector must outlive the Module and must not be resized or reordered.
struct Module {
  std::unordered_map<uint32_t, const Instruction*> defs;  // result id -> type/constant
  std::unordered_map<uint32_t, std::string> names;
  std::unordered_map<uint32_t, std::map<uint32_t, uint32_t>> decorations;  // id -> decoration -> value
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> member_offsets;
  // MatrixStride is decorated on a struct member and not on the matrix type, so SizeOf can use it
  // only while it walks the struct.
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> member_matrix_strides;

  const Instruction* Def(uint32_t id) const {
    auto it = defs.find(id);
    return it == defs.end() ? nullptr : it->second;
  }
  // nullopt means the decoration is absent, which differs from a stored 0: flags without a
  // literal, such as BufferBlock, are recorded as 0.
  std::optional<uint32_t> Decoration(uint32_t id, spv::Decoration d) const {
    auto it = decorations.find(id);
    if (it == decorations.end()) return std::nullopt;
    auto jt = it->second.find(d);
    if (jt == it->second.end()) return std::nullopt;
    return jt->second;
  }
  // Gives the first literal word of an OpConstant. Anything else, including an id missing from
  // defs, counts as 1, so an array with such a length is sized as one element.
  uint32_t ConstantValue(uint32_t id) const {
    const Instruction* c = Def(id);
    return c && c->opcode == spv::OpConstant && c->operands.size() >= 3 ? c->operands[2] : 1;
  }

  // Bytes a value of type `id` occupies in a buffer block (explicit layout).
  uint32_t SizeOf(uint32_t id) const {
    const Instruction* t = Def(id);
    if (!t) return 0;
    switch (t->opcode) {
      case spv::OpTypeInt:
      case spv::OpTypeFloat:
        // The operand is a width in bits: 32 becomes 4 bytes.
        return t->operands[1] / 8;
      case spv::OpTypeBool:
        return 4;
      case spv::OpTypeVector:
        return SizeOf(t->operands[1]) * t->operands[2];
      case spv::OpTypeMatrix:
        return SizeOf(t->operands[1]) * t->operands[2];
      case spv::OpTypeArray: {
        // ArrayStride includes the padding between elements, so it wins over the element's own
        // size. Four floats with stride 16 take 64 bytes, not 16.
        uint32_t stride = Decoration(t->operands[0], spv::DecorationArrayStride).value_or(SizeOf(t->operands[1]));
        return stride * ConstantValue(t->operands[2]);
      }
      case spv::OpTypeStruct: {
        uint32_t size = 0;
        const uint32_t struct_id = t->operands[0];
        for (size_t m = 1; m < t->operands.size(); ++m) {
          const uint32_t member = static_cast<uint32_t>(m - 1);
          auto off = member_offsets.find({struct_id, member});
          // A member without an Offset is placed at the furthest end reached so far.
          uint32_t offset = off == member_offsets.end() ? size : off->second;
          uint32_t member_size = SizeOf(t->operands[m]);
          const Instruction* mt = Def(t->operands[m]);
          auto stride = member_matrix_strides.find({struct_id, member});
          if (mt && mt->opcode == spv::OpTypeMatrix && stride != member_matrix_strides.end()) {
            member_size = stride->second * mt->operands[2];
          }
          // Takes the furthest end and not the last one, because members need not be declared in
          // offset order. A 64-byte member at 0 and a float at 64 give 68; the total is not
          // rounded up.
          size = std::max(size, offset + member_size);
        }
        return size;
      }
      default:
        return 0;
    }
  }

  // Follows a vector down to its component type. For integers, operand 2 is the signedness, where
  // 0 means unsigned.
  ScalarKind Scalar(uint32_t id) const {
    const Instruction* t = Def(id);
    if (!t) return ScalarKind::kNone;
    if (t->opcode == spv::OpTypeFloat) return ScalarKind::kFloat;
    if (t->opcode == spv::OpTypeInt) return t->operands[2] ? ScalarKind::kSigned : ScalarKind::kUnsigned;
    if (t->opcode == spv::OpTypeVector) return Scalar(t->operands[1]);
    return ScalarKind::kNone;
  }
};

// One pass is enough because the entries are only stored here and resolved later by id. If an id
// is decorated twice with the same decoration, the last value stays.
Module Index(const std::vector<Instruction>& instructions) {
  Module m;
  for (const Instruction& in : instructions) {
    switch (in.opcode) {
      case spv::OpName:
        m.names[in.operands[0]] = LiteralString(in.operands, 1);
        break;
      case spv::OpDecorate:
        if (in.operands.size() >= 2) m.decorations[in.operands[0]][in.operands[1]] = in.operands.size() > 2 ? in.operands[2] : 0;
        break;
      case spv::OpMemberDecorate:
        if (in.operands.size() >= 4 && in.operands[2] == spv::DecorationOffset) {
          m.member_offsets[{in.operands[0], in.operands[1]}] = in.operands[3];
        }
        if (in.operands.size() >= 4 && in.operands[2] == spv::DecorationMatrixStride) {
          m.member_matrix_strides[{in.operands[0], in.operands[1]}] = in.operands[3];
        }
        break;
      case spv::OpTypeVoid:
      case spv::OpTypeBool:
      case spv::OpTypeInt:
      case spv::OpTypeFloat:
      case spv::OpTypeVector:
      case spv::OpTypeMatrix:
      case spv::OpTypeImage:
      case spv::OpTypeSampler:
      case spv::OpTypeSampledImage:
      case spv::OpTypeArray:
      case spv::OpTypeRuntimeArray:
      case spv::OpTypeStruct:
      case spv::OpTypePointer:
        if (!in.operands.empty()) m.defs[in.operands[0]] = &in;
        break;
      case spv::OpConstant:
        // OpConstant has its type first, so the id that serves as key is operand 1 and not operand
        // 0 as for types.
        if (in.operands.size() >= 2) m.defs[in.operands[1]] = &in;
        break;
      default:
        break;
    }
  }
  return m;
}

// Tells whether a storage image format needs the StorageImageExtendedFormats capability. The
// listed formats do without it, and any format not listed is treated as needing it.
bool IsExtendedFormat(uint32_t format) {
  switch (format) {
    case spv::ImageFormatRgba32f:
    case spv::ImageFormatRgba16f:
    case spv::ImageFormatR32f:
    case spv::ImageFormatRgba8:
    case spv::ImageFormatRgba8Snorm:
    case spv::ImageFormatRgba32i:
    case spv::ImageFormatRgba16i:
    case spv::ImageFormatRgba8i:
    case spv::ImageFormatR32i:
    case spv::ImageFormatRgba32ui:
    case spv::ImageFormatRgba16ui:
    case spv::ImageFormatRgba8ui:
    case spv::ImageFormatR32ui:
    case spv::ImageFormatUnknown:
      return false;
    default:
      return true;
  }
}


// Covers formats whose channels are all 16-bit floats. Packed ones such as R11fG11fB10f keep fewer
// mantissa bits, so the rounding to 10 bits would not fit them.
bool IsHalfFloatFormat(uint32_t format) {
  return format == spv::ImageFormatR16f || format == spv::ImageFormatRg16f || format == spv::ImageFormatRgba16f;
}

// Copies the bits because SPIR-V stores a float constant as its raw word: 1.0f gives 0x3F800000.
uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Declarations added to a module: types found or made, constants, in creation order.
class Additions {
 public:
  Additions(const std::vector<Instruction>& instructions, uint32_t* bound, std::vector<Instruction>* out)
      : bound_(bound), out_(out) {
    // Records the scalar and vector types the module already has, since SPIR-V does not allow the
    // same non-aggregate type to be declared twice under different ids.
    for (const Instruction& in : instructions) {
      if (in.opcode == spv::OpTypeFloat || in.opcode == spv::OpTypeInt || in.opcode == spv::OpTypeBool ||
          in.opcode == spv::OpTypeVector) {
        types_[Key(in.opcode, {in.operands.begin() + 1, in.operands.end()})] = in.operands[0];
      }
    }
  }
  // Returns the existing id for a type or declares it under a new one. Component types must be
  // requested before the vectors built on them, because declarations are emitted in the order they
  // are made.
  uint32_t Type(uint32_t opcode, std::vector<uint32_t> operands) {
    auto key = Key(opcode, operands);
    auto it = types_.find(key);
    if (it != types_.end()) return it->second;
    const uint32_t id = (*bound_)++;
    // The key was built before this insertion, so it holds no result id and equal types still
    // match.
    operands.insert(operands.begin(), id);
    out_->push_back(Instruction{opcode, std::move(operands)});
    types_[key] = id;
    return id;
  }
  // A constant of `type` (scalar, or vector of `components` > 1 over `scalar_type`).
  uint32_t Constant(uint32_t type, uint32_t scalar_type, uint32_t components, uint32_t bits) {
    // Constants are not looked up first, as repeated ones are legal. For a vector, one scalar is
    // declared and named once per component: four components give one OpConstant and one
    // OpConstantComposite listing it four times.
    const uint32_t scalar = (*bound_)++;
    out_->push_back(Instruction{spv::OpConstant, {scalar_type, scalar, bits}});
    if (components == 1) return scalar;
    const uint32_t id = (*bound_)++;
    std::vector<uint32_t> operands{type, id};
    for (uint32_t i = 0; i < components; ++i) operands.push_back(scalar);
    out_->push_back(Instruction{spv::OpConstantComposite, std::move(operands)});
    return id;
  }
  uint32_t NewId() { return (*bound_)++; }

 private:
  // The opcode leads the key so that types with the same operands but different kinds stay apart.
  static std::vector<uint32_t> Key(uint32_t opcode, const std::vector<uint32_t>& operands) {
    std::vector<uint32_t> key{opcode};
    key.insert(key.end(), operands.begin(), operands.end());
    return key;
  }
  uint32_t* bound_;
  std::vector<Instruction>* out_;
  std::map<std::vector<uint32_t>, uint32_t> types_;
};

// This driver truncates when it stores a float in a 16-bit float format, where D3D12 hardware
// rounds to nearest even. Rounds each texel written to such a view to the nearest
// half-representable value first, so the truncating store is exact:
//   normal range: RNE on the float32 bits to 10 mantissa bits;
//   below 2^-14 (half subnormals): RoundEven(x * 2^24) * 2^-24; NaN passes unchanged.
void RoundHalfWrites(std::vector<Instruction>& instructions, std::vector<Instruction>& new_types, uint32_t* bound) {
  std::unordered_map<uint32_t, uint32_t> image_format;  // image type -> format
  // Both lists are searched because retyped images exist only in new_types at this point. Operand
  // 7 is the image format, counted with the result id as operand 0.
  for (const auto* list : {&instructions, &new_types}) {
    for (const Instruction& in : *list) {
      if (in.opcode == spv::OpTypeImage) image_format[in.operands[0]] = in.operands[7];
    }
  }
  std::unordered_map<uint32_t, const Instruction*> value_type_defs;  // id -> instruction
  std::unordered_map<uint32_t, uint32_t> vector_size;                // float type id -> components
  std::unordered_map<uint32_t, uint32_t> float_width;
  for (const auto* list : {&instructions, &new_types}) {
    for (const Instruction& in : *list) {
      if (in.opcode == spv::OpTypeFloat) float_width[in.operands[0]] = in.operands[1];
    }
  }
  for (const auto* list : {&instructions, &new_types}) {
    for (const Instruction& in : *list) {
      // Only 32-bit floats and vectors of them are recorded, since the bit tricks below assume the
      // float32 layout.
      if (in.opcode == spv::OpTypeFloat && in.operands[1] == 32) vector_size[in.operands[0]] = 1;
      if (in.opcode == spv::OpTypeVector && float_width.count(in.operands[1]) && float_width[in.operands[1]] == 32) {
        vector_size[in.operands[0]] = in.operands[2];
      }
    }
  }
  std::unordered_set<uint32_t> half_images;  // loaded image values of a 16-bit float format
  std::unordered_map<uint32_t, uint32_t> result_type;
  for (const Instruction& in : instructions) {
    if (in.opcode == spv::OpLoad && in.operands.size() >= 3) {
      // Looks at the result type of the load, so loads of retyped variables must already carry
      // their new image type when this function is called.
      auto f = image_format.find(in.operands[0]);
      if (f != image_format.end() && IsHalfFloatFormat(f->second)) half_images.insert(in.operands[1]);
    }
    // Remembers the type of each 32-bit float result. A texel that is not found here is written
    // without rounding.
    if (in.operands.size() >= 2 && vector_size.count(in.operands[0])) result_type[in.operands[1]] = in.operands[0];
  }
  // Leaves before any id is taken or declaration added, so a module without half-float images
  // keeps its bound.
  if (half_images.empty()) return;

  // An existing import is reused. Id 0 is not valid in SPIR-V, so it can stand for "not found".
  uint32_t glsl = 0;
  for (const Instruction& in : instructions) {
    if (in.opcode == spv::OpExtInstImport && LiteralString(in.operands, 1) == "GLSL.std.450") glsl = in.operands[0];
  }
  if (glsl == 0) {
    glsl = (*bound)++;
    // Imports must come before OpMemoryModel in a module, so the new one goes directly in front of
    // it.
    auto at = std::find_if(instructions.begin(), instructions.end(),
                           [](const Instruction& in) { return in.opcode == spv::OpMemoryModel; });
    // The name fills three words exactly, so a fourth word of 0 is needed to end the string.
    std::vector<uint32_t> operands{glsl, 0x4C534C47u, 0x6474732Eu, 0x3035342Eu, 0u};  // "GLSL.std.450"
    instructions.insert(at, Instruction{spv::OpExtInstImport, std::move(operands)});
  }

  Additions add(instructions, bound, &new_types);
  // Ids, not values, of the types and constants for one texel type. They are vectors when the
  // texel is one, because SPIR-V arithmetic needs operands of matching shape.
  struct Consts {
    uint32_t u32, b, c13, c1, c_round, c_mask, c_min, c_up, c_down;
  };
  std::map<uint32_t, Consts> consts;  // by texel type
  std::vector<Instruction> out;
  out.reserve(instructions.size());
  for (Instruction& in : instructions) {
    if (in.opcode == spv::OpImageWrite && in.operands.size() >= 3 && half_images.count(in.operands[0])) {
      auto rt = result_type.find(in.operands[2]);
      if (rt != result_type.end()) {
        const uint32_t type = rt->second;
        const uint32_t n = vector_size[type];
        auto c = consts.find(type);
        // Declares the set on the first write of a texel type; later writes of that type share it.
        if (c == consts.end()) {
          const uint32_t f32 = add.Type(spv::OpTypeFloat, {32});
          const uint32_t u32s = add.Type(spv::OpTypeInt, {32, 0});
          const uint32_t bs = add.Type(spv::OpTypeBool, {});
          Consts k;
          k.u32 = n == 1 ? u32s : add.Type(spv::OpTypeVector, {u32s, n});
          k.b = n == 1 ? bs : add.Type(spv::OpTypeVector, {bs, n});
          k.c13 = add.Constant(k.u32, u32s, n, 13);
          k.c1 = add.Constant(k.u32, u32s, n, 1);
          // A float32 has 23 mantissa bits and a half has 10, so 13 bits are dropped. 0xFFF is one
          // less than half of that step, which leaves exact ties to be decided by the odd bit.
          k.c_round = add.Constant(k.u32, u32s, n, 0xFFF);
          k.c_mask = add.Constant(k.u32, u32s, n, 0xFFFFE000u);
          k.c_min = add.Constant(type, f32, n, FloatBits(6.103515625e-05f));  // 2^-14
          k.c_up = add.Constant(type, f32, n, FloatBits(16777216.0f));        // 2^24
          // 2^-24, the spacing of half subnormals. Being a power of two, it undoes the scaling by
          // 2^24 without rounding of its own.
          k.c_down = add.Constant(type, f32, n, FloatBits(5.9604644775390625e-08f));
          c = consts.emplace(type, k).first;
        }
        const Consts& k = c->second;
        const uint32_t t = in.operands[2];
        // Appends one instruction ahead of the write. The caller passes the result type first, and
        // the new id is slotted in behind it.
        auto emit = [&](uint32_t opcode, std::vector<uint32_t> operands) {
          const uint32_t id = add.NewId();
          operands.insert(operands.begin() + 1, id);
          out.push_back(Instruction{opcode, std::move(operands)});
          return id;
        };
        const uint32_t u = emit(spv::OpBitcast, {k.u32, t});
        const uint32_t shifted = emit(spv::OpShiftRightLogical, {k.u32, u, k.c13});
        // The lowest bit that survives decides ties. 0x3F801000 has it at 0, so the sum 0x3F801FFF
        // masks down to 0x3F800000; 0x3F803000 has it at 1, so the sum 0x3F804000 goes up. Both
        // end on an even mantissa.
        const uint32_t odd = emit(spv::OpBitwiseAnd, {k.u32, shifted, k.c1});
        const uint32_t biased = emit(spv::OpIAdd, {k.u32, u, k.c_round});
        const uint32_t sum = emit(spv::OpIAdd, {k.u32, biased, odd});
        const uint32_t masked = emit(spv::OpBitwiseAnd, {k.u32, sum, k.c_mask});
        const uint32_t normal = emit(spv::OpBitcast, {type, masked});
        const uint32_t magnitude = emit(spv::OpExtInst, {type, glsl, 4 /* FAbs */, t});
        const uint32_t small = emit(spv::OpFOrdLessThan, {k.b, magnitude, k.c_min});
        const uint32_t scaled = emit(spv::OpFMul, {type, t, k.c_up});
        // Multiplying by 2^24 turns half subnormal steps into whole numbers. 1.5 * 2^-24 becomes
        // 1.5, rounds to 2 and returns as 2 * 2^-24. The sign is kept, because the absolute value
        // is used only for the size test.
        const uint32_t rounded = emit(spv::OpExtInst, {type, glsl, 2 /* RoundEven */, scaled});
        const uint32_t subnormal = emit(spv::OpFMul, {type, rounded, k.c_down});
        // The condition has one bool per component, so each channel picks its own path.
        const uint32_t finite = emit(spv::OpSelect, {type, small, subnormal, normal});
        // NaN fails the less-than test and would take the integer path, where the addition can
        // carry into the sign: 0x7FFFFFFF would become 0x80000000, negative zero. Infinity needs
        // no such care, as 0x7F800000 masks back to itself.
        const uint32_t nan = emit(spv::OpIsNan, {k.b, t});
        // Only this write gets the rounded value; other uses of the texel keep the original.
        in.operands[2] = emit(spv::OpSelect, {type, nan, t, finite});
      }
    }
    // The write follows the instructions emitted for it, as SPIR-V needs a value defined before
    // its use within a block.
    out.push_back(std::move(in));
  }
  instructions = std::move(out);
}

}  // namespace

// kOther, like a value outside the enum, ends at the final return.
const char* BindingKindName(BindingKind kind) {
  switch (kind) {
    case BindingKind::kUniformBuffer: return "constant buffer";
    case BindingKind::kStorageBuffer: return "structured/raw buffer";
    case BindingKind::kUniformTexelBuffer: return "typed buffer (read-only)";
    case BindingKind::kStorageTexelBuffer: return "typed buffer UAV";
    case BindingKind::kSampledImage: return "texture SRV";
    case BindingKind::kStorageImage: return "texture UAV";
    case BindingKind::kSampler: return "sampler";
    case BindingKind::kOther: break;
  }
  return "unsupported resource";
}

// Returns an empty string on success. If parsing fails, out is untouched; later errors leave it
// reset and possibly partly filled.
std::string ReflectShader(std::span<const uint32_t> words, ShaderReflection* out) {
  std::string error;
  auto instructions = Parse(words, &error);
  if (!instructions) return error;
  const Module m = Index(*instructions);
  *out = ShaderReflection{};
  uint32_t entry_id = 0;
  for (const Instruction& in : *instructions) {
    if (in.opcode == spv::OpEntryPoint && in.operands.size() >= 3) {
      if (in.operands[0] != spv::ExecutionModelGLCompute) return "the module's entry point is not a compute shader";
      if (entry_id != 0) return "the module has more than one entry point";
      entry_id = in.operands[1];
      // The interface ids that follow the name are not read, because the string ends at its null
      // byte.
      out->entry_point = LiteralString(in.operands, 2);
    }
    if (in.opcode == spv::OpExecutionMode && in.operands.size() >= 5 && in.operands[1] == spv::ExecutionModeLocalSize) {
      out->local_size[0] = in.operands[2];
      out->local_size[1] = in.operands[3];
      out->local_size[2] = in.operands[4];
    }
  }
  if (entry_id == 0) return "the module has no compute entry point";

  // Variables without a Binding decoration, such as built-in inputs, are not resources and are
  // skipped.
  for (const Instruction& in : *instructions) {
    if (in.opcode != spv::OpVariable || in.operands.size() < 3) continue;
    const uint32_t id = in.operands[1];
    auto binding = m.Decoration(id, spv::DecorationBinding);
    if (!binding) continue;
    ShaderBinding b;
    b.binding = *binding;
    b.set = m.Decoration(id, spv::DecorationDescriptorSet).value_or(0);
    b.variable = id;
    auto name = m.names.find(id);
    if (name != m.names.end()) b.name = name->second;
    const Instruction* pointer = m.Def(in.operands[0]);
    if (!pointer || pointer->opcode != spv::OpTypePointer) return "variable " + std::to_string(id) + " is not a pointer";
    const uint32_t storage = pointer->operands[1];
    const Instruction* type = m.Def(pointer->operands[2]);
    // Strips array levels to reach the resource type and multiplies their lengths: an array of 4
    // arrays of 2 multiplies by 4 and then by 2. A runtime array contributes 0, so the product is
    // 0 for an unbounded binding.
    while (type && (type->opcode == spv::OpTypeArray || type->opcode == spv::OpTypeRuntimeArray)) {
      b.array_size *= type->opcode == spv::OpTypeArray ? m.ConstantValue(type->operands[2]) : 0;
      type = m.Def(type->operands[1]);
    }
    if (!type) return "variable " + std::to_string(id) + " has an unknown type";
    if (type->opcode == spv::OpTypeStruct) {
      const uint32_t struct_id = type->operands[0];
      // A storage buffer may be declared in two ways: by its storage class, or as a Uniform struct
      // with BufferBlock. The second must be tested before plain Uniform, or it would pass for a
      // constant buffer.
      if (storage == spv::StorageClassStorageBuffer || m.Decoration(struct_id, spv::DecorationBufferBlock)) {
        b.kind = BindingKind::kStorageBuffer;
      } else if (storage == spv::StorageClassUniform) {
        b.kind = BindingKind::kUniformBuffer;
        b.block_size = m.SizeOf(struct_id);
      }
    } else if (type->opcode == spv::OpTypeImage) {
      b.dim = type->operands[2];
      b.format = type->operands[7];
      b.sampled_type = m.Scalar(type->operands[1]);
      // The Sampled operand is 2 for images used without a sampler, that is, for load and store
      // access.
      const bool storage_image = type->operands[6] == 2;
      if (b.dim == spv::DimBuffer) {
        b.kind = storage_image ? BindingKind::kStorageTexelBuffer : BindingKind::kUniformTexelBuffer;
      } else {
        b.kind = storage_image ? BindingKind::kStorageImage : BindingKind::kSampledImage;
      }
    } else if (type->opcode == spv::OpTypeSampler) {
      b.kind = BindingKind::kSampler;
    }
    out->bindings.push_back(std::move(b));
  }
  // Orders by set and then by binding, so the result does not depend on declaration order.
  std::sort(out->bindings.begin(), out->bindings.end(), [](const ShaderBinding& a, const ShaderBinding& b) {
    return std::pair(a.set, a.binding) < std::pair(b.set, b.binding);
  });
  return {};
}

// Takes pairs of variable id and image format and returns a new module. Words that cannot be
// parsed come back unchanged. With no pairs the half-float rounding is still applied.
std::vector<uint32_t> RewriteImageFormats(std::span<const uint32_t> words,
                                          const std::vector<std::pair<uint32_t, uint32_t>>& variable_formats) {
  std::string error;
  auto parsed = Parse(words, &error);
  if (!parsed) return {words.begin(), words.end()};
  std::vector<Instruction> instructions = std::move(*parsed);
  uint32_t bound = words[3];

  std::unordered_map<uint32_t, uint32_t> wanted(variable_formats.begin(), variable_formats.end());
  // Holds positions in instructions. RoundHalfWrites may insert or rebuild entries, so these
  // indices must not be used after that call.
  std::unordered_map<uint32_t, size_t> def_index;  // type id -> instruction index
  for (size_t i = 0; i < instructions.size(); ++i) {
    const Instruction& in = instructions[i];
    if ((in.opcode == spv::OpTypeImage || in.opcode == spv::OpTypePointer) && !in.operands.empty()) {
      def_index[in.operands[0]] = i;
    }
  }

  // New types, and the retyped variables moved after them, go at the end of the global section.
  std::vector<Instruction> new_types;
  // Lets a changed image type reuse a matching declaration instead of repeating it, which SPIR-V
  // forbids.
  std::map<std::vector<uint32_t>, uint32_t> image_types;    // operands without result id -> id
  std::map<uint32_t, uint32_t> uniform_pointers;             // image type -> pointer type
  for (const auto& [id, index] : def_index) {
    const Instruction& in = instructions[index];
    if (in.opcode == spv::OpTypeImage) {
      image_types[{in.operands.begin() + 1, in.operands.end()}] = id;
    } else if (in.operands[1] == spv::StorageClassUniformConstant) {
      uniform_pointers.emplace(in.operands[2], id);
    }
  }

  std::unordered_map<uint32_t, uint32_t> variable_image_type;  // retyped variable -> its new image type
  bool needs_extended = false;
  for (Instruction& in : instructions) {
    // Requests are dropped quietly when the variable is missing or does not point directly at an
    // image, so an array of images keeps its format.
    if (in.opcode != spv::OpVariable || in.operands.size() < 3) continue;
    auto want = wanted.find(in.operands[1]);
    if (want == wanted.end()) continue;
    auto pointer_at = def_index.find(in.operands[0]);
    if (pointer_at == def_index.end()) continue;
    const uint32_t image_id = instructions[pointer_at->second].operands[2];
    auto image_at = def_index.find(image_id);
    if (image_at == def_index.end() || instructions[image_at->second].opcode != spv::OpTypeImage) continue;
    std::vector<uint32_t> key(instructions[image_at->second].operands.begin() + 1,
                              instructions[image_at->second].operands.end());
    // Index 6 here is operand 7 of the instruction, the format, because the key leaves out the
    // result id. A variable that already has the wanted format stays where it is.
    if (key[6] == want->second) continue;
    key[6] = want->second;
    needs_extended = needs_extended || IsExtendedFormat(want->second);
    uint32_t new_image;
    if (auto found = image_types.find(key); found != image_types.end()) {
      new_image = found->second;
    } else {
      new_image = bound++;
      std::vector<uint32_t> operands{new_image};
      operands.insert(operands.end(), key.begin(), key.end());
      new_types.push_back(Instruction{spv::OpTypeImage, std::move(operands)});
      image_types[key] = new_image;
    }
    uint32_t new_pointer;
    if (auto found = uniform_pointers.find(new_image); found != uniform_pointers.end()) {
      new_pointer = found->second;
    } else {
      new_pointer = bound++;
      // Added after its image type, which it refers to and which must therefore be declared
      // earlier.
      new_types.push_back(Instruction{spv::OpTypePointer, {new_pointer, spv::StorageClassUniformConstant, new_image}});
      uniform_pointers[new_image] = new_pointer;
    }
    in.operands[0] = new_pointer;
    // Marks the variable twice over: its loads take this image type, and the output loop moves its
    // declaration.
    variable_image_type[in.operands[1]] = new_image;
  }
  // Loads of a retyped variable produce its new image type.
  for (Instruction& in : instructions) {
    if (in.opcode == spv::OpLoad && in.operands.size() >= 3) {
      auto it = variable_image_type.find(in.operands[2]);
      if (it != variable_image_type.end()) in.operands[0] = it->second;
    }
  }
  // Must follow the retyping of variables and loads, because it recognises half-float images by
  // their new types. It can raise bound, so the header is written later.
  RoundHalfWrites(instructions, new_types, &bound);
  bool has_extended = false;
  for (const Instruction& in : instructions) {
    if (in.opcode == spv::OpCapability && in.operands[0] == spv::CapabilityStorageImageExtendedFormats) {
      has_extended = true;
    }
  }

  std::vector<uint32_t> out(words.begin(), words.begin() + kHeaderWords);
  // Ids were handed out from the old bound upward, so the header needs the new value or they would
  // be out of range.
  out[3] = bound;
  auto emit = [&out](const Instruction& in) {
    // The length counts the first word too: OpCapability with one operand becomes 2 << 16 | 17, or
    // 0x00020011.
    out.push_back(static_cast<uint32_t>((in.operands.size() + 1) << 16) | in.opcode);
    out.insert(out.end(), in.operands.begin(), in.operands.end());
  };
  bool capability_added = !needs_extended || has_extended;
  bool moved_emitted = false;
  auto is_moved = [&](const Instruction& in) {
    return in.opcode == spv::OpVariable && in.operands.size() >= 2 && variable_image_type.count(in.operands[1]) != 0;
  };
  for (const Instruction& in : instructions) {
    // The first OpFunction ends the global section. By then all existing types are declared, so
    // the new types can refer to them, and the moved variables come last because they use the new
    // pointers. Names and decorations may refer to an id ahead of its declaration, so they stay in
    // place.
    if (in.opcode == spv::OpFunction && !moved_emitted) {
      for (const Instruction& extra : new_types) emit(extra);
      for (const Instruction& var : instructions) {
        if (is_moved(var)) emit(var);
      }
      moved_emitted = true;
    }
    if (is_moved(in)) continue;
    emit(in);
    // Capabilities must open the module, so the extra one goes right behind the first that is
    // already there.
    if (!capability_added && in.opcode == spv::OpCapability) {
      emit(Instruction{spv::OpCapability, {spv::CapabilityStorageImageExtendedFormats}});
      capability_added = true;
    }
  }
  return out;
}

}  // namespace qvx::taau::standin::details
