"""Through velmor(...): a stratified Cox model gives each stratum a baseline hazard of its own,
level included. With strata the fit is the Poisson model with the exposures, the hazard
replicated by stratum and the levels of the strata 2..K as the random component
"baseline.hazard.stratum", an iid of fixed precision, the fixed effects' prior (the stratum as a
factor among the fixed effects, its first stratum the reference, has the same posterior), one id
per row however many strata there are. Where the fixed effects' prior is none that such a
component has, the levels are that factor, its first stratum the reference under every strategy,
written as one entry per row. The model's own factor of the strata stands for them, and a column
that the strata's levels take up is named. A column of strata that an expanded table does not use
is named in a warning."""

import os
import warnings

import numpy as np
import pandas as pd
import pytest

import velmor
from driver_support import leftovers, run_parent  # noqa: F401
from random_support import DryRun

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


HAZARD = {"id": "baseline.hazard", "model": "rw1", "constr": True, "replicate": CODING}
LEVELS = "baseline.hazard.stratum"


def poisson_form(table, model, parent, prec=0.001, control=None):
    """The Cox model written out as a Poisson model: the exposures, the hazard replicated by
    stratum and the levels of the strata 2..K as an iid of fixed precision `prec`."""
    levels = table[CODING].to_numpy()
    iid = {"id": LEVELS, "model": "iid", "hyper": {"prec": {"initial": np.log(prec), "fixed": True}}}
    return velmor.velmor(model=dict(model, random=[HAZARD, iid]), family="poisson", E=table["E..coxph"],
                         data=table.assign(**{LEVELS: np.where(levels > levels.min(), levels, np.nan)}),
                         control=control, working_directory=str(parent))


def factor_form(table, model, parent, control=None):
    """The same model with the stratum as a factor among the fixed effects, its first stratum the
    reference: the strata's levels as fixed effects."""
    written = table.assign(**{LEVELS: pd.Categorical(table[CODING])})
    return velmor.velmor(model=dict(model, fixed=model["fixed"] + [LEVELS], random=[HAZARD]), family="poisson",
                         E=table["E..coxph"], data=written, control=control, working_directory=str(parent))


SUMMARY = ["mean", "sd", "0.025quant", "0.5quant", "0.975quant"]


def assert_within_sds(got, want, atol=1e-9):
    """The summaries agree to `atol` of the expected sd in every quantity."""
    sd = want["sd"].to_numpy()[:, None]
    np.testing.assert_allclose(got[SUMMARY].to_numpy() / sd, want[SUMMARY].to_numpy() / sd, rtol=0, atol=atol)


def assert_same_posterior(cox, poisson):
    """The Cox fit is the Poisson form's: fixed effects, the hazard and the strata's levels (each
    to 1e-9 of an sd, the levels under their strata's numbers) and the marginal likelihood."""
    assert cox.collector_error is None and poisson.collector_error is None
    assert list(cox.summary_fixed.index) == list(poisson.summary_fixed.index)
    assert_within_sds(cox.summary_fixed, poisson.summary_fixed)
    assert list(cox.summary_random) == list(poisson.summary_random) == ["baseline.hazard", LEVELS]
    for label in cox.summary_random:
        got, want = cox.summary_random[label], poisson.summary_random[label]
        np.testing.assert_array_equal(got["ID"].to_numpy(), want["ID"].to_numpy())
        assert_within_sds(got, want)
    np.testing.assert_allclose(cox.mlik, poisson.mlik, rtol=1e-9)


def with_sex(table, seed=4):
    rng = np.random.default_rng(seed)
    return table.assign(sex=np.where(rng.random(len(table)) < 0.5, "F", "M"))


