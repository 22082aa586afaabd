"""Through velmor(...): a missing value is missing in every form a user marks it (NaN, a masked
entry of a numpy masked array, None, pandas' NA), wherever a vector is read, and each form fits
as the same value NaN in a data-frame column does; with an observation matrix every family's
response has one value per row of A."""

import os

import numpy as np
import pandas as pd
import pytest

import velmor
from driver_support import leftovers, run_parent  # noqa: F401
from random_support import DryRun

ENGINE = os.path.join(os.path.dirname(velmor.__file__), "bin", "keld")
needs_engine = pytest.mark.skipif(not os.access(ENGINE, os.X_OK), reason="the bundled engine is not built")

TAU = 4.0  # the noise precision of the first family, fixed; the second's is 1
CONTROL = {"family": {"hyper": {"prec": {"initial": np.log(TAU), "fixed": True}}}, "fixed": {"prec_intercept": 0.0}}
TWO_FAMILIES = dict(CONTROL, family=[CONTROL["family"], {"hyper": {"prec": {"initial": 0.0, "fixed": True}}}])


def marked(values, missing, form):
    """`values` with the entries at the positions `missing` marked missing in `form`."""
    values = np.asarray(values, dtype=float)
    if form == "masked":
        return np.ma.masked_array(np.where(missing, -250.0, values), mask=missing)
    if form == "nullable":
        return pd.array(np.where(missing, np.nan, values), dtype="Float64")
    marker = {"NaN": np.nan, "None": None, "pd.NA": pd.NA}[form]
    return [marker if m else v for v, m in zip(values.tolist(), missing)]


FORMS = ["NaN", "masked", "None", "pd.NA", "nullable"]


def fit(run_parent, model, data=None, **kwargs):  # noqa: F811
    kwargs.setdefault("control", CONTROL)
    kwargs.setdefault("family", "gaussian")
    result = velmor.velmor(model=model, data=data, working_directory=str(run_parent), **kwargs)
    assert result.collector_error is None
    return result


@needs_engine
@pytest.mark.parametrize("form", FORMS)
def test_a_response_with_missing_entries_without_data(run_parent, form):  # noqa: F811
    y, missing = np.array([1.0, 2.0, 3.0, 7.0, 4.0]), np.array([False, False, True, True, False])
    result = fit(run_parent, {"response": marked(y, missing, form), "fixed": ["1"]})
    frame = fit(run_parent, {"response": "y", "fixed": ["1"]}, pd.DataFrame({"y": np.where(missing, np.nan, y)}))
    pd.testing.assert_frame_equal(result.summary_fixed, frame.summary_fixed, rtol=1e-12, atol=1e-12)
    # A flat prior: the intercept is the mean of the observed values, with sd 1 / sqrt(TAU k).
    observed = y[~missing]
    assert result.summary_fixed.loc["(Intercept)", "mean"] == pytest.approx(observed.mean(), abs=1e-10)
    assert result.summary_fixed.loc["(Intercept)", "sd"] == pytest.approx((TAU * observed.size) ** -0.5, abs=1e-10)


@needs_engine
@pytest.mark.parametrize("form", FORMS)
def test_one_response_per_family_with_missing_entries_without_data(run_parent, form):  # noqa: F811
    rng = np.random.default_rng(8)
    values = np.r_[rng.normal(size=4) + 2, rng.normal(size=4) - 2]
    first, second = np.arange(8) >= 4, np.arange(8) < 4  # the missing entries of each family
    model = {"response": [marked(values, first, form), marked(values, second, form)], "fixed": ["1"]}
    result = fit(run_parent, model, family=["gaussian", "gaussian"], control=TWO_FAMILIES)
    assert len(result.summary_linear_predictor) == 8
    frame = pd.DataFrame({"u": np.where(first, np.nan, values), "v": np.where(second, np.nan, values)})
    expected = fit(run_parent, {"response": ["u", "v"], "fixed": ["1"]}, frame, family=["gaussian", "gaussian"],
                   control=TWO_FAMILIES)
    pd.testing.assert_frame_equal(result.summary_fixed, expected.summary_fixed, rtol=1e-12, atol=1e-12)
    # The precision-weighted mean of both families' observed values.
    weights = np.where(np.arange(8) < 4, TAU, 1.0)
    assert result.summary_fixed.loc["(Intercept)", "mean"] == pytest.approx(weights @ values / weights.sum(), abs=1e-10)


