// taau bench: device time, host cost and design figures of the three operators.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qvx::taau::host {

// Gives the command line the help text of the bench and declares the command behind it. The text
// is a row of adjacent literals that the compiler joins into one string, so each line carries its
// own newline. Its sample lines are written by hand and shortened: the static line printed in
// design.cpp also carries bytes, copy_memory and unknown_trips, for example. A key or line kind
// changed there has to be changed here too. Being inline, the array is one object however many
// sources include the header.
inline constexpr const char kBenchUsage[] =
    "  taau bench [--size WxH] [--repeat N] [--threads N] [--plugin PATH] [--benchmark_...]\n"
    "      Per operator and element type: device time from GPU timestamps next to a plain copy\n"
    "      kernel moving the same bytes (the memory-bandwidth roof), their ratio, and prepare\n"
    "      time; per operator: the host cost of one dispatch callback (Google Benchmark,\n"
    "      recording into a command list) next to the bare D3D12 calls it must make, and the\n"
    "      allocations made during dispatch. Then, with lavapipe's thread count fixed: device\n"
    "      time interleaved with a copy of every byte the kernels' views hold (textures\n"
    "      included) and the fixed per-dispatch cost of both; instructions per output pixel\n"
    "      counted from the compiled shaders (Linux build); a roofline estimate at 1920x1080 on\n"
    "      a reference GPU. Prints tables and one line per figure, after one naming the build:\n"
    "        bench build version=... git=... plugin=...\n"
    "        bench op=ORXTAAUUpsample dtype=f16 size=1920x1080 device_ms=... copy_ms=... ratio=...\n"
    "        bench prepare op=ORXTAAUUpsample dtype=f32 size=1920x1080 prepare_ms=... first_dispatch_ms=...\n"
    "        bench host op=ORXTAAUUpsample dispatch_ns=... bare_ns=... ratio=... allocations=0\n"
    "        bench device op=... threads=4 device_ms=... copy_ms=... fixed_ms=... net_ratio=...\n"
    "        bench static op=... dtype=... outputs_per_thread=... memory=... alu=... transcendental=...\n"
    "        bench roofline op=... size=1920x1080 floor_ms=... estimate_ms=... bound=...\n"
    "        bench reference op=... threads=4 lavapipe_threads=... reference_ms=... gpu_ms=... ratio=...\n"
    "      (the CPU reference's whole call against the GPU path's, from input to output bytes).\n"
    "      Mesa's shader cache is off (MESA_SHADER_CACHE_DISABLE=true) for every figure.\n"
    "      --size WxH output (high) resolution (default 1920x1080), --repeat N timed runs, the\n"
    "      median is reported (default 10); --threads N sets LP_NUM_THREADS and the CPU\n"
    "      reference's threads (default: the environment's, else 4); --benchmark_... options go\n"
    "      to Google Benchmark\n"
    "      example: taau bench --size 1280x720 --repeat 5\n";

// args is only read, and both streams come from the caller, so the output can be captured. The
// roofline lines stay at 1920x1080 whatever size is measured, because design.cpp rescales the
// counted costs to it.
int BenchCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qvx::taau::host
