"""Timing helpers shared by the benchmark scripts."""

import time


def best_of(fn, repeat=5):
    """The shortest of `repeat` calls of `fn`, in seconds; each includes freeing what it returned."""
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def best_of_each(fns, repeat=21):
    """The shortest call of each function, the functions called in turn, so that each finds the
    process's memory in the same state."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for fn, spent in zip(fns, times):
            t = time.perf_counter()
            fn()
            spent.append(time.perf_counter() - t)
    return [min(spent) for spent in times]
