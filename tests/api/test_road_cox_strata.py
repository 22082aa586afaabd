"""Through velmor(...): a stratified Cox model gives each stratum a baseline hazard of its own,
level included. With strata the fit is the Poisson model with the exposures, the hazard
replicated by stratum and the stratum as a factor among the fixed effects, its first stratum the
reference under every strategy, written as one entry per row however many strata there are; the
model's own factor of the strata stands for it, and a column that the strata's levels take up is
named. A column of strata that an expanded table does not use is named in a warning."""

import os
import warnings

import numpy as np
import pandas as pd
import pytest

import velmor
from driver_support import leftovers, run_parent  # noqa: F401
from velmor.trellan_io import read_trellan_file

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
    poisson = velmor.velmor(model={"response": "y", "fixed": ["x", "baseline.hazard.stratum"], "random": [hazard]},
                            family="poisson", E=table["E..coxph"], data=written, working_directory=str(run_parent))
    assert cox.collector_error is None and poisson.collector_error is None
    pd.testing.assert_frame_equal(cox.summary_fixed, poisson.summary_fixed, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(cox.mlik, poisson.mlik, rtol=1e-9)
    # The Cox model has its intercept, the hazard's level, whatever the intercept rule says.
    assert list(cox.summary_fixed.index) == ["(Intercept)", "x", "baseline.hazard.stratum2"]
    # The strata differ in level by log 6; each replicate of the hazard sums to zero, so only the
    # factor can carry that difference.
    stratum2 = cox.summary_fixed.loc["baseline.hazard.stratum2"]
    assert abs(stratum2["mean"] - np.log(6.0)) < 3 * stratum2["sd"] + 0.5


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


def test_a_column_under_the_name_of_a_strata_column_is_refused(run_parent, api):  # noqa: F811
    table = expanded().assign(**{"baseline.hazard.stratum2": 1.0})
    with pytest.raises(api.VelmorError, match=r"^family='coxph' with strata: the fixed-effect column "
                                              r"'baseline\.hazard\.stratum2' has the name of a column of the "
                                              r"strata's factor that the fit adds"):
        velmor.velmor(model={"response": "y", "fixed": ["x", "baseline.hazard.stratum2"]}, family="coxph",
                      data=table, dry_run=True, working_directory=str(run_parent))
    assert leftovers(run_parent) == []
    # A column of that name that the model does not use is no clash.
    velmor.velmor(model={"response": "y", "fixed": ["x"]}, family="coxph", data=table, dry_run=True,
                  working_directory=str(run_parent))


def hazard_sds(result):
    return result.summary_fixed["sd"]


@needs_engine
@pytest.mark.parametrize("strategy", ["model.matrix", "keep all levels"])
def test_the_strata_factor_leaves_the_design_identified_under_every_strategy(run_parent, strategy):  # noqa: F811
    # The factor the fit adds has its first stratum as the reference whatever the strategy for
    # the model's own factors: beside the intercept, every column is identified.
    table = expanded()
    control = {"fixed": {"expand_factor_strategy": strategy}}
    cox = velmor.velmor(model={"response": "y", "fixed": ["x"]}, family="coxph", data=table, control=control,
                        working_directory=str(run_parent))
    default = velmor.velmor(model={"response": "y", "fixed": ["x"]}, family="coxph", data=table,
                            working_directory=str(run_parent))
    assert list(cox.summary_fixed.index) == ["(Intercept)", "x", "baseline.hazard.stratum2"]
    pd.testing.assert_frame_equal(cox.summary_fixed, default.summary_fixed, rtol=1e-9, atol=1e-12)
    assert (hazard_sds(cox) < 1.0).all()  # the prior's sd is 31.6


@needs_engine
@pytest.mark.parametrize("labels", [["low", "high"], ["b", "a"]], ids=["same order", "reversed order"])
def test_a_factor_of_the_strata_in_the_model_stays_identified(run_parent, labels):  # noqa: F811
    # The model's own factor of the strata (a column of stratum labels among the fixed effects)
    # already gives each stratum its level: the fit adds no second factor of them, and it is the
    # Poisson model with the exposures, the replicated hazard and the model's own factor.
    table = expanded()
    table["group"] = np.where(table[CODING] == 1, labels[0], labels[1])
    model = {"response": "y", "fixed": ["x", "group"]}
    cox = velmor.velmor(model=model, family="coxph", data=table, working_directory=str(run_parent))
    hazard = {"id": "baseline.hazard", "model": "rw1", "constr": True, "replicate": CODING}
    poisson = velmor.velmor(model=dict(model, random=[hazard]), family="poisson", E=table["E..coxph"], data=table,
                            working_directory=str(run_parent))
    pd.testing.assert_frame_equal(cox.summary_fixed, poisson.summary_fixed, rtol=1e-9, atol=1e-12)
    assert list(cox.summary_fixed.index) == ["(Intercept)", "x", "group" + sorted(labels)[1]]
    assert (hazard_sds(cox) < 1.0).all()


@pytest.mark.parametrize("fixed, named", [
    (["x", "g"], "column 'g' takes"),                 # the stratum numbers as a number
    (["x", "sex"], "column 'sexM' takes"),            # strata nested in the levels of sex
    (["x", "g", "sex"], "columns 'g', 'sexM' take"),
])
def test_a_column_constant_within_every_stratum_is_named_beside_the_strata(run_parent, fixed, named):  # noqa: F811
    table = expanded()
    table[CODING] = 2 * table[CODING] - (table["x"] > 0)  # four strata, 1 and 2 in F, 3 and 4 in M
    table["g"] = table[CODING].astype(float)
    table["sex"] = np.where(table[CODING] <= 2, "F", "M")
    with pytest.warns(RuntimeWarning) as caught:
        velmor.velmor(model={"response": "y", "fixed": fixed}, family="coxph", data=table, dry_run=True,
                      working_directory=str(run_parent))
    assert [str(w.message) for w in caught] == [
        f"family='coxph' with strata: the fixed-effect {named} one value within each stratum, so the strata's levels "
        f"(the factor 'baseline.hazard.stratum' that the fit adds) take {'them' if 'columns' in named else 'it'} up: "
        f"a stratified Cox model compares subjects within their stratum only, and "
        f"{'they are' if 'columns' in named else 'it is'} not identified beside the strata."]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # x varies within the strata: no word
        velmor.velmor(model={"response": "y", "fixed": ["x"]}, family="coxph", data=table, dry_run=True,
                      working_directory=str(run_parent))


def matched_sets(strata, seed=5):
    """Matched sets of 3 subjects, each set a stratum with a level of its own, followed over 4
    hazard steps."""
    rng = np.random.default_rng(seed)
    n = 3 * strata
    stratum = np.repeat(np.arange(1, strata + 1), 3)
    x = rng.normal(size=n)
    failure = rng.exponential(1 / np.exp(0.5 * x + rng.normal(0, 0.7, strata)[stratum - 1]))
    time = np.minimum(failure, rng.exponential(2.0, n))
    cuts = np.r_[0.0, np.quantile(time, [0.25, 0.5, 0.75]), np.inf]
    subject, step = np.nonzero(time[:, None] > cuts[None, :-1])
    return pd.DataFrame({"y": ((failure <= time)[subject] & (time[subject] <= cuts[step + 1])).astype(int),
                         "E..coxph": np.minimum(time[subject], cuts[step + 1]) - cuts[step],
                         "baseline.hazard": step + 1, "x": x[subject], CODING: stratum[subject]})


def test_each_stratum_column_is_written_from_the_rows_of_its_stratum(run_parent):  # noqa: F811
    # The factor holds one entry per row whatever the number of strata: each of its columns lists
    # the rows of its stratum with the value 1, and the model's design matrix holds the model's
    # own columns only.
    table = matched_sets(40)
    result = velmor.velmor(model={"response": "y", "fixed": ["x"]}, family="coxph", data=table, dry_run=True,
                           keep=True, working_directory=str(run_parent))
    assert result.model_matrix.shape == (len(table), 2)  # the intercept and x
    ini = open(os.path.join(result.keld_dir, "Model.ini"), encoding="utf-8").read()
    data = os.path.join(result.keld_dir, "data.files")
    listed = []
    for k in range(2, 41):
        written = read_trellan_file(os.path.join(data, f"fixed-{k + 1}.dat"))
        rows = np.flatnonzero(table[CODING].to_numpy() == k)
        np.testing.assert_array_equal(written, np.column_stack([rows, np.ones(len(rows))]))
        assert f"label = baseline.hazard.stratum{k}\n" in ini
        listed.append(len(written))
    assert sum(listed) == np.sum(table[CODING].to_numpy() > 1)


@needs_engine
def test_many_strata_are_the_poisson_model_with_the_levels_as_an_iid_of_the_factors_prior(run_parent):  # noqa: F811
    # The factor's prior, N(0, 1/0.001) for each level but the first, is an iid of fixed
    # precision 0.001 over the levels 2..K: the same posterior.
    table = matched_sets(60)
    cox = velmor.velmor(model={"response": "y", "fixed": ["x"]}, family="coxph", data=table,
                        working_directory=str(run_parent))
    levels = table[CODING].to_numpy()
    hazard = {"id": "baseline.hazard", "model": "rw1", "constr": True, "replicate": CODING}
    iid = {"id": "level", "model": "iid", "hyper": {"prec": {"initial": np.log(0.001), "fixed": True}}}
    poisson = velmor.velmor(model={"response": "y", "fixed": ["x"], "random": [hazard, iid]}, family="poisson",
                            E=table["E..coxph"], data=table.assign(level=np.where(levels > 1, levels, np.nan)),
                            working_directory=str(run_parent))
    fixed, stratum = cox.summary_fixed.iloc[:2], cox.summary_fixed.iloc[2:]
    assert list(stratum.index) == [f"baseline.hazard.stratum{k}" for k in range(2, 61)]
    columns = ["mean", "sd", "0.025quant", "0.5quant", "0.975quant"]
    sd = poisson.summary_fixed["sd"].to_numpy()[:, None]
    np.testing.assert_allclose(fixed[columns].to_numpy() / sd, poisson.summary_fixed[columns].to_numpy() / sd,
                               rtol=0, atol=1e-9)
    level = poisson.summary_random["level"]
    np.testing.assert_allclose(stratum[columns].to_numpy() / level[["sd"]].to_numpy(),
                               level[columns].to_numpy() / level[["sd"]].to_numpy(), rtol=0, atol=1e-9)
    np.testing.assert_allclose(cox.mlik, poisson.mlik, rtol=1e-9)