@needs_engine
@pytest.mark.parametrize("factor", [False, True], ids=["covariate", "and a factor"])
@pytest.mark.parametrize("intercept", [True, False], ids=["intercept", "no intercept"])
def test_stratified_cox_is_the_poisson_model_with_the_strata_levels_as_an_iid(run_parent, intercept, factor):  # noqa: F811
    table = with_sex(expanded()) if factor else expanded()
    given = table.copy()
    fixed = ["x", "sex"] if factor else ["x"]
    cox = velmor.velmor(model={"response": "y", "fixed": fixed, "intercept": intercept}, family="coxph", data=table,
                        working_directory=str(run_parent))
    pd.testing.assert_frame_equal(table, given)
    # The Cox model has its intercept, the hazard's level, whatever the intercept rule says, and
    # the caller's factor is coded against its first level.
    assert list(cox.summary_fixed.index) == ["(Intercept)", "x"] + (["sexM"] if factor else [])
    assert_same_posterior(cox, poisson_form(table, {"response": "y", "fixed": fixed}, run_parent))
    # The same posterior as the stratum as a factor among the fixed effects.
    fixed_levels = factor_form(table, {"response": "y", "fixed": fixed}, run_parent)
    assert_within_sds(cox.summary_fixed, fixed_levels.summary_fixed.iloc[:-1])
    assert_within_sds(cox.summary_random[LEVELS], fixed_levels.summary_fixed.iloc[-1:])
    # The strata differ in level by log 6; each replicate of the hazard sums to zero, so only the
    # strata's levels can carry that difference.
    stratum2 = cox.summary_random[LEVELS].iloc[0]
    assert stratum2["ID"] == 2
    assert abs(stratum2["mean"] - np.log(6.0)) < 3 * stratum2["sd"] + 0.5


def dry_cox(parent, table, fixed=("x",), **kwargs):
    result = velmor.velmor(model={"response": "y", "fixed": list(fixed)}, family="coxph", data=table, dry_run=True,
                           keep=True, working_directory=str(parent), **kwargs)
    return DryRun(result)


def labels_in(run):
    return [section.get("label") for section in run.sections.values() if "label" in section]


@pytest.mark.parametrize("strata", [None, 1], ids=["unstratified", "one stratum"])
def test_a_cox_model_without_strata_gets_no_levels(run_parent, strata):  # noqa: F811
    table = expanded()
    table = table.drop(columns=CODING) if strata is None else table.assign(**{CODING: strata})
    run = dry_cox(run_parent, table)
    assert run.result.args["model"]["fixed"] == ["x"]
    assert run.result.model_matrix.shape == (len(table), 2)  # the intercept and x
    assert labels_in(run) == ["(Intercept)", "x", "baseline.hazard"]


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


def test_strata_of_another_length_than_eta_are_the_hazards_to_refuse(run_parent, api):  # noqa: F811
    # Under an observation matrix of 5 columns eta has 5 rows, the table's coding one stratum per
    # observation: the hazard's replicates name the mismatch, nothing else reads the coding.
    table = expanded()
    A = np.zeros((len(table), 5))
    A[np.arange(len(table)), np.arange(len(table)) % 5] = 1.0
    with pytest.raises(api.VelmorError, match=r"^Random component 'baseline\.hazard': id column 'baseline\.hazard' has "
                                              rf"{len(table)} values; expected 5 \(one per column of the observation matrix A\)"):
        velmor.velmor(model={"response": "y", "fixed": [], "predictor": {"A": A}}, family="coxph", data=table,
                      dry_run=True, working_directory=str(run_parent))


# A prior of the fixed effects that no iid of fixed precision has: the strata's levels are then
# the factor's columns among the fixed effects.
OWN_PRIORS = {
    "mean": {"fixed": {"mean": 0.5}},
    "flat": {"fixed": {"prec": 0.0}},
    "by column": {"fixed": {"prec": {"default": 0.001, "baseline.hazard.stratum3": 0.01}}},
}


