// Static cost of a compiled compute shader: what one thread issues, counted from the bytecode
// (no timing), so the figures are the same on every machine.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qvx::taau::host {

// Per thread along the costliest path through the shader, which is the path of an interior
// thread: every guarded load and store is taken, an early exit is not. Where a branch has work
// on both sides the side with more memory instructions, then more ALU lanes, counts. A loop
// still in the code counts its costliest iteration times its trip count, read from the loop's
// counter (a phi stepped by a constant and compared with a constant); a loop whose count cannot
// be read counts once and is listed in unknown_trips. Called functions count at each call.
struct ShaderCost {
  double memory = 0;          // buffer, image and shared-memory loads, stores, samples and atomics
  double alu = 0;             // lanes of arithmetic, comparison, logic, select and conversion
  double transcendental = 0;  // lanes of exp, log, pow, sqrt and trigonometry (also in alu)
  double divide = 0;          // lanes of division and remainder (also in alu)
  uint32_t loops = 0;         // loops counted by their trip count
  uint32_t unknown_trips = 0;
  uint32_t local_size[3] = {1, 1, 1};

  ShaderCost& operator+=(const ShaderCost& other) {
    memory += other.memory;
    alu += other.alu;
    transcendental += other.transcendental;
    divide += other.divide;
    loops += other.loops;
    unknown_trips += other.unknown_trips;
    return *this;
  }
  // The instruction counts times factor.
  ShaderCost Scaled(double factor) const {
    ShaderCost c = *this;
    c.memory *= factor;
    c.alu *= factor;
    c.transcendental *= factor;
    c.divide *= factor;
    return c;
  }
};

// The per-thread cost of a compute shader's entry point; nothing, with *why set, when this
// build cannot read its bytecode. Throws ToolError when the bytecode is malformed.
std::optional<ShaderCost> CountShaderCost(std::span<const uint8_t> bytecode, std::string* why);

}  // namespace qvx::taau::host
