"""Capture sequences from Python: run_sequence in-process, run_sequences on a Dask LocalCluster
of two worker processes against a serial run, byte for byte."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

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
    assert len(listing(tmp_path / "out")) == 3 + 5 + 5 + 1  # and sequence_record.json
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


def test_engine_auto_takes_the_twin_on_the_software_device(tmp_path, captures):
    manifest = captures[0][0]
    runs = {engine: orx_taau.run_sequence(manifest, tmp_path / engine, engine=engine) for engine in ("auto", "cpu")}
    runs["reference"] = orx_taau.run_sequence(manifest, tmp_path / "reference", reference=True)
    assert {name: (r["engine"], r["done"], r["error"]) for name, r in runs.items()} == {
        name: ("cpu", 3, None) for name in runs}
    assert listing(tmp_path / "auto") == listing(tmp_path / "cpu") == listing(tmp_path / "reference")
    assert orx_taau.run_sequence(manifest, tmp_path / "gpu", engine="gpu")["engine"] == "gpu"

    auto = orx_taau.SequenceRunner(engine="auto")
    assert (auto.engine, auto.reference) == ("cpu", True)
    assert auto.engine_reason.startswith("the D3D12 adapter llvmpipe") and auto.engine_reason.endswith(
        "is a software one"), auto.engine_reason
    assert orx_taau.SequenceRunner(engine="gpu").engine_reason is None
    for kwargs, message in [({"engine": "fast"}, "engine must be gpu, cpu or auto, got 'fast'"),
                            ({"engine": "gpu", "reference": True}, 'reference=True is engine="cpu"')]:
        with pytest.raises(ValueError, match=message):
            orx_taau.SequenceRunner(**kwargs)


def test_a_rerun_with_other_settings_is_refused_naming_them(tmp_path, captures):
    manifest = captures[0][0]
    assert orx_taau.run_sequence(manifest, tmp_path / "out", reference=True)["error"] is None
    before = listing(tmp_path / "out")
    other = orx_taau.run_sequence(manifest, tmp_path / "out", reference=True, dtype="f16")
    assert (other["done"], other["skipped"]) == (0, 0)
    assert other["error"] == (f"{tmp_path / 'out'}: its frames were made with other settings (dtype f32 then, f16 now)"
                              "; --force makes every frame again with these, or give another --out")
    assert listing(tmp_path / "out") == before


def test_a_manifest_nested_deeper_than_any_is_an_error_not_a_crash(tmp_path):
    # 100000 levels (200 KB) in a value that the error message quotes.
    path = tmp_path / "deep.json"
    path.write_text('{"name": ' + "[" * 100000 + "]" * 100000 + ', "frames": []}')
    code = ("import sys, orx_taau\n"
            "r = orx_taau.run_sequence(sys.argv[1], sys.argv[2], reference=True)\n"
            "print(r['name'], r['error'], sep='\\n')\n")
    done = subprocess.run([sys.executable, "-c", code, str(path), str(tmp_path / "out")], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ("deep\n" + str(path) + ": arrays and objects nested more than 32 deep; a manifest's values "
                           "nest 4 deep (the frames, a frame, its jitter)\n")
    assert not (tmp_path / "out").exists()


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


@pytest.mark.parametrize("manifests", ["a.json", b"a.json", pathlib.Path("a.json")], ids=["str", "bytes", "path"])
def test_run_sequences_refuses_a_single_path(tmp_path, manifests):
    with pytest.raises(TypeError, match="run_sequences: manifests must be a list of manifest paths, got the single "
                                        r"path .*a\.json'; give \[path\], or use run_sequence for one sequence"):
        orx_taau.run_sequences(manifests, tmp_path / "out")
    assert not (tmp_path / "out").exists()


INTERRUPTED = textwrap.dedent("""
    import json, sys
    import orx_taau

    try:
        result = orx_taau.run_sequence(sys.argv[1], sys.argv[2], reference=True)
        print("finished")
    except KeyboardInterrupt as e:
        print(e)
        result = e.result
    print(json.dumps(result))
""")


def test_sigint_stops_run_sequence_after_the_frames_in_flight(tmp_path):
    frames = 400
    manifest = write_capture(tmp_path / "in", "long", frames=frames, height=90, width=160)
    out = tmp_path / "out"
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, manifest, str(out)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not (out / "frame_0003_onscreen_mask.npy").exists():
            assert child.poll() is None and time.monotonic() < deadline, child.communicate()
            time.sleep(0.01)
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, stderr
    message, result = stdout.splitlines()
    result = json.loads(result)
    done = result["done"]
    assert 4 <= done < frames, result
    assert message == f"long: interrupted before frame {done}; the frames before it are written"
    assert (result["failed_frame"], result["error"]) == (done, message[len("long: "):])
    # Every frame before it whole, none after it, no temporary file left; the record of them.
    names = sorted(os.listdir(out))
    assert names == sorted([f"frame_{f:04d}_{role}.npy" for f in range(done) for role in
                            ["unjittered_color", "upsampled_color", "temporal_weight"] +
                            (["reprojected_color", "onscreen_mask"] if f else [])] + ["sequence_record.json"])
    assert np.load(out / f"frame_{done - 1:04d}_onscreen_mask.npy").shape == (1, 1, 180, 320)
    # The rerun finishes the sequence from there.
    rerun = orx_taau.run_sequence(manifest, out, reference=True)
    assert (rerun["done"], rerun["skipped"], rerun["error"]) == (frames - done, done, None)


SERIAL_INTERRUPTED = textwrap.dedent("""
    import json, sys
    import orx_taau

    try:
        results = orx_taau.run_sequences(sys.argv[1:-1], sys.argv[-1], reference=True)
        print("finished")
    except KeyboardInterrupt as e:
        print(e)
        results = e.result
    print(json.dumps(results))
