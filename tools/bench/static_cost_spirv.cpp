// The static cost of a SPIR-V compute shader, as the Linux build's D3DCompile produces it.
#include "tools/bench/static_cost.h"

#define SPV_ENABLE_UTILITY_CODE
#include <spirv/unified1/GLSL.std.450.h>
#include <spirv/unified1/spirv.hpp>

#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "tools/io/npy.h"

namespace qvx::taau::host {
namespace {

// A loop is followed for at most this many trips; a count beyond it is not believed.
constexpr uint64_t kMaxTrips = 1 << 16;
// Calls nested deeper than this are taken for recursion.
constexpr int kMaxCallDepth = 32;
// Values more steps than this away from constants are not evaluated.
constexpr int kMaxEvaluationDepth = 32;

// Values of ids fixed along a path (loop counters of the trip being counted).
using Known = std::map<uint32_t, uint32_t>;
// Path costs by block and innermost loop, for one set of known values, and the blocks on the
// path being followed (a branch back to one that is not a loop header is malformed).
struct Memo {
  std::map<std::pair<uint32_t, uint32_t>, ShaderCost> done;
  std::set<std::pair<uint32_t, uint32_t>> open;
};

struct Instruction {
  spv::Op op;
  const uint32_t* words;  // operands, after the opcode word
  uint32_t count;         // operand words
  uint32_t operand(uint32_t i) const { return i < count ? words[i] : 0; }
};

struct Block {
  uint32_t label = 0;
  std::vector<Instruction> body;  // without the terminator and merge instructions
  Instruction terminator{};
  uint32_t loop_merge = 0;  // set on a loop header
};

struct Function {
  uint32_t entry = 0;
  std::unordered_map<uint32_t, Block> blocks;
};

bool IsMemoryOp(spv::Op op) {
  switch (op) {
    case spv::OpImageSampleImplicitLod:
    case spv::OpImageSampleExplicitLod:
    case spv::OpImageSampleDrefImplicitLod:
    case spv::OpImageSampleDrefExplicitLod:
    case spv::OpImageSampleProjImplicitLod:
    case spv::OpImageSampleProjExplicitLod:
    case spv::OpImageSampleProjDrefImplicitLod:
    case spv::OpImageSampleProjDrefExplicitLod:
    case spv::OpImageFetch:
    case spv::OpImageGather:
    case spv::OpImageDrefGather:
    case spv::OpImageRead:
    case spv::OpImageWrite:
    case spv::OpImageSparseSampleImplicitLod:
    case spv::OpImageSparseSampleExplicitLod:
    case spv::OpImageSparseFetch:
    case spv::OpImageSparseGather:
    case spv::OpImageSparseRead:
      return true;
    default:
      return op >= spv::OpAtomicLoad && op <= spv::OpAtomicXor;
  }
}

bool IsDivide(spv::Op op) { return op >= spv::OpUDiv && op <= spv::OpFMod; }

// Arithmetic, value conversions (bit casts excepted), relational and logical operations,
// select and bit operations: each lane of the result is one ALU operation.
bool IsAluOp(spv::Op op) {
  return (op >= spv::OpConvertFToU && op <= spv::OpQuantizeToF16) ||
         (op >= spv::OpSNegate && op <= spv::OpSMulExtended) ||
         (op >= spv::OpAny && op <= spv::OpFUnordGreaterThanEqual) ||
         (op >= spv::OpShiftRightLogical && op <= spv::OpBitCount);
}

bool IsTranscendental(uint32_t glsl_op) { return (glsl_op >= GLSLstd450Sin && glsl_op <= GLSLstd450InverseSqrt); }

// The string literal starting at operand `first`, ending at its terminator or the instruction's end.
std::string LiteralString(const Instruction& in, uint32_t first) {
  std::string text;
  for (uint32_t i = first; i < in.count; ++i) {
    for (int b = 0; b < 4; ++b) {
      const char c = static_cast<char>((in.words[i] >> (8 * b)) & 0xFFu);
      if (c == 0) return text;
      text.push_back(c);
    }
  }
  return text;
}

// Orders costs by memory instructions, then ALU lanes, then the special ones.
bool Costlier(const ShaderCost& a, const ShaderCost& b) {
  if (a.memory != b.memory) return a.memory > b.memory;
  if (a.alu != b.alu) return a.alu > b.alu;
  return a.transcendental + a.divide > b.transcendental + b.divide;
}

class Module {
 public:
  explicit Module(std::span<const uint32_t> words) {
    if (words.size() < 5 || words[0] != spv::MagicNumber) throw ToolError("bench: the shader is not SPIR-V");
    Function* function = nullptr;
    Block* block = nullptr;
    for (size_t i = 5; i < words.size();) {
      const uint32_t length = words[i] >> 16;
      if (length == 0 || i + length > words.size()) {
        throw ToolError("bench: the SPIR-V shader is truncated at word " + std::to_string(i));
      }
      const Instruction in{static_cast<spv::Op>(words[i] & 0xFFFFu), &words[i + 1], length - 1};
      i += length;
      bool has_result = false;
      bool has_type = false;
      spv::HasResultAndType(in.op, &has_result, &has_type);
      if (has_result) defs_[in.operand(has_type ? 1 : 0)] = in;
      switch (in.op) {
        case spv::OpEntryPoint:
          if (in.operand(0) == spv::ExecutionModelGLCompute) entry_point_ = in.operand(1);
          break;
        case spv::OpExecutionMode:
          if (in.operand(1) == spv::ExecutionModeLocalSize) {
            for (uint32_t d = 0; d < 3; ++d) local_size_[d] = in.operand(2 + d);
          }
          break;
        case spv::OpExecutionModeId:
          if (in.operand(1) == spv::ExecutionModeLocalSizeId) {
            for (uint32_t d = 0; d < 3; ++d) local_size_[d] = Constant(in.operand(2 + d)).value_or(1);
          }
          break;
        case spv::OpDecorate:
          if (in.operand(1) == spv::DecorationBufferBlock) buffer_blocks_.insert(in.operand(0));
          break;
        case spv::OpExtInstImport:
          if (LiteralString(in, 1) == "GLSL.std.450") glsl_ = in.operand(0);
          break;
        case spv::OpFunction:
          function = &functions_[in.operand(1)];
          break;
        case spv::OpFunctionEnd:
          function = nullptr;
          block = nullptr;
          break;
        case spv::OpLabel:
          if (function == nullptr) throw ToolError("bench: a SPIR-V label outside a function");
          block = &function->blocks[in.operand(0)];
          block->label = in.operand(0);
          if (function->entry == 0) function->entry = block->label;
          break;
        case spv::OpLoopMerge:
          if (block != nullptr) block->loop_merge = in.operand(0);
          break;
        case spv::OpSelectionMerge:
          break;
        case spv::OpBranch:
        case spv::OpBranchConditional:
        case spv::OpSwitch:
        case spv::OpReturn:
        case spv::OpReturnValue:
        case spv::OpKill:
        case spv::OpUnreachable:
        case spv::OpTerminateInvocation:
          if (block != nullptr) block->terminator = in;
          block = nullptr;
          break;
        default:
          if (block != nullptr) block->body.push_back(in);
      }
    }
    FindConstantVariables();
    if (entry_point_ == 0 || !functions_.count(entry_point_)) {
      throw ToolError("bench: the SPIR-V shader has no compute entry point");
    }
  }

