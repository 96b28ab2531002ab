"""EXR output compressions measured: the time to encode and write one frame's outputs, and
their size, for HALF and FLOAT outputs and each lossless compression.

The outputs are the operators' own: a frame of the demo's scene at --size (a clean synthetic
render, and the same with the grain of a path tracer at few samples, Gaussian of 3 % of the
value), unjittered, upsampled and reprojected on the GPU, written as `taau sequence` writes a
frame (unjittered and upsampled colour, temporal weight, reprojected colour, on-screen mask),
each file encoded in memory on one thread as the sequence's encoders do (the sum over the five
files; no conversion from Python, no file system). Each file's time is the median of --repeat
runs. Prints one line per figure:

  exr_compression content=grain dtype=f16 compression=piz ms_per_frame=... MB_per_frame=...

Then `taau sequence` itself over --frames frames of the demo's capture at --size, writing EXR in
each element type with each compression (its encoders run beside the device), median of
--rounds runs:

  exr_compression sequence dtype=f32 compression=none ms_per_frame=...

Usage: PYTHONPATH=build/linux/python python3 tools/bench/exr_compression_bench.py [--build build/linux]
       [--size 960x540] [--repeat 5] [--frames 20] [--rounds 3]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time

import numpy as np

COMPRESSIONS = ("piz", "zip", "zips", "rle", "none")
ROLES = ("unjittered_color", "upsampled_color", "temporal_weight", "reprojected_color", "onscreen_mask")


def frame_outputs(taau, size, work, grain):
    """One frame's five outputs (float32 arrays) from the demo's second frame."""
    import orx_taau

    capture = os.path.join(work, "capture")
    subprocess.run([taau, "demo", "--capture", capture, "--frames", "2", "--size", size, "--format", "npy"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(capture, "manifest.json")) as file:
        frames = json.load(file)["frames"]
    rng = np.random.default_rng(7)
    session = orx_taau.Session()
    history = None
    for frame in frames:
        color = np.load(os.path.join(capture, frame["color"]))
        if grain:
            color = (color * (1 + 0.03 * rng.standard_normal(color.shape, dtype=np.float32))).astype(np.float32)
        jitter = np.array(frame["jitter"], np.float32)
        unjittered = session.unjitter_color(color, jitter)
        upsampled, weight = session.upsample(color, jitter)
        if history is not None:
            reprojected, mask = session.reproject_history(history, np.load(os.path.join(capture, frame["velocity"])))
        history = upsampled[:, :3].copy()
    return {"unjittered_color": unjittered, "upsampled_color": upsampled, "temporal_weight": weight,
            "reprojected_color": reprojected, "onscreen_mask": mask}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/linux")
    parser.add_argument("--size", default="960x540")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--frames", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    taau = os.path.join(args.build, "tools", "taau")
    import orx_taau

    work = tempfile.mkdtemp(prefix="exr_compression_bench_")
    try:
        for content in ("clean", "grain"):
            outputs = frame_outputs(taau, args.size, os.path.join(work, content), content == "grain")
            for dtype in (np.float16, np.float32):
                name = "f16" if dtype == np.float16 else "f32"
                arrays = {role: a[0].astype(dtype) for role, a in outputs.items()}
                for compression in COMPRESSIONS:
                    ms, size = 0.0, 0
                    for array in arrays.values():
                        role_ms, role_bytes = orx_taau._time_exr_encoding(array, compression, args.repeat)
                        ms, size = ms + role_ms, size + role_bytes
                    print(f"exr_compression content={content} dtype={name} compression={compression} "
                          f"ms_per_frame={ms:.1f} MB_per_frame={size / 1e6:.2f}", flush=True)
        capture = os.path.join(work, "sequence")
        subprocess.run([taau, "demo", "--capture", capture, "--frames", str(args.frames), "--size", args.size,
                        "--format", "exr", "--dtype", "f16"], check=True, stdout=subprocess.DEVNULL)
        for dtype in ("f16", "f32"):
            for compression in COMPRESSIONS:
                times = []
                for _ in range(args.rounds):
                    out = os.path.join(work, "sequence_out")
                    shutil.rmtree(out, ignore_errors=True)
                    start = time.perf_counter()
                    subprocess.run([taau, "sequence", os.path.join(capture, "manifest.json"), "--out", out, "--dtype",
                                    dtype, "--compression", compression], check=True, stdout=subprocess.DEVNULL)
                    times.append(time.perf_counter() - start)
                print(f"exr_compression sequence dtype={dtype} compression={compression} "
                      f"ms_per_frame={1000 * statistics.median(times) / args.frames:.1f}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