""")


def test_sigint_in_a_serial_run_sequences_keeps_the_results_so_far(tmp_path, captures):
    frames = 400
    long = write_capture(tmp_path / "in_long", "long", frames=frames, height=90, width=160)
    manifests = [captures[0][0], captures[0][1], long, captures[0][2]]
    out = tmp_path / "out"
    child = subprocess.Popen([sys.executable, "-c", SERIAL_INTERRUPTED, *manifests, str(out)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not (out / "long" / "frame_0003_onscreen_mask.npy").exists():
            assert child.poll() is None and time.monotonic() < deadline, child.communicate()
            time.sleep(0.01)
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, stderr
    message, results = stdout.splitlines()
    results = json.loads(results)
    done = results[2]["done"]
    assert 4 <= done < frames, results
    assert message == (f"run_sequences: interrupted in sequence 3 of 4 (long: interrupted before frame {done}; the "
                       "frames before it are written); 2 finished before it, 1 not run")
    assert [(r["name"], r["done"], r["error"]) for r in results[:2]] == [("seq0", 3, None), ("seq1", 3, None)]
    assert (results[2]["name"], results[2]["failed_frame"]) == ("long", done)
    assert (results[3]["name"], results[3]["done"], results[3]["error"]) == (
        "seq2", 0, "not run: the batch was interrupted before it")
    assert not (out / "seq2").exists()


def test_a_folder_another_run_holds_is_refused_and_left_as_it_is(tmp_path, captures):
    import fcntl

    manifest = captures[0][0]
    out = tmp_path / "out"
    orx_taau.run_sequence(manifest, out, reference=True)
    os.symlink(out, tmp_path / "link")
    # Held as a running taau sequence holds it: an flock of the folder's lock file, its pid inside.
    fd = os.open(out / ".taau-sequence.lock", os.O_RDWR | os.O_CREAT)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.write(fd, b"4242\n")
        before = listing(out)
        refused = orx_taau.run_sequence(manifest, tmp_path / "link", reference=True, force=True)
        assert refused["error"] == (f"{tmp_path / 'link'}: another sequence run (process 4242) is writing into this "
                                    "folder; wait for it to end, or write into another folder")
        assert refused["done"] == 0 and listing(out) == before
    finally:
        os.close(fd)
    rerun = orx_taau.run_sequence(manifest, tmp_path / "link", reference=True, force=True)
    assert (rerun["done"], rerun["error"]) == (3, None)
    assert not (out / ".taau-sequence.lock").exists()


# Loaded by every Dask worker (restarted ones too): the sequence of a manifest in a folder named
# "kills-its-worker" ends its worker process, as a crash or an OOM kill would.
KILLER_PRELOAD = textwrap.dedent("""
    import os, signal
    import orx_taau.sequences

    # The worker may run this file more than once: the function is wrapped once.
    _run_sequence = getattr(orx_taau.sequences.run_sequence, "unwrapped", orx_taau.sequences.run_sequence)

    def run_sequence(manifest, *args, **kwargs):
        if "kills-its-worker" in os.fspath(manifest):
            os.kill(os.getpid(), signal.SIGKILL)
        return _run_sequence(manifest, *args, **kwargs)

    run_sequence.unwrapped = _run_sequence
    orx_taau.sequences.run_sequence = run_sequence
""")


def test_a_sequence_that_kills_its_dask_worker_fails_alone(tmp_path, captures):
    distributed = pytest.importorskip("distributed")
    import dask

    manifests, _ = captures
    killer = write_capture(tmp_path / "kills-its-worker", "killer")
    every = manifests[:1] + [killer] + manifests[1:]
    preload = tmp_path / "killer_preload.py"
    preload.write_text(KILLER_PRELOAD)

    serial = orx_taau.run_sequences(manifests, tmp_path / "serial", reference=True)
    # One retry keeps the test short. A worker for each sequence: the killer's first worker
    # holds no other task when it dies, so another task is on at most one of its two deaths,
    # which the scheduler forgives.
    with dask.config.set({"distributed.scheduler.allowed-failures": 1}):
        with distributed.LocalCluster(n_workers=len(every), processes=True, threads_per_worker=1, host="127.0.0.1",
                                      dashboard_address=None, preload=[str(preload)]) as cluster, \
                distributed.Client(cluster) as client:
            results = orx_taau.run_sequences(every, tmp_path / "dask", client=client, reference=True)

    assert [r["name"] for r in results] == ["seq0", "killer", "seq1", "seq2"]
    died = results[1]
    assert (died["done"], died["out"]) == (0, str(tmp_path / "dask" / "killer"))
    assert died["error"].startswith("the worker running it died: Attempted to run task "), died["error"]
    assert "on 1 different workers, but all those workers died while running it" in died["error"]
    for r in results[:1] + results[2:]:
        assert r["error"] is None and r["done"] + r["skipped"] == 3, r
    assert listing(tmp_path / "dask") == listing(tmp_path / "serial")
