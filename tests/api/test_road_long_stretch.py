"""Through velmor(...): a walk with a long stretch without responses and a forecast, at a ratio of
its precision to the noise's far below what double precision resolves, gives the marginal
likelihood and the predictor of a computation in decimal arithmetic."""

import importlib.util
import os

import numpy as np
import pandas as pd
import pytest

import velmor
from driver_support import leftovers, run_parent  # noqa: F401

ENGINE = os.path.join(os.path.dirname(velmor.__file__), "bin", "keld")
needs_engine = pytest.mark.skipif(not os.access(ENGINE, os.X_OK), reason="the bundled engine is not built")


def decimal_walk_posterior(*args, **kwargs):
    path = os.path.join(os.path.dirname(os.path.dirname(__file__)), "engine", "walk_reference.py")
    spec = importlib.util.spec_from_file_location("walk_reference", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.decimal_walk_posterior(*args, **kwargs)


@needs_engine
@pytest.mark.parametrize("model, log10_ratio", [("rw1", -12.0), ("rw2", -10.0)])
def test_a_long_stretch_and_a_forecast_fit_as_the_decimal_posterior(run_parent, model, log10_ratio):  # noqa: F811
    n = 1000
    t = np.arange(n)
    y = 3 * np.sin(6 * np.pi * t / n) + np.random.default_rng(7).normal(size=n)
    y[400:600] = np.nan
    y[-66:] = np.nan
    data = pd.DataFrame({"y": y, "t": t + 1})
    log_kappa = log10_ratio * np.log(10)
    result = velmor.velmor(
        model={"response": "y", "random": [{"id": "t", "model": model,
                                             "hyper": {"prec": {"initial": log_kappa, "fixed": True}}}]},
        family="gaussian", data=data, working_directory=str(run_parent),
        control={"family": {"hyper": {"prec": {"initial": 0.0, "fixed": True}}},
                 "fixed": {"prec_intercept": 0.0}, "compute": {"mlik": True}})
    assert result.collector_error is None

    mlik, mean, variance = decimal_walk_posterior(y, int(model[-1]), 0.0, log_kappa, variances=True)
    np.testing.assert_allclose(np.asarray(result.mlik, dtype=float).ravel(), [mlik] * 2, rtol=1e-10)
    predictor = result.summary_linear_predictor
    sd = np.sqrt(variance)
    assert sd[450] > 1e3 * sd[100]  # the stretch is the walk's alone
    np.testing.assert_allclose((predictor["mean"].to_numpy() - mean) / sd, 0, atol=1e-8)
    np.testing.assert_allclose(predictor["sd"].to_numpy(), sd, rtol=1e-8)
