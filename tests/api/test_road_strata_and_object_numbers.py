"""Through velmor(...) and at the function: Cox strata derived from a categorical column are the
sorted distinct values that occur, whatever the categorical's own order; numbers held as objects
are numbers where the driver checks the cross vector and the group-CPO selections."""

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

CODING = "baseline.hazard.strata.coding"


def strata_forms():
    labels = ["low", "high", None, "low", "mid", "high"]
    return labels, {
        "text": pd.Series(labels, dtype=object),
        "categorical in its own order": pd.Categorical(labels, categories=["mid", "low", "high"]),
        "categorical with an unused category": pd.Categorical(labels, categories=["zero", "low", "mid", "high"],
                                                              ordered=True),
    }


@pytest.mark.parametrize("form", list(strata_forms()[1]))
def test_derived_strata_are_the_sorted_values_that_occur(api, form):
    labels, forms = strata_forms()
    raw = pd.DataFrame({"time": [1.0, 2, 3, 4, 5, 6], "event": 1, "strata": forms[form]})
    *_, table = api._prepare_coxph_flow({"response": "event"}, ["coxph"], raw, {"hazard": {}})
    occurring = sorted({label for label in labels if label is not None})  # high, low, mid
    expected = [occurring.index(label) if label is not None else -1 for label in labels]
    assert table[CODING].tolist() == expected


@needs_engine
def test_a_cox_model_with_categorical_strata_fits_as_with_their_text(run_parent):  # noqa: F811
    rng = np.random.default_rng(11)
    n = 30
    strata = np.where(rng.normal(size=n) > 0, "high", "low")
    raw = pd.DataFrame({"time": np.round(rng.exponential(size=n), 1) + 0.1, "event": rng.integers(0, 2, n),
                        "x": rng.normal(size=n), "strata": strata})

    def cox(table):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # the minimal form derived from raw times
            return velmor.velmor(model={"response": "event", "fixed": ["x"]}, family="coxph", data=table,
                                 working_directory=str(run_parent))

    categorical = raw.assign(strata=pd.Categorical(strata, categories=["low", "unused", "high"]))
    got, expected = cox(categorical), cox(raw)
    steps = raw["time"].nunique()
    assert len(got.summary_random["baseline.hazard"]) == len(expected.summary_random["baseline.hazard"]) == 2 * steps
    pd.testing.assert_frame_equal(got.summary_fixed, expected.summary_fixed, rtol=1e-10, atol=1e-12)
    pd.testing.assert_frame_equal(got.summary_random["baseline.hazard"], expected.summary_random["baseline.hazard"],
                                  rtol=1e-10, atol=1e-12)


N = 6
OBJECTS = {
    "object array": lambda v: np.array(v, dtype=object),
    "object series": lambda v: pd.Series(v, dtype=object),
    "list of numpy numbers": lambda v: [np.int64(x) if not isinstance(x, bool) else np.bool_(x) for x in v],
}


@pytest.mark.parametrize("form", list(OBJECTS))
def test_numbers_held_as_objects_are_written_as_numbers(run_parent, form):  # noqa: F811
    cross, positions, mask = [1, 1, 2, 2, 3, 3], [1, 3, 4], [True, False, True, False, False, True]

    def sections(make):
        control = {"predictor": {"cross": make(cross)},
                   "compute": {"control_gcpo": {"enable": True, "selection": make(positions),
                                                "group.selection": make(mask)}}}
        result = velmor.velmor(model={"response": "y"}, data=pd.DataFrame({"y": np.arange(float(N))}),
                               control=control, dry_run=True, keep=True, working_directory=str(run_parent))
        return read_sections(os.path.join(result.keld_dir, "Model.ini"))

    got, expected = sections(OBJECTS[form]), sections(np.asarray)
    assert got["Predictor"]["cross"] == expected["Predictor"]["cross"] == "1 1 2 2 3 3"
    for key, text in (("gcpo.selection", "1 3 4"), ("gcpo.group.selection", "true false true false false true")):
        assert got["KELD.Problem"][key] == expected["KELD.Problem"][key] == text


@pytest.mark.parametrize("value", [np.array(["1", "2", "3", "4", "5", "6"], dtype=object),
                                   np.array([1, None, 2, 2, 3, 3], dtype=object),
                                   pd.Series([1, 2, 3, 4, 5, 1j], dtype=object)],
                         ids=["texts", "a None", "a complex number"])
def test_objects_that_are_not_all_numbers_are_refused(run_parent, api, value):  # noqa: F811
    data = pd.DataFrame({"y": np.arange(float(N))})
    with pytest.raises(api.VelmorError, match=r"^Failed to expand control\.predictor\['cross'\]: "
                                              r"control\.predictor\['cross'\] holds values that are not numbers"):
        velmor.velmor(model={"response": "y"}, data=data, control={"predictor": {"cross": value}}, dry_run=True,
                      working_directory=str(run_parent))
    with pytest.raises(api.VelmorError, match=r"(?s)^Failed to expand control\.compute\.control_gcpo: gcpo field "
                                              r"'selection' = .* is no mask or list of 1-based row positions"):
        velmor.velmor(model={"response": "y"}, data=data, dry_run=True, working_directory=str(run_parent),
                      control={"compute": {"control_gcpo": {"enable": True, "selection": value}}})
    assert leftovers(run_parent) == []
