"""Trellan matrix files and SparseMatrixValue in velmor.collect."""

import pathlib
import struct

import numpy as np
import pytest
import scipy.sparse

import velmor.collect as collect
from formats import trellan_bytes


@pytest.fixture
def read(tmp_path):
    def read(data):
        path = tmp_path / "m.dat"
        path.write_bytes(data)
        return collect._read_trellan(str(path))

    return read


def header(words, body=b""):
    return struct.pack("<i", len(words)) + struct.pack(f"<{len(words)}i", *words) + body


INT_1_TO_6 = np.arange(1, 7, dtype="<i4").tobytes()


@pytest.mark.parametrize(
    "data",
    [
        header([9, 6, 2, 3, 0, 0], INT_1_TO_6),
        header([0, 6, 2, 3, 0, 0, 77, 78], INT_1_TO_6),        # extra header words are skipped
        header([0, 6, 2, 3, 0, 0], INT_1_TO_6 + b"trailing"),  # bytes after the body are ignored
    ],
)
def test_dense_int32_column_major(read, data):
    m = read(data)
    assert m.dtype == np.int32 and m.shape == (2, 3)
    np.testing.assert_array_equal(m, [[1, 3, 5], [2, 4, 6]])
    assert not m.flags.writeable


@pytest.mark.parametrize("value_type", [1, 2, -1])
def test_any_nonzero_value_type_is_float64(read, value_type):
    values = np.array([0.5, -1.5], dtype="<f8")
    m = read(header([0, 2, 2, 1, 0, value_type], values.tobytes()))
    assert m.dtype == np.float64
    np.testing.assert_array_equal(m, [[0.5], [-1.5]])


def test_empty_dense_matrix(read):
    assert read(header([0, 0, 0, 5, 0, 1])).shape == (0, 5)


@pytest.mark.parametrize(
    "data",
    [
        b"",
        b"\x06\x00",
        header([0, 6, 2, 3, 0], INT_1_TO_6),               # H = 5
        header([0, 6, 4, 2, 0, 0], INT_1_TO_6),            # N differs from rows * columns
        header([0, 0, 2, 2, 0, 1]),
        header([0, 6, 2, 3, 0, 0], INT_1_TO_6[:-1]),       # one byte short
        struct.pack("<i", -3) + b"\x00" * 40,              # negative H
        struct.pack("<i", 2**31 - 1) + b"\x00" * 40,       # H far beyond the file
        header([0, -2, 1, 2, 0, 1], b"\x00" * 32),         # negative N, dense
        header([0, -2, 1, 2, 1, 1], b"\x00" * 32),         # negative N, sparse
        header([0, 2**31 - 1, 1, 1, 1, 1], b"\x00" * 64),  # a count from a hostile file
        header([0, 6, -1, 3, 0, 0], INT_1_TO_6),            # a negative extent is never inferred
        header([0, 1, 3, 3, 1, 1], struct.pack("<2i", 3, 0) + struct.pack("<d", 1.0)),  # row 3 of 3
        header([0, 1, 3, 3, 1, 1], struct.pack("<2i", -1, 0) + struct.pack("<d", 1.0)),
    ],
)
def test_unreadable_files_are_absent(read, data):
    assert read(data) is None


def test_absent_directory_and_kind(tmp_path):
    assert collect._read_trellan(str(tmp_path / "nothing")) is None
    assert collect._read_trellan(str(tmp_path)) is None
    with pytest.raises(TypeError, match=r"Argument 'path' has incorrect type \(expected str, got PosixPath\)"):
        collect._read_trellan(pathlib.Path(tmp_path))


@pytest.mark.parametrize("storage", [1, 2, -1])
def test_sparse_triplets_kept_in_file_order(read, storage):
    data = trellan_bytes([1.5, 2.5, 4.0], 3, 4, sparse=([0, 0, 2], [0, 0, 3]))
    data = data[:4 + 4 * 4] + struct.pack("<i", storage) + data[4 + 5 * 4:]
    m = read(data)
    assert isinstance(m, scipy.sparse.coo_matrix) and m.shape == (3, 4)
    assert m.row.tolist() == [0, 0, 2] and m.col.tolist() == [0, 0, 3] and m.data.tolist() == [1.5, 2.5, 4.0]
    assert m.toarray()[0, 0] == 4.0  # repeated positions add up only when densified


