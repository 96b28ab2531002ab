"""Quality figures of a capture made by taau_capture.py with --ground-truth: runs it through
taau sequence's runner and prints, per frame and on average,

- the upsampled colour's PSNR against the 2x ground truth, and that of a bilinear 2x resize of
  the jittered render (the baseline);
- the reprojected history's PSNR against the frame's ground truth on its on-screen mask, and that
  of the previous frame's upsampled colour left where it was (the baseline).

PYTHONPATH=build/linux/python python3 tools/blender/capture_quality.py CAPTURE_DIR [--out DIR] [--reference]

PSNR is over the R, G, B planes, with a peak of 1, over the whole image.
"""
import argparse
import json
import math
import sys
import tempfile
from pathlib import Path

import numpy as np

import orx_taau


def psnr(a, b, mask=None):
    error = (a.astype(np.float64) - b.astype(np.float64)) ** 2
    mean = error.mean() if mask is None else (error * mask).sum() / (mask.sum() * error.shape[0])
    return 10 * math.log10(1 / mean) if mean > 0 else math.inf


def bilinear_2x(image):
    """C x H x W -> C x 2H x 2W, pixel centres aligned (each output centre sampled between the
    input's, edges clamped)."""
    _, height, width = image.shape

    def axis(n):
        x = (np.arange(2 * n) + 0.5) / 2 - 0.5
        low = np.clip(np.floor(x).astype(int), 0, n - 1)
        high = np.clip(low + 1, 0, n - 1)
        return low, high, np.clip(x - np.floor(x), 0, 1)

    y0, y1, fy = axis(height)
    x0, x1, fx = axis(width)
    image = image.astype(np.float64)
    rows = image[:, y0] * (1 - fy)[None, :, None] + image[:, y1] * fy[None, :, None]
    return rows[:, :, x0] * (1 - fx) + rows[:, :, x1] * fx


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("capture", type=Path)
    parser.add_argument("--out", type=Path, help="taau sequence's outputs (default: a temporary folder)")
    parser.add_argument("--reference", action="store_true", help="run on the CPU twin")
    args = parser.parse_args()
    manifest_path = args.capture / "manifest.json"
    manifest = json.loads(manifest_path.read_text())
    colour_channels = manifest["channels"][:3]
    if not (args.capture / "ground_truth").is_dir():
        sys.exit(f"capture_quality: {args.capture} has no ground_truth/ (capture with --ground-truth)")

    with tempfile.TemporaryDirectory() as temporary:
        out = args.out or Path(temporary)
        result = orx_taau.run_sequence(str(manifest_path), str(out), reference=args.reference, force=True)
        if result["error"]:
            sys.exit(f"capture_quality: {result['error']}")
        rows = []
        previous, number = None, manifest.get("first_frame", 0) - 1
        for frame in manifest["frames"]:
            # Outputs are named by the frame's number: its own, else one after the frame before.
            number = frame.get("frame", number + 1)
            read = lambda role: orx_taau.read_exr(out / f"frame_{number:04d}_{role}.exr")[0]
            truth = orx_taau.read_exr(args.capture / "ground_truth" / frame["color"], channels=colour_channels)[0]
            colour = orx_taau.read_exr(args.capture / frame["color"], channels=colour_channels)[0]
            upsampled = read("upsampled_color")
            row = {"frame": frame["color"], "upsample": psnr(upsampled, truth),
                   "bilinear": psnr(bilinear_2x(colour), truth)}
            if previous is not None:
                mask = read("onscreen_mask")[0].astype(np.float64)
                row["reprojected"] = psnr(read("reprojected_color"), truth, mask)
                row["unmoved"] = psnr(previous, truth, mask)
                row["mask"] = float(mask.mean())
            rows.append(row)
            previous = upsampled

    height, width = colour.shape[1:]
    print(f"capture_quality: {len(rows)} frames of {width}x{height}, ground truth {2 * width}x{2 * height}, "
          f"{'CPU twin' if args.reference else 'GPU'}")
    print(f"{'frame':>16} {'upsample':>9} {'bilinear':>9} {'reproj.':>9} {'unmoved':>9} {'mask':>6}")
    for row in rows:
        extra = (f"{row['reprojected']:9.2f} {row['unmoved']:9.2f} {row['mask']:6.3f}" if "mask" in row else "")
        print(f"{row['frame']:>16} {row['upsample']:9.2f} {row['bilinear']:9.2f} {extra}")
    mean = lambda key: np.mean([r[key] for r in rows if key in r])
    print(f"capture_quality: upsample {mean('upsample'):.2f} dB against the ground truth, bilinear resize "
          f"{mean('bilinear'):.2f} dB; reprojected history {mean('reprojected'):.2f} dB on its mask "
          f"(mean {mean('mask'):.3f} of the image), unmoved previous frame {mean('unmoved'):.2f} dB")


if __name__ == "__main__":
    main()
