"""Timing shared by the bench scripts beside it."""
import statistics
import time


def median_ms(call, repeat):
    """The median wall time of repeat calls of call, in milliseconds, after one call to warm up."""
    call()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return 1000 * statistics.median(times)
