"""Whole fits through velmor(...) with the bundled engine, checked against a closed form
(gaussian with fixed precisions) and against maximum-likelihood fits (poisson, binomial)."""

import os

import numpy as np
import pandas as pd
import pytest
from scipy import optimize, special

import velmor
from driver_support import run_parent  # noqa: F401

ENGINE = os.path.join(os.path.dirname(velmor.__file__), "bin", "keld")
pytestmark = pytest.mark.skipif(not os.access(ENGINE, os.X_OK), reason="the bundled engine is not built")

N = 200


@pytest.fixture
def design():
    rng = np.random.default_rng(7)
    x = rng.normal(size=N)
    return x, np.column_stack([np.ones(N), x])


def fit(run_parent, **kwargs):
    return velmor.velmor(working_directory=str(run_parent), **kwargs)


def test_gaussian_with_fixed_precisions_is_the_conjugate_posterior(design, run_parent):  # noqa: F811
    x, X = design
    rng = np.random.default_rng(3)
    y = 1.0 + 0.5 * x + rng.normal(size=N) / 2.0
    tau, prior = 4.0, 0.01
    result = fit(run_parent, model={"response": "y", "fixed": ["x"]}, family="gaussian",
                 data=pd.DataFrame({"y": y, "x": x}),
                 control={"fixed": {"prec": prior, "prec_intercept": prior},
                          "family": {"hyper": {"prec": {"initial": np.log(tau), "fixed": True}}},
                          "compute": {"mlik": True, "dic": True, "cpo": True, "waic": True}})
    assert result.collector_error is None
    precision = tau * X.T @ X + prior * np.eye(2)
    covariance = np.linalg.inv(precision)
    mean = covariance @ (tau * X.T @ y)
    summary = result.summary_fixed
    np.testing.assert_allclose(summary["mean"].to_numpy(), mean, rtol=0, atol=1e-8)
    np.testing.assert_allclose(summary["sd"].to_numpy(), np.sqrt(np.diag(covariance)), rtol=0, atol=1e-8)
    assert result.mlik is not None and result.dic is not None and result.cpo is not None and result.waic is not None
    assert not os.path.exists(result.keld_dir)


def maximum_likelihood(negloglik, X, start):
    fitted = optimize.minimize(negloglik, start, method="BFGS", options={"gtol": 1e-10})
    hessian = optimize.approx_fprime(fitted.x, lambda b: optimize.approx_fprime(b, negloglik, 1e-6), 1e-6)
    return fitted.x, np.sqrt(np.diag(np.linalg.inv((hessian + hessian.T) / 2)))


@pytest.mark.parametrize("family", ["poisson", "binomial"])
def test_regression_agrees_with_maximum_likelihood(design, run_parent, family):  # noqa: F811
    x, X = design
    rng = np.random.default_rng(11)
    eta = 0.3 + 0.6 * x
    extra = {}
    if family == "poisson":
        y = rng.poisson(np.exp(eta)).astype(float)

        def negloglik(b):
            e = X @ b
            return np.sum(np.exp(e) - y * e)
    else:
        trials = np.full(N, 10.0)
        y = rng.binomial(10, special.expit(eta)).astype(float)
        extra["Ntrials"] = trials

        def negloglik(b):
            e = X @ b
            return -np.sum(y * e - trials * np.logaddexp(0, e))

    mean, sd = maximum_likelihood(negloglik, X, np.zeros(2))
    result = fit(run_parent, model={"response": "y", "fixed": ["x"]}, family=family,
                 data=pd.DataFrame({"y": y, "x": x}), **extra)
    summary = result.summary_fixed
    np.testing.assert_allclose(summary["mean"].to_numpy(), mean, rtol=0.01)
    np.testing.assert_allclose(summary["sd"].to_numpy(), sd, rtol=0.05)
    assert summary.index.tolist() == ["(Intercept)", "x"]
    assert result.mlik is not None
