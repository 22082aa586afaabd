"""Counts of 0 under a nearly flat walk against the Laplace approximation in decimal arithmetic: the
inner iterations converge only linearly along such a count's predictor, whose curvature shrinks by
e per step, and the log-determinant there moves with the predictor far faster than its posterior
sd."""

import numpy as np
import pandas as pd
import pytest

import velmor
from engine_run import EngineRun, precision
from walk_reference import decimal_walk_laplace


def counts_with_zeros(family):
    """30 counts along a smooth curve, with a run of four 0s and two more 0s (for the binomial, of
    20 trials each, the run is of 0s and the other two of 20s, where the curvature vanishes too)."""
    t = np.arange(30)
    rng = np.random.default_rng(3)
    if family == "poisson":
        y = rng.poisson(np.exp(1.0 + np.sin(t / 4)))
        y[[5, 6, 7, 8, 17, 29]] = 0
        return y, None
    trials = np.full(30, 20)
    y = rng.binomial(trials, 1 / (1 + np.exp(-np.sin(t / 4))))
    y[[5, 6, 7, 8]] = 0
    y[[17, 29]] = 20
    return y, trials


@pytest.mark.parametrize("family, log10_ratio", [
    ("poisson", -8.0), ("poisson", -10.0), ("poisson", -12.0), ("poisson", -14.0),
    ("binomial", -10.0), ("binomial", -14.0)])
def test_counts_of_zero_under_a_nearly_flat_walk_are_the_decimal_laplace_approximation(tmp_path, family, log10_ratio):
    """A flat intercept and an rw1 of precision 1e-8..1e-14: the predictor at a count of 0 (or of
    20 out of 20) lies some 15 to 30 steps of Newton's from its start, where its sd is 1e3 to 1e7.
    The inner iterations stopped early, reading the decrement's steady fall by 1/e per step as
    rounding (log p off by 10 at 1e-14), or once within 1e-9 sds, where the log-determinant still
    moved by 1e-7 to 1e-5 with the predictor; and the binomial's curvature at 20 out of 20, n p
    (1 - p), kept nothing of 1 - p. log p(y | theta) is the decimal computation's to 2e-9 (what the
    search resolves), the predictor's means and sds to 1e-9; at the smallest precisions the
    iterations go on in the double-double factorisation (the poisson's from 1e-12)."""
    y, trials = counts_with_zeros(family)
    n = len(y)
    log_kappa = log10_ratio * np.log(10)
    run = EngineRun(tmp_path, n=n)
    run.likelihood(family, y, **({"E": np.ones(n)} if trials is None else {"Ntrials": trials}))
    run.fixed("(Intercept)", np.ones(n), prec_intercept=0.0)
    run.random("t", "rw1", rows=np.arange(n), positions=np.arange(n), n=n, hyper=[precision(log_kappa, fixed=True)])
    result = run.fit()
    assert result["misc"]["warnings"] is None

    mlik, mean, variance = decimal_walk_laplace(y, 1, log_kappa, family=family, trials=trials)
    np.testing.assert_allclose(result["mlik"].to_numpy().ravel(), [mlik] * 2, rtol=0, atol=2e-9)
    predictor = result["summary.linear.predictor"]
    sd = np.sqrt(variance)
    assert sd.max() > 1e3
    np.testing.assert_allclose((predictor["mean"] - mean) / sd, 0, atol=1e-9)
    np.testing.assert_allclose(predictor["sd"], sd, rtol=1e-9)


def test_counts_of_zero_fit_as_the_decimal_laplace_approximation_through_velmor(tmp_path):
    """Through velmor(...): the Poisson counts with an rw1 held at the precision 1e-12 beside the
    default flat intercept."""
    y, _ = counts_with_zeros("poisson")
    log_kappa = -12 * np.log(10)
    data = pd.DataFrame({"y": y, "t": np.arange(1, 31)})
    result = velmor.velmor(model={"response": "y", "random": [{"id": "t", "model": "rw1", "hyper": {
        "prec": {"initial": log_kappa, "fixed": True}}}]}, family="poisson", data=data,
        control={"compute": {"mlik": True}}, working_directory=str(tmp_path), verbose=False)
    mlik, mean, variance = decimal_walk_laplace(y, 1, log_kappa)
    np.testing.assert_allclose(np.asarray(result.mlik, dtype=float).ravel(), [mlik] * 2, rtol=0, atol=2e-9)
    predictor = result.summary_linear_predictor
    np.testing.assert_allclose(predictor["sd"].to_numpy(), np.sqrt(variance), rtol=1e-9)
    np.testing.assert_allclose((predictor["mean"].to_numpy() - mean) / np.sqrt(variance), 0, atol=1e-9)
