"""A Cox model turned into a Poisson model with a baseline hazard."""

import numpy as np
import pandas as pd
import pytest

NEEDS_COLUMNS = ("Cox PH hazard flow requires pre-expanded data with columns ['E..coxph','baseline.hazard'] "
                 "or raw survival columns ['time','event'] to auto-expand.")


@pytest.fixture
def expanded():
    return pd.DataFrame({"E..coxph": [1, 2, 0.5], "baseline.hazard": [1, 1, 2]})


@pytest.mark.parametrize("fams", [["gaussian"], [], ["Coxph"], ["gaussian", "coxph"]])
def test_not_converted(api, expanded, fams):
    model = {"random": []}
    got = api._prepare_coxph_flow(model, fams, expanded, {})
    assert got[0] is model and got[1] is fams and got[2] is None and got[3] is expanded


def test_pre_expanded_table(api, expanded):
    model = {"response": "y"}
    out, fams, E, table = api._prepare_coxph_flow(model, ["coxph", "gaussian"], expanded, {"hazard": {}})
    assert fams == ["poisson", "gaussian"] and table is expanded
    np.testing.assert_array_equal(E, [1, 2, 0.5])
    assert out["random"] == [{"id": "baseline.hazard", "model": "rw1"}] and "random" not in model


@pytest.mark.parametrize("section, component", [
    ({"model": "RW2", "constr": 1, "diagonal": None, "scale_model": 0},
     {"model": "rw2", "constr": True, "scale.model": False}),
    ({"scale.model": True, "scale_model": False}, {"model": "rw1", "scale.model": True}),
    ({"constr": None, "diagonal": 0.01}, {"model": "rw1", "constr": False, "diagonal": 0.01}),
    (None, {"model": "rw1"}),
])
def test_hazard_section_keys(api, expanded, section, component):
    out = api._prepare_coxph_flow({}, ["coxph"], expanded, {"hazard": section})[0]
    assert out["random"][-1] == {"id": "baseline.hazard", **component}
    assert list(out["random"][-1]) == ["id", *component]


def test_columns_derived_in_a_copy(api):
    df = pd.DataFrame({"time": [5, 2, 5, 9], "event": [1, 0, 1, 1], "E..coxph": [3.0, 3, 3, 3],
                       "strata": ["b", "a", "b", None]})
    before = df.copy()
    given_random = [{"id": "u"}, {"id": "v"}]
    out, fams, E, table = api._prepare_coxph_flow({"random": given_random}, ["coxph"], df, {})
    pd.testing.assert_frame_equal(df, before)
    assert table is not df
    assert table["baseline.hazard"].tolist() == [2, 1, 2, 3]
    np.testing.assert_array_equal(E, [1.0] * 4)
    assert table["baseline.hazard.strata.coding"].tolist() == [1, 0, 1, -1]
    assert [r["id"] for r in out["random"]] == ["u", "v", "baseline.hazard"] and len(given_random) == 2
    assert out["random"][-1]["replicate"] == "baseline.hazard.strata.coding"


def test_strata_column_preference(api):
    df = pd.DataFrame({"time": [1, 2], "event": [1, 1], "strata": ["x", "y"], "strata.name": ["q", "p"]})
    table = api._prepare_coxph_flow({}, ["coxph"], df, {})[3]
    assert table["baseline.hazard.strata.coding"].tolist() == [0, 1]


@pytest.mark.parametrize("df, message", [
    (pd.DataFrame({"time": [1.0]}), NEEDS_COLUMNS),
    (pd.DataFrame({"time": ["soon", 2], "event": [1, 1]}), "Non-finite values in 'time' are not allowed for Cox expansion."),
    (pd.DataFrame({"time": [None, 2], "event": [1, 1]}), "Non-finite values in 'time' are not allowed for Cox expansion."),
    (pd.DataFrame({"E..coxph": [1, np.inf], "baseline.hazard": [1, 2]}), "Non-finite values in E..coxph are not allowed."),
    (pd.DataFrame({"E..coxph": [np.nan, 1], "baseline.hazard": [1, 2]}), "Non-finite values in E..coxph are not allowed."),
])
def test_refused_tables(api, df, message):
    with pytest.raises(api.VelmorError) as err:
        api._prepare_coxph_flow({}, ["coxph"], df, {})
    assert str(err.value) == message


@pytest.mark.parametrize("args, name", [
    (({}, ("coxph",), None, {}), "fams"), (([], ["coxph"], None, {}), "model"), (({}, ["coxph"], None, None), "control_resolved"),
])
def test_argument_kinds(api, args, name):
    with pytest.raises(TypeError, match=name):
        api._prepare_coxph_flow(*args)
