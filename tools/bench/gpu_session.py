"""The Python GPU session's call against the bench's device time for the same operator.

Runs `taau bench --threads N --size WxH` (WxH the output size, twice the render size) for its
`bench device` lines, then times orx_taau.Session() calls on arrays of the same shapes with
lavapipe on the same N threads (LP_NUM_THREADS, set before the device is made). Each call
figure is the median of --repeat calls after one warm-up. Bench and calls alternate for --rounds
rounds, and each figure is the best round's, so that a load on the machine that comes and goes
weighs on both alike. One line per operator and dtype:

  gpu_session op=ORXTAAUUpsample dtype=f32 size=960x540 threads=4 call_ms=... device_ms=... ratio=... (target <= 1.5)

Usage: PYTHONPATH=build/linux/python python3 tools/bench/gpu_session.py --taau build/linux/tools/taau
       [--threads 4] [--size 960x540] [--repeat 10] [--rounds 3]
"""
import argparse
import os
import re
import subprocess

import numpy as np

from timing import median_ms


def bench_device(taau, threads, width, height):
    """{(op, dtype): device_ms} from the bench's `bench device` lines."""
    run = subprocess.run([taau, "bench", "--threads", str(threads), "--size", f"{2 * width}x{2 * height}"],
                         check=True, capture_output=True, text=True)
    figures = {}
    for line in run.stdout.splitlines():
        m = re.match(r"bench device op=(\S+) dtype=(\S+) .*?device_ms=([0-9.]+)", line)
        if m:
            figures[(m.group(1), m.group(2))] = float(m.group(3))
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--taau", required=True)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--size", default="960x540", help="render (input) size")
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))

    os.environ["LP_NUM_THREADS"] = str(args.threads)
    import orx_taau

    session = orx_taau.Session()
    device = {}
    call_ms = {}
    for _ in range(args.rounds):
        for key, ms in bench_device(args.taau, args.threads, width, height).items():
            device[key] = min(ms, device.get(key, ms))
        for key, ms in session_calls(session, width, height, args.repeat).items():
            call_ms[key] = min(ms, call_ms.get(key, ms))
    for key, ms in call_ms.items():
        op, name = key
        print(f"gpu_session op={op} dtype={name} size={width}x{height} threads={args.threads} "
              f"call_ms={ms:.2f} device_ms={device[key]:.2f} ratio={ms / device[key]:.2f} (target <= 1.5)",
              flush=True)


def session_calls(session, width, height, repeat):
    """{(op, dtype): median ms of one session call}."""
    figures = {}
    rng = np.random.default_rng(0)
    jitter = np.array([0.25, -0.125], np.float32)
    for dtype in (np.float32, np.float16):
        name = "f32" if dtype == np.float32 else "f16"
        color = rng.random((1, 3, height, width), dtype=np.float32).astype(dtype)
        history = rng.random((1, 3, 2 * height, 2 * width), dtype=np.float32).astype(dtype)
        velocity = rng.uniform(-4, 4, (1, 2, height, width)).astype(dtype)
        calls = [
            ("ORXTAAUUnjitterColor", lambda: session.unjitter_color(color, jitter)),
            ("ORXTAAUUpsample", lambda: session.upsample(color, jitter)),
            ("ORXTAAUReprojectHistory", lambda: session.reproject_history(history, velocity)),
        ]
        for op, call in calls:
            figures[(op, name)] = median_ms(call, repeat)
    return figures


if __name__ == "__main__":
    main()
