"""Capture sequences from Python: run_sequence in-process, run_sequences on a Dask LocalCluster
of two worker processes against a serial run, byte for byte."""
import json
import os

import numpy as np
import pytest

import orx_taau


def write_capture(folder, name, frames=3, seed=0, height=8, width=12):
    """A capture of random colour and small velocities as .npy files, and its manifest."""
    os.makedirs(folder)
    rng = np.random.default_rng(seed)
    entries = []
    for f in range(frames):
        color, velocity = f"c{f}.npy", f"v{f}.npy"
        np.save(os.path.join(folder, color), rng.random((1, 3, height, width), dtype=np.float32))
        np.save(os.path.join(folder, velocity), rng.uniform(-1, 1, (1, 2, height, width)).astype(np.float32))
        entries.append({"color": color, "velocity": velocity, "jitter": [0.25 * (f % 2) - 0.1, 0.2 - 0.1 * f]})
    path = os.path.join(folder, "manifest.json")
    with open(path, "w") as file:
        json.dump({"name": name, "frames": entries}, file)
    return path


def listing(folder):
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as file:
                files[os.path.relpath(path, folder)] = file.read()
    return files


@pytest.fixture
def captures(tmp_path):
    manifests = [write_capture(tmp_path / f"in{i}", f"seq{i}", seed=i) for i in range(3)]
    broken = tmp_path / "broken"
    write_capture(broken, "broken", seed=9)
    os.remove(broken / "v1.npy")
    return manifests, str(broken / "manifest.json")


def test_run_sequence_writes_every_frame_then_skips_them(tmp_path, captures):
    manifest = captures[0][0]
    first = orx_taau.run_sequence(manifest, tmp_path / "out")
    assert (first["name"], first["frames"], first["done"], first["skipped"], first["error"]) == ("seq0", 3, 3, 0, None)
    assert sorted(listing(tmp_path / "out"))[:3] == ["frame_0000_temporal_weight.npy",
                                                     "frame_0000_unjittered_color.npy",
                                                     "frame_0000_upsampled_color.npy"]
    assert len(listing(tmp_path / "out")) == 3 + 5 + 5
    again = orx_taau.run_sequence(manifest, tmp_path / "out")
    assert (again["done"], again["skipped"]) == (0, 3)
    forced = orx_taau.run_sequence(manifest, tmp_path / "out", force=True, dtype="f16")
    assert (forced["done"], forced["skipped"]) == (3, 0)
    assert np.load(tmp_path / "out" / "frame_0002_reprojected_color.npy").dtype == np.float16
    threaded = orx_taau.run_sequence(manifest, tmp_path / "threaded", reference=True, threads=3, compression="zips",
                                     format="exr")
    assert threaded["error"] is None and orx_taau.SequenceRunner(reference=True, threads=3).threads == 3
    assert orx_taau.run_sequence(manifest, tmp_path / "one_thread", reference=True, threads=1)["error"] is None
    np.testing.assert_array_equal(orx_taau.read_exr(tmp_path / "threaded" / "frame_0002_reprojected_color.exr")[0],
                                  np.load(tmp_path / "one_thread" / "frame_0002_reprojected_color.npy")[0])
    with pytest.raises(ValueError, match="threads: sets the CPU references' threads; needs reference=True"):
        orx_taau.run_sequence(manifest, tmp_path / "x", threads=2)
    with pytest.raises(ValueError, match="format must be npy or exr, got 'png'"):
        orx_taau.run_sequence(manifest, tmp_path / "out", format="png")


def test_run_sequences_refuses_two_sequences_of_one_name(tmp_path, captures):
    manifest = captures[0][0]
    with pytest.raises(ValueError, match="two sequences are named 'seq0'"):
        orx_taau.run_sequences([manifest, manifest], tmp_path / "out")
    assert not (tmp_path / "out").exists()


def test_dask_workers_give_the_serial_outputs_and_report_the_failing_sequence(tmp_path, captures):
    distributed = pytest.importorskip("distributed")
    manifests, broken = captures
    every = manifests[:2] + [broken] + manifests[2:]

    serial = orx_taau.run_sequences(every, tmp_path / "serial")
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        spread = orx_taau.run_sequences(every, tmp_path / "dask", client=client)
        prepares = client.run(orx_taau.sequences._prepare_counts)

    for results in (serial, spread):
        assert [r["name"] for r in results] == ["seq0", "seq1", "broken", "seq2"]
        assert [(r["done"], r["error"]) for i, r in enumerate(results) if i != 2] == [(3, None)] * 3
        failed = results[2]
        assert failed["done"] == 0 and failed["failed_frame"] is None
        assert failed["error"].endswith('manifest.json: frame 1: "velocity": ' + os.path.join(
            os.path.dirname(broken), "v1.npy") + ": cannot open the file: it does not exist")
    assert listing(tmp_path / "dask") == listing(tmp_path / "serial")
    assert sorted(os.listdir(tmp_path / "dask")) == ["seq0", "seq1", "seq2"]
    # Each worker kept one session: one prepare per operator however many sequences it ran.
    assert all(count <= 1 for counts in prepares.values() for count in counts.values()), prepares
    assert sum(counts["upsample"] for counts in prepares.values()) >= 1, prepares
