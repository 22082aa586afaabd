"""Fixtures of the report tool's tests: a real fit of the bundled engine, and pyplot closed after each test."""

import os

os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np
import pytest

from engine.engine_run import EngineRun, precision


@pytest.fixture(scope="session")
def fit_dir(tmp_path_factory):
    """A kept run directory: a gaussian fit with three fixed effects and a group effect, its
    two precisions free, so that both fixed-effect and hyperparameter marginals exist."""
    rng = np.random.default_rng(11)
    n, k = 80, 8
    g = np.arange(n) % k
    x1, x2 = rng.normal(size=n), rng.normal(size=n)
    y = 1.0 + 0.6 * x1 - 0.3 * x2 + 0.5 * rng.normal(size=k)[g] + 0.4 * rng.normal(size=n)
    run = EngineRun(tmp_path_factory.mktemp("fit"), n=n)
    run.likelihood("gaussian", y, hyper=[precision(1.0)])
    run.fixed("(Intercept)", np.ones(n))
    run.fixed("x1", x1)
    run.fixed("x 2/b", x2)  # a name that needs sanitising in file names
    run.random("group", "iid", rows=np.arange(n), positions=g, n=k, hyper=[precision(1.0)])
    run.fit()
    return run.dir


@pytest.fixture(scope="session")
def fit_results(fit_dir):
    from velmor.collect import collect_keld_results

    return collect_keld_results(fit_dir, allow_parent=False)


@pytest.fixture
def plt():
    import matplotlib.pyplot as plt

    yield plt
    plt.close("all")
