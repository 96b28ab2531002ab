"""Blender's own files through taau sequence and taau run: its multilayer EXR recognised, its
Vector pass's convention measured by reprojection, and the channel defaults and refusals.

The renders are made headless with Debian's blender (tests/python/blender/render_scene.py),
once per test run."""
import json
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import orx_taau

SCENE = Path(__file__).parent / "blender" / "render_scene.py"
TAAU = Path(orx_taau.PLUGIN_PATH).parent / "tools" / "taau"
FRAMES = 3
# The card's motion in render pixels a frame, x right, y down.
MOTION = (2, 1)
COMBINED = [f"ViewLayer.Combined.{c}" for c in "RGBA"]
VECTOR = ["ViewLayer.Vector.X", "ViewLayer.Vector.Y"]


def render(folder, *extra):
    if shutil.which("blender") is None:
        pytest.skip("Blender is not installed (Debian's blender; scripts/setup.sh installs it)")
    run = subprocess.run(["blender", "-b", "--factory-startup", "-P", str(SCENE), "--", "--out", str(folder),
                          "--frames", str(FRAMES), "--motion", ",".join(map(str, MOTION)), *extra],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0 and len(list(folder.glob("frame_*.exr"))) == FRAMES, run.stdout + run.stderr
    return folder


@pytest.fixture(scope="session")
def blender_render(tmp_path_factory):
    """Frames 1 to 3 of Blender's multilayer EXR: ViewLayer.Combined.RGBA, ViewLayer.Vector.XYZW."""
    return render(tmp_path_factory.mktemp("blender"))


@pytest.fixture(scope="session")
def blender_without_vector(tmp_path_factory):
    return render(tmp_path_factory.mktemp("blender_no_vector"), "--no-vector")


def manifest(folder, name="m.json", **keys):
    """A manifest of the render's frames, numbered as Blender numbers them, with no jitter."""
    frames = [{"frame": n, "color": f"frame_{n:04d}.exr", "velocity": f"frame_{n:04d}.exr", "jitter": [0, 0]}
              for n in range(1, FRAMES + 1)]
    path = folder / name
    path.write_text(json.dumps({"name": "shot", "frames": frames, **keys}))
    return path


def taau(*args):
    return subprocess.run([str(TAAU), *map(str, args)], capture_output=True, text=True, timeout=300)


def outputs(folder):
    return {p.name: orx_taau.read_exr(p) for p in sorted(Path(folder).glob("frame_*.exr"))}


def test_a_blender_render_runs_with_its_passes_and_the_first_line_says_so(blender_render, tmp_path):
    run = taau("sequence", manifest(blender_render), "--out", tmp_path / "auto", "--reference", "--threads", "2")
    assert run.returncode == 0, run.stderr
    first = run.stdout.splitlines()[0]
    assert first.endswith("; Blender render: colour " + ",".join(COMBINED) + ", velocity " + ",".join(VECTOR) +
                          " scaled by [-1, 1]"), first
    auto = outputs(tmp_path / "auto")
    assert "frame_0001_upsampled_color.exr" in auto and "frame_0003_reprojected_color.exr" in auto
    assert "frame_0000_upsampled_color.exr" not in auto
    assert auto["frame_0002_upsampled_color.exr"].shape == (1, 3, 72, 128)

    # The same as naming everything, and as the explicit convention.
    named = {"channels": "Combined.R,Combined.G,Combined.B,Combined.A", "velocity_channels": ["Vector.X", "Vector.Y"],
             "velocity_scale": [-1, 1]}
    # Blender's vectors named, the scale left out: still Blender's, as the file is Blender's.
    unscaled = {"channels": named["channels"], "velocity_channels": named["velocity_channels"]}
    for what, keys in (("named", named), ("unscaled", unscaled), ("convention", {"convention": "blender"})):
        result = orx_taau.run_sequence(manifest(blender_render, f"{what}.json", **keys), tmp_path / what,
                                       reference=True, threads=2)
        assert result["error"] is None and result["done"] == FRAMES, result
        same = outputs(tmp_path / what)
        assert same.keys() == auto.keys()
        for file, array in auto.items():
            np.testing.assert_array_equal(same[file], array, err_msg=f"{what}: {file}")


def test_the_vector_pass_reprojects_onto_the_next_frame_with_blenders_scale(blender_render, tmp_path):
    """Frame 2's upsampled colour reprojected with frame 3's velocity lands on frame 3's own
    upsampled colour with Blender's scale [-1, 1], and clearly not with the other signs."""
    # Where the card is: the pixels that move (at the output's size).
    vector_x = orx_taau.read_exr(blender_render / "frame_0003.exr", channels=["Vector.X"])[0, 0]
    moving = np.repeat(np.repeat(np.abs(vector_x) > 0.5, 2, axis=0), 2, axis=1)
    assert moving.mean() > 0.1
    errors = {}
    for scale in ([-1, 1], [1, 1], [-1, -1], [1, -1], [0, 0]):
        out = tmp_path / f"scale_{scale[0]}_{scale[1]}"
        result = orx_taau.run_sequence(manifest(blender_render, f"s{scale}.json", velocity_scale=scale), out,
                                       reference=True)
        assert result["error"] is None, result
        reprojected = orx_taau.read_exr(out / "frame_0003_reprojected_color.exr")[0].astype(np.float32)
        current = orx_taau.read_exr(out / "frame_0003_upsampled_color.exr")[0].astype(np.float32)
        onscreen = orx_taau.read_exr(out / "frame_0003_onscreen_mask.exr")[0, 0] > 0.5
        errors[tuple(scale)] = float(np.abs(reprojected - current)[:, onscreen & moving].mean())
    best = errors[(-1, 1)]
    assert best < 0.05, errors
    for scale, error in errors.items():
        if scale != (-1, 1):
            assert error > 3 * best, errors


def test_blender_files_in_taau_run(blender_render, tmp_path):
    np.save(tmp_path / "jitter.npy", np.zeros(2, np.float32))
    up = taau("run", "upsample", blender_render / "frame_0002.exr", tmp_path / "jitter.npy", "--out", tmp_path / "up",
              "--reference")
    assert up.returncode == 0, up.stderr
    assert up.stdout.splitlines()[0].endswith(", float16; Blender render"), up.stdout
    assert "channels " + ",".join(COMBINED) in up.stdout, up.stdout
    rp = taau("run", "reproject", tmp_path / "up" / "upsampled_color.exr", blender_render / "frame_0003.exr",
              "--out", tmp_path / "rp", "--reference")
    assert rp.returncode == 0, rp.stderr
    assert "channels " + ",".join(VECTOR) + " scaled by [-1, 1]" in rp.stdout, rp.stdout
    # Blender's vectors taken out of its file: the convention says how to read them.
    vectors = orx_taau.read_exr(blender_render / "frame_0003.exr", channels=["Vector.X", "Vector.Y"])
    np.save(tmp_path / "vectors.npy", vectors)
    for extra, scaled in (([], False), (["--convention", "blender"], True)):
        run = taau("run", "reproject", tmp_path / "up" / "upsampled_color.exr", tmp_path / "vectors.npy", "--out",
                   tmp_path / "rp_npy", "--reference", *extra)
        assert run.returncode == 0, run.stderr
        assert ("scaled by [-1, 1]" in run.stdout) == scaled, run.stdout
    # A name as Blender writes it, without the view layer.
    named = taau("run", "upsample", blender_render / "frame_0002.exr", tmp_path / "jitter.npy", "--out",
                 tmp_path / "named", "--reference", "--channels", "Combined.B,Combined.G,Combined.R")
    assert named.returncode == 0, named.stderr
    assert "channels ViewLayer.Combined.B,ViewLayer.Combined.G,ViewLayer.Combined.R" in named.stdout


def test_a_render_without_its_vector_pass_is_refused_as_velocity(blender_without_vector, tmp_path):
    """Without a Vector pass the colour is never taken as motion: the run stops before any frame
    and says what the file has and how to name the velocity."""
    for keys in ({}, {"convention": "blender"}):
        result = orx_taau.run_sequence(manifest(blender_without_vector, **keys), tmp_path / "out", reference=True)
        assert result["done"] == 0 and not (tmp_path / "out").exists(), result
        assert "frame 0: \"velocity\": " in result["error"], result
        assert ("no velocity channels named, and the file has neither exactly 2 channels nor a layer named for "
                "motion (Vector, motion, velocity); it has " + ", ".join(
                    ["ViewLayer.Combined.A", "ViewLayer.Combined.B", "ViewLayer.Combined.G", "ViewLayer.Combined.R"])
                + ": name the two with --velocity-channels X,Y") in result["error"], result