@pytest.mark.parametrize(
    "values, rows, cols, triplets, int32",
    [
        ([1.5, 2.5, -4.0], 3, 4, ([0, 0, 2], [3, 3, 0]), False),  # a repeated position
        ([7, -8], 2**31 - 1, 1, ([2**31 - 2, 0], [0, 0]), True),  # indices at the extents' edge
        ([], 3, 4, ([], []), False),
        ([], 0, 0, ([], []), True),
        ([1.0], 3, 4, ([3], [0]), False),  # row 3 of 3
        ([1.0], 3, 4, ([0], [4]), False),  # column 4 of 4
        ([1.0, 2.0], 3, 4, ([0, 1], [0, -1]), False),
        ([1.0], 0, 4, ([0], [0]), False),  # no rows to hold it
    ],
)
def test_sparse_matrix_is_the_constructors(read, monkeypatch, values, rows, cols, triplets, int32):
    data = trellan_bytes(values, rows, cols, sparse=triplets, int32=int32)
    got = read(data)
    # scipy's constructor, called through a replacement of the module's class: every index
    # checked by scipy itself.
    monkeypatch.setattr(collect, "_scipy_coo", lambda *a, **k: scipy.sparse.coo_matrix(*a, **k))
    expected = read(data)
    if expected is None:
        assert got is None
        return
    assert type(got) is scipy.sparse.coo_matrix and got.shape == expected.shape and got.dtype == expected.dtype
    assert got.has_canonical_format is expected.has_canonical_format is False
    for a, b in zip((got.row, got.col, got.data), (expected.row, expected.col, expected.data)):
        assert a.dtype == b.dtype and not a.flags.writeable and not b.flags.writeable
        np.testing.assert_array_equal(a, b)
    assert vars(got).keys() == vars(expected).keys()


def test_sparse_without_scipy(read, monkeypatch):
    monkeypatch.setattr(collect, "_HAS_SCIPY", False)
    m = read(trellan_bytes([7, 8], 3, 3, sparse=([3, 0], [1, 2]), int32=True))
    assert list(m) == ["rows", "cols", "data", "shape"]
    assert m["rows"].tolist() == [3, 0] and m["rows"].dtype == np.int32  # no index check in this form
    assert m["data"].dtype == np.int32 and m["shape"] == (3, 3)
    empty = read(trellan_bytes([], 3, 4, sparse=([], [])))
    assert empty["rows"].size == 0 and empty["shape"] == (3, 4)
    # A negative extent is a corrupt file in this form too, not a matrix of negative shape.
    assert read(trellan_bytes([7.0], -3, 3, sparse=([0], [0]))) is None


def test_scipy_or_dict(monkeypatch):
    i, j, x = np.array([0, 2]), np.array([1, 1]), np.array([3, 4])
    m = collect._scipy_or_dict((3, 3), i, j, x)
    assert isinstance(m, scipy.sparse.coo_matrix) and m.data.dtype == x.dtype
    with pytest.raises(ValueError):
        collect._scipy_or_dict((2, 2), i, j, x)  # row 2 of 2: the constructor's error
    with pytest.raises(TypeError, match=r"Argument 'shape' has incorrect type \(expected tuple, got list\)"):
        collect._scipy_or_dict([3, 3], i, j, x)
    monkeypatch.setattr(collect, "_HAS_SCIPY", False)
    shape = (3, 3)
    d = collect._scipy_or_dict(shape, i, j, x)
    assert list(d) == ["rows", "cols", "data", "shape"] and d["shape"] is shape
    assert (d["rows"].dtype, d["cols"].dtype, d["data"].dtype) == (np.int32, np.int32, np.float64)
