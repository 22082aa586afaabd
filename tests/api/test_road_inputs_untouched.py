"""A fit or a dry run through velmor(...) leaves every object the caller passed exactly as it
was: the model description, the control tree with its nested hyperparameter records, the
family list and the data (a data frame or a dictionary)."""

import copy
import os

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import velmor
from driver_support import leftovers, run_parent  # noqa: F401
from random_support import read_sections

ENGINE = os.path.join(os.path.dirname(velmor.__file__), "bin", "keld")
N = 12


def assert_same(after, before, where="value"):
    """`after` holds what `before` (a deep copy taken earlier) holds, container by container."""
    assert type(after) is type(before), where
    if isinstance(before, pd.DataFrame):
        pd.testing.assert_frame_equal(after, before, obj=where)
    elif isinstance(before, pd.Series):
        pd.testing.assert_series_equal(after, before, obj=where)
    elif sp.issparse(before):
        assert after.format == before.format and after.shape == before.shape, where
        np.testing.assert_array_equal(after.toarray(), before.toarray(), err_msg=where)
    elif isinstance(before, np.ndarray):
        assert after.dtype == before.dtype, where
        np.testing.assert_array_equal(after, before, err_msg=where)
    elif isinstance(before, dict):
        assert list(after) == list(before), where
        for key in before:
            assert_same(after[key], before[key], f"{where}[{key!r}]")
    elif isinstance(before, (list, tuple)):
        assert len(after) == len(before), where
        for k, (a, b) in enumerate(zip(after, before)):
            assert_same(a, b, f"{where}[{k}]")
    elif isinstance(before, float) and np.isnan(before):
        assert np.isnan(after), where
    else:
        assert after == before, where


def table():
    rng = np.random.default_rng(5)
    return pd.DataFrame({
        "y": rng.normal(size=N), "y2": rng.normal(size=N), "x": rng.normal(size=N),
        "g": pd.Series(list("abc") * 4), "idx": np.tile([1, 2, 3, 4], 3), "rep": np.repeat([1, 2, 3], 4),
        "cross": np.repeat([1, 2], 6), "sel": np.tile([0, 1], 6),
    })


def random_terms():
    return [
        {"id": "idx", "model": "iid", "hyper": {"prec": {"prior": "loggamma", "param": [1.0, 5e-5]}},
         "extraconstr": {"A": np.ones((1, 4)), "e": [0.0]}, "replicate": "rep"},
        {"id": np.tile([1.0, 2.0], 6), "model": "rw1", "hyper": [{"prior": "loggamma", "param": [1.0, 0.01]}],
         "replicate": np.repeat([1, 2], 6), "constr": True},
    ]


def with_nan(A):
    A = A.copy()
    A[0, 1] = np.nan
    return A


# Each case: (model, family, control) around the common data, built anew for every test; "fits"
# marks those the bundled engine can run.
def cases():
    return {
        "control A beside a model predictor section": dict(
            model={"response": "y", "fixed": ["x", "g"], "predictor": {"compute": True}},
            control={"predictor": {"A": with_nan(np.eye(N))}, "compute": {"dic": True}}, fits=True),
        "control A as triplets": dict(
            model={"response": "y", "fixed": ["x"], "predictor": {"A": None, "compute": True}},
            control={"predictor": {"A": [(k + 1, k + 1, 1.0) for k in range(N)], "cross": "cross"}}, fits=False),
        "model A": dict(
            model={"response": "y", "fixed": ["1", "x"], "predictor": {"A": sp.csr_matrix(with_nan(np.eye(N)))}},
            control={"compute": {"control_gcpo": {"enable": False, "selection": "sel"}}}, fits=True),
        "prior aliases": dict(
            model={"response": "y", "fixed": [("intercept", True), "x"]},
            control={"family": {"hyper": {"prec": {"prior": "PC.DOF", "param": [1.0, 0.5]}}}}, fits=False),
        "per-family controls": dict(
            model={"response": ["y", "y2"], "fixed": ["x"]}, family=["gaussian", "gaussian"],
            control={"family": [{"hyper": {"prec": {"prior": " pc.mgamma ", "param": [1.0]}}},
                                {"hyper": [{"prior": "pc.alphaw", "param": [2.0]}], "link": "identity"}]},
            fits=False),
        "random components": dict(
            model={"response": "y", "fixed": ["x"], "random": random_terms()},
            control={"family": {"hyper": {"prec": {"prior": "loggamma", "param": [1.0, 5e-5]}}},
                     "fixed": {"prec": 0.01}}, fits=True),
    }


def run(parent, case, data, dry_run):
    kwargs = dict(model=case["model"], family=case.get("family", "gaussian"), control=case["control"])
    before = copy.deepcopy(kwargs)
    data_before = copy.deepcopy(data)
    result = velmor.velmor(data=data, working_directory=str(parent), dry_run=dry_run, **kwargs)
    for name, value in kwargs.items():
        assert_same(value, before[name], name)
    assert_same(data, data_before, "data")
    return result


@pytest.mark.parametrize("as_dict", [False, True], ids=["data frame", "dict"])
@pytest.mark.parametrize("name", list(cases()))
def test_dry_runs_leave_the_inputs_as_they_were(run_parent, name, as_dict):  # noqa: F811
    data = table()
    if as_dict:
        data = {k: data[k].to_numpy() for k in data}
    run(run_parent, cases()[name], data, dry_run=True)
    assert leftovers(run_parent) == []


@pytest.mark.skipif(not os.access(ENGINE, os.X_OK), reason="the bundled engine is not built")
@pytest.mark.parametrize("name", [name for name, case in cases().items() if case["fits"]])
def test_fits_leave_the_inputs_as_they_were(run_parent, name):  # noqa: F811
    result = run(run_parent, cases()[name], table(), dry_run=False)
    assert result.collector_error is None and result.summary_fixed is not None


def test_a_second_run_with_the_same_model_takes_the_new_control_matrix(run_parent):  # noqa: F811
    model = {"response": "y", "predictor": {"compute": True}}
    rows = []
    for m in (N, 6):
        A = np.zeros((m, N))
        A[np.arange(m), np.arange(m)] = 1.0
        result = velmor.velmor(model=model, family="gaussian", data=table().iloc[:m], dry_run=True, keep=True,
                               working_directory=str(run_parent), control={"predictor": {"A": A}})
        rows.append(read_sections(os.path.join(result.keld_dir, "Model.ini"))["Predictor"]["m"])
    assert rows == [str(N), "6"]


@pytest.mark.parametrize("section", [
    {"A": np.array([[1.0, np.nan], [np.inf, 0.0]])},
    {"A": [(1, 1, 2.0), (2, 2, np.nan)], "compute": False},
])
def test_control_sections_copy_both_predictor_sections(api, section):
    control = {"predictor": section}
    model = {"response": "y", "predictor": {"compute": True}}
    before = copy.deepcopy((control, model))
    ctrl, out = api._process_control_sections(control, model, None)
    assert_same((control, model), before)
    assert ctrl["predictor"] is not section and out["predictor"] is not model["predictor"]
    assert out["predictor"]["A"] is ctrl["predictor"]["A"] and out["predictor"]["compute"] is True
    assert np.isfinite(ctrl["predictor"]["A"].toarray() if sp.issparse(ctrl["predictor"]["A"])
                       else ctrl["predictor"]["A"]).all()
