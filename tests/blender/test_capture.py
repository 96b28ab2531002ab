"""The Blender capture script (tools/blender/taau_capture.py) on tiny scenes rendered headless
with Debian's blender: its jitter, aligned by the upsample against the ground truth; its manifest
and files; the Vector pass's convention, reprojected by taau sequence; the user's scene left as it
was, also after a failure; and its usage errors."""
import json
import math
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import orx_taau

HERE = Path(__file__).parent
ROOT = HERE.parent.parent
CAPTURE = ROOT / "tools" / "blender" / "taau_capture.py"
TAAU = Path(orx_taau.PLUGIN_PATH).parent / "tools" / "taau"
SIZE = (64, 36)
MOTION = (2, 1)  # the moving card, render pixels a frame, x right, y down
JITTERS = [(0.25, -0.25), (-0.375, 0.125), (0.125, 0.375)]

if shutil.which("blender") is None:
    pytest.skip("Blender is not installed (Debian's blender; bash scripts/setup.sh test installs it)",
                allow_module_level=True)


def blender(*args, blend=None, timeout=300):
    command = ["blender", "-b", *([str(blend)] if blend else ["--factory-startup"]), *map(str, args)]
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout)


def make_scene(path, *options):
    run = blender("-P", HERE / "make_scene.py", "--", path, *options)
    assert run.returncode == 0 and path.is_file(), run.stdout + run.stderr
    return path


def capture(blend, out, *options):
    run = blender("-P", CAPTURE, "--", "--out", out, *options, blend=blend)
    assert run.returncode == 0, run.stdout + run.stderr
    return json.loads((out / "manifest.json").read_text())


# The shift is in units of the camera's fit dimension: the larger one for Auto, else the one
# the sensor fit names (here the smaller one); through a lens as orthographically.
@pytest.fixture(scope="module", params=[("AUTO", "64x36"), ("VERTICAL", "64x36"), ("HORIZONTAL", "36x64"),
                                        ("AUTO", "64x36", "--perspective")],
                ids=lambda p: f"fit {p[0].lower()} {p[1]}{' perspective' if len(p) > 2 else ''}")
def static_capture(request, tmp_path_factory):
    fit, size, *camera = request.param
    folder = tmp_path_factory.mktemp("static")
    blend = make_scene(folder / "static.blend", "--sensor-fit", fit, "--size", size, *camera)
    jitter = ";".join(f"{x},{y}" for x, y in JITTERS)
    out = folder / "capture"
    return out, capture(blend, out, "--frames", "1:3", "--ground-truth", "--jitter", jitter)


@pytest.fixture(scope="module")
def moving_capture(tmp_path_factory):
    folder = tmp_path_factory.mktemp("moving")
    blend = make_scene(folder / "moving.blend", "--motion", ",".join(map(str, MOTION)))
    out = folder / "shot"
    return out, capture(blend, out, "--frames", "5:7", "--samples", "8", "--ground-truth")


def output_numbers(manifest):
    """The numbers taau sequence names a manifest's frames' outputs by: a frame's own, else one
    after the frame before, from first_frame (default 0)."""
    numbers, number = [], manifest.get("first_frame", 0) - 1
    for frame in manifest["frames"]:
        number = frame.get("frame", number + 1)
        numbers.append(number)
    return numbers


def psnr(a, b, mask=None):
    error = (a.astype(np.float64) - b) ** 2
    mean = error.mean() if mask is None else (error * mask).sum() / (mask.sum() * a.shape[1])
    return 10 * math.log10(1 / mean)


def test_jitter_aligns_the_upsample_with_the_ground_truth(static_capture):
    out, manifest = static_capture
    session = orx_taau.Session(reference=True, threads=2)
    inner = (slice(None), slice(None), slice(4, -4), slice(4, -4))  # past the edges' clamping
    grid = np.arange(-0.5, 0.501, 0.0625)
    for frame, given in zip(manifest["frames"], JITTERS):
        assert frame["jitter"] == pytest.approx(given, abs=1e-6)
        colour = orx_taau.read_exr(out / frame["color"], channels=manifest["channels"][:3]).astype(np.float32)
        truth = orx_taau.read_exr(out / "ground_truth" / frame["color"],
                                  channels=manifest["channels"][:3]).astype(np.float32)[inner]

        def score(jitter):
            return psnr(session.upsample(colour, np.array(jitter, np.float32))[0][inner], truth)

        best = max(((x, y) for x in grid for y in grid), key=score)
        assert best == pytest.approx(given, abs=0.15), (frame, best)
        # The jitter's sign matters: the opposite jitter, or none, aligns worse.
        right = score(given)
        assert right > score((-given[0], -given[1])) + 1 and right > score((0, 0)) + 1, frame