  ShaderCost EntryCost() {
    ShaderCost cost = FunctionCost(entry_point_, 0);
    std::copy(std::begin(local_size_), std::end(local_size_), cost.local_size);
    return cost;
  }

 private:
  // Function variables stored once, whole, with a constant composite (constant tables that the
  // compiler keeps in memory to index them) and never through an element.
  void FindConstantVariables() {
    std::unordered_map<uint32_t, std::vector<uint32_t>> stores;
    std::set<uint32_t> element_stored;
    for (const auto& [id, function] : functions_) {
      for (const auto& [label, block] : function.blocks) {
        for (const Instruction& in : block.body) {
          if (in.op != spv::OpStore) continue;
          const Instruction* p = Def(in.operand(0));
          if (p != nullptr && p->op == spv::OpVariable) {
            stores[in.operand(0)].push_back(in.operand(1));
          } else if (p != nullptr && (p->op == spv::OpAccessChain || p->op == spv::OpInBoundsAccessChain)) {
            element_stored.insert(p->operand(2));
          }
        }
      }
    }
    for (const auto& [variable, values] : stores) {
      const Instruction* value = Def(values.front());
      if (values.size() == 1 && !element_stored.count(variable) && value != nullptr &&
          (value->op == spv::OpConstantComposite || value->op == spv::OpConstantNull)) {
        constant_variables_[variable] = values.front();
      }
    }
  }

  const Instruction* Def(uint32_t id) const {
    const auto it = defs_.find(id);
    return it == defs_.end() ? nullptr : &it->second;
  }

