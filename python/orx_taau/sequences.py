"""Capture sequences through the C++ sequence runner: one in-process, or many on Dask workers."""
import os
import threading

from . import _orx_taau

_runners = {}
_runners_lock = threading.Lock()


def _runner(reference, plugin, threads=None):
    """The process's runner for these settings: one session per process (per Dask worker)."""
    key = (bool(reference), None if reference else plugin, threads)
    with _runners_lock:
        if key not in _runners:
            _runners[key] = _orx_taau.SequenceRunner(reference=reference, plugin=plugin, threads=threads)
        return _runners[key]


def run_sequence(manifest, out, reference=False, force=False, format=None, dtype=None, plugin=None, threads=None,
                 compression=None):
    """Runs one capture sequence as `taau sequence MANIFEST --out OUT` does.

    reference: the CPU twin instead of the GPU; plugin: another build of the plug-in; threads:
    the CPU twin's threads (with reference=True; default one per core).
    force, format ("exr"/"npy"), dtype ("f16"/"f32") and compression ("piz", "zip", ...) as for
    SequenceRunner.run.
    Returns its dict (name, frames, done, skipped, failed_frame, error). The process keeps one
    runner per (reference, plugin, threads), so later sequences reuse the loaded plug-in and
    prepared operators.
    """
    return _runner(reference, plugin, threads).run(os.fspath(manifest), os.fspath(out), force=force, format=format,
                                                   dtype=dtype, compression=compression)


def _run_one(manifest, out, reference, force, format, dtype, plugin, threads=None, compression=None):
    # Runs on a worker: whatever goes wrong there is this sequence's result, not the batch's.
    try:
        return run_sequence(manifest, out, reference, force, format, dtype, plugin, threads, compression)
    except Exception as e:  # noqa: BLE001
        return {"name": _orx_taau._sequence_name(manifest), "manifest": manifest, "out": out, "frames": 0,
                "done": 0, "skipped": 0, "failed_frame": None, "error": f"{type(e).__name__}: {e}"}


def run_sequences(manifests, out, client=None, reference=False, force=False, format=None, dtype=None, plugin=None,
                  threads=None, compression=None):
    """Runs many capture sequences, each into out/<name>, on a Dask cluster or in-process.

    manifests: paths of manifest files; a sequence's name is the manifest's "name", else its
    file's stem, and two sequences of one name are refused (ValueError) before any runs.
    client: a dask.distributed Client: each sequence runs as one task, and each worker keeps one
    runner (one plug-in load and one prepare per operator) for all the sequences it gets. The
    paths must name the same files on every worker (shared storage). None runs them here, one
    after another. threads and compression as for run_sequence (threads on each worker).
    Returns one dict per manifest, in order, as run_sequence gives it; a sequence that fails
    has its error there, and the others still run.
    """
    manifests = [os.path.abspath(os.fspath(m)) for m in manifests]
    out = os.path.abspath(os.fspath(out))
    names = [_orx_taau._sequence_name(m) for m in manifests]
    seen = {}
    for manifest, name in zip(manifests, names):
        if name in seen:
            raise ValueError(f"two sequences are named {name!r} ({seen[name]} and {manifest}); "
                             "give one a different \"name\" in its manifest")
        seen[name] = manifest
    outs = [os.path.join(out, name) for name in names]
    if client is None:
        return [_run_one(m, o, reference, force, format, dtype, plugin, threads, compression)
                for m, o in zip(manifests, outs)]
    count = len(manifests)
    futures = client.map(_run_one, manifests, outs, [reference] * count, [force] * count, [format] * count,
                         [dtype] * count, [plugin] * count, [threads] * count, [compression] * count, pure=False)
    return client.gather(futures)


def _prepare_counts():
    """prepare calls per operator made by this process's runners (for tests: one session each)."""
    with _runners_lock:
        runners = list(_runners.values())
    return {op: sum(r.prepare_count(op) for r in runners) for op in ("unjitter", "upsample", "reproject")}
