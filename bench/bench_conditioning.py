"""The bundled engine on a walk whose posterior precision is beyond double precision.

A Gaussian rw2 of N nodes beside a flat intercept, precisions fixed at a ratio of the walk's to
the noise's of 1e-10, with a stretch of N/5 consecutive responses missing and the last N/15
missing (a forecast): the posterior precision's conditioning (the stretch's length cubed over the
ratio) exceeds what double precision resolves, and the engine factorises it in double-double.
Printed: that fit's wall time beside the same fit with every response present (factorised in
double), and beside the floor of one banded Cholesky factorisation of the posterior precision in
scipy; as ratios (the best of --repeat each, taking turns), with the engine on one thread and on
one per core (--threads).

    python bench/bench_conditioning.py [--sizes 10000,100000] [--repeat R] [--threads 1,0]
"""

import argparse
import tempfile
import time

import numpy as np
import pandas as pd
import scipy.linalg

import velmor

LOG_RATIO = -10 * np.log(10)


def fit(y, threads):
    n = len(y)
    data = pd.DataFrame({"y": y, "t": np.arange(n) + 1})
    with tempfile.TemporaryDirectory() as directory:
        start = time.perf_counter()
        velmor.velmor(model={"response": "y", "random": [{"id": "t", "model": "rw2",
                                                          "hyper": {"prec": {"initial": LOG_RATIO, "fixed": True}}}]},
                      data=data, control={"family": {"hyper": {"prec": {"initial": 0.0, "fixed": True}}}},
                      working_directory=directory, verbose=False, num_threads=threads)
        return time.perf_counter() - start


def banded_floor(y):
    """One banded Cholesky factorisation of kappa D'D + diag(seen)."""
    n = len(y)
    kappa = np.exp(LOG_RATIO)
    bands = kappa * np.vstack([np.r_[0, 0, np.ones(n - 2)], np.r_[0, -2, np.full(n - 3, -4.0), -2],
                               np.r_[1, 5, np.full(n - 4, 6.0), 5, 1]])
    bands[-1] += ~np.isnan(y)
    start = time.perf_counter()
    scipy.linalg.cholesky_banded(bands)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="10000,100000")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", default="1,0", help="the engine's thread counts (0: one per core)")
    args = parser.parse_args()
    counts = [int(v) for v in args.threads.split(",")]
    for n in (int(s) for s in args.sizes.split(",")):
        t = np.arange(n)
        full = 3 * np.sin(6 * np.pi * t / n) + np.random.default_rng(4).normal(size=n)
        gap = full.copy()
        gap[n // 2: n // 2 + n // 5] = np.nan
        gap[-(n // 15):] = np.nan
        for threads in counts:
            best = {"stretch": np.inf, "full": np.inf, "floor": np.inf}
            for _ in range(args.repeat):
                best["stretch"] = min(best["stretch"], fit(gap, threads))
                best["full"] = min(best["full"], fit(full, threads))
                best["floor"] = min(best["floor"], banded_floor(gap))
            print(f"rw2 of {n} nodes, -t{threads}: with the stretch {best['stretch']:.3f} s (double-double), every "
                  f"response {best['full']:.3f} s (double): ratio {best['stretch'] / best['full']:.2f}; one banded "
                  f"Cholesky in scipy {best['floor'] * 1e3:.2f} ms: ratio {best['stretch'] / best['floor']:.0f}")


if __name__ == "__main__":
    main()