  std::optional<uint32_t> Constant(uint32_t id) const {
    const Instruction* c = Def(id);
    if (c == nullptr) return std::nullopt;
    if (c->op == spv::OpConstant) return c->operand(2);
    if (c->op == spv::OpConstantTrue) return 1;
    if (c->op == spv::OpConstantFalse) return 0;
    return std::nullopt;
  }

  // Components of a value of type `type`: n for a vector, 1 for a scalar.
  uint32_t Lanes(uint32_t type) const {
    const Instruction* t = Def(type);
    return t != nullptr && t->op == spv::OpTypeVector ? t->operand(2) : 1;
  }
  static bool HasType(spv::Op op) {
    bool has_result = false;
    bool has_type = false;
    spv::HasResultAndType(op, &has_result, &has_type);
    return has_type;
  }
  uint32_t TypeOf(uint32_t id) const {
    const Instruction* d = Def(id);
    return d != nullptr && HasType(d->op) ? d->operand(0) : 0;
  }

  // Whether a pointer reaches memory that a load or store really moves: storage buffers,
  // shared memory and old-style buffer blocks. Constants, push constants and the function's
  // own variables (registers once optimised) do not count.
  bool IsMemoryPointer(uint32_t pointer) const {
    const Instruction* type = Def(TypeOf(pointer));
    if (type == nullptr || type->op != spv::OpTypePointer) return false;
    switch (type->operand(1)) {
      case spv::StorageClassStorageBuffer:
      case spv::StorageClassPhysicalStorageBuffer:
      case spv::StorageClassWorkgroup:
        return true;
      case spv::StorageClassUniform: {
        const Instruction* d = Def(pointer);
        while (d != nullptr && (d->op == spv::OpAccessChain || d->op == spv::OpInBoundsAccessChain)) {
          d = Def(d->operand(2));
        }
        if (d == nullptr || d->op != spv::OpVariable) return false;
        const Instruction* variable_type = Def(d->operand(0));
        return variable_type != nullptr && buffer_blocks_.count(variable_type->operand(2)) > 0;
      }
      default:
        return false;
    }
  }

  ShaderCost InstructionCost(const Instruction& in, int depth) {
    ShaderCost c;
    if (in.op == spv::OpFunctionCall) return FunctionCost(in.operand(2), depth + 1);
    if (IsMemoryOp(in.op)) {
      c.memory = 1;
    } else if (in.op == spv::OpLoad || in.op == spv::OpStore) {
      c.memory = IsMemoryPointer(in.operand(in.op == spv::OpLoad ? 2 : 0)) ? 1 : 0;
    } else if (in.op == spv::OpExtInst && in.operand(2) == glsl_) {
      c.alu = Lanes(in.operand(0));
      if (IsTranscendental(in.operand(3))) c.transcendental = c.alu;
    } else if (in.op == spv::OpDot || in.op == spv::OpAny || in.op == spv::OpAll) {
      c.alu = Lanes(TypeOf(in.operand(2)));
    } else if (IsAluOp(in.op)) {
      c.alu = Lanes(in.operand(0));
      if (IsDivide(in.op)) c.divide = c.alu;
    }
    return c;
  }

  ShaderCost BlockCost(const Block& b, int depth) {
    ShaderCost c;
    for (const Instruction& in : b.body) c += InstructionCost(in, depth);
    return c;
  }