# Each case: the model's entries and the call's keywords built from a vector with missing
# entries, and the vector's values (numbers from 1 where the vector counts or numbers something);
# the run must be that of the same vector with NaN in a data-frame column: the same files, or the
# same refusal (likelihood weights are needed for every observed row).
VALUES, NUMBERS, ONES = [0.5, 2.0, 1.5, 3.0], [1.0, 3.0, 2.0, 3.0], [1.0, 1.0, 1.0, 1.0]
VECTOR_CASES = {
    "intercept": (lambda v: ({"intercept": v}, {}), VALUES),
    "named fixed values": (lambda v: ({"fixed": ["1", ("x", v)]}, {}), VALUES),
    "unnamed fixed vector": (lambda v: ({"fixed": ["1", v]}, {}), VALUES),
    "fixed series": (lambda v: ({"fixed": ["1", pd.Series(v, name="x")]}, {}), VALUES),
    "offset": (lambda v: ({"offset": v}, {}), VALUES),
    "offset keyword": (lambda v: ({}, {"offset": v}), VALUES),
    "offset_obs with A": (lambda v: ({"offset_obs": v, "predictor": {"A": np.eye(4)}}, {}), VALUES),
    "linear covariate": (lambda v: ({"random": [{"id": "x", "model": "linear", "covariate": v}]}, {}), VALUES),
    "likelihood weights": (lambda v: ({}, {"weights": v}), VALUES),
    "Ntrials": (lambda v: ({}, {"family": "binomial", "Ntrials": v}), [4.0, 4.0, 5.0, 4.0]),
    "scale": (lambda v: ({}, {"scale": v}), VALUES),
    "strata": (lambda v: ({}, {"strata": v}), NUMBERS),
    "lp_scale": (lambda v: ({}, {"lp_scale": v}), NUMBERS),
    "predictor link": (lambda v: ({}, {"control": {"predictor": {"link": v}}}), ONES),
    # A missing weight is 0: the row carries none of the component's value.
    "component weights": (lambda v: ({"random": [{"model": "iid", "weights": v}]}, {}), VALUES),
    # A missing value is no value: the component has the others.
    "component values": (lambda v: ({"random": [{"id": [0.5, 1.5, 3.0, 1.5], "model": "rw1", "values": v}]}, {}),
                         VALUES),
    "id vector": (lambda v: ({"random": [{"id": v}]}, {}), NUMBERS),
    "replicate vector": (lambda v: ({"random": [{"model": "iid", "replicate": v}]}, {}), NUMBERS),
    "group vector": (lambda v: ({"random": [{"model": "iid", "group": v}]}, {}), NUMBERS),
    "clinear covariate": (lambda v: ({"random": [{"id": "c", "model": "clinear", "covariate": v}]}, {}), VALUES),
}


@pytest.mark.parametrize("form", ["masked", "None", "pd.NA", "nullable"])
@pytest.mark.parametrize("case", VECTOR_CASES)
def test_missing_entries_of_a_vector_are_those_of_a_data_frames_nan(run_parent, case, form):  # noqa: F811
    build, values = VECTOR_CASES[case]
    values, missing = np.array(values), np.array([False, True, False, False])

    def outcome(vector):
        model, kwargs = build(vector)
        try:
            run = DryRun(velmor.velmor(model=dict({"response": "y"}, **model), data=pd.DataFrame({"y": [1.0, 3, 2, 0]}),
                                       dry_run=True, keep=True, working_directory=str(run_parent), **kwargs))
        except Exception as error:  # the same refusal for both forms
            return type(error), str(error)
        offset = next(n for n in run.files() if n.startswith("offset-"))
        return {name: run.table(offset if name == "offset" else name).tolist()
                for name in ["offset"] + [n for n in run.files() if n != offset]}

    # NaN where the files hold it is NaN in both runs
    np.testing.assert_equal(outcome(marked(values, missing, form)),
                            outcome(pd.Series(np.where(missing, np.nan, values))))


