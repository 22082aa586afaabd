"""The offset file of the full predictor."""

import os
import random

import numpy as np
import pytest
import scipy.sparse as sp
from velmor.trellan_io import read_trellan_file

A_DENSE = np.array([[1.0, 1, 0], [0, 0, 1]])


def read_back(path, data_dir):
    return np.asarray(read_trellan_file(path.replace("$kelddatadir", str(data_dir))))


@pytest.mark.parametrize("formula, obs, A, n, m, table", [
    ([0.5, 0, -1], None, None, 3, 0, [[0, 0.5], [1, 0], [2, -1]]),
    ([0.5, 0, -1], [4.0, 5.0], None, 3, 0, [[0, 0.5], [1, 0], [2, -1]]),
    ([1, 2, 3], None, A_DENSE, 3, 2, [[0, 3], [1, 3], [2, 1], [3, 2], [4, 3]]),
    ([1, 2, 3], [10, 20], A_DENSE, 3, 2, [[0, 13], [1, 23], [2, 1], [3, 2], [4, 3]]),
    ([1, 2, 3], [[10], [20]], sp.coo_matrix(A_DENSE), 3, 2, [[0, 13], [1, 23], [2, 1], [3, 2], [4, 3]]),
    ([[1], [2], [3]], None, sp.csr_matrix(A_DENSE), 3, 2, [[0, 3], [1, 3], [2, 1], [3, 2], [4, 3]]),
])
def test_tables(api, tmp_path, formula, obs, A, n, m, table):
    path = api._write_offset_file(formula, obs, A, n=n, m=m, data_dir=str(tmp_path))
    np.testing.assert_array_equal(read_back(path, tmp_path), table)


def test_sparse_product_with_repeated_entries(api, tmp_path):
    rng = np.random.default_rng(3)
    dense = rng.normal(size=(6, 4)) * (rng.random((6, 4)) < 0.5)
    rows, cols = np.nonzero(dense)
    half = dense[rows, cols] / 2
    A = sp.coo_matrix((np.r_[half, half], (np.r_[rows, rows], np.r_[cols, cols])), shape=(6, 4))
    formula, obs = rng.normal(size=4), rng.normal(size=6)
    path = api._write_offset_file(formula, obs, A, n=4, m=6, data_dir=str(tmp_path))
    np.testing.assert_allclose(read_back(path, tmp_path)[:6, 1], dense @ formula + obs)


def test_no_rows(api, tmp_path, monkeypatch):
    seen = []
    monkeypatch.setattr(api, "write_trellan_file", lambda table, path: seen.append(np.asarray(table)))
    api._write_offset_file([], None, None, n=0, m=0, data_dir=str(tmp_path))
    assert seen[0].shape == (0, 2)


@pytest.mark.parametrize("preferred, name", [
    ("offset-42.dat", "offset-42.dat"),
    ("", None), (None, None),
    ("../outside.dat", None), ("/tmp/elsewhere.dat", None), ("sub/inner.dat", None), ("..", None),
    ("o\udcff.dat", "o\udcff.dat"), ("sub\udcff/o.dat", None), ("o\x00.dat", None),
])
def test_file_names(api, tmp_path, preferred, name):
    state = random.getstate()
    path = api._write_offset_file([1.0], None, None, n=1, m=0, data_dir=str(tmp_path), preferred_name=preferred)
    assert random.getstate() == state
    assert path.startswith("$kelddatadir" + os.sep)
    written = os.listdir(tmp_path)
    assert len(written) == 1 and path == "$kelddatadir" + os.sep + written[0]
    if name:
        assert written == [name]
    else:
        stem = written[0]
        assert stem.startswith("offset-") and stem.endswith(".dat") and len(stem) == len("offset-123456789.dat")
        assert 100000000 <= int(stem[7:16]) <= 999999999


def test_placeholder_forms(api, tmp_path, monkeypatch):
    monkeypatch.setattr(api, "write_trellan_file", lambda table, path: None)
    data_dir = str(tmp_path / "data.files")
    got = api._write_offset_file([1.0], None, None, n=1, m=0, data_dir=data_dir + os.sep, preferred_name="o.dat")
    assert got == "$kelddatadir" + os.sep + "o.dat"
    monkeypatch.chdir(tmp_path)
    got = api._write_offset_file([1.0], None, None, n=1, m=0, data_dir="rel", preferred_name="o.dat")
    assert got == os.path.join("rel", "o.dat")


@pytest.mark.parametrize("formula, obs, A, n, m", [
    ([1.0, 2.0], None, None, 3, 0),
    ([1.0, 2.0, 3.0], None, A_DENSE, 3, 3),
    ([1.0, 2.0], None, A_DENSE, 2, 2),
    ([1.0, 2.0, 3.0], [1.0], A_DENSE, 3, 2),
])
def test_lengths_that_do_not_fit(api, tmp_path, formula, obs, A, n, m):
    with pytest.raises(ValueError):
        api._write_offset_file(formula, obs, A, n=n, m=m, data_dir=str(tmp_path))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("n, m, A, message", [
    (3, -1, A_DENSE, "m must not be negative, got -1"),
    (3, -1, None, "m must not be negative, got -1"),
    (-3, 0, None, "n must not be negative, got -3"),
    (3, 2**62, A_DENSE, "A has 2 values; expected rows m = 4611686018427387904"),
])
def test_sizes_that_cannot_be(api, tmp_path, n, m, A, message):
    with pytest.raises(ValueError) as err:
        api._write_offset_file([1.0, 2.0, 3.0], None, A, n=n, m=m, data_dir=str(tmp_path))
    assert str(err.value) == message
    assert os.listdir(tmp_path) == []


def test_argument_kinds(api, tmp_path):
    for kw, name in [({"n": "1"}, "n"), ({"data_dir": 3}, "data_dir"), ({"preferred_name": 3}, "preferred_name")]:
        args = {"n": 1, "m": 0, "data_dir": str(tmp_path), **kw}
        with pytest.raises(TypeError, match=name):
            api._write_offset_file([1.0], None, None, **args)
