"""taau sequence against the Python session's loop on the same frames held in memory.

Makes a capture of the demo's scene (EXR, half floats, and the same frames as .npy for the
loop), runs `taau sequence` over it while reading its resident memory as frames finish, then
runs the three operators frame by frame in one orx_taau.Session on the arrays already loaded,
then `taau sequence --engine cpu`, and then the floor of that run: only decoding each frame's
inputs and encoding its outputs (the five files of frame 1's outputs, every frame), on as many
threads as the tool uses for them (one reader, five encoders). They take turns for --rounds
rounds and each figure is the median (the machine's other work moves single runs). Prints one
line per figure:

  sequence_bench tool_ms_per_frame=... loop_ms_per_frame=... ratio=... (target <= 1.25)
  sequence_bench rss_mb_frame_10=... rss_mb_frame_100=... growth=... (target <= 320 MB, growth <= 0.10)
  sequence_bench engine=cpu cpu_ms_per_frame=... io_floor_ms_per_frame=... ratio=... (target <= 1.5)
  sequence_bench engine=cpu rss_mb_frame_10=... rss_mb_frame_100=... (target <= 320 MB)

Usage: PYTHONPATH=build/linux/python python3 tools/bench/sequence_bench.py [--build build/linux]
       [--frames 100] [--size 960x540] [--rounds 3] [--keep DIR]
"""
import argparse
import concurrent.futures
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS")


def run_tool(command, frames, marks):
    """Runs taau sequence, reading its resident memory as the frames of marks finish."""
    tool = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    try:
        for line in tool.stdout:
            for count in marks:
                if line.startswith("sequence: frame ") and line.rstrip().endswith(f"({count}/{frames})"):
                    try:
                        marks[count] = rss_mb(tool.pid)
                    except (OSError, RuntimeError):
                        pass
        if tool.wait() != 0:
            sys.exit("sequence_bench: " + " ".join(command[1:2]) + " failed")
    finally:
        # Whatever stops the script stops the tool it started.
        if tool.poll() is None:
            tool.kill()
            tool.wait()


