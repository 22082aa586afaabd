import numpy as np
import pytest
import scipy.sparse

from formats import trellan_bytes
from velmor.trellan_io import read_trellan_file


def write(tmp_path, data, name="m.dat"):
    path = tmp_path / name
    path.write_bytes(data)
    return path


def test_dense_int32_is_column_major(tmp_path):
    m = read_trellan_file(str(write(tmp_path, trellan_bytes([1, 2, 3, 4, 5, 6], 2, 3, int32=True))))
    assert m.dtype == np.int32
    np.testing.assert_array_equal(m, [[1, 3, 5], [2, 4, 6]])


def test_dense_float64_from_path_object(tmp_path):
    m = read_trellan_file(write(tmp_path, trellan_bytes([1.5, -2.5], 1, 2)))
    assert m.dtype == np.float64
    np.testing.assert_array_equal(m, [[1.5, -2.5]])


def test_sparse_keeps_repeated_triplets(tmp_path):
    data = trellan_bytes([1.5, 2.5, 7.0], 3, 4, sparse=([0, 0, 2], [0, 0, 3]))
    m = read_trellan_file(str(write(tmp_path, data)))
    assert scipy.sparse.issparse(m) and m.format == "coo" and m.shape == (3, 4)
    assert m.nnz == 3
    assert m.toarray()[0, 0] == 4.0 and m.toarray()[2, 3] == 7.0


@pytest.mark.parametrize(
    "data",
    [
        b"",
        trellan_bytes([1, 2, 3, 4, 5, 6], 2, 3, int32=True)[:-1],
        trellan_bytes([1, 2], 1, 2, header_words=[0, 2, 1, 2, 0]),
        trellan_bytes([1.0], 3, 3, sparse=([3], [0])),
        trellan_bytes([1.0], 1, 1, n=2**31 - 1),
    ],
    ids=["empty", "short body", "short header", "index out of range", "huge count"],
)
def test_not_a_trellan_file(tmp_path, data):
    path = write(tmp_path, data)
    with pytest.raises(ValueError, match="is not a trellan matrix file") as info:
        read_trellan_file(str(path))
    assert str(path) in str(info.value)


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        read_trellan_file(str(tmp_path / "nope.dat"))
