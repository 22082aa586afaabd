"""Through velmor(...): the names that an earlier run offers for this run's data files never
change a fit. A fit beside an earlier kept run, or one that finds a planted Model.ini, equals the
same fit made in a fresh directory; where the names fit, they are still reused. No offered name
takes the name of a file that the run writes itself or one the file system cannot hold; id names
come only from a reference that the caller named, whose files are read no further than the
component can use."""

import errno
import json
import os
import subprocess
import sys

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


# -- names of files that this run writes itself -----------------------------------------------

def chain(n):
    upper = np.diag(np.ones(n - 1), 1)
    return upper + upper.T


PREC = {"prec": {"initial": 0.0, "fixed": True}}
# A model whose run writes, besides its data files, the link table, the observation matrix
# (Predictor-A.dat), a graph and a Cmatrix (the section writers' "<section>-<key>.dat").
WRITERS_MODEL = {
    "response": "y", "fixed": ["1", "x"], "predictor": {"A": np.eye(12)},
    "random": [{"id": "g", "model": "iid", "hyper": PREC},
               {"id": "node", "model": "besag", "graph": chain(4), "hyper": PREC},
               {"id": "k", "model": "generic", "Cmatrix": 2.5 * np.eye(4) - chain(4), "hyper": PREC}],
}
WRITERS_CONTROL = dict(CONTROL, predictor={"link": 1})
# Where a planted Model.ini offers a name, and the names it offers.
ROLES = {
    "response": "!KELD.Data1!\nfilename = {}\n",
    "attributes": "!KELD.Data1!\nattributes = {}\n",
    "offset": "!Predictor!\noffset = {}\n",
    "design column": "!fixed.effect0000000001!\ntype = linear\ncovariates = {}\n",
    "covariates": "!random.effect0000000001!\ntype = ffield\ncovariates = {}\n",
    "locations": "!random.effect0000000001!\ntype = ffield\nlocations = {}\n",
}
OFFERED = {
    "link table": "link-fitted-values.dat",
    "observation matrix": "Predictor-A.dat",
    "graph": "random.effect0000000002-graph.dat",
    "Cmatrix": "random.effect0000000003-Cmatrix.dat",
    "longer than a file name may be": "n" * 300 + ".dat",
}


@pytest.fixture(scope="module")
def writers_data():
    rng = np.random.default_rng(3)
    x = rng.normal(size=12)
    return pd.DataFrame({"y": 1.0 + 0.5 * x + rng.normal(size=12) * 0.3, "x": x, "g": np.repeat([1, 2, 3], 4),
                         "node": np.tile([1, 2, 3, 4], 3), "k": np.tile([1, 2, 3, 4], 3)})


def writers_fit(data, directory, **kwargs):
    return velmor.velmor(model=WRITERS_MODEL, family="gaussian", data=data, working_directory=str(directory),
                         control=WRITERS_CONTROL, **kwargs)


@pytest.fixture(scope="module")
def writers_fresh(writers_data, tmp_path_factory):
    return writers_fit(writers_data, tmp_path_factory.mktemp("fresh") / "runs")


@pytest.mark.parametrize("offered", OFFERED.values(), ids=OFFERED.keys())
@pytest.mark.parametrize("role", ROLES)
def test_a_planted_name_of_a_file_the_run_writes_changes_nothing(tmp_path, writers_data, writers_fresh, role,
                                                                 offered):
    planted = tmp_path / "keld.model-planted"
    planted.mkdir()
    (planted / "Model.ini").write_text(ROLES[role].format(offered))
    result = writers_fit(writers_data, tmp_path / "runs", keep=True)
    assert_same_fit(result, writers_fresh)
    sections = read_sections(os.path.join(result.keld_dir, "Model.ini"))
    paths = [value for section in sections.values() for value in section.values() if value.startswith("$kelddatadir/")]
    assert len(paths) >= 14 and len(paths) == len(set(paths))


# -- id names only from a reference the caller named --------------------------------------------