def io_floor(orx_taau, manifest, outputs, scratch, pool):
    """Decodes every frame's colour and velocity and encodes the five outputs as the tool does:
    one reader beside five encoders, frame after frame."""
    folder = os.path.dirname(manifest)
    with open(manifest) as file:
        frames = json.load(file)["frames"]
    names = {"temporal_weight": ["weight"], "onscreen_mask": ["mask"]}
    reading = None
    for f in frames:
        reading = pool.submit(lambda f=f: (orx_taau.read_exr(os.path.join(folder, f["color"])),
                                           orx_taau.read_exr(os.path.join(folder, f["velocity"]))))
        writes = [pool.submit(orx_taau.write_exr, os.path.join(scratch, role + ".exr"), array, names.get(role))
                  for role, array in outputs.items()]
        for done in writes + [reading]:
            done.result()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/linux")
    parser.add_argument("--frames", type=int, default=100)
    parser.add_argument("--size", default="960x540")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--keep", help="make the capture and outputs in this new (or empty) folder and keep them")
    args = parser.parse_args()
    taau = os.path.join(args.build, "tools", "taau")
    import orx_taau

    if args.keep and os.path.exists(args.keep) and os.listdir(args.keep):
        sys.exit(f"sequence_bench: --keep {args.keep}: the folder is not empty")
    work = args.keep or tempfile.mkdtemp(prefix="sequence_bench_")
    try:
        for fmt in ("exr", "npy"):
            subprocess.run([taau, "demo", "--capture", os.path.join(work, fmt), "--format", fmt, "--frames",
                            str(args.frames), "--size", args.size, "--dtype", "f16"], check=True,
                           stdout=subprocess.DEVNULL)
        manifest = os.path.join(work, "exr", "manifest.json")
        out = os.path.join(work, "out")
        with open(os.path.join(work, "npy", "manifest.json")) as file:
            frames = json.load(file)["frames"]
        folder = os.path.join(work, "npy")
        loaded = [(np.load(os.path.join(folder, f["color"])), np.asarray(f["jitter"], np.float16),
                   np.load(os.path.join(folder, f["velocity"]))) for f in frames]

        tool_times, loop_times, cpu_times, floor_times, all_marks, cpu_marks = [], [], [], [], [], []
        scratch = os.path.join(work, "floor")
        os.makedirs(scratch, exist_ok=True)
        pool = concurrent.futures.ThreadPoolExecutor(6)
        outputs = None
        for _ in range(args.rounds):
            # The tool, with its memory read as frames are written.
            shutil.rmtree(out, ignore_errors=True)
            marks = {n: None for n in sorted({10, args.frames} | set(range(10, args.frames + 1, 10)))}
            start = time.perf_counter()
            run_tool([taau, "sequence", manifest, "--out", out], args.frames, marks)
            tool_times.append(time.perf_counter() - start)
            all_marks.append(marks)

            # The session's loop on the same frames, decoded beforehand, plug-in load included
            # as the tool's time includes it.
            start = time.perf_counter()
            session = orx_taau.Session()
            history = None
            for color, jitter, velocity in loaded:
                session.unjitter_color(color, jitter)
                upsampled, _ = session.upsample(color, jitter)
                if history is not None:
                    session.reproject_history(history, velocity)
                history = upsampled[:, :3]
            del session
            loop_times.append(time.perf_counter() - start)

            # The CPU twin's run, and the decoding and encoding alone that it cannot go below.
            shutil.rmtree(out, ignore_errors=True)
            start = time.perf_counter()
            marks = {10: None, args.frames: None}
            run_tool([taau, "sequence", manifest, "--out", out, "--engine", "cpu"], args.frames, marks)
            cpu_times.append(time.perf_counter() - start)
            cpu_marks.append(marks)
            if outputs is None:
                outputs = {role: orx_taau.read_exr(os.path.join(out, f"frame_0001_{role}.exr"))[0]
                           for role in ("unjittered_color", "upsampled_color", "temporal_weight",
                                        "reprojected_color", "onscreen_mask")}
            start = time.perf_counter()
            io_floor(orx_taau, manifest, outputs, scratch, pool)
            floor_times.append(time.perf_counter() - start)
        pool.shutdown()

        tool_seconds = statistics.median(tool_times)
        loop_seconds = statistics.median(loop_times)
        def medians(rounds):
            return {n: statistics.median(m[n] for m in rounds if m[n] is not None)
                    if any(m[n] is not None for m in rounds) else None for n in rounds[0]}
        marks = medians(all_marks)
        cpu_rss = medians(cpu_marks)
        tool_ms = 1000 * tool_seconds / args.frames
        loop_ms = 1000 * loop_seconds / args.frames
        print(f"sequence_bench build version={orx_taau.__version__} git={orx_taau.GIT_REVISION}")
        print(f"sequence_bench frames={args.frames} size={args.size} dtype=f16 format=exr "
              f"tool_ms_per_frame={tool_ms:.2f} loop_ms_per_frame={loop_ms:.2f} ratio={tool_ms / loop_ms:.3f} "
              f"(target <= 1.25)")
        if marks[10] is not None and marks[args.frames] is not None:
            growth = marks[args.frames] / marks[10] - 1
            print(f"sequence_bench rss_mb_frame_10={marks[10]:.1f} rss_mb_frame_{args.frames}="
                  f"{marks[args.frames]:.1f} growth={growth:.3f} (target <= 320 MB, growth <= 0.10)")
            print("sequence_bench rss_mb " + " ".join(f"{n}={mb:.1f}" for n, mb in marks.items() if mb is not None))
        else:
            print(f"sequence_bench rss: not read (frame 10: {marks[10]}, frame {args.frames}: {marks[args.frames]})")
        cpu_ms = 1000 * statistics.median(cpu_times) / args.frames
        floor_ms = 1000 * statistics.median(floor_times) / args.frames
        print(f"sequence_bench engine=cpu cpu_ms_per_frame={cpu_ms:.2f} io_floor_ms_per_frame={floor_ms:.2f} "
              f"ratio={cpu_ms / floor_ms:.3f} (target <= 1.5)")
        if cpu_rss[10] is not None and cpu_rss[args.frames] is not None:
            print(f"sequence_bench engine=cpu rss_mb_frame_10={cpu_rss[10]:.1f} rss_mb_frame_{args.frames}="
                  f"{cpu_rss[args.frames]:.1f} (target <= 320 MB)")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