def test_a_model_component_under_the_levels_label_is_refused(run_parent, api):  # noqa: F811
    table = expanded()
    table[LEVELS] = table[CODING]
    with pytest.raises(api.VelmorError, match=r"^family='coxph' with strata: Random component 1 \(model 'iid'\) has "
                                              r"the label 'baseline\.hazard\.stratum', under which the fit reports "
                                              r"the strata's levels \(a component that it adds\)\. Give that "
                                              r"component another label\.$"):
        velmor.velmor(model={"response": "y", "fixed": ["x"], "random": [{"id": LEVELS, "model": "iid"}]},
                      family="coxph", data=table, dry_run=True, working_directory=str(run_parent))
    assert leftovers(run_parent) == []
    # Beside the levels' component, a fixed-effect column of that name or of a level's is no
    # clash: fixed effects and components are reported apart.
    table[LEVELS], table["baseline.hazard.stratum2"] = table["x"] ** 2, np.exp(table["x"])  # varying within strata
    run = dry_cox(run_parent, table, fixed=["x", LEVELS, "baseline.hazard.stratum2"])
    assert labels_in(run) == ["(Intercept)", "x", LEVELS, "baseline.hazard.stratum2", "baseline.hazard", LEVELS]


@pytest.mark.parametrize("control", OWN_PRIORS.values(), ids=OWN_PRIORS.keys())
def test_a_column_under_the_name_of_a_strata_column_is_refused_beside_the_factor(run_parent, api, control):  # noqa: F811
    table = four_strata(expanded()).assign(**{"baseline.hazard.stratum2": 1.0})
    with pytest.raises(api.VelmorError, match=r"^family='coxph' with strata: the fixed-effect column "
                                              r"'baseline\.hazard\.stratum2' has the name of a column of the "
                                              r"strata's factor that the fit adds"):
        velmor.velmor(model={"response": "y", "fixed": ["x", "baseline.hazard.stratum2"]}, family="coxph",
                      data=table, control=control, dry_run=True, working_directory=str(run_parent))
    assert leftovers(run_parent) == []
    # A column of that name that the model does not use is no clash.
    velmor.velmor(model={"response": "y", "fixed": ["x"]}, family="coxph", data=table, control=control,
                  dry_run=True, working_directory=str(run_parent))


def hazard_sds(result):
    sds = [result.summary_fixed["sd"]]
    if LEVELS in (result.summary_random or {}):
        sds.append(result.summary_random[LEVELS]["sd"])
    return pd.concat(sds)


def four_strata(table):
    """Strata 1 and 2 split by the sign of x, 3 and 4 likewise."""
    return table.assign(**{CODING: 2 * table[CODING] - (table["x"] > 0)})


@needs_engine
@pytest.mark.parametrize("prior", ["iid", "mean"], ids=["levels an iid", "levels a factor"])
@pytest.mark.parametrize("strategy", ["model.matrix", "keep all levels"])
def test_the_strata_levels_leave_the_design_identified_under_every_strategy(run_parent, strategy, prior):  # noqa: F811
    # The strata's levels leave the first stratum out whatever the strategy for the model's own
    # factors: the iid has no value for it, and the factor has it as the reference. Beside the
    # intercept, every effect is identified.
    table = expanded()
    own = OWN_PRIORS.get(prior, {"fixed": {}})
    control = {"fixed": dict(own["fixed"], expand_factor_strategy=strategy)}
    cox = velmor.velmor(model={"response": "y", "fixed": ["x"]}, family="coxph", data=table, control=control,
                        working_directory=str(run_parent))
    default = velmor.velmor(model={"response": "y", "fixed": ["x"]}, family="coxph", data=table, control=own,
                            working_directory=str(run_parent))
    if prior == "iid":
        assert list(cox.summary_fixed.index) == ["(Intercept)", "x"]
        assert list(cox.summary_random[LEVELS]["ID"]) == [2]
        pd.testing.assert_frame_equal(cox.summary_random[LEVELS], default.summary_random[LEVELS], rtol=1e-9,
                                      atol=1e-12)
    else:
        assert list(cox.summary_fixed.index) == ["(Intercept)", "x", "baseline.hazard.stratum2"]
        assert list(cox.summary_random) == ["baseline.hazard"]
    pd.testing.assert_frame_equal(cox.summary_fixed, default.summary_fixed, rtol=1e-9, atol=1e-12)
    assert len(hazard_sds(cox)) == 3
    assert (hazard_sds(cox) < 1.0).all()  # the prior's sd is 31.6


