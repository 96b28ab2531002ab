"""Capture sequences through the C++ sequence runner: one in-process, or many on Dask workers."""
import os
import threading

from . import _orx_taau

_runners = {}
_runners_lock = threading.Lock()


def _forget_the_parents_runners():
    # In a child made by fork: the parent's runners are not this process's (a GPU one cannot run
    # here), and another thread of the parent may have held the lock.
    global _runners_lock
    _runners_lock = threading.Lock()
    _runners.clear()


os.register_at_fork(after_in_child=_forget_the_parents_runners)


def _runner(reference, plugin, threads=None, engine=None):
    """The process's runner for these settings: one session per process (per Dask worker)."""
    key = (bool(reference), engine, None if reference or engine == "cpu" else plugin, threads)
    with _runners_lock:
        if key not in _runners:
            _runners[key] = _orx_taau.SequenceRunner(reference=reference, plugin=plugin, threads=threads, engine=engine)
        return _runners[key]


def run_sequence(manifest, out, reference=False, force=False, format=None, dtype=None, plugin=None, threads=None,
                 compression=None, engine=None):
    """Runs one capture sequence as `taau sequence MANIFEST --out OUT` does.

    engine: "gpu" (the default), "cpu" (the CPU twin; reference=True is the same) or "auto": the
    CPU twin where the device is a software one (lavapipe), else the GPU; the dict's "engine"
    says which ran. plugin: another build of the plug-in; threads: the CPU twin's threads (with
    the CPU twin; default one per core).
    force, format ("exr"/"npy"), dtype ("f16"/"f32") and compression ("piz", "zip", ...) as for
    SequenceRunner.run.
    Returns its dict (name, engine, frames, done, skipped, failed_frame, error). The process keeps
    one runner per (reference, engine, plugin, threads), so later sequences reuse the loaded
    plug-in and prepared operators.
    Ctrl-C (SIGINT) stops the run after the frames in flight are written, then raises the
    KeyboardInterrupt, which says where the run stopped and holds the dict as its .result.
    """
    return _runner(reference, plugin, threads, engine).run(os.fspath(manifest), os.fspath(out), force=force,
                                                           format=format, dtype=dtype, compression=compression)


def _failed(manifest, out, error):
    """The result of a sequence that did not run, with the reason."""
    return {"name": _orx_taau._sequence_name(manifest), "manifest": manifest, "out": out, "frames": 0, "done": 0,
            "skipped": 0, "failed_frame": None, "error": error}


def _run_one(manifest, out, reference, force, format, dtype, plugin, threads=None, compression=None, engine=None):
    # Runs on a worker: whatever goes wrong there is this sequence's result, not the batch's.
    try:
        return run_sequence(manifest, out, reference, force, format, dtype, plugin, threads, compression, engine)
    except Exception as e:  # noqa: BLE001
        return _failed(manifest, out, f"{type(e).__name__}: {e}")


def _gather_each(futures, manifests, outs):
    """Each future's result as it finishes; a task that did not come back (its worker died each
    time it ran it, or it was cancelled) is its own sequence's error, not the batch's."""
    from distributed import KilledWorker, as_completed

    results = [None] * len(futures)
    index = {future.key: i for i, future in enumerate(futures)}
    for future in as_completed(futures):
        i = index[future.key]
        try:
            results[i] = future.result()
        except KilledWorker as e:
            results[i] = _failed(manifests[i], outs[i], f"the worker running it died: {e}")
        except Exception as e:  # noqa: BLE001
            results[i] = _failed(manifests[i], outs[i], f"{type(e).__name__}: {e}")
        # Fetched: a worker that dies later loses nothing of it.
        future.release()
    return results


def _interrupted(error, results, manifests, outs):
    """Makes the KeyboardInterrupt of a serial run say which sequence it stopped and carry, as its
    .result, the list run_sequences returns: the finished sequences, the interrupted one (as
    run_sequence's .result gives it) and the ones after it, which did not run."""
    i = len(results)
    name = _orx_taau._sequence_name(manifests[i])
    inner = getattr(error, "result", None)
    if not isinstance(inner, dict):
        inner = _failed(manifests[i], outs[i], "interrupted before it ran")
    what = str(error) or f"{name}: {inner['error'] or 'interrupted'}"
    results.append(inner)
    results.extend(_failed(m, o, "not run: the batch was interrupted before it") for m, o in
                   zip(manifests[i + 1:], outs[i + 1:]))
    error.args = (f"run_sequences: interrupted in sequence {i + 1} of {len(manifests)} ({what}); "
                  f"{i} finished before it, {len(manifests) - i - 1} not run",)
    error.result = results


def run_sequences(manifests, out, client=None, reference=False, force=False, format=None, dtype=None, plugin=None,
                  threads=None, compression=None, engine=None):
    """Runs many capture sequences, each into out/<name>, on a Dask cluster or in-process.

    manifests: a list (or other iterable) of manifest paths; a single path (a str, bytes or
    os.PathLike) is refused with TypeError, as its characters are not manifests. A sequence's
    name is the manifest's "name", else its file's stem, and two sequences of one name are
    refused (ValueError) before any runs.
    client: a dask.distributed Client: each sequence runs as one task, and each worker keeps one
    runner (one plug-in load and one prepare per operator) for all the sequences it gets. The
    paths must name the same files on every worker (shared storage). None runs them here, one
    after another. threads and compression as for run_sequence (threads on each worker); engine as
    for run_sequence, chosen on each worker ("auto" asks the worker's own device).
    Returns one dict per manifest, in order, as run_sequence gives it; a sequence that fails
    has its error there, and the others still run. On Dask a task whose worker dies (a crash,
    an OOM kill) is retried on other workers as the scheduler's allowed-failures say, then its
    sequence has the error "the worker running it died: ..."; every other sequence still comes
    back.
    Ctrl-C (SIGINT) during a run here stops the running sequence as run_sequence does, then raises
    the KeyboardInterrupt, which names that sequence and holds as its .result the list this
    would return: the finished sequences, the interrupted one, and the later ones with the error
    "not run: the batch was interrupted before it".
    """
    if isinstance(manifests, (str, bytes, os.PathLike)):
        raise TypeError(f"run_sequences: manifests must be a list of manifest paths, got the single path "
                        f"{os.fspath(manifests)!r}; give [path], or use run_sequence for one sequence")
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
        results = []
        for m, o in zip(manifests, outs):
            try:
                results.append(_run_one(m, o, reference, force, format, dtype, plugin, threads, compression, engine))
            except KeyboardInterrupt as e:
                _interrupted(e, results, manifests, outs)
                raise
        return results
    count = len(manifests)
    futures = client.map(_run_one, manifests, outs, [reference] * count, [force] * count, [format] * count,
                         [dtype] * count, [plugin] * count, [threads] * count, [compression] * count,
                         [engine] * count, pure=False)
    return _gather_each(futures, manifests, outs)


def _prepare_counts():
    """prepare calls per operator made by this process's runners (for tests: one session each)."""
    with _runners_lock:
        runners = list(_runners.values())
    return {op: sum(r.prepare_count(op) for r in runners) for op in ("unjitter", "upsample", "reproject")}
