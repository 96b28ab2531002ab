// The record generated from tools/bench_copy.hlsl, with the declaration that gives it
// external linkage.
#include "tools/bench_shader.h"

#include "bench_shader_source.inc"
