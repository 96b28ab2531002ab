"""orx_taau.read_exr and write_exr: round trips, files of another implementation (oiiotool),
and errors that name the file."""
import importlib.util
import os
import re
import stat
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import orx_taau


def oiiotool(*args):
    return subprocess.run(["oiiotool", *map(str, args)], check=True, capture_output=True, text=True).stdout


@pytest.mark.parametrize("dtype", [np.float16, np.float32])
def test_round_trip_keeps_values_dtype_and_channel_order(tmp_path, dtype):
    array = np.random.default_rng(3).uniform(-4, 4, (5, 6, 7)).astype(dtype)
    path = tmp_path / "a.exr"
    orx_taau.write_exr(path, array, ["Y", "beauty.R", "beauty.G", "beauty.B", "depth"])
    back = orx_taau.read_exr(path)
    assert back.dtype == dtype and back.shape == (1, 5, 6, 7)
    # R, G, B first (found as the layer's last component), then the others in the file's order.
    np.testing.assert_array_equal(back[0], array[[1, 2, 3, 0, 4]])
    np.testing.assert_array_equal(orx_taau.read_exr(str(path), channels=["depth", "G"])[0], array[[4, 2]])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.exr"], "no temporary file is left"


def test_every_half_bit_pattern_round_trips_as_it_is(tmp_path):
    # Halves go to the file and back with no float between: NaN payloads and signs, -0,
    # subnormals and infinities keep their bits. A byte-swapped array is written by value.
    bits = np.arange(1 << 16, dtype=np.uint16).reshape(1, 256, 256)
    halves = np.concatenate([bits, bits[:, ::-1]]).view(np.float16)
    orx_taau.write_exr(tmp_path / "h.exr", halves.astype(">f2"), channels=["a", "b"])
    back = orx_taau.read_exr(tmp_path / "h.exr", channels=["a", "b"])
    assert back.dtype == np.float16 and back.shape == (1, 2, 256, 256) and back.flags.c_contiguous
    assert np.array_equal(back[0].view(np.uint16), halves.view(np.uint16))


def test_default_channel_names_and_shapes(tmp_path):
    cases = [((3, 2, 2), ["R", "G", "B"]), ((1, 4, 2, 2), ["R", "G", "B", "A"]), ((2, 2), ["c0"]), ((2, 3, 3), ["c0", "c1"])]
    for shape, names in cases:
        path = tmp_path / ("x%d.exr" % len(shape))
        orx_taau.write_exr(path, np.zeros(shape, np.float16))
        assert re.search(r"channel list: (.*)\n", oiiotool("--info", "-v", path)).group(1) == ", ".join(names)


def test_reads_what_oiiotool_writes_and_oiiotool_reads_ours(tmp_path):
    theirs = tmp_path / "theirs.exr"
    oiiotool("--pattern", "constant:color=0.1,0.2,0.3,0.4", "24x10", "4", "-d", "half", "--tile", "8", "8",
             "--origin", "+5+3", "--fullsize", "16x8", "-o", theirs)
    color = orx_taau.read_exr(theirs)
    assert color.dtype == np.float16 and color.shape == (1, 4, 10, 24)
    expected = np.array([0.1, 0.2, 0.3, 0.4], np.float16)[np.newaxis, :, np.newaxis, np.newaxis]
    np.testing.assert_array_equal(color, np.broadcast_to(expected, color.shape))

    ours = tmp_path / "ours.exr"
    array = np.random.default_rng(4).uniform(0, 1, (3, 2, 3)).astype(np.float32)
    orx_taau.write_exr(ours, array)
    pixels = re.findall(r"Pixel \((\d+), (\d+)\): (.*)", oiiotool("--dumpdata", ours))
    assert len(pixels) == 6
    for x, y, values in pixels:
        np.testing.assert_allclose([float(v) for v in values.split()], array[:, int(y), int(x)], rtol=0, atol=1e-9)


