"""The warning that log p(y | theta) carries rounding the engine cannot resolve: an rw2 whose
posterior precision is too ill-conditioned even for double-double arithmetic, against its
posterior in decimal arithmetic, with every hyperparameter fixed and with the noise's free."""

import re

import numpy as np
import pytest

from engine_run import EngineRun, precision
from walk_reference import decimal_walk_posterior

N = 1000
ROUNDING = re.compile(r"^log p\(y \| theta\) at the (hyperparameter mode|fixed hyperparameters) has an estimated "
                      r"rounding error of ([0-9.e+-]+) \(to first order: several times that where the rounding is all "
                      r"of it\) from factorising its posterior precision, which is too ill-conditioned even for "
                      r"double-double arithmetic; (the mode and the marginal likelihood are|the marginal likelihood is) "
                      r"that uncertain$")


def stretch_and_forecast():
    """1000 days of a smooth curve under noise of sd 1, with 400 days without responses and the
    last 100 to forecast."""
    t = np.arange(N)
    y = 3 * np.sin(6 * np.pi * t / N) + np.random.default_rng(4).normal(size=N)
    y[400:800] = np.nan
    y[-100:] = np.nan
    return y


def walk_run(tmp_path, y, log_kappa, *, free_noise=False):
    """y = flat intercept + rw2 of precision exp(log_kappa) + noise of precision 1 (free from its
    start at 0 with `free_noise`)."""
    t = np.arange(N)
    run = EngineRun(tmp_path, n=N)
    run.likelihood("gaussian", y, hyper=[precision(0.0, fixed=not free_noise)])
    run.fixed("(Intercept)", np.ones(N), prec_intercept=0.0)
    run.random("t", "rw2", rows=t, positions=t, n=N, hyper=[precision(log_kappa, fixed=True)])
    return run.fit()


def rounding_warnings(result):
    return [ROUNDING.match(w) for w in result["misc"]["warnings"] or [] if w.startswith("log p(y | theta) at the ")]


@pytest.mark.parametrize("log10_ratio", [-14, -16, -20, -24])
def test_the_rounding_warning_fires_where_double_double_cannot_resolve_log_p(tmp_path, log10_ratio):
    """At a ratio of the walk's precision to the noise's of 1e-14 the fit in double-double is
    exact and says nothing; from 1e-16 on its own rounding passes the 1e-9 the search resolves,
    the warning says so, and the estimate it gives bounds the error against the decimal
    computation (to first order: a few times the estimate). Every hyperparameter is fixed, so the
    warning speaks of the fixed hyperparameters and of no mode."""
    y = stretch_and_forecast()
    log_kappa = log10_ratio * np.log(10)
    result = walk_run(tmp_path, y, log_kappa)
    mlik = decimal_walk_posterior(y, 2, 0.0, log_kappa, digits=70)[0]
    error = abs(result["mlik"].to_numpy().ravel()[0] - mlik)
    warnings = rounding_warnings(result)
    if log10_ratio == -14:
        assert warnings == [] and error < 1e-9
        return
    (warning,) = warnings
    assert warning, result["misc"]["warnings"]
    assert warning.group(1) == "fixed hyperparameters" and warning.group(3) == "the marginal likelihood is"
    estimate = float(warning.group(2))
    assert estimate > 1e-9 and error <= 4 * estimate


def test_the_rounding_warning_at_a_mode_speaks_of_the_mode(tmp_path):
    """The noise's precision free, the walk's fixed 1e-16 times its start: at the mode of the
    noise's precision (near its start) the posterior precision is as ill-conditioned, and the
    warning speaks of the mode."""
    result = walk_run(tmp_path, stretch_and_forecast(), -16 * np.log(10), free_noise=True)
    (warning,) = rounding_warnings(result)
    assert warning, result["misc"]["warnings"]
    assert warning.group(1) == "hyperparameter mode" and warning.group(3) == "the mode and the marginal likelihood are"