@pytest.mark.parametrize("form", ["masked", "None", "pd.NA", "nullable"])
def test_the_preparation_steps_read_missing_entries_as_nan(api, form):
    values, missing = np.array([0.5, 2.0, 1.5]), np.array([False, True, False])
    vector = marked(values, missing, form)
    table, model = api._normalize_data_and_model({"response": vector}, None)
    np.testing.assert_array_equal(table["y"], [0.5, np.nan, 1.5])
    assert model["response"] == "y"
    # Missing values of the intercept and of the design count as 0.
    assert api._apply_intercept_rule([], vector, 3)[0][1].tolist() == [0.5, 0.0, 1.5]
    X, names = api._expand_fixed_matrix(None, [("x", vector), pd.Series(vector, name="s")], 3)
    assert names == ["x", "s"] and X.tolist() == [[0.5, 0.5], [0.0, 0.0], [1.5, 1.5]]


def test_a_masked_exposure_is_refused_as_a_missing_one(run_parent, api):  # noqa: F811
    y, missing = [1.0, 2.0, 0.0], np.array([False, True, False])
    messages = []
    for E in (marked([1.0, 2.0, 3.0], missing, "masked"), np.array([1.0, np.nan, 3.0])):
        with pytest.raises(api.VelmorError) as info:
            velmor.velmor(model={"response": y}, family="poisson", E=E, dry_run=True,
                          working_directory=str(run_parent))
        messages.append(str(info.value))
    assert messages[0] == messages[1] == ("velmor safety check: 'E' (exposure) must be strictly positive; found "
                                          "invalid values: [nan].")


@pytest.mark.parametrize("with_data", [False, True], ids=["values", "column names"])
def test_each_familys_response_has_one_value_per_row_of_A(run_parent, api, with_data):  # noqa: F811
    A = np.kron(np.eye(4), [[0.5, 0.5]])[:, :6]  # 4 rows, 6 columns
    first, second = np.r_[1.0, 2.0, np.nan, np.nan, np.nan, np.nan], np.r_[np.nan, np.nan, 3.0, 4.0, 5.0, 6.0]
    model = {"predictor": {"A": A}, "fixed": ["1"]}
    if with_data:
        data, model["response"] = pd.DataFrame({"u": first, "v": second}), ["u", "v"]
    else:
        data, model["response"] = None, [first, second]
    with pytest.raises(api.VelmorError, match=r"^Length of the response of family 1 \(len=6\) must equal rows of A "
                                              r"\(m=4\)\.$"):
        velmor.velmor(model=model, data=data, family=["gaussian", "poisson"], dry_run=True,
                      working_directory=str(run_parent))
    assert leftovers(run_parent) == []


@needs_engine
def test_one_response_per_family_of_A_rows_fits(run_parent):  # noqa: F811
    # Two families observing the rows of A = I: the same fit as without A.
    values = np.r_[1.0, 2.0, 3.0, -1.0, -2.0, -3.0]
    first, second = np.where(np.arange(6) < 3, values, np.nan), np.where(np.arange(6) >= 3, values, np.nan)
    model = {"response": [first, second], "fixed": ["1"]}
    families = ["gaussian", "gaussian"]
    with_A = fit(run_parent, dict(model, predictor={"A": np.eye(6)}), family=families, control=TWO_FAMILIES)
    plain = fit(run_parent, model, family=families, control=TWO_FAMILIES)
    pd.testing.assert_frame_equal(with_A.summary_fixed, plain.summary_fixed, rtol=1e-10, atol=1e-12)
