"""Through velmor(...): a Cox model's baseline hazard sums to zero, so the intercept is its level.
The model has its intercept whatever the intercept rule says ("intercept": False, the terms "-1"
or "0"): it is the same model as with an intercept, its factors coded against their first level,
and a covariate with a non-zero mean keeps the log hazard ratio that the partial likelihood gives."""

import os

import numpy as np
import pandas as pd
import pytest

import velmor
from driver_support import run_parent  # noqa: F401

ENGINE = os.path.join(os.path.dirname(velmor.__file__), "bin", "keld")
needs_engine = pytest.mark.skipif(not os.access(ENGINE, os.X_OK), reason="the bundled engine is not built")

CODING = "baseline.hazard.strata.coding"


def subjects(n=80, seed=7):
    """Ages around 50 (a covariate far from mean 0), sex and two strata of different hazard."""
    rng = np.random.default_rng(seed)
    age = rng.normal(50.0, 10.0, n)
    sex = rng.integers(0, 2, n)
    stratum = rng.integers(1, 3, n)
    failure = rng.exponential(1 / np.exp(-4.0 + 0.06 * age + 0.5 * sex + 0.8 * (stratum == 2)))
    time = np.minimum(failure, rng.exponential(40.0, n))
    return pd.DataFrame({"time": time, "event": (failure <= time).astype(int), "age": age,
                         "sex": np.where(sex == 1, "M", "F"), "stratum": stratum})


def expand(people):
    """One row per subject and hazard interval, the intervals split at every event time."""
    cuts = np.r_[0.0, np.unique(people.loc[people["event"] == 1, "time"])]
    cuts[-1] = np.inf
    rows = []
    for person in people.itertuples():
        for k in range(len(cuts) - 1):
            if person.time <= cuts[k]:
                break
            rows.append({"y": int(person.event == 1 and person.time <= cuts[k + 1]),
                         "E..coxph": min(person.time, cuts[k + 1]) - cuts[k], "baseline.hazard": k + 1,
                         "age": person.age, "sex": person.sex, CODING: person.stratum})
    return pd.DataFrame(rows)


def partial_likelihood(time, event, x):
    """The maximum of Cox's partial likelihood (no tied times) by Newton's method, and the sd
    from its curvature there."""
    order = np.argsort(-time)  # latest first: the risk set of each time is a running sum
    x, event = x[order], event[order]
    beta = 0.0
    for _ in range(50):
        w = np.exp(beta * (x - x.mean()))
        s0, s1, s2 = np.cumsum(w), np.cumsum(w * x), np.cumsum(w * x * x)
        mean = s1 / s0
        gradient = np.sum(event * (x - mean))
        information = np.sum(event * (s2 / s0 - mean**2))
        beta += gradient / information
        if abs(gradient / information) < 1e-12:
            break
    return beta, 1 / np.sqrt(information)


@needs_engine
@pytest.mark.parametrize("without", [{"intercept": False}, {"fixed": ["age", "-1"]}, {"fixed": ["0", "age"]}],
                         ids=["intercept False", "term -1", "term 0"])
def test_a_cox_model_without_an_intercept_keeps_its_hazards_level(run_parent, without):  # noqa: F811
    people = subjects()
    table = expand(people).drop(columns=CODING)
    model = {"response": "y", "fixed": ["age"]}
    cox = velmor.velmor(model=dict(model, **without), family="coxph", data=table, working_directory=str(run_parent))
    with_intercept = velmor.velmor(model=model, family="coxph", data=table, working_directory=str(run_parent))
    pd.testing.assert_frame_equal(cox.summary_fixed, with_intercept.summary_fixed, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(cox.mlik, with_intercept.mlik, rtol=1e-9)
    # The hazard steps at every event time make the Poisson model's log hazard ratio the partial
    # likelihood's, up to the smoothing of the walk (a quarter of an sd here); without the
    # hazard's level, age would take it up, many sds away.
    beta, sd = partial_likelihood(people["time"].to_numpy(), people["event"].to_numpy(), people["age"].to_numpy())
    age = cox.summary_fixed.loc["age"]
    assert abs(age["mean"] - beta) < 0.5 * sd
    assert abs(age["sd"] / sd - 1) < 0.1


@needs_engine
@pytest.mark.parametrize("intercept", [{"intercept": False}, {"fixed": ["age", "sex", "-1"]}],
                         ids=["intercept False", "term -1"])
def test_strata_and_a_factor_without_an_intercept_are_the_model_with_one(run_parent, intercept):  # noqa: F811
    # The model's factor (sex) is coded against its first level and the strata's levels leave the
    # first stratum out, as with an intercept: nothing is left at its prior (sd 31.6).
    table = expand(subjects())
    model = {"response": "y", "fixed": ["age", "sex"]}
    cox = velmor.velmor(model=dict(model, **intercept), family="coxph", data=table, working_directory=str(run_parent))
    with_intercept = velmor.velmor(model=model, family="coxph", data=table, working_directory=str(run_parent))
    pd.testing.assert_frame_equal(cox.summary_fixed, with_intercept.summary_fixed, rtol=1e-9, atol=1e-12)
    assert list(cox.summary_random) == ["baseline.hazard", "baseline.hazard.stratum"]
    for label in cox.summary_random:
        pd.testing.assert_frame_equal(cox.summary_random[label], with_intercept.summary_random[label], rtol=1e-9,
                                      atol=1e-12)
    assert list(cox.summary_fixed.index) == ["(Intercept)", "age", "sexM"]
    levels = cox.summary_random["baseline.hazard.stratum"]
    assert list(levels["ID"]) == [2]
    assert (cox.summary_fixed["sd"] < 1.0).all() and (levels["sd"] < 1.0).all()