@pytest.mark.parametrize("named_by", [None, "keyword", "VELMOR_REFERENCE_MODEL"])
def test_id_names_come_only_from_a_reference_the_caller_named(tmp_path, monkeypatch, data, named_by):
    # An earlier kept run named the same three values by years; a fit of dose levels beside it
    # keeps its own labels unless the caller names that run as the reference.
    monkeypatch.delenv("VELMOR_REFERENCE_MODEL", raising=False)
    doses = data.assign(dose=np.tile([1, 2, 3, 1, 2], 4))
    years = fit(doses, {"random": [{"id": "dose", "model": "iid", "id_names": ["2001", "2002", "2003"],
                                    "hyper": {"prec": FIXED}}]}, tmp_path / "shared", keep=True)
    assert years.summary_random["dose"]["ID"].tolist() == ["2001", "2002", "2003"]
    kwargs = {}
    if named_by == "keyword":
        kwargs["reuse_filenames_from"] = years.keld_dir
    elif named_by == "VELMOR_REFERENCE_MODEL":
        monkeypatch.setenv("VELMOR_REFERENCE_MODEL", years.keld_dir)
    model = {"random": [iid("dose")]}
    result = fit(doses, model, tmp_path / "shared", **kwargs)
    expected = fit(doses, model, tmp_path / "fresh")
    if named_by is None:
        assert_same_fit(result, expected)
    else:
        assert result.summary_random["dose"]["ID"].tolist() == ["2001", "2002", "2003"]
        np.testing.assert_allclose(result.summary_random["dose"]["mean"], expected.summary_random["dose"]["mean"],
                                   rtol=1e-9, atol=1e-12)


# -- a component's files are written or the run ends ---------------------------------------------

@pytest.mark.parametrize("suffix", ["-cov.dat", "-loc.dat"])
def test_a_component_file_that_cannot_be_written_ends_the_run(api, monkeypatch, tmp_path, data, suffix):
    # Without its covariates or locations file the component would be another model.
    write = api.write_trellan_file

    def full_disk(matrix, path):
        if os.fspath(path).endswith("rand-1" + suffix):
            raise OSError(errno.ENOSPC, "No space left on device", path)
        return write(matrix, path)

    monkeypatch.setattr(api, "write_trellan_file", full_disk)
    with pytest.raises(OSError, match="No space left on device"):
        fit(data, {"random": [iid("a")]}, tmp_path, dry_run=True)


# -- a named reference's files are read no further than the component can use -------------------

NAMED_REFERENCE_READ = """
import json, os, resource, sys
import velmor

before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
fit = velmor.velmor(model={"response": "y", "random": [{"id": "dose", "model": "iid"}]},
                    data={"y": [0.5, 1.0, 2.0, 1.5, 0.8], "dose": [1, 2, 3, 1, 2]}, dry_run=True, keep=True,
                    working_directory=sys.argv[2], reuse_filenames_from=sys.argv[1])
print(json.dumps({"files": sorted(os.listdir(os.path.join(fit.keld_dir, "data.files"))),
                  "grown_mib": (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024}))
"""