def test_errors_name_the_file(tmp_path):
    good = tmp_path / "good.exr"
    orx_taau.write_exr(good, np.zeros((3, 4, 4), np.float16))
    text = tmp_path / "text.exr"
    text.write_text("not an image\n")
    truncated = tmp_path / "truncated.exr"
    truncated.write_bytes(good.read_bytes()[:60])
    cases = [
        (lambda: orx_taau.read_exr(tmp_path / "missing.exr"), FileNotFoundError, "missing.exr: cannot open the file"),
        (lambda: orx_taau.read_exr(text), OSError, "text.exr: cannot read the EXR file"),
        (lambda: orx_taau.read_exr(truncated), OSError, "truncated.exr: cannot read"),
        (lambda: orx_taau.read_exr(good, ["R", "Z"]), ValueError, "good.exr: no channel 'Z'; the file has B, G, R"),
        (lambda: orx_taau.write_exr(tmp_path / "o.exr", np.zeros((3, 2, 2))), ValueError,
         "o.exr: expected a float32 or float16 array, got float64"),
        (lambda: orx_taau.write_exr(tmp_path / "o.exr", np.zeros((2, 3, 2, 2), np.float32)), ValueError,
         "o.exr: an EXR image holds one image"),
        (lambda: orx_taau.write_exr(tmp_path / "o.exr", np.zeros((2, 2, 2), np.float32), ["x"]), ValueError,
         "o.exr: 1 channel names (x) for 2 planes"),
        (lambda: orx_taau.write_exr(good / "o.exr", np.zeros((2, 2), np.float32)), OSError, "good.exr"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as raised:
            call()
        assert message in str(raised.value)
    assert not (tmp_path / "o.exr").exists()
    np.testing.assert_array_equal(orx_taau.read_exr(good), np.zeros((1, 3, 4, 4), np.float16))


def test_channel_names_openexr_would_change_are_refused(tmp_path):
    # OpenEXR keeps 255 bytes of a name and ends it at a NUL: these would lose or merge a plane.
    two = np.zeros((2, 2, 2), np.float16)
    cases = [
        (["a" * 255 + "x", "a" * 255 + "y"], "is 256 bytes long; OpenEXR keeps at most 255 bytes of a name"),
        (["R\0x", "R\0y"], "channel name 'R\\0x' holds a NUL byte, where OpenEXR would end it"),
        (["R", "G\0"], "channel name 'G\\0' holds a NUL byte"),
    ]
    for names, message in cases:
        with pytest.raises(ValueError) as raised:
            orx_taau.write_exr(tmp_path / "o.exr", two, names)
        assert str(raised.value).startswith(str(tmp_path / "o.exr") + ": ") and message in str(raised.value)
    assert list(tmp_path.iterdir()) == []
    longest = ["b" * 255, "c" * 255]
    orx_taau.write_exr(tmp_path / "o.exr", two, longest)
    assert orx_taau.read_exr(tmp_path / "o.exr", longest).shape == (1, 2, 2, 2)


def test_write_exr_never_replaces_a_device_or_a_fifo(tmp_path):
    fifo = tmp_path / "fifo.exr"
    os.mkfifo(fifo)
    nodes = {fifo: ("is a FIFO", stat.S_ISFIFO)}
    device = tmp_path / "null.exr"
    try:
        # A null device of the test's own, never the machine's /dev/null.
        os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        nodes[device] = ("is a character device", stat.S_ISCHR)
    except PermissionError:
        pass  # not root
    for path, (says, is_kind) in nodes.items():
        before = os.lstat(path)
        with pytest.raises(OSError) as raised:
            orx_taau.write_exr(path, np.zeros((3, 2, 2), np.float16))
        assert str(raised.value) == f"{path}: {says}, not a regular file; outputs replace regular files only"
        after = os.lstat(path)
        assert is_kind(after.st_mode) and (after.st_ino, after.st_rdev) == (before.st_ino, before.st_rdev)
    assert sorted(tmp_path.iterdir()) == sorted(nodes), "no temporary file is left"


def test_an_array_too_large_for_memory_is_a_memory_error(tmp_path):
    # A broadcast view of 1 x 3 x 65536 x 65536 needs 24 GiB as float16 values, 48 as float32:
    # past the child's address-space limit, so its copy cannot be made.
    script = textwrap.dedent("""
        import resource, sys
        import numpy as np
        import orx_taau

        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        path = sys.argv[1]
        for dtype in (np.float16, np.float32):
            try:
                orx_taau.write_exr(path, np.broadcast_to(dtype(1), (1, 3, 65536, 65536)))
                print("written")
            except MemoryError as e:
                print("MemoryError", e)
    """)
    path = tmp_path / "big.exr"
    run = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    # Each dtype is encoded from its own elements: 24 GiB of float16, 48 GiB of float32.
    assert run.stdout.splitlines() == [f"MemoryError {path}: the array of shape (1, 3, 65536, 65536) does not fit in "
                                       f"memory as {name} values" for name in ("float16", "float32")]
    assert list(tmp_path.iterdir()) == []


@pytest.mark.skipif(importlib.util.find_spec("torch") is None, reason="python3-torch is not installed")
def test_a_tensor_that_requires_grad_is_a_value_error_as_in_the_sessions(tmp_path):
    import torch

    path = tmp_path / "t.exr"
    tensor = torch.zeros((3, 2, 2), dtype=torch.float32)
    orx_taau.write_exr(path, tensor)
    np.testing.assert_array_equal(orx_taau.read_exr(path), np.zeros((1, 3, 2, 2), np.float32))
    with pytest.raises(ValueError) as raised:
        orx_taau.write_exr(path, tensor.requires_grad_(True))
    assert str(raised.value).startswith(f"{path}: cannot view torch.Tensor through __dlpack__: ")
