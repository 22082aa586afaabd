"""Through velmor(...): every spelling of a fixed-effect term fits as its plain form (one design
column per label, one intercept), and settings that name data columns are checked before
anything is written."""

import os

import numpy as np
import pandas as pd
import pytest

import velmor
from driver_support import leftovers, run_parent  # noqa: F401

ENGINE = os.path.join(os.path.dirname(velmor.__file__), "bin", "keld")
N = 30
TAU, PRIOR = 4.0, 0.01


@pytest.fixture
def data():
    rng = np.random.default_rng(2)
    g = np.array(list("abc") * (N // 3))
    y = 1.0 + (g == "b") * 0.5 - (g == "c") * 1.0 + rng.normal(size=N) / 2.0
    return pd.DataFrame({"y": y, "g": g, "gb": rng.normal(size=N), "c": np.repeat([1, 2], N // 2)})


def conjugate_posterior(X, y):
    """Mean and sd of the fixed effects of a gaussian model with known precision TAU and
    independent normal priors of precision PRIOR."""
    precision = TAU * X.T @ X + PRIOR * np.eye(X.shape[1])
    covariance = np.linalg.inv(precision)
    return covariance @ (TAU * X.T @ y), np.sqrt(np.diag(covariance))


@pytest.mark.skipif(not os.access(ENGINE, os.X_OK), reason="the bundled engine is not built")
@pytest.mark.parametrize("fixed", [
    ["g"],
    ["g", "g"],
    ["g", " g ", "1"],
    [("intercept", True), "g"],
    ["g", (" Intercept ", True)],
    [("(Intercept)", np.ones(N)), "g"],
], ids=repr)
def test_every_spelling_fits_as_the_plain_form(run_parent, data, fixed):  # noqa: F811
    result = velmor.velmor(model={"response": "y", "fixed": fixed}, family="gaussian", data=data,
                           working_directory=str(run_parent),
                           control={"fixed": {"prec": PRIOR, "prec_intercept": PRIOR},
                                    "family": {"hyper": {"prec": {"initial": np.log(TAU), "fixed": True}}}})
    assert result.collector_error is None
    summary = result.summary_fixed
    assert sorted(summary.index) == ["(Intercept)", "gb", "gc"]
    g = data["g"].to_numpy()
    X = np.column_stack([np.ones(N), g == "b", g == "c"]).astype(float)
    mean, sd = conjugate_posterior(X, data["y"].to_numpy())
    order = [["(Intercept)", "gb", "gc"].index(name) for name in summary.index]
    np.testing.assert_allclose(summary["mean"].to_numpy(), mean[order], rtol=0, atol=1e-8)
    np.testing.assert_allclose(summary["sd"].to_numpy(), sd[order], rtol=0, atol=1e-8)


def dry_run(parent, data, model, control=None):
    return velmor.velmor(model=dict({"response": "y"}, **model), family="gaussian", data=data, dry_run=True,
                         keep=True, working_directory=str(parent), control=control)


@pytest.mark.parametrize("model, control, message", [
    ({"fixed": ["gb", "g"]}, None,
     "Fixed term label 'gb' is already used by another column; give these values a name of their own."),
    ({"fixed": ["g", "gb"]}, None,
     "Fixed term label 'gb' is already used by another column; give these values a name of their own."),
    ({"fixed": [("(Intercept)", np.arange(N)), "g", "1"]}, None,
     "Fixed term label '(Intercept)' is already used by another column; give these values a name of their own."),
    ({}, {"predictor": {"cross": "nope"}},
     "Failed to expand control.predictor['cross']: control.predictor['cross'] 'nope' names no column of the data "
     "table; expected a column name or a vector of 30 (n+m) values."),
    ({}, {"predictor": {"cross": ["no", "pe"]}},
     "Failed to expand control.predictor['cross']: control.predictor['cross'] ['no', 'pe'] names no column of the "
     "data table; expected a column name or a vector of 30 (n+m) values."),
    ({}, {"predictor": {"cross": [1, 2, 3]}},
     "Failed to expand control.predictor['cross']: control.predictor['cross'] has 3 values, expected 30 (n+m)."),
    ({}, {"compute": {"control_gcpo": {"selection": "nope"}}},
     "Failed to expand control.compute.control_gcpo: gcpo field 'selection' = 'nope' names no column of the data "
     "table; expected a column name, a mask or 1-based row positions."),
    ({}, {"compute": {"control_gcpo": {"group.selection": "nope"}}},
     "Failed to expand control.compute.control_gcpo: gcpo field 'group.selection' = 'nope' names no column of the "
     "data table; expected a column name, a mask or 1-based row positions."),
    ({}, {"predictor": {"cross": np.array(["no", "pe"])}},
     "Failed to expand control.predictor['cross']: control.predictor['cross'] ['no', 'pe'] names no column of the "
     "data table; expected a column name or a vector of 30 (n+m) values."),
    ({}, {"predictor": {"cross": [[1, 2], [3]]}},
     "Failed to expand control.predictor['cross']: control.predictor['cross'] cannot be read as a vector; expected a "
     "column name or a vector of 30 (n+m) values."),
    ({}, {"predictor": {"cross": [{"a": 1}] * N}},
     "Failed to expand control.predictor['cross']: control.predictor['cross'] holds values that are not numbers; "
     "expected a column name or a vector of 30 (n+m) values."),
    ({}, {"compute": {"control_gcpo": {"selection": ["a", "b"]}}},
     "Failed to expand control.compute.control_gcpo: gcpo field 'selection' = ['a', 'b'] is no mask or list of "
     "1-based row positions; expected a column name, a mask or 1-based row positions."),
    ({}, {"compute": {"control_gcpo": {"group_selection": "nope"}}},
     "Failed to expand control.compute.control_gcpo: gcpo field 'group.selection' = 'nope' names no column of the "
     "data table; expected a column name, a mask or 1-based row positions."),
    ({}, {"compute": {"control_gcpo": {"group_selection": "c", "group.selection": "c"}}},
     "Failed to expand control.compute.control_gcpo: the group selection is given twice, as 'group.selection' and "
     "as 'group_selection'; give it once."),
], ids=["numeric then factor", "factor then numeric", "two intercepts", "cross name", "cross names",
        "cross length", "selection", "group selection", "cross names as an array", "cross uneven",
        "cross of objects", "selection of texts", "group selection spelled with _", "group selection twice"])
def test_refused_before_anything_is_written(api, run_parent, data, model, control, message):  # noqa: F811
    with pytest.raises(api.VelmorError) as err:
        dry_run(run_parent, data, model, control)
    assert str(err.value) == message
    assert leftovers(run_parent) == []


@pytest.mark.parametrize("cross", ["c", ["nope", "c"], np.array(["nope", "c"]), tuple(["nope"] * N)[:-1] + ("c",)],
                         ids=["name", "names", "names as an array", "n names"])
@pytest.mark.parametrize("gcpo", [{"selection": "c", "group.selection": "gb"}, {"group_selection": "gb"}],
                         ids=["dotted", "underscored"])
def test_cross_and_selection_given_as_columns_are_written(run_parent, data, cross, gcpo):  # noqa: F811
    from random_support import read_sections

    result = dry_run(run_parent, data, {"fixed": ["g"]},
                     {"predictor": {"cross": cross}, "compute": {"control_gcpo": dict(gcpo, enable=True)}})
    sections = read_sections(os.path.join(result.keld_dir, "Model.ini"))
    assert sections["Predictor"]["cross"].split() == [str(v) for v in data["c"]]
    problem = sections["KELD.Problem"]
    assert problem["gcpo.group.selection"].split() == [str(k + 1) for k in np.flatnonzero(data["gb"] != 0)]
    if "selection" in gcpo:
        assert problem["gcpo.selection"].split() == [str(k) for k in range(1, N + 1)]
    assert "gcpo.group_selection" not in problem


def test_index_tables_are_handed_to_the_writer_column_major(run_parent, data, monkeypatch):  # noqa: F811
    # The fixed effects' tables and the link table are (row, value) pairs stored column by
    # column: the writer gets them column-major, with the values of the stacked pairs.
    import velmor._api as api

    tables = {}

    def capture(matrix, path):
        tables[os.path.basename(path)] = matrix
        return real(matrix, path)

    real = api.write_trellan_file
    monkeypatch.setattr(api, "write_trellan_file", capture)
    link = np.where(np.arange(N) % 2 == 0, 1.0, np.nan)
    result = velmor.velmor(model={"response": "y", "fixed": ["gb", "c"]}, family="gaussian", data=data,
                           working_directory=str(run_parent), dry_run=True, keep=True,
                           control={"predictor": {"link": link}})
    rows = np.arange(N, dtype=np.float64)
    expected = {f"fixed-{j + 1}.dat": np.column_stack([rows, result.model_matrix[:, j]]) for j in range(3)}
    expected["link-fitted-values.dat"] = np.column_stack([rows, link - 1.0])
    for name, table in expected.items():
        assert tables[name].flags.f_contiguous and tables[name].dtype == np.float64, name
        np.testing.assert_array_equal(tables[name], table, err_msg=name)


@pytest.mark.parametrize("column", [
    np.tile([True, False], N // 2),
    np.arange(N, dtype=np.uint8),
    np.linspace(-1.0, 1.0, N, dtype=np.float32),
    np.where(np.arange(N) % 4 == 0, np.nan, np.arange(N, dtype=float)),
], ids=["bool", "uint8", "float32", "float64 with NaN"])
def test_numeric_columns_read_directly_match_their_conversion(run_parent, data, monkeypatch, column):  # noqa: F811
    # A column of numbers is read as to_numeric would give it back; with to_numeric replaced,
    # the conversion itself runs, and both give the same design and covariate file.
    frame = data.assign(z=column, w=column)

    def fit():
        result = velmor.velmor(model={"response": "y", "fixed": ["z"], "random": [{"id": "c", "model": "iid",
                                                                                    "weights": "w"}]},
                               family="gaussian", data=frame, working_directory=str(run_parent), dry_run=True,
                               keep=True)
        files = os.path.join(result.keld_dir, "data.files")
        return result.model_matrix, {name: open(os.path.join(files, name), "rb").read() for name in os.listdir(files)}

    direct = fit()
    converted = pd.to_numeric
    monkeypatch.setattr(pd, "to_numeric", lambda *args, **kwargs: converted(*args, **kwargs))
    written = fit()
    np.testing.assert_array_equal(direct[0], written[0])
    assert direct[0].dtype == np.float64
    assert {k: v for k, v in direct[1].items() if not k.startswith("offset")} == \
        {k: v for k, v in written[1].items() if not k.startswith("offset")}