@pytest.mark.parametrize("large, copied", [("loc.dat", True), ("names.dat", False)])
def test_a_named_reference_is_read_no_further_than_the_component_can_use(tmp_path, large, copied):
    # The reference component's locations or id-names file is 600 MiB (sparse: no disk is used)
    # where three values and three names are all that this component can use. Past its values a
    # locations file may hold anything, so those names still fit; a fourth, endless name does not.
    reference = tmp_path / "reference"
    (reference / "data.files").mkdir(parents=True)
    (reference / "Model.ini").write_text("!random.effect0000000001!\ntype = ffield\nlocations = loc.dat\n"
                                         "id.names = names.dat\n")
    api = pytest.importorskip("velmor._api")
    api.write_trellan_file(np.array([[1.0], [2.0], [3.0]]), str(reference / "data.files" / "loc.dat"))
    (reference / "data.files" / "names.dat").write_text('"a"\n"b"\n"c"\n')
    with open(reference / "data.files" / large, "r+b") as f:
        f.truncate(600 << 20)
    done = subprocess.run([sys.executable, "-c", NAMED_REFERENCE_READ, str(reference), str(tmp_path / "runs")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout.splitlines()[-1])
    assert ("names.dat" in seen["files"]) == copied and seen["grown_mib"] < 32


# -- names at the file system's limits ------------------------------------------------------------

def deep_directory(root, length):
    """A directory below `root` whose path is `length` bytes long."""
    path = str(root.resolve())
    while len(path) < length:
        step = min(200, length - len(path) - 1)
        path = os.path.join(path, "d" * max(step, 1))
    assert len(path) == length, "no directory of that length below the root"
    os.makedirs(path)
    return path


@pytest.mark.parametrize("limit", ["name", "path"])
@pytest.mark.parametrize("past", [0, 1])
def test_an_offered_name_is_taken_up_to_the_file_systems_limits(tmp_path, data, limit, past):
    # The longest name that the file system allows (or the longest that the data directory's path
    # leaves room for) is taken; a byte more and the file keeps its default name.
    name_max = os.pathconf(tmp_path, "PC_NAME_MAX")
    if limit == "name":
        parent, length = str(tmp_path / "runs"), name_max + past
    else:
        length = 100 + past
        data_dir = len(os.path.join("", "keld.model", "data.files"))
        # The path of the file, with its ending 0 byte, must fit in PC_PATH_MAX bytes.
        parent = deep_directory(tmp_path, os.pathconf(tmp_path, "PC_PATH_MAX") - 1 - 100 - 1 - data_dir - 1)
    offered = "n" * (length - 4) + ".dat"
    planted = os.path.join(parent, "keld.model-planted")
    os.makedirs(planted)
    with open(os.path.join(planted, "Model.ini"), "w") as f:
        f.write(f"!random.effect0000000001!\ntype = ffield\ncovariates = {offered}\n")
    result = fit(data, {"random": [iid("a")]}, parent, keep=True, dry_run=True)
    assert result.keld_dir == os.path.join(parent, "keld.model")
    files = os.listdir(os.path.join(result.keld_dir, "data.files"))
    assert (offered in files, "rand-1-cov.dat" in files) == ((True, False) if past == 0 else (False, True))


# A reference whose Model.ini cannot be read (a directory in its place; the superuser, whom
# permission bits do not stop, cannot read that either).
@pytest.mark.parametrize("named_by", ["reuse_filenames_from", "VELMOR_REFERENCE_MODEL", "search"])
def test_a_reference_that_cannot_be_read(tmp_path, monkeypatch, named_by):
    parent = tmp_path / "runs"
    reference = parent / "keld.model-earlier"
    (reference / "Model.ini").mkdir(parents=True)
    monkeypatch.delenv("VELMOR_REFERENCE_ROOT", raising=False)
    monkeypatch.delenv("VELMOR_REFERENCE_MODEL", raising=False)
    kwargs = {}
    if named_by == "reuse_filenames_from":
        kwargs["reuse_filenames_from"] = str(reference)
    elif named_by == "VELMOR_REFERENCE_MODEL":
        monkeypatch.setenv("VELMOR_REFERENCE_MODEL", str(reference))

    def fit():
        return velmor.velmor(model={"response": "y", "fixed": ["x"]}, data={"y": [0.5, 1.0, 2.0], "x": [0.0, 1.0, 2.0]},
                             working_directory=str(parent), dry_run=True, keep=True, **kwargs)

    if named_by == "search":
        # Any account's earlier run in a shared parent: no reference, and a warning says why.
        with pytest.warns(RuntimeWarning) as caught:
            run = fit()
        assert [str(w.message) for w in caught] == [
            f"The reference model '{reference / 'Model.ini'}' cannot be read (Is a directory); no data-file names "
            "are reused from it."]
        assert os.path.isfile(os.path.join(run.keld_dir, "Model.ini"))
    else:
        # The caller's own reference: the system's error reaches the caller, and no run is made.
        with pytest.raises(IsADirectoryError) as info:
            fit()
        assert info.value.filename == str(reference / "Model.ini")
        assert os.listdir(parent) == ["keld.model-earlier"]