@needs_engine
@pytest.mark.parametrize("labels", [["low", "high"], ["b", "a"]], ids=["same order", "reversed order"])
def test_a_factor_of_the_strata_in_the_model_stays_identified(run_parent, labels):  # noqa: F811
    # The model's own factor of the strata (a column of stratum labels among the fixed effects)
    # already gives each stratum its level: the fit adds no levels of its own, and it is the
    # Poisson model with the exposures, the replicated hazard and the model's own factor.
    table = expanded()
    table["group"] = np.where(table[CODING] == 1, labels[0], labels[1])
    model = {"response": "y", "fixed": ["x", "group"]}
    cox = velmor.velmor(model=model, family="coxph", data=table, working_directory=str(run_parent))
    poisson = velmor.velmor(model=dict(model, random=[HAZARD]), family="poisson", E=table["E..coxph"], data=table,
                            working_directory=str(run_parent))
    pd.testing.assert_frame_equal(cox.summary_fixed, poisson.summary_fixed, rtol=1e-9, atol=1e-12)
    assert list(cox.summary_fixed.index) == ["(Intercept)", "x", "group" + sorted(labels)[1]]
    assert list(cox.summary_random) == ["baseline.hazard"]
    assert (hazard_sds(cox) < 1.0).all()


@pytest.mark.parametrize("prior", ["iid", "mean"], ids=["levels an iid", "levels a factor"])
@pytest.mark.parametrize("fixed, named", [
    (["x", "g"], "column 'g' takes"),                 # the stratum numbers as a number
    (["x", "sex"], "column 'sexM' takes"),            # strata nested in the levels of sex
    (["x", "g", "sex"], "columns 'g', 'sexM' take"),
])
def test_a_column_constant_within_every_stratum_is_named_beside_the_strata(run_parent, fixed, named, prior):  # noqa: F811
    table = four_strata(expanded())  # four strata, 1 and 2 in F, 3 and 4 in M
    table["g"] = table[CODING].astype(float)
    table["sex"] = np.where(table[CODING] <= 2, "F", "M")
    control = OWN_PRIORS.get(prior)
    with pytest.warns(RuntimeWarning) as caught:
        velmor.velmor(model={"response": "y", "fixed": fixed}, family="coxph", data=table, control=control,
                      dry_run=True, working_directory=str(run_parent))
    assert [str(w.message) for w in caught] == [
        f"family='coxph' with strata: the fixed-effect {named} one value within each stratum, so the strata's levels "
        f"('baseline.hazard.stratum', which the fit adds) take {'them' if 'columns' in named else 'it'} up: "
        f"a stratified Cox model compares subjects within their stratum only, and "
        f"{'they are' if 'columns' in named else 'it is'} not identified beside the strata."]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # x varies within the strata: no word
        velmor.velmor(model={"response": "y", "fixed": ["x"]}, family="coxph", data=table, control=control,
                      dry_run=True, working_directory=str(run_parent))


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


def test_the_strata_levels_are_one_id_per_row(run_parent):  # noqa: F811
    # The levels are one component whatever the number of strata: one id per row (the rows of
    # stratum k on its value k - 2, those of the first stratum on none), one value per stratum
    # 2..K, its precision fixed at the fixed effects' prior; the model's design matrix holds the
    # model's own columns only.
    table = matched_sets(40)
    run = dry_cox(run_parent, table)
    assert run.result.model_matrix.shape == (len(table), 2)  # the intercept and x
    assert labels_in(run) == ["(Intercept)", "x", "baseline.hazard", LEVELS]
    levels = run.section(2)
    assert (levels["label"], levels["model"], levels["n"]) == (LEVELS, "iid", "39")
    assert (levels["hyper0.name"], levels["hyper0.fixed"]) == ("log precision", "true")
    assert float(levels["hyper0.initial"]) == np.log(0.001)
    strata = table[CODING].to_numpy()
    np.testing.assert_array_equal(run.file_of(2, "covariates"),
                                  np.column_stack([np.arange(len(table)), np.where(strata > 1, strata - 2, -1)]))
    np.testing.assert_array_equal(run.file_of(2, "locations").ravel(), np.arange(2, 41))
    assert not [name for name in run.files() if name.startswith("fixed-") and name not in ("fixed-1.dat", "fixed-2.dat")]


