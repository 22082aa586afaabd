"""keld_write_trellan_file: what it stores for each kind of input, read back with struct."""

import pathlib

import numpy as np
import pytest
import scipy.sparse as sp

from velmor.sections import keld_write_trellan_file

from model_ini import read_trellan


def header(path):
    return np.frombuffer(open(path, "rb").read(28), dtype="<i4").tolist()


@pytest.mark.parametrize(
    "matrix, expected, value_type",
    [
        (np.array([[0.0, 1.5], [1.0, -2.0], [2.0, np.nan]]), [[0.0, 1.5], [1.0, -2.0], [2.0, np.nan]], 1),
        (np.asfortranarray(np.arange(6.0).reshape(2, 3)), [[0, 1, 2], [3, 4, 5]], 1),
        (np.arange(6.0).reshape(3, 2)[::2], [[0, 1], [4, 5]], 1),  # a strided view
        (np.array([[0, -1], [1, 2]], dtype=np.int64), [[0, -1], [1, 2]], 0),
        (np.array([2**31 - 1, -(2**31)], dtype=np.int64), [[2**31 - 1], [-(2**31)]], 0),
        (np.array([True, False]), [[1], [0]], 0),
        (np.array([1, 2], dtype=np.uint64), [[1], [2]], 0),
        (np.array([1.0, 2.0], dtype=np.float32), [[1.0], [2.0]], 1),
        ([[1, 2.5]], [[1.0, 2.5]], 1),
        (np.zeros((0, 2)), np.zeros((0, 2)), 1),
        (np.arange(6.0).reshape(3, 2)[::-1, ::-1], [[5, 4], [3, 2], [1, 0]], 1),  # negative strides
        (np.arange(12.0).reshape(3, 4)[:, 1::2], [[1, 3], [5, 7], [9, 11]], 1),  # a column slice
        (np.arange(8.0)[1::3], [[1], [4], [7]], 1),
        (np.frombuffer(b"\0" + np.arange(3.0).tobytes(), dtype=float, offset=1), [[0], [1], [2]], 1),  # unaligned
        (np.array([[1, 2.5]], dtype=object), [[1.0, 2.5]], 1),
        (np.float64(3.5), [[3.5]], 1),
    ],
)
def test_dense_matrices(tmp_path, matrix, expected, value_type):
    path = tmp_path / "m.dat"
    keld_write_trellan_file(matrix, path)
    stored = read_trellan(path)
    expected = np.asarray(expected, dtype=float)
    assert header(path)[:7] == [6, 0, expected.size, *expected.shape, 0, value_type]
    np.testing.assert_array_equal(stored, expected)


@pytest.mark.parametrize("data, value_type", [([1.5, -2.0], 1), ([3, 4], 0)])
def test_sparse_matrices_keep_their_entries(tmp_path, data, value_type):
    m = sp.coo_matrix((np.array(data), ([0, 2], [1, 0])), shape=(3, 2))
    keld_write_trellan_file(m.tocsr(), tmp_path / "s.dat")
    rows, cols, values, shape = read_trellan(tmp_path / "s.dat")
    assert shape == (3, 2) and header(tmp_path / "s.dat")[5:7] == [1, value_type]
    assert sorted(zip(rows.tolist(), cols.tolist(), values.tolist())) == [(0, 1, data[0]), (2, 0, data[1])]


@pytest.mark.parametrize(
    "matrix, error, message",
    [
        (np.array([2**31], dtype=np.int64), ValueError, "2147483648 does not fit"),
        (np.array([-(2**31) - 1], dtype=np.int64), ValueError, "-2147483649 does not fit"),
        (np.array([2**63], dtype=np.uint64), ValueError, "9223372036854775808 does not fit"),
        (sp.coo_matrix((np.array([2**40]), ([0], [0])), shape=(1, 1)), ValueError, "does not fit"),
        (np.zeros((2, 2, 2)), ValueError, "two dimensions"),
        (np.array([1 + 2j]), TypeError, "complex"),
        (np.array(["a"]), TypeError, "dtype"),
        (np.array([{"a": 1}], dtype=object), TypeError, "float"),
    ],
)
def test_refused_matrices_write_nothing(tmp_path, matrix, error, message):
    with pytest.raises(error, match=message):
        keld_write_trellan_file(matrix, tmp_path / "bad.dat")
    assert list(tmp_path.iterdir()) == []


def test_an_unwritable_path_is_an_os_error(tmp_path):
    with pytest.raises(OSError):
        keld_write_trellan_file(np.zeros(2), pathlib.Path(tmp_path, "missing", "m.dat"))
