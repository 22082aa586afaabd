"""Through velmor(...): a stratified Cox model gives each stratum a baseline hazard of its own,
level included. With strata the fit is the Poisson model with the exposures, the hazard
replicated by stratum and the stratum as a factor among the fixed effects; a column of strata
that an expanded table does not use is named in a warning."""

import os
import warnings

import numpy as np
import pandas as pd
import pytest

import velmor
from driver_support import leftovers, run_parent  # noqa: F401

ENGINE = os.path.join(os.path.dirname(velmor.__file__), "bin", "keld")
needs_engine = pytest.mark.skipif(not os.access(ENGINE, os.X_OK), reason="the bundled engine is not built")

CODING = "baseline.hazard.strata.coding"


def expanded(n=60, steps=5, seed=3):
    """Subjects whose hazard is 6 times higher in stratum 2, followed over `steps` intervals: one
    row per subject and interval at risk, the time at risk as exposure."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    stratum = np.where(x + rng.normal(size=n) > 0, 2, 1)  # the covariate differs between strata
    failure = rng.exponential(1 / np.exp(0.4 * x + np.log(6.0) * (stratum == 2)))
    time = np.minimum(failure, rng.exponential(1.0, n))
    event = failure <= time
    cuts = np.r_[0.0, np.quantile(time, np.linspace(0, 1, steps + 1)[1:-1]), np.inf]
    rows = []
    for i in range(n):
        for k in range(steps):
            if time[i] <= cuts[k]:
                break
            rows.append({"y": int(event[i] and time[i] <= cuts[k + 1]), "E..coxph": min(time[i], cuts[k + 1]) - cuts[k],
                         "baseline.hazard": k + 1, "x": x[i], CODING: stratum[i]})
    return pd.DataFrame(rows)


@needs_engine
@pytest.mark.parametrize("intercept", [True, False], ids=["intercept", "no intercept"])
def test_stratified_cox_is_the_poisson_model_with_the_stratum_as_a_factor(run_parent, intercept):  # noqa: F811
    table = expanded()
    given = table.copy()
    model = {"response": "y", "fixed": ["x"], "intercept": intercept}
    cox = velmor.velmor(model=model, family="coxph", data=table, working_directory=str(run_parent))
    pd.testing.assert_frame_equal(table, given)
    hazard = {"id": "baseline.hazard", "model": "rw1", "constr": True, "replicate": CODING}
    written = table.assign(**{"baseline.hazard.stratum": pd.Categorical(table[CODING])})
    poisson = velmor.velmor(model=dict(model, fixed=["x", "baseline.hazard.stratum"], random=[hazard]),
                            family="poisson", E=table["E..coxph"], data=written, working_directory=str(run_parent))
    assert cox.collector_error is None and poisson.collector_error is None
    pd.testing.assert_frame_equal(cox.summary_fixed, poisson.summary_fixed, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(cox.mlik, poisson.mlik, rtol=1e-9)
    stratum_levels = ["baseline.hazard.stratum2"] if intercept else ["baseline.hazard.stratum1",
                                                                       "baseline.hazard.stratum2"]
    assert list(cox.summary_fixed.index) == (["(Intercept)"] if intercept else []) + ["x"] + stratum_levels
    # The strata differ in level by log 6; each replicate of the hazard sums to zero, so only the
    # factor can carry that difference.
    levels = cox.summary_fixed["mean"]
    difference = levels["baseline.hazard.stratum2"] - (0.0 if intercept else levels["baseline.hazard.stratum1"])
    assert abs(difference - np.log(6.0)) < 3 * cox.summary_fixed.loc["baseline.hazard.stratum2", "sd"] + 0.5


def test_an_unstratified_cox_model_gets_no_factor(run_parent):  # noqa: F811
    table = expanded().drop(columns=CODING)
    result = velmor.velmor(model={"response": "y", "fixed": ["x"]}, family="coxph", data=table, dry_run=True,
                           working_directory=str(run_parent))
    assert result.args["model"]["fixed"] == ["x"]
    assert result.model_matrix.shape == (len(table), 2)  # the intercept and x


@pytest.mark.parametrize("column", ["strata", "strata.name", "baseline.hazard.strata"])
def test_a_strata_column_that_an_expanded_table_does_not_use_is_named(run_parent, column):  # noqa: F811
    table = expanded()
    labels = table.drop(columns=CODING).assign(**{column: np.where(table[CODING] == 2, "high", "low")})
    with pytest.warns(RuntimeWarning) as caught:
        unused = velmor.velmor(model={"response": "y", "fixed": ["x"]}, family="coxph", data=labels, dry_run=True,
                               working_directory=str(run_parent))
    assert [str(w.message) for w in caught] == [
        f"family='coxph': the column '{column}' is not used: with an expanded table (the columns 'E..coxph' and "
        "'baseline.hazard') the strata are given by the column 'baseline.hazard.strata.coding', the stratum of each "
        "row numbered from 1. Without it the baseline hazard is one for all rows."]
    assert "replicate" not in unused.args["model"]["random"][-1]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # with the coding column beside it, no word
        coded = velmor.velmor(model={"response": "y", "fixed": ["x"]}, family="coxph",
                              data=labels.assign(**{CODING: table[CODING]}), dry_run=True,
                              working_directory=str(run_parent))
    assert coded.args["model"]["random"][-1]["replicate"] == CODING


def test_a_column_under_the_factors_name_is_refused(run_parent, api):  # noqa: F811
    table = expanded().assign(**{"baseline.hazard.stratum": 1.0})
    with pytest.raises(api.VelmorError, match=r"^family='coxph' with strata: the data table has a column "
                                              r"'baseline\.hazard\.stratum', "):
        velmor.velmor(model={"response": "y", "fixed": ["x"]}, family="coxph", data=table, dry_run=True,
                      working_directory=str(run_parent))
    assert leftovers(run_parent) == []
