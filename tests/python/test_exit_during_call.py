"""A program that exits while daemon threads are inside session calls exits cleanly."""
import subprocess
import sys
import textwrap

EXIT_DURING_CALLS = textwrap.dedent("""
    import threading, time
    import numpy as np
    import orx_taau

    sessions = [orx_taau.Session(), orx_taau.Session(reference=True)]
    # A small frame, and a strided one that NumPy copies with the GIL released.
    colors = [np.ones((1, 3, 16, 16), np.float32), np.ones((1, 3, 32, 64), np.float32)[..., ::2]]
    started = threading.Barrier(9)

    def loop(session, color):
        started.wait()
        while True:
            session.upsample(color, (0.25, -0.25))

    for i in range(8):
        threading.Thread(target=loop, args=(sessions[i % 2], colors[i // 2 % 2]), daemon=True).start()
    started.wait()
    time.sleep(0.05)
    print("exiting")
""")


def test_exit_while_daemon_threads_are_inside_calls():
    # Eight threads on two sessions, mostly inside calls or waiting for one: before, every run
    # aborted in std::terminate when the threads took the GIL back during finalization (and 1
    # run in 30 crashed when only the GIL-free part of a call was waited for).
    for run in range(10):
        child = subprocess.run([sys.executable, "-c", EXIT_DURING_CALLS], capture_output=True, text=True, timeout=60)
        assert (child.returncode, child.stdout, child.stderr) == (0, "exiting\n", ""), f"run {run}"
