"""Sessions in children made by fork: a GPU one refuses with what to do instead, never waits for
ever; the CPU twin's runs there and the child exits. Each case runs in a fresh process with a
timeout, as a hang is the fault."""
import subprocess
import sys
import textwrap

import pytest

REFUSAL = ("a child made by fork of process {parent}, which made a GPU device; the device's threads do not survive "
           "fork, so no GPU session can run here: make GPU sessions in the children only (none in the parent before "
           "it forks), start the children with the 'spawn' or 'forkserver' method, or use Session(reference=True), "
           "which works after fork")

PRELUDE = textwrap.dedent("""
    import multiprocessing, os, sys, threading
    import numpy as np
    import orx_taau

    color = np.linspace(0, 1, 3 * 24 * 40, dtype=np.float32).reshape(1, 3, 24, 40)

    def attempt(what):
        # What one use of a session gives in this process, as one line.
        try:
            return "ran %s" % (what().tobytes().hex()[:64],)
        except Exception as e:
            return "%s: %s" % (type(e).__name__, e)
""")

# In the child: the parent's GPU session, a new GPU session, a GPU sequence runner, and the
# parent's CPU twin session; then the child exits through the interpreter's own exit.
OS_FORK = PRELUDE + textwrap.dedent("""
    gpu = orx_taau.Session()
    cpu = orx_taau.Session(reference=True, threads=4)
    expected = cpu.upsample(color, (0.25, -0.125))[0]
    print("parent", os.getpid(), flush=True)
    # Another thread inside calls on its own session while the process forks.
    busy = orx_taau.Session(reference=True, threads=2)
    threading.Thread(target=lambda: [busy.upsample(color, (0, 0)) for _ in iter(int, 1)], daemon=True).start()
    pid = os.fork()
    if pid == 0:
        print("child inherited gpu:", attempt(lambda: gpu.upsample(color, (0.25, -0.125))[0]))
        print("child new gpu:", attempt(lambda: orx_taau.Session().upsample(color, (0.25, -0.125))[0]))
        print("child gpu runner:", attempt(lambda: orx_taau.SequenceRunner()))
        print("child cpu:", attempt(lambda: cpu.upsample(color, (0.25, -0.125))[0]))
        print("child cpu matches:", np.array_equal(cpu.upsample(color, (0.25, -0.125))[0], expected), flush=True)
        sys.exit(0)
    print("child status", os.waitpid(pid, 0)[1])
    print("parent gpu after:", attempt(lambda: gpu.upsample(color, (0.25, -0.125))[0])[:3])
""")

# A pool of multiprocessing's fork context using the parent's sessions, as DataLoader workers do.
POOL = PRELUDE + textwrap.dedent("""
    sessions = {"gpu": orx_taau.Session(), "cpu": orx_taau.Session(reference=True)}
    expected = sessions["cpu"].upsample(color, (0.25, 0))[0]

    def work(kind):
        if kind == "cpu":
            return "cpu matches: %s" % np.array_equal(sessions[kind].upsample(color, (0.25, 0))[0], expected)
        return attempt(lambda: sessions[kind].upsample(color, (0.25, 0))[0])

    if __name__ == "__main__":
        print("parent", os.getpid(), flush=True)
        with multiprocessing.get_context("fork").Pool(2) as pool:
            for line in pool.map(work, ["gpu", "cpu", "gpu", "cpu"]):
                print(line)
""")


def run_script(script):
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    assert lines[0].startswith("parent "), child.stdout
    return lines[0].split()[1], lines[1:]


def test_a_child_made_by_os_fork_refuses_the_gpu_and_runs_the_cpu_twin():
    parent, lines = run_script(OS_FORK)
    refusal = REFUSAL.format(parent=parent)
    assert len(lines) == 7, lines
    for line, what in zip(lines[:3], ["child inherited gpu", "child new gpu", "child gpu runner"]):
        name = "orx_taau.SequenceRunner" if what.endswith("runner") else "orx_taau.Session"
        assert line.startswith(f"{what}: RuntimeError: {name}: this process (") and line.endswith(refusal), line
    assert lines[3].startswith("child cpu: ran ")
    assert lines[4:] == ["child cpu matches: True", "child status 0", "parent gpu after: ran"]


def test_workers_of_multiprocessings_fork_context_refuse_the_gpu_and_run_the_cpu_twin():
    parent, lines = run_script(POOL)
    refusal = REFUSAL.format(parent=parent)
    assert len(lines) == 4, lines
    for gpu_line in lines[0::2]:
        assert gpu_line.startswith("RuntimeError: orx_taau.Session: this process (") and gpu_line.endswith(refusal)
    assert lines[1::2] == ["cpu matches: True"] * 2


@pytest.mark.parametrize("reference", [True, False])
def test_run_sequence_in_a_forked_child_runs_on_the_twin_and_refuses_the_gpu(tmp_path, reference):
    # The parent ran a sequence first, so it keeps a runner of its own for these settings.
    from test_sequences import write_capture

    manifest = write_capture(tmp_path / "in", "forked")
    script = PRELUDE + textwrap.dedent(f"""
        reference = {reference}
        orx_taau.run_sequence({str(manifest)!r}, {str(tmp_path / "parent")!r}, reference=reference)
        print("parent", os.getpid(), flush=True)
        pid = os.fork()
        if pid == 0:
            print(attempt(lambda: np.array([orx_taau.run_sequence({str(manifest)!r}, {str(tmp_path / "child")!r},
                                                              reference=reference)["done"]])))
            sys.exit(0)
        print("child status", os.waitpid(pid, 0)[1])
    """)
    parent, lines = run_script(script)
    if reference:
        assert lines == ["ran " + (3).to_bytes(8, sys.byteorder).hex(), "child status 0"]
        assert sorted(p.name for p in (tmp_path / "child").iterdir()) == sorted(
            p.name for p in (tmp_path / "parent").iterdir())
    else:
        assert lines[0].startswith("RuntimeError: orx_taau.SequenceRunner: this process (")
        assert lines[0].endswith(REFUSAL.format(parent=parent)) and lines[1] == "child status 0"
        assert not (tmp_path / "child").exists()


def test_a_child_forked_while_another_thread_is_inside_a_call_runs_that_session():
    # The other thread is inside a call on the session nearly all the time: each fork comes
    # while it holds the session. A child that waits for ever is ended by its alarm.
    script = PRELUDE + textwrap.dedent("""
        import signal
        busy = orx_taau.Session(reference=True, threads=2)
        expected = busy.upsample(color, (0.25, 0))[0]
        threading.Thread(target=lambda: [busy.upsample(color, (0.25, 0)) for _ in iter(int, 1)], daemon=True).start()
        print("parent", os.getpid(), flush=True)
        for _ in range(10):
            pid = os.fork()
            if pid == 0:
                signal.alarm(5)
                os._exit(0 if np.array_equal(busy.upsample(color, (0.25, 0))[0], expected) else 3)
            print("child status", os.waitpid(pid, 0)[1], flush=True)
    """)
    _, lines = run_script(script)
    assert lines == ["child status 0"] * 10
