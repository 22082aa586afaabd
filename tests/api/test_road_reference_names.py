"""Through velmor(...): the names that an earlier run offers for this run's data files never
change a fit. A fit beside an earlier kept run, or one that finds a planted Model.ini, equals the
same fit made in a fresh directory; where the names fit, they are still reused."""

import os

import numpy as np
import pandas as pd
import pytest

import velmor
from driver_support import make_fake_engine, run_parent  # noqa: F401
from random_support import read_sections

ENGINE = os.path.join(os.path.dirname(velmor.__file__), "bin", "keld")
pytestmark = pytest.mark.skipif(not os.access(ENGINE, os.X_OK), reason="the bundled engine is not built")

FIXED = {"prec": {"initial": 0.0, "fixed": True}}
CONTROL = {"family": {"hyper": {"prec": {"initial": np.log(100.0), "fixed": True}}},
           "fixed": {"prec": 0.01, "prec_intercept": 0.01}}


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    a, b = np.repeat(np.arange(1, 6), 4), np.tile(np.arange(1, 6), 4)
    x, z = rng.normal(size=20), rng.normal(size=20)
    y = 3.0 + np.array([-4, -2, 0, 2, 4.0])[a - 1] + np.array([3, -3, 1, -1, 0.0])[b - 1] + 0.5 * x - z
    return pd.DataFrame({"y": y + 0.1 * rng.normal(size=20), "a": a, "b": b, "x": x, "z": z})


def fit(data, model, directory, **kwargs):
    return velmor.velmor(model=dict({"response": "y"}, **model), family="gaussian", data=data,
                         working_directory=str(directory), control=CONTROL, **kwargs)


def assert_same_fit(result, expected):
    assert result.collector_error is None and expected.collector_error is None
    for table in ("summary_fixed", "summary_hyperpar"):
        got, want = getattr(result, table), getattr(expected, table)
        if want is None or len(want) == 0:
            continue
        pd.testing.assert_frame_equal(got, want, rtol=1e-9, atol=1e-12)
    assert sorted(result.summary_random) == sorted(expected.summary_random)
    for name, want in expected.summary_random.items():
        pd.testing.assert_frame_equal(result.summary_random[name], want, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(result.mlik, expected.mlik, rtol=1e-9)


def iid(name):
    return {"id": name, "model": "iid", "hyper": {"prec": FIXED}}


# Each case: the model of the earlier run that is kept beside this one, and this run's model.
CASES = {
    # The earlier run's random list has one entry (for "a"), its component number 2.
    "linear then iid, then two iid": (
        {"random": [{"id": "x", "model": "linear"}, iid("a")]},
        {"random": [iid("a"), iid("b")]}),
    # The earlier run's fixed list is (intercept, linear x); this run has one more design column.
    "more design columns before a linear component": (
        {"fixed": ["1"], "random": [{"id": "x", "model": "linear"}]},
        {"fixed": ["1", "z"], "random": [{"id": "x", "model": "linear"}, iid("a")]}),
    "fewer design columns": (
        {"fixed": ["1", "x", "z"], "random": [iid("b"), {"id": "x.2", "model": "linear", "covariate": "x"}]},
        {"fixed": ["1"], "random": [{"id": "z", "model": "linear"}, iid("b"), iid("a")]}),
}


@pytest.mark.parametrize("earlier, model", CASES.values(), ids=CASES.keys())
def test_a_fit_beside_an_earlier_run_equals_the_fresh_fit(tmp_path, data, earlier, model):
    shared, fresh = tmp_path / "shared", tmp_path / "fresh"
    fit(data, earlier, shared, keep=True)
    assert_same_fit(fit(data, model, shared), fit(data, model, fresh))


def test_a_run_kept_after_a_failed_collection_is_no_hazard(tmp_path, data):
    # An engine that writes nothing: the collection fails and its run directory stays.
    shared, fresh = tmp_path / "shared", tmp_path / "fresh"
    shared.mkdir()
    failed = fit(data, {"random": [{"id": "x", "model": "linear"}, iid("b")]}, shared,
                 keld_call=make_fake_engine(str(tmp_path)))
    assert failed.collector_error is not None and os.path.isdir(failed.keld_dir)
    model = {"fixed": ["1", "x"], "random": [iid("a"), iid("b")]}
    assert_same_fit(fit(data, model, shared), fit(data, model, fresh))


def test_a_planted_model_ini_naming_one_file_twice_changes_nothing(tmp_path, data):
    # A Model.ini in the parent of the run directory that names one file for the response, the
    # offset, a design column, a linear component and every file of two components.
    planted = tmp_path / "keld.model-planted"
    planted.mkdir()
    one = "covariates = $kelddatadir/one.dat\n"
    (planted / "Model.ini").write_text(
        "!KELD.Data1!\nfilename = $kelddatadir/one.dat\nattributes = one.dat\n\n"
        "!Predictor!\noffset = one.dat\n\n"
        f"!fixed.effect0000000001!\ntype = linear\n{one}\n"
        f"!fixed.effect0000000002!\ntype = linear\n{one}\n"
        f"!fixed.effect0000000003!\ntype = linear\ncovariates = linear-1.dat\n\n"
        f"!random.effect0000000001!\ntype = ffield\n{one}locations = one.dat\nweights = one.dat\n"
        "extraconstraint = one.dat\n\n"
        f"!random.effect0000000002!\ntype = ffield\n{one}locations = fixed-1.dat\n\n")
    model = {"fixed": ["1", "x"], "random": [{"id": "z", "model": "linear"}, iid("a"), iid("b")]}
    runs, fresh = tmp_path / "runs", tmp_path / "clean" / "runs"
    result = fit(data, model, runs, keep=True)
    assert_same_fit(result, fit(data, model, fresh))
    sections = read_sections(os.path.join(result.keld_dir, "Model.ini"))
    names = [v for section in sections.values() for k, v in section.items()
             if k in ("filename", "attributes", "offset", "covariates", "locations", "weights", "extraconstraint")]
    assert len(names) == len(set(names))


def test_names_that_fit_are_still_reused(tmp_path, data):
    # The earlier run named its files by a reference of its own; this run, with the same model,
    # takes those names again.
    reference = tmp_path / "reference"
    reference.mkdir()
    (reference / "Model.ini").write_text(
        "!fixed.effect0000000001!\ntype = linear\ncovariates = $kelddatadir/intercept.dat\n\n"
        "!random.effect0000000002!\ntype = ffield\ncovariates = a-cov.dat\nlocations = a-loc.dat\n\n")
    model = {"fixed": ["1"], "random": [{"id": "x", "model": "linear"}, iid("a")]}
    result = fit(data, model, tmp_path / "runs", keep=True, reuse_filenames_from=str(reference))
    files = set(os.listdir(os.path.join(result.keld_dir, "data.files")))
    assert {"intercept.dat", "a-cov.dat", "a-loc.dat", "linear-1.dat"} <= files
    assert_same_fit(result, fit(data, model, tmp_path / "fresh"))
