"""run_sequences on a default one-worker Dask LocalCluster against client=None, same sequences.

Makes --sequences captures of the demo's scene (--frames frames of --size, half-float EXR), then
runs them all with force=True, here (client=None) and on one LocalCluster(n_workers=1) with its
default threads, taking turns for --rounds rounds after one warm-up of each (which pays the
worker's start and each side's plug-in load and first prepare). Prints the medians, their ratio
and the load average over the rounds:

  dask_bench engine=cpu sequences=3 frames=6 size=960x540 serial_s=... dask_s=... ratio=... (target <= 1.1) load=...

Usage: PYTHONPATH=build/linux/python python3 tools/bench/dask_bench.py [--build build/linux]
       [--engine cpu|gpu] [--sequences 3] [--frames 6] [--size 960x540] [--rounds 5]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/linux")
    parser.add_argument("--engine", default="cpu", choices=["cpu", "gpu"])
    parser.add_argument("--sequences", type=int, default=3)
    parser.add_argument("--frames", type=int, default=6)
    parser.add_argument("--size", default="960x540")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    import orx_taau
    from distributed import Client, LocalCluster

    work = tempfile.mkdtemp(prefix="dask_bench_")
    try:
        manifests = []
        for i in range(args.sequences):
            folder = os.path.join(work, f"in{i}")
            subprocess.run([os.path.join(args.build, "tools", "taau"), "demo", "--capture", folder, "--format", "exr",
                            "--frames", str(args.frames), "--size", args.size, "--dtype", "f16"], check=True,
                           stdout=subprocess.DEVNULL)
            manifest = os.path.join(folder, "manifest.json")
            with open(manifest) as file:
                content = json.load(file)
            content["name"] = f"seq{i}"
            with open(manifest, "w") as file:
                json.dump(content, file)
            manifests.append(manifest)

        def run(client):
            start = time.perf_counter()
            results = orx_taau.run_sequences(manifests, os.path.join(work, "out"), client=client, force=True,
                                             engine=args.engine)
            seconds = time.perf_counter() - start
            failed = [r["error"] for r in results if r["error"]]
            if failed:
                raise SystemExit(f"dask_bench: {failed[0]}")
            return seconds

        with LocalCluster(n_workers=1, dashboard_address=None) as cluster, Client(cluster) as client:
            run(None)
            run(client)
            load = [os.getloadavg()[0]]
            serial, dask = [], []
            for _ in range(args.rounds):
                serial.append(run(None))
                dask.append(run(client))
            load.append(os.getloadavg()[0])
        s, d = statistics.median(serial), statistics.median(dask)
        print(f"dask_bench engine={args.engine} sequences={args.sequences} frames={args.frames} size={args.size} "
              f"serial_s={s:.3f} dask_s={d:.3f} ratio={d / s:.3f} (target <= 1.1) "
              f"load={load[0]:.1f}-{load[1]:.1f} serial=[{' '.join(f'{x:.2f}' for x in serial)}] "
              f"dask=[{' '.join(f'{x:.2f}' for x in dask)}]")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
