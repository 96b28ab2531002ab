// The record generated from tools/bench/copy.hlsl, with the declaration that gives it
// external linkage.
#include "tools/bench/copy_shader.h"

#include "bench_shader_source.inc"
