"""The CPU twin and our EXR I/O beside well-known CPU libraries, at equal threads.

The twin (orx_taau.Session(reference=True, threads=N)) against OpenCV on the same arrays:
  - the upsample (960x540 in, 1920x1080 out) against cv2.resize INTER_CUBIC 2x, which does less
    (no weight, jitter or temporal weight) but moves the same bytes;
  - the reprojection (1920x1080) against cv2.remap INTER_CUBIC along the same flow with prebuilt
    maps (no dilation, mask or sampler emulation);
  - the unjitter, for scale, against cv2.resize of the same image to its own size (a copy).
Our read_exr and write_exr against OpenImageIO's ImageInput/ImageOutput on the same 960x540 RGBA
half PIZ file, both with OpenEXR's pool at orx_taau's thread count (OpenImageIO's exr_threads).
Each figure is the median of --repeat calls after one warm-up. One line per pair:

  cpu_peers op=upsample dtype=f32 size=960x540 threads=4 twin_ms=... peer=cv2.resize peer_ms=... ratio=...
  cpu_peers exr=read size=960x540 threads=15 ours_ms=... peer=oiio peer_ms=... ratio=...

Usage: PYTHONPATH=build/linux/python python3 tools/bench/cpu_peers.py [--threads 4] [--size 960x540]
       [--repeat 10]
"""
import argparse
import os
import tempfile

import numpy as np

from timing import median_ms


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--size", default="960x540")
    parser.add_argument("--repeat", type=int, default=10)
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))

    import cv2
    import OpenImageIO as oiio
    import orx_taau

    cv2.setNumThreads(args.threads)
    twin = orx_taau.Session(reference=True, threads=args.threads)
    rng = np.random.default_rng(0)
    jitter = np.array([0.25, -0.125], np.float32)
    for dtype in (np.float32, np.float16):
        name = "f32" if dtype == np.float32 else "f16"
        color = rng.random((1, 3, height, width), dtype=np.float32).astype(dtype)
        history = rng.random((1, 3, 2 * height, 2 * width), dtype=np.float32).astype(dtype)
        velocity = rng.uniform(-4, 4, (1, 2, height, width)).astype(dtype)
        # OpenCV's images are interleaved H x W x C; it has no float16 resize or remap, so both
        # element types are compared with its float32.
        image = np.ascontiguousarray(color[0].transpose(1, 2, 0).astype(np.float32))
        big = np.ascontiguousarray(history[0].transpose(1, 2, 0).astype(np.float32))
        flow = cv2.resize(np.ascontiguousarray(velocity[0].transpose(1, 2, 0).astype(np.float32)),
                          (2 * width, 2 * height), interpolation=cv2.INTER_NEAREST)
        gx, gy = np.meshgrid(np.arange(2 * width, dtype=np.float32), np.arange(2 * height, dtype=np.float32))
        map_x, map_y = cv2.convertMaps(gx - 2 * flow[..., 0], gy - 2 * flow[..., 1], cv2.CV_16SC2)
        pairs = [
            ("unjitter", size_text(width, height), lambda: twin.unjitter_color(color, jitter),
             "cv2.resize(copy)", lambda: cv2.resize(image, (width, height), interpolation=cv2.INTER_CUBIC)),
            ("upsample", size_text(width, height), lambda: twin.upsample(color, jitter),
             "cv2.resize", lambda: cv2.resize(image, (2 * width, 2 * height), interpolation=cv2.INTER_CUBIC)),
            ("reproject", size_text(2 * width, 2 * height), lambda: twin.reproject_history(history, velocity),
             "cv2.remap", lambda: cv2.remap(big, map_x, map_y, cv2.INTER_CUBIC, borderMode=cv2.BORDER_REPLICATE)),
        ]
        for op, size, ours, peer, theirs in pairs:
            twin_ms = median_ms(ours, args.repeat)
            peer_ms = median_ms(theirs, args.repeat)
            print(f"cpu_peers op={op} dtype={name} size={size} threads={args.threads} twin_ms={twin_ms:.2f} "
                  f"peer={peer} peer_ms={peer_ms:.2f} ratio={twin_ms / peer_ms:.2f}", flush=True)

    threads = orx_taau.EXR_THREADS
    oiio.attribute("threads", threads)
    oiio.attribute("exr_threads", threads)
    rgba = rng.random((1, 4, height, width), dtype=np.float32).astype(np.float16)
    with tempfile.TemporaryDirectory(prefix="cpu_peers_") as work:
        ours_file, their_file = os.path.join(work, "ours.exr"), os.path.join(work, "oiio.exr")
        pixels = np.ascontiguousarray(rgba[0].transpose(1, 2, 0))
        spec = oiio.ImageSpec(width, height, 4, "half")
        spec.attribute("compression", "piz")

        def oiio_write():
            out = oiio.ImageOutput.create(their_file)
            out.open(their_file, spec)
            out.write_image(pixels)
            out.close()

        def oiio_read():
            image = oiio.ImageInput.open(ours_file)
            image.read_image(0, 0, 0, 4, "half")
            image.close()

        write_ms = median_ms(lambda: orx_taau.write_exr(ours_file, rgba[0]), args.repeat)
        oiio_write_ms = median_ms(oiio_write, args.repeat)
        read_ms = median_ms(lambda: orx_taau.read_exr(ours_file), args.repeat)
        oiio_read_ms = median_ms(oiio_read, args.repeat)
    for what, ours, theirs in (("read", read_ms, oiio_read_ms), ("write", write_ms, oiio_write_ms)):
        print(f"cpu_peers exr={what} size={size_text(width, height)} channels=RGBA dtype=f16 compression=piz "
              f"threads={threads} ours_ms={ours:.2f} peer=oiio peer_ms={theirs:.2f} ratio={ours / theirs:.2f}")


def size_text(width, height):
    return f"{width}x{height}"


if __name__ == "__main__":
    main()