  // The value of a 32-bit scalar id where the constants and the loop counters in `known` fix
  // it: integer arithmetic, comparisons, logic (an and with one false side is false), and loads
  // from a function variable that is only ever set to a constant.
  std::optional<uint32_t> Evaluate(uint32_t id, const Known& known, int depth = 0) const {
    if (const auto it = known.find(id); it != known.end()) return it->second;
    if (const auto c = Constant(id)) return c;
    const Instruction* d = Def(id);
    if (d == nullptr || depth > kMaxEvaluationDepth || !HasType(d->op) || Lanes(d->operand(0)) != 1) {
      return std::nullopt;
    }
    auto arg = [&](uint32_t i) { return Evaluate(d->operand(i), known, depth + 1); };
    switch (d->op) {
      case spv::OpLoad:
        return LoadedConstant(d->operand(2), known, depth + 1);
      case spv::OpCompositeExtract:
        if (d->count < 3) return std::nullopt;
        return Element(d->operand(2), std::vector<uint32_t>(d->words + 3, d->words + d->count));
      case spv::OpLogicalNot: {
        const auto a = arg(2);
        return a ? std::optional<uint32_t>(!*a) : std::nullopt;
      }
      case spv::OpLogicalAnd:
      case spv::OpLogicalOr: {
        const uint32_t decisive = d->op == spv::OpLogicalOr;  // the value one side settles alone
        const auto a = arg(2);
        const auto b = arg(3);
        if ((a && *a == decisive) || (b && *b == decisive)) return decisive;
        if (a && b) return !decisive;
        return std::nullopt;
      }
      default:
        break;
    }
    const auto a = arg(2);
    const auto b = arg(3);
    if (!a || !b) return std::nullopt;
    const auto sa = static_cast<int32_t>(*a);
    const auto sb = static_cast<int32_t>(*b);
    switch (d->op) {
      case spv::OpIAdd:
        return *a + *b;
      case spv::OpISub:
        return *a - *b;
      case spv::OpIMul:
        return *a * *b;
      case spv::OpBitwiseAnd:
        return *a & *b;
      case spv::OpBitwiseOr:
        return *a | *b;
      case spv::OpBitwiseXor:
        return *a ^ *b;
      case spv::OpIEqual:
      case spv::OpLogicalEqual:
        return *a == *b;
      case spv::OpINotEqual:
      case spv::OpLogicalNotEqual:
        return *a != *b;
      case spv::OpULessThan:
        return *a < *b;
      case spv::OpULessThanEqual:
        return *a <= *b;
      case spv::OpUGreaterThan:
        return *a > *b;
      case spv::OpUGreaterThanEqual:
        return *a >= *b;
      case spv::OpSLessThan:
        return sa < sb;
      case spv::OpSLessThanEqual:
        return sa <= sb;
      case spv::OpSGreaterThan:
        return sa > sb;
      case spv::OpSGreaterThanEqual:
        return sa >= sb;
      default:
        return std::nullopt;
    }
  }

  // The scalar at indices inside a constant composite (or a null constant).
  std::optional<uint32_t> Element(uint32_t composite, const std::vector<uint32_t>& indices) const {
    for (uint32_t index : indices) {
      const Instruction* c = Def(composite);
      if (c == nullptr) return std::nullopt;
      if (c->op == spv::OpConstantNull) return 0;
      if (c->op != spv::OpConstantComposite || 2 + index >= c->count) return std::nullopt;
      composite = c->operand(2 + index);
    }
    return Constant(composite);
  }

  std::optional<uint32_t> LoadedConstant(uint32_t pointer, const Known& known, int depth) const {
    const Instruction* p = Def(pointer);
    std::vector<uint32_t> indices;
    if (p != nullptr && (p->op == spv::OpAccessChain || p->op == spv::OpInBoundsAccessChain)) {
      for (uint32_t i = 3; i < p->count; ++i) {
        const auto index = Evaluate(p->operand(i), known, depth + 1);
        if (!index) return std::nullopt;
        indices.push_back(*index);
      }
      pointer = p->operand(2);
    }
    const auto stored = constant_variables_.find(pointer);
    if (stored == constant_variables_.end()) return std::nullopt;
    return Element(stored->second, indices);
  }

  // The blocks a terminator can go to; a condition or selector that evaluates goes one way.
  std::vector<uint32_t> Successors(const Instruction& t, const Known& known) const {
    switch (t.op) {
      case spv::OpBranch:
        return {t.operand(0)};
      case spv::OpBranchConditional:
        if (const auto c = Evaluate(t.operand(0), known)) return {*c ? t.operand(1) : t.operand(2)};
        return {t.operand(1), t.operand(2)};
      case spv::OpSwitch: {
        const std::optional<uint32_t> selector = Evaluate(t.operand(0), known);
        std::vector<uint32_t> targets{t.operand(1)};
        for (uint32_t i = 2; i + 1 < t.count; i += 2) {
          if (selector && *selector == t.operand(i)) return {t.operand(i + 1)};
          targets.push_back(t.operand(i + 1));
        }
        if (selector) return {t.operand(1)};
        return targets;
      }
      default:
        return {};
    }
  }

