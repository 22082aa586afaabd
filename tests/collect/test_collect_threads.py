"""Fits and collections from several threads at once.

The engine is a child process, so fitting many small models from a thread pool is a natural use:
each collection keeps what it caches to itself, whichever thread it runs on and in whatever
order the collections end, and what the module makes once per process is made once without
threads waiting on each other for ever.
"""

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

import velmor
from velmor import collect

ENGINE = os.path.join(os.path.dirname(velmor.__file__), "bin", "keld")
needs_engine = pytest.mark.skipif(not os.access(ENGINE, os.X_OK), reason="the bundled engine is not built")

THREADS = 4
TAU, PRIOR = 4.0, 0.01  # the fixed observation precision and the fixed effects' prior precision


def problem(seed):
    rng = np.random.default_rng(seed)
    n = 30 + seed
    x = rng.normal(size=n)
    y = 1.0 - 0.5 * x + rng.normal(size=n) / 2.0
    return x, y


def conjugate_posterior(seed):
    """Mean and standard deviations of the intercept and slope: a gaussian model with a fixed
    precision has a gaussian posterior, precision TAU X'X + PRIOR I."""
    x, y = problem(seed)
    X = np.column_stack([np.ones_like(x), x])
    covariance = np.linalg.inv(TAU * X.T @ X + PRIOR * np.eye(2))
    return covariance @ (TAU * X.T @ y), np.sqrt(np.diag(covariance))


def fit(seed, parent, keep):
    x, y = problem(seed)
    return velmor.velmor(model={"response": "y", "fixed": ["x"]}, family="gaussian",
                         data=pd.DataFrame({"y": y, "x": x}),
                         control={"fixed": {"prec": PRIOR, "prec_intercept": PRIOR},
                                  "family": {"hyper": {"prec": {"initial": np.log(TAU), "fixed": True}}}},
                         working_directory=str(parent / f"fit{seed}"), keep=keep)


def check(summary, seed):
    mean, sd = conjugate_posterior(seed)
    assert summary.index.tolist() == ["(Intercept)", "x"]
    np.testing.assert_allclose(summary["mean"].to_numpy(), mean, rtol=0, atol=1e-8)
    np.testing.assert_allclose(summary["sd"].to_numpy(), sd, rtol=0, atol=1e-8)


def check_collected(collected, seed):
    check(collected["summary.fixed"], seed)
    n = len(problem(seed)[0])
    assert collected["summary.linear.predictor"].shape[0] == n
    assert list(collected["marginals.fixed"]) == ["(Intercept)", "x"]


@pytest.fixture(scope="module")
def kept_runs(tmp_path_factory):
    parent = tmp_path_factory.mktemp("kept")
    runs = {}
    for seed in range(THREADS):
        result = fit(seed, parent, keep=True)
        assert result.collector_error is None
        runs[seed] = result.keld_dir
    return runs


@needs_engine
def test_fits_from_several_threads(tmp_path):
    seeds = range(2 * THREADS)
    with ThreadPoolExecutor(THREADS) as pool:
        results = list(pool.map(lambda seed: fit(seed, tmp_path, keep=False), seeds))
    for seed, result in zip(seeds, results):
        assert result.collector_error is None
        check(result.summary_fixed, seed)


@needs_engine
def test_collections_from_several_threads_then_a_direct_call(kept_runs):
    def collect_many(seed):
        for _ in range(25):
            check_collected(collect.collect_keld_results(kept_runs[seed], allow_parent=False), seed)
        return seed

    with ThreadPoolExecutor(THREADS) as pool:
        assert sorted(pool.map(collect_many, kept_runs)) == sorted(kept_runs)
    # A collector called on its own, outside any collection, after all of them ended.
    results_dir = collect._resolve_results_dir_like_R(kept_runs[0])
    check(collect._collect_fixed(results_dir)["summary.fixed"], 0)
    check_collected(collect.collect_keld_results(kept_runs[0], allow_parent=False), 0)


FIRST_TABLES = """
import sys, threading
sys.setswitchinterval(1e-6)  # threads take turns as often as the interpreter lets them
import numpy as np
import velmor.collect as collect

start = threading.Barrier(8)

def first_tables():
    start.wait()
    for _ in range(3):
        assert list(collect._to_xy_df(np.arange(4.0)).columns) == ["x", "y"]

threads = [threading.Thread(target=first_tables) for _ in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("done")
"""


def test_first_tables_of_a_process_made_by_several_threads_at_once():
    # The first table of a process settles how tables are made, running Python code while it
    # does; threads that ask meanwhile must wait for it without blocking it.
    proc = subprocess.run([sys.executable, "-c", FIRST_TABLES], capture_output=True, text=True, timeout=120)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "done\n", "")