@pytest.mark.parametrize("control", OWN_PRIORS.values(), ids=OWN_PRIORS.keys())
def test_each_stratum_column_is_written_from_the_rows_of_its_stratum(run_parent, control):  # noqa: F811
    # Where the levels are the factor's columns, the factor holds one entry per row whatever the
    # number of strata: each of its columns lists the rows of its stratum with the value 1, and
    # the model's design matrix holds the model's own columns only.
    table = matched_sets(40)
    run = dry_cox(run_parent, table, control=control)
    assert run.result.model_matrix.shape == (len(table), 2)  # the intercept and x
    assert labels_in(run) == ["(Intercept)", "x"] + [f"{LEVELS}{k}" for k in range(2, 41)] + ["baseline.hazard"]
    listed = []
    for k in range(2, 41):
        written = run.table(f"fixed-{k + 1}.dat")
        rows = np.flatnonzero(table[CODING].to_numpy() == k)
        np.testing.assert_array_equal(written, np.column_stack([rows, np.ones(len(rows))]))
        listed.append(len(written))
    assert sum(listed) == np.sum(table[CODING].to_numpy() > 1)


@needs_engine
def test_many_strata_are_the_poisson_model_with_the_levels_as_an_iid_of_the_factors_prior(run_parent):  # noqa: F811
    # The factor's prior, N(0, 1/0.001) for each level but the first, is an iid of fixed
    # precision 0.001 over the levels 2..K: the Cox fit is that Poisson form, and has the
    # posterior of the stratum as a factor among the fixed effects.
    table = matched_sets(60)
    model = {"response": "y", "fixed": ["x"]}
    cox = velmor.velmor(model=model, family="coxph", data=table, working_directory=str(run_parent))
    assert list(cox.summary_random[LEVELS]["ID"]) == list(range(2, 61))
    assert_same_posterior(cox, poisson_form(table, model, run_parent))
    factor = factor_form(table, model, run_parent)
    assert list(factor.summary_fixed.index[2:]) == [f"{LEVELS}{k}" for k in range(2, 61)]
    assert_within_sds(cox.summary_fixed, factor.summary_fixed.iloc[:2])
    assert_within_sds(cox.summary_random[LEVELS], factor.summary_fixed.iloc[2:])
    np.testing.assert_allclose(cox.mlik, factor.mlik, rtol=1e-9)


@needs_engine
@pytest.mark.parametrize("control", [{"fixed": {"prec": 0.01}}, {"fixed": {"prec": {"default": 0.05, "x": 1.0}}}],
                         ids=["prec", "default prec"])
def test_the_levels_precision_is_the_fixed_effects_prior(run_parent, control):  # noqa: F811
    table = four_strata(expanded())
    model = {"response": "y", "fixed": ["x"]}
    cox = velmor.velmor(model=model, family="coxph", data=table, control=control, working_directory=str(run_parent))
    prec = control["fixed"]["prec"]
    assert_same_posterior(cox, poisson_form(table, model, run_parent, prec=prec if np.isscalar(prec)
                                            else prec["default"], control=control))


@needs_engine
@pytest.mark.parametrize("control", OWN_PRIORS.values(), ids=OWN_PRIORS.keys())
def test_a_prior_that_no_iid_has_keeps_the_levels_a_factor(run_parent, control):  # noqa: F811
    # A mean other than 0, a flat prior, or priors that differ by column: the levels are the
    # factor among the fixed effects with those priors, the first stratum the reference.
    table = four_strata(expanded())
    model = {"response": "y", "fixed": ["x"]}
    cox = velmor.velmor(model=model, family="coxph", data=table, control=control, working_directory=str(run_parent))
    factor = factor_form(table, model, run_parent, control=control)
    assert list(cox.summary_fixed.index) == ["(Intercept)", "x"] + [f"{LEVELS}{k}" for k in (2, 3, 4)]
    assert list(cox.summary_random) == ["baseline.hazard"]
    assert_within_sds(cox.summary_fixed, factor.summary_fixed)
    np.testing.assert_allclose(cox.mlik, factor.mlik, rtol=1e-9)