  // The counter values of each trip of the loop headed by `header`: a phi of the header that
  // starts at a constant and steps by a constant, trips running while the exit test, with the
  // counter known, says to stay. Nothing when no counter decides the test.
  std::optional<std::vector<Known>> Trips(const Function& f, const Block& header, const Known& known) const {
    const Block* test = &header;
    if (header.terminator.op == spv::OpBranch) {
      const auto it = f.blocks.find(header.terminator.operand(0));
      if (it == f.blocks.end()) return std::nullopt;
      test = &it->second;
    }
    if (test->terminator.op != spv::OpBranchConditional) return std::nullopt;
    const bool stay_when_true = test->terminator.operand(2) == header.loop_merge;
    if (!stay_when_true && test->terminator.operand(1) != header.loop_merge) return std::nullopt;
    for (const Instruction& phi : header.body) {
      if (phi.op != spv::OpPhi) continue;
      std::optional<uint32_t> start;
      std::optional<uint32_t> step;
      for (uint32_t i = 2; i + 1 < phi.count; i += 2) {
        const Instruction* value = Def(phi.operand(i));
        if (const auto c = Evaluate(phi.operand(i), known)) {
          start = c;
        } else if (value != nullptr && (value->op == spv::OpIAdd || value->op == spv::OpISub) &&
                   value->operand(2) == phi.operand(1)) {
          step = Evaluate(value->operand(3), known);
          if (step && value->op == spv::OpISub) step = 0u - *step;
        }
      }
      if (!start || !step) continue;
      std::vector<Known> trips;
      Known k = known;
      for (uint32_t counter = *start;; counter += *step) {
        k[phi.operand(1)] = counter;
        const std::optional<uint32_t> stays = Evaluate(test->terminator.operand(0), k);
        if (!stays || trips.size() > kMaxTrips) break;
        if ((*stays != 0) != stay_when_true) return trips;
        trips.push_back(k);
      }
    }
    return std::nullopt;
  }

  // The costliest path from `label` to the end of the function, or to the header or merge
  // block of the innermost loop it is in (`loop`, 0 outside loops), with `known` values.
  ShaderCost PathCost(const Function& f, uint32_t label, uint32_t loop, const Known& known, int depth, Memo& memo) {
    if (loop != 0 && (label == loop || label == f.blocks.at(loop).loop_merge)) return {};
    const auto key = std::make_pair(label, loop);
    if (const auto it = memo.done.find(key); it != memo.done.end()) return it->second;
    if (!memo.open.insert(key).second) throw ToolError("bench: a SPIR-V branch goes back outside a loop");
    const auto it = f.blocks.find(label);
    if (it == f.blocks.end()) throw ToolError("bench: a SPIR-V branch to a missing block");
    const Block& b = it->second;
    const ShaderCost own = BlockCost(b, depth);
    auto costliest = [&](uint32_t inner_loop, const Known& values, Memo& paths) {
      ShaderCost best;
      for (uint32_t s : Successors(b.terminator, values)) {
        if (s == b.loop_merge && inner_loop == label) continue;
        const ShaderCost c = PathCost(f, s, inner_loop, values, depth, paths);
        if (Costlier(c, best)) best = c;
      }
      return best;
    };
    ShaderCost cost = own;
    if (b.loop_merge != 0) {
      // Each trip with its counter known, then the test that leaves; unknown trips count once.
      const std::optional<std::vector<Known>> trips = Trips(f, b, known);
      ShaderCost iteration;
      for (const Known& values : trips.value_or(std::vector<Known>{known})) {
        Memo paths;
        iteration = own;
        iteration += costliest(label, values, paths);
        cost += iteration;
      }
      cost.loops = iteration.loops + (trips ? 1 : 0);
      cost.unknown_trips = iteration.unknown_trips + (trips ? 0 : 1);
      cost += PathCost(f, b.loop_merge, loop, known, depth, memo);
    } else {
      cost += costliest(loop, known, memo);
    }
    memo.open.erase(key);
    memo.done[key] = cost;
    return cost;
  }

  ShaderCost FunctionCost(uint32_t id, int depth) {
    if (depth > kMaxCallDepth) throw ToolError("bench: the SPIR-V shader's calls nest too deep");
    const auto it = functions_.find(id);
    if (it == functions_.end() || it->second.entry == 0) throw ToolError("bench: a SPIR-V call to a missing function");
    Memo memo;
    return PathCost(it->second, it->second.entry, 0, Known{}, depth, memo);
  }

  std::unordered_map<uint32_t, Instruction> defs_;
  std::unordered_map<uint32_t, Function> functions_;
  std::set<uint32_t> buffer_blocks_;
  std::unordered_map<uint32_t, uint32_t> constant_variables_;  // variable -> its one constant value
  uint32_t entry_point_ = 0;
  uint32_t glsl_ = 0;
  uint32_t local_size_[3] = {1, 1, 1};
};

}  // namespace

std::optional<ShaderCost> CountShaderCost(std::span<const uint8_t> bytecode, std::string*) {
  if (bytecode.size() % 4 != 0) throw ToolError("bench: the shader's size is not a whole number of SPIR-V words");
  std::vector<uint32_t> words(bytecode.size() / 4);
  std::memcpy(words.data(), bytecode.data(), bytecode.size());
  return Module(words).EntryCost();
}

}  // namespace qvx::taau::host
