"""Through velmor(...): forms of a model that must fit as their plain equivalent. An observation
matrix with a component without an id, a categorical with categories that no row holds, one
response vector per family without a data table, constr beside extra constraints, the long
spelling of extra constraints, and a Cox model derived from raw times with strata."""

import os
import warnings

import numpy as np
import pandas as pd
import pytest

import velmor
from driver_support import leftovers, run_parent  # noqa: F401
from random_support import read_sections

ENGINE = os.path.join(os.path.dirname(velmor.__file__), "bin", "keld")
needs_engine = pytest.mark.skipif(not os.access(ENGINE, os.X_OK), reason="the bundled engine is not built")

TAU = 4.0  # the noise precision, fixed
FIXED_ONE = {"prec": {"initial": 0.0, "fixed": True}}
CONTROL = {"family": {"hyper": {"prec": {"initial": np.log(TAU), "fixed": True}}},
           "fixed": {"prec": 0.01, "prec_intercept": 0.01}}


def fit(parent, model, data, **kwargs):
    kwargs.setdefault("family", "gaussian")
    kwargs.setdefault("control", CONTROL)
    return velmor.velmor(model=model, data=data, working_directory=str(parent), **kwargs)


def assert_same_fit(result, expected):
    assert result.collector_error is None and expected.collector_error is None
    pd.testing.assert_frame_equal(result.summary_fixed, expected.summary_fixed, rtol=1e-9, atol=1e-12)
    random, expected_random = result.summary_random or {}, expected.summary_random or {}
    assert [t.shape for t in random.values()] == [t.shape for t in expected_random.values()]
    for got, want in zip(random.values(), expected_random.values()):
        cols = ["mean", "sd", "0.025quant", "0.975quant"]
        np.testing.assert_allclose(got[cols].to_numpy(), want[cols].to_numpy(), rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(result.mlik, expected.mlik, rtol=1e-9)


@needs_engine
@pytest.mark.parametrize("with_id", [False, True], ids=["no id", "id 1..n"])
def test_observation_matrix_identity_equals_no_matrix(run_parent, with_id):  # noqa: F811
    # With A = I, a component with or without an id of its own has one value per column of A,
    # as without A it has one per row when its ids are 1..n.
    n = 12
    rng = np.random.default_rng(5)
    data = pd.DataFrame({"y": rng.normal(size=n) * 2 + 1, "i": np.arange(1, n + 1)})
    component = {"model": "iid", "hyper": FIXED_ONE}
    with_A = fit(run_parent, {"response": "y", "predictor": {"A": np.eye(n)},
                              "random": [dict(component, id="i") if with_id else component]}, data)
    plain = fit(run_parent, {"response": "y", "random": [dict(component, id="i")]}, data)
    means = next(iter(with_A.summary_random.values()))["mean"].to_numpy()
    assert np.abs(means).max() > 0.1
    assert_same_fit(with_A, plain)


@needs_engine
def test_a_category_that_no_row_holds_is_no_level(run_parent):  # noqa: F811
    rng = np.random.default_rng(6)
    g = pd.Categorical(np.repeat(["b", "c", "d"], 8), categories=["a", "b", "c", "d"])
    data = pd.DataFrame({"y": np.repeat([0.0, 1.0, 2.0], 8) + rng.normal(size=24) / 2, "g": g})
    model = {"response": "y", "fixed": ["1", "g"]}
    result = fit(run_parent, model, data)
    assert list(result.summary_fixed.index) == ["(Intercept)", "gc", "gd"]
    expected = fit(run_parent, model, data.assign(g=data["g"].cat.remove_unused_categories()))
    assert_same_fit(result, expected)
    assert list(data["g"].cat.categories) == ["a", "b", "c", "d"]  # the caller's frame is kept


@needs_engine
def test_one_response_vector_per_family_without_data(run_parent):  # noqa: F811
    rng = np.random.default_rng(8)
    missing = np.full(6, np.nan)
    first, second = np.r_[rng.normal(size=6) + 2, missing], np.r_[missing, rng.normal(size=6) - 2]
    control = dict(CONTROL, family=[CONTROL["family"], {"hyper": {"prec": {"initial": 0.0, "fixed": True}}}])
    families = ["gaussian", "gaussian"]
    model = {"response": [first, list(second)], "fixed": ["1"]}
    result = fit(run_parent, model, None, family=families, control=control)
    expected = fit(run_parent, {"response": ["u", "v"], "fixed": ["1"]}, {"u": first, "v": second},
                   family=families, control=control)
    assert_same_fit(result, expected)
    # The intercept against the closed form: precision-weighted mean of both families' rows.
    weights = np.r_[np.full(6, TAU), np.full(6, 1.0)]
    observed = np.r_[first[:6], second[6:]]
    mean = (weights @ observed) / (weights.sum() + 0.01)
    assert result.summary_fixed.loc["(Intercept)", "mean"] == pytest.approx(mean, abs=1e-8)
    assert isinstance(model["response"][1], list)


def test_response_vectors_of_different_lengths_ask_for_data(api, run_parent):  # noqa: F811
    with pytest.raises(api.VelmorError, match=r"^model\['response'\] holds one vector per family, of 4 and 3 values; "
                                              r".*Pass the responses as columns of `data`"):
        fit(run_parent, {"response": [np.ones(4), np.ones(3)]}, None, family=["gaussian", "poisson"], dry_run=True)
    assert leftovers(run_parent) == []


def constrained_posterior(Z, y, prior_precision, A, e):
    """Mean and sd of the latent vector of y = Z x + noise (precision TAU), x ~ N(0, Q^-1), under
    the constraints A x = e."""
    Q = np.diag(prior_precision) + TAU * Z.T @ Z
    S = np.linalg.inv(Q)
    mean = S @ (TAU * Z.T @ y)
    K = S @ A.T @ np.linalg.inv(A @ S @ A.T)
    return mean - K @ (A @ mean - e), np.sqrt(np.diag(S - K @ A @ S))


@needs_engine
@pytest.mark.parametrize("user, with_sum", [
    ({"A": [[1.0, 1.0, 0, 0, 0]], "e": [2.0]}, True),
    # The user's rows hold the sum already: it is not added a second time.
    ({"A": [[1.0, 1.0, 0, 0, 0], [1.0, 1.0, 1.0, 1.0, 1.0]], "e": [2.0, 0.0]}, False),
], ids=["C", "C with the sum"])
@pytest.mark.parametrize("spelling", ["extraconstr", "extraconstraint"])
def test_constr_beside_extra_constraints(run_parent, user, with_sum, spelling):  # noqa: F811
    K, per = 5, 4
    rng = np.random.default_rng(9)
    ids = np.repeat(np.arange(1, K + 1), per)
    y = 1 + 2 * rng.normal(size=K)[ids - 1] + rng.normal(size=K * per) / 2
    component = {"id": "a", "model": "iid", "constr": True, spelling: user, "hyper": FIXED_ONE}
    result = fit(run_parent, {"response": "y", "random": [component]}, pd.DataFrame({"y": y, "a": ids}))
    summary = result.summary_random["a"]
    C, e = np.atleast_2d(user["A"]), np.asarray(user["e"])
    assert summary["mean"].sum() == pytest.approx(0.0, abs=1e-8)
    np.testing.assert_allclose(C @ summary["mean"].to_numpy(), e, atol=1e-8)
    # Dense, over (intercept, effects); a constrained component carries the small diagonal 1e-4.
    if with_sum:
        C, e = np.vstack([C, np.ones(K)]), np.r_[e, 0.0]
    Z = np.column_stack([np.ones(K * per), np.eye(K)[ids - 1]])
    mean, sd = constrained_posterior(Z, y, np.r_[0.01, np.full(K, 1 + 1e-4)],
                                     np.column_stack([np.zeros(len(C)), C]), e)
    np.testing.assert_allclose(summary["mean"], mean[1:], atol=1e-8)
    np.testing.assert_allclose(summary["sd"], sd[1:], atol=1e-8)


def test_constr_beside_extra_constraints_per_replicate_and_as_the_model_says(dry):
    g = [1, 2, 3, 1, 2, 3]
    data = pd.DataFrame({"y": np.zeros(6), "g": g, "g2": g, "g3": g, "g4": g, "r": [1, 1, 1, 2, 2, 2]})
    extra = {"A": [[1.0, 0, 0]]}
    run = dry([{"id": "g", "model": "iid", "constr": True, "replicate": "r", "extraconstr": extra},
               {"id": "g2", "model": "rw1", "extraconstr": extra},  # the model's own constr
               {"id": "g3", "model": "iid", "extraconstr": extra},
               {"id": "g4", "model": "rw1", "constr": False, "extraconstr": extra}], data=data)
    with_sum = np.r_[1.0, 0, 0, 1, 1, 1, 0, 0]
    for k, expected in [(1, with_sum), (2, with_sum), (3, [1.0, 0, 0, 0]), (4, [1.0, 0, 0, 0])]:
        np.testing.assert_array_equal(run.file_of(k, "extraconstraint").reshape(-1), expected)
        assert run.section(k)["constr"] in ("0", "false", "False")
    assert run.section(1)["nrep"] == "2"


def test_both_spellings_of_extra_constraints_are_refused(api, dry):
    with pytest.raises(api.VelmorError, match="^Random component 'g': its extra constraints are given twice, as "
                                              "'extraconstr' and as 'extraconstraint'; give them once.$"):
        dry([{"id": "g", "extraconstr": {"A": [1.0, 0, 0]}, "extraconstraint": {"A": [0, 1.0, 0]}}],
            data=pd.DataFrame({"y": np.zeros(6), "g": [1, 2, 3, 1, 2, 3]}))


@pytest.mark.parametrize("ids, message", [
    ([1, 2, 7, 1, 2, 9], "Random component 'g': 2 rows have ids that match no entry of its 'values' (7.0, 9.0); "
                         "these rows get no effect of this component."),
    ([7, 8, 9, 10, 11, 12], "Random component 'g': 6 rows have ids that match no entry of its 'values' "
                            "(first: 7.0, 8.0, 9.0, 10.0, 11.0); these rows get no effect of this component."),
])
def test_ids_that_match_no_value_are_counted_in_one_warning(dry, ids, message):
    data = pd.DataFrame({"y": np.zeros(6), "g": ids})
    with pytest.warns(RuntimeWarning) as caught:
        run = dry([{"id": "g", "values": [1, 2, 3]}], data=data)
    assert [str(w.message) for w in caught] == [message]
    positions = [p for _, p in run.file_of(1, "covariates")]
    assert positions == [0 if i == 1 else 1 if i == 2 else -1 for i in ids]


def test_ids_that_all_match_give_no_warning(dry):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        dry([{"id": "g", "values": [1, 2, 3, 4]}], data=pd.DataFrame({"y": np.zeros(6), "g": [1, 2, 3, 1, 2, 3]}))


@pytest.fixture
def dry(run_parent):  # noqa: F811
    from random_support import DryRun

    def run(random, data, **kwargs):
        result = velmor.velmor(model={"response": "y", "random": random}, family="gaussian", data=data,
                               dry_run=True, keep=True, working_directory=str(run_parent), **kwargs)
        return DryRun(result)

    return run


COX_MESSAGE = ("family='coxph': the columns 'E..coxph' and 'baseline.hazard' were derived from 'time' and 'event' "
               "in their minimal form")


@needs_engine
@pytest.mark.parametrize("stratified", [False, True], ids=["unstratified", "stratified"])
def test_cox_derived_from_raw_times(run_parent, stratified):  # noqa: F811
    rng = np.random.default_rng(11)
    n = 30
    raw = pd.DataFrame({"time": np.round(rng.exponential(size=n), 1) + 0.1, "event": rng.integers(0, 2, n),
                        "x": rng.normal(size=n)})
    if stratified:
        raw["strata"] = np.where(rng.normal(size=n) > 0, "high", "low")
    given = raw.copy()
    with pytest.warns(RuntimeWarning) as caught:
        cox = fit(run_parent, {"response": "event", "fixed": ["x"]}, raw, family="coxph", control=None)
    assert [str(w.message)[:len(COX_MESSAGE)] for w in caught] == [COX_MESSAGE]
    pd.testing.assert_frame_equal(raw, given)
    # The same Poisson model written out: a step per distinct time, exposure 1, strata numbered
    # from 1 as replicates, and the level of each stratum but the first an iid of the fixed
    # effects' prior, N(0, 1/0.001).
    steps = np.searchsorted(np.unique(raw["time"]), raw["time"]) + 1
    hazard = {"id": "baseline.hazard", "model": "rw1", "constr": True}
    table = raw.assign(**{"baseline.hazard": steps})
    random = [hazard]
    if stratified:
        hazard["replicate"] = np.where(raw["strata"] == "high", 1, 2)
        table["baseline.hazard.stratum"] = np.where(hazard["replicate"] > 1, hazard["replicate"], np.nan)
        random.append({"id": "baseline.hazard.stratum", "model": "iid",
                       "hyper": {"prec": {"initial": np.log(0.001), "fixed": True}}})
    poisson = fit(run_parent, {"response": "event", "fixed": ["x"], "random": random}, table,
                  family="poisson", E=np.ones(n), control=None)
    assert_same_fit(cox, poisson)
    assert len(cox.summary_random["baseline.hazard"]) == len(np.unique(raw["time"])) * (2 if stratified else 1)


@needs_engine
@pytest.mark.parametrize("model", ["rw1", "rw2", "besag"])
@pytest.mark.parametrize("log_ratio", [0.0, 12.0])
def test_constr_written_out_is_the_models_own(run_parent, model, log_ratio):  # noqa: F811
    # The sum-to-zero constraint is the default of these models; writing it out (which makes the
    # driver add its small diagonal) fits the same model.
    n = 30
    rng = np.random.default_rng(12)
    t = np.arange(1, n + 1)
    data = pd.DataFrame({"y": 0.1 * t + np.sin(t / 4) + rng.normal(size=n) / 2, "t": t})
    component = {"id": "t", "model": model, "hyper": {"prec": {"initial": np.log(TAU) + log_ratio, "fixed": True}}}
    if model == "besag":
        chain = np.diag(np.ones(n - 1), 1)
        component["graph"] = chain + chain.T
    control = dict(CONTROL, compute={"mlik": True})
    default = fit(run_parent, {"response": "y", "random": [component]}, data, control=control)
    written = fit(run_parent, {"response": "y", "random": [dict(component, constr=True)]}, data, control=control)
    assert_same_fit(written, default)
