"""Through velmor(...) from several threads at once: the controlled environment variables are
one for the whole process, so the runs share them. Every engine starts with the settings of a
run, no start fails while another run changes the environment, and when the last run has ended
the caller's own values are back."""

import os
import threading
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

import velmor

ENGINE = os.path.join(os.path.dirname(velmor.__file__), "bin", "keld")
pytestmark = pytest.mark.skipif(not os.access(ENGINE, os.X_OK), reason="the bundled engine is not built")

THREADS, FITS = 4, 12
TAU, PRIOR = 4.0, 0.01


def fit_and_check(seed, parent):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=20)
    y = 2.0 + x + rng.normal(size=20) / 2.0
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a retried crash would be a warning
        result = velmor.velmor(model={"response": "y", "fixed": ["x"]}, family="gaussian",
                               data=pd.DataFrame({"y": y, "x": x}), working_directory=str(parent), keep=True,
                               control={"fixed": {"prec": PRIOR, "prec_intercept": PRIOR},
                                        "family": {"hyper": {"prec": {"initial": np.log(TAU), "fixed": True}}}})
    X = np.column_stack([np.ones(20), x])
    covariance = np.linalg.inv(TAU * X.T @ X + PRIOR * np.eye(2))
    np.testing.assert_allclose(result.summary_fixed["mean"], covariance @ (TAU * X.T @ y), atol=1e-8)
    with open(os.path.join(result.keld_dir, "environment"), encoding="utf-8") as f:
        return f.read()


def test_fits_from_several_threads_share_the_controlled_environment(tmp_path, monkeypatch):
    monkeypatch.setenv("OMP_NUM_THREADS", "3")
    monkeypatch.delenv("MIMALLOC_PURGE_DELAY", raising=False)
    barrier = threading.Barrier(THREADS)

    def work(k):
        barrier.wait()
        return [fit_and_check(k * FITS + j, tmp_path / f"t{k}") for j in range(FITS)]

    with ThreadPoolExecutor(THREADS) as pool:
        files = [text for texts in pool.map(work, range(THREADS)) for text in texts]
    assert len(files) == THREADS * FITS
    # Each engine ran with the run's settings, and the caller's values are back after the last run.
    assert all("export MIMALLOC_PURGE_DELAY='-1'" in text and "OMP_NUM_THREADS" not in text for text in files)
    assert os.environ["OMP_NUM_THREADS"] == "3"
    assert "MIMALLOC_PURGE_DELAY" not in os.environ