def test_manifest_names_the_passes_the_frames_and_their_jitter(moving_capture, tmp_path):
    out, manifest = moving_capture
    layer = "ViewLayer"
    assert manifest["name"] == "shot"
    assert manifest["channels"] == [f"{layer}.Combined.{c}" for c in "RGBA"]
    assert manifest["velocity_channels"] == [f"{layer}.Vector.X", f"{layer}.Vector.Y"]
    assert manifest["velocity_scale"] == [-1, 1]
    # Blender's frames 5 to 7, jittered by the Halton (2, 3) points 1 to 3 centred on the pixel.
    halton = [(0.5 - 0.5, 1 / 3 - 0.5), (0.25 - 0.5, 2 / 3 - 0.5), (0.75 - 0.5, 1 / 9 - 0.5)]
    assert [f["color"] for f in manifest["frames"]] == ["frame_0005.exr", "frame_0006.exr", "frame_0007.exr"]
    assert [f["frame"] for f in manifest["frames"]] == [5, 6, 7]
    assert [f["velocity"] for f in manifest["frames"]] == [f["color"] for f in manifest["frames"]]
    for frame, jitter in zip(manifest["frames"], halton):
        assert frame["jitter"] == pytest.approx(jitter, abs=1e-5)
    assert sorted(p.name for p in out.iterdir()) == ["frame_0005.exr", "frame_0006.exr", "frame_0007.exr",
                                                    "ground_truth", "manifest.json"]
    assert sorted(p.name for p in (out / "ground_truth").iterdir()) == ["frame_0005.exr", "frame_0006.exr",
                                                                       "frame_0007.exr"]
    # Half colour at the scene's render size (its resolution at 50 %); the Vector pass is FLOAT.
    colour = orx_taau.read_exr(out / "frame_0006.exr", channels=manifest["channels"])
    assert colour.dtype == np.float16 and colour.shape == (1, 4, SIZE[1], SIZE[0])
    assert orx_taau.read_exr(out / "frame_0006.exr", channels=manifest["velocity_channels"]).dtype == np.float32

    truth = orx_taau.read_exr(out / "ground_truth" / "frame_0006.exr", channels=manifest["channels"])
    assert truth.dtype == np.float16 and truth.shape == (1, 4, 2 * SIZE[1], 2 * SIZE[0])

    run = subprocess.run([TAAU, "sequence", out / "manifest.json", "--out", tmp_path, "--reference"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert "float16" in run.stdout.splitlines()[0]
    assert (tmp_path / f"frame_{output_numbers(manifest)[2]:04d}_reprojected_color.exr").is_file()


def test_vector_pass_reprojects_onto_the_next_frame(moving_capture, tmp_path):
    out, manifest = moving_capture
    velocity = orx_taau.read_exr(out / "frame_0006.exr", channels=manifest["velocity_channels"])[0]
    moving = np.abs(velocity[0]) > 1  # the card, away from its edges' mixed pixels
    scaled = velocity[:, moving] * np.array(manifest["velocity_scale"])[:, None]
    assert np.median(scaled, axis=1) == pytest.approx(MOTION, abs=0.01)

    # The same capture with another velocity_scale; the frames' paths made absolute.
    frames = [dict(f, color=str(out / f["color"]), velocity=str(out / f["velocity"])) for f in manifest["frames"]]

    def reprojected_psnr(scale):
        path = tmp_path / f"{scale}.json"
        path.write_text(json.dumps(dict(manifest, frames=frames, velocity_scale=scale)))
        folder = tmp_path / str(scale)
        run = subprocess.run([TAAU, "sequence", path, "--out", folder, "--reference"],
                             capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stderr
        scores = []
        numbers = output_numbers(manifest)
        for frame in (1, 2):
            read = lambda role, n=numbers[frame]: orx_taau.read_exr(
                folder / f"frame_{n:04d}_{role}.exr").astype(np.float32)
            mask = read("onscreen_mask")[0]
            scores.append((psnr(read("reprojected_color"), read("upsampled_color"), mask),
                           psnr(read("upsampled_color", numbers[frame - 1]), read("upsampled_color"), mask)))
        return scores

    written = reprojected_psnr(manifest["velocity_scale"])
    for reprojected, unmoved in written:
        assert reprojected > unmoved + 3, written
    for wrong in ([1, 1], [-1, -1], [1, -1]):
        for (right, _), (other, _) in zip(written, reprojected_psnr(wrong)):
            assert right > other + 3, (wrong, written)


@pytest.mark.parametrize("options", [(), ("--animated-shift",)], ids=["static shift", "animated shift"])
def test_scene_is_left_as_it_was(tmp_path, options):
    blend = make_scene(tmp_path / "scene.blend", "--motion", "1,0", *options)
    run = blender("-P", HERE / "check_restored.py", "--", CAPTURE, tmp_path / "out", blend=blend)
    lines = [l for l in run.stdout.splitlines() if l.startswith("RESULT ")]
    assert run.returncode == 0 and lines, run.stdout + run.stderr
    result = json.loads(lines[0][len("RESULT "):])
    assert result["ok_status"] == 0 and result["ok_differences"] == []
    # Jitter (0.25, -0.25) is a shift of (-0.25, -0.25) / 32 on top of the scene's own at each
    # frame; the ground truth has the scene's own.
    assert result["ok_shifts"] == [[1, -0.25, -0.25], [2, -0.25, -0.25], [1, 0, 0], [2, 0, 0]]
    assert result["ok_files"] == ["frame_0001.exr", "frame_0002.exr", "ground_truth/frame_0001.exr",
                                  "ground_truth/frame_0002.exr", "manifest.json"]
    for name in ("ok", "new"):
        assert result[f"failed_{name}_status"] == 1 and result[f"failed_{name}_differences"] == [], name
    assert "taau_capture: error: Blender: Error: injected render failure" in run.stderr
    assert result["failed_commit_status"] == 1 and "No space left on device" in run.stderr
    assert result["ok_unchanged_by_failure"] and not result["new_exists_after_failure"]
    assert not list((tmp_path / "out" / "ok").glob(".*"))


def test_usage_errors(tmp_path):
    (tmp_path / "file").write_text("")
    out = ["--out", tmp_path / "new"]
    no_camera = ["--python-expr", "import bpy; bpy.data.objects.remove(bpy.data.objects['Camera'])"]
    # (what runs before the script, the script's arguments, exit status, message)
    cases = [
        ([], 2, "no options: give them after --, as in blender -b scene.blend -P taau_capture.py -- --out DIR"),
        (["--"], 2, "taau_capture: error: the following arguments are required: --out"),
        (["--", *out, "--jitter", "1,2,3"], 2,
         "--jitter: expected halton, none or X,Y[;X,Y...] of finite numbers, got '1,2,3'"),
        (["--", *out, "--jitter", "-0.1,nan"], 2, "of finite numbers, got '-0.1,nan'"),
        (["--", *out, "--jitter"], 2, "--jitter: expected halton, none or X,Y[;X,Y...] of finite numbers, got ''"),
        (["--", "--out", ""], 2, "--out is empty; it must name the folder to write into"),
        (["--", *out, "--size", "0x10"], 2, "--size: expected WxH with W and H from 1 to 32768"),
        (["--", *out, "--frames", "5:2"], 2, "--frames: expected FIRST:LAST (or one frame)"),
        (["--", *out, "--samples", "0"], 2, "--samples: expected at least 1, got 0"),
        (["--", *out, "--view-layer", "Nope"], 2,
         "--view-layer 'Nope': the scene has no such view layer (it has ViewLayer)"),
        (["--", "--out", tmp_path / "file"], 2, f"--out {tmp_path / 'file'}: exists and is not a folder"),
        (["--", *out, "--bogus"], 2, "unrecognized arguments: --bogus"),
    ]
    cases = [([], *case) for case in cases]
    cases.append((no_camera, ["--", *out], 1, "taau_capture: error: scene 'Scene' has no camera (scene.camera)"))
    # The factory scene renders with Eevee, which writes no Vector pass.
    cases.append(([], ["--", *out, "--frames", "1:1", "--size", "8x8", "--samples", "1"], 1,
                  "taau_capture: error: frame 1: the render has no ViewLayer.Vector.X, ViewLayer.Vector.Y "
                  "(render engine BLENDER_EEVEE; the Vector pass needs Cycles)"))
    for before, arguments, status, message in cases:
        run = blender(*before, "-P", CAPTURE, *arguments)
        assert run.returncode == status and message in run.stderr, (arguments, run.returncode, run.stderr)
        assert not (tmp_path / "new").exists(), arguments
