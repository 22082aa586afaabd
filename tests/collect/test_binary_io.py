"""velmor.binary_io: the engine's vector files and their record layouts."""

import numpy as np
import pytest

from velmor.binary_io import keld_interpret_vector, keld_interpret_vector_list, keld_read_binary_file
from results_writer import f64_counted, f64_plain, record_vector, vector_list


@pytest.mark.parametrize(
    "data, expected",
    [
        (f64_plain([1.5, np.nan, -np.inf]), [1.5, np.nan, -np.inf]),
        (f64_counted([2.5, 3.5]), [2.5, 3.5]),
        (b"", []),
        (b"\x00" * 9, None),
        (b"\x01\x00\x00\x00", None),
        (b"\x05\x00\x00\x00" + b"\x00" * 8, None),  # 4 + 8 bytes whose count is not 1
    ],
)
def test_read_binary_file(tmp_path, data, expected):
    path = tmp_path / "v.dat"
    path.write_bytes(data)
    got = keld_read_binary_file(str(path))
    if expected is None:
        assert got is None
    else:
        assert got.dtype == np.float64 and got.ndim == 1 and got.flags.writeable
        np.testing.assert_array_equal(got, expected)


def test_read_binary_file_absent(tmp_path):
    assert keld_read_binary_file(str(tmp_path / "nothing")) is None
    assert keld_read_binary_file(str(tmp_path)) is None


@pytest.mark.parametrize(
    "rows",
    [
        [[0.0, 0.0], [0.0, 1.0]],           # leading zeros are data, never a header
        [[0.025]],                          # one record of one value
        [[0.5, 1.0, 0.5, 2.0, 0.5, 3.0]],   # a block of three elements at one probability
    ],
)
def test_record_vectors_round_trip(rows):
    flat = np.frombuffer(record_vector(rows), "<f8")
    got = keld_interpret_vector(flat)
    assert got.dtype == np.float64 and got.shape == np.shape(rows)
    np.testing.assert_array_equal(got, rows)


@pytest.mark.parametrize("writeable", [True, False])
def test_records_are_a_view_of_the_vector(writeable):
    flat = np.array([3, 1, 2, 3, 3, 4, 5, 6], dtype=float)
    flat.flags.writeable = writeable
    got = keld_interpret_vector(flat)
    np.testing.assert_array_equal(got, [[1, 2, 3], [4, 5, 6]])
    assert np.shares_memory(got, flat) and got.flags.writeable == writeable


@pytest.mark.parametrize(
    "v",
    [
        np.array([2, 1, 2, 2, 3, 4]),
        np.array([2, 1, 2, 2, 3, 4], dtype=">f8"),
        np.array([2, 0, 1, 0, 2, 0, 2, 0, 3, 0, 4, 0.0])[::2],
    ],
)
def test_records_of_other_arrays(v):
    # Integers, another byte order, a strided vector: decoded from a float64 copy.
    got = keld_interpret_vector(v)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, [[1, 2], [3, 4]])


@pytest.mark.parametrize(
    "flat",
    [[2, 1.0], [2, 1, 2, 3, 1, 2, 3], [0, 1.0], [1.5, 1, 2], [np.nan, 1], [-1, 1], [1e300, 1], [2, 1, 2, 1, 3, 4]],
)
def test_record_vectors_that_do_not_fit(flat):
    assert keld_interpret_vector(np.array(flat, dtype=float)) is None


def test_record_vector_edges():
    assert keld_interpret_vector(None) is None
    empty = keld_interpret_vector(np.array([]))
    assert empty.shape == (0,) and empty.size == 0


def test_vector_lists():
    densities = [[[0.1, 1.0], [0.2, 2.0]], np.empty((0, 2)), [[5.0, 6.0]]]
    got = keld_interpret_vector_list(np.frombuffer(vector_list(densities), "<f8"))
    assert len(got) == 3
    for g, d in zip(got, densities):
        assert g.dtype == np.float64 and g.shape == np.shape(d)
        np.testing.assert_array_equal(g, d)
    assert keld_interpret_vector_list(np.array([])) == []
    assert keld_interpret_vector_list(None) is None
    for bad in ([1, 5.0], [2.5, 1, 2, 3, 4, 5], [-1], [np.nan], [1, 5, 6, 3, 1, 2]):
        assert keld_interpret_vector_list(np.array(bad, dtype=float)) is None
