"""Quantile, cdf and mode block readers of velmor.collect."""

import numpy as np
import pytest

import velmor.collect as collect
from results_writer import f64_plain, mode_block, quantile_block, record_vector


@pytest.fixture
def block(tmp_path):
    def block(data, name="quantiles.dat"):
        path = tmp_path / name
        path.write_bytes(data)
        return str(path)

    return block


def test_engine_blocks_round_trip(block):
    values = np.array([[1.1, 1.5, 1.9], [2.1, 2.5, 2.9]])  # two elements, three probabilities
    got, labels = collect._read_quantcdf_block(block(quantile_block([0.025, 0.5, 0.975], values)), 2)
    np.testing.assert_array_equal(got, values)
    assert labels == ["0.025", "0.5", "0.975"]
    modes = collect._read_mode_block(block(mode_block([3.5, -1.0]), "mode.dat"), 2)
    np.testing.assert_array_equal(modes, [3.5, -1.0])


def test_single_element_and_zero_probability(block):
    # One element: records (p, value); a probability of 0 is a label like any other.
    got, labels = collect._read_quantcdf_block(block(quantile_block([0.0, 1e-05, 100.0, -1.5], [[4, 5, 6, 7]])), 1.0)
    np.testing.assert_array_equal(got, [[4, 5, 6, 7]])
    assert labels == ["0", "1e-05", "100", "-1.5"]
    assert collect._read_mode_block(block(mode_block([0.25])), 1).tolist() == [0.25]


@pytest.mark.parametrize(
    "data", [None, b"", f64_plain([2, 1.0]), f64_plain([1.5, 2, 3])],  # absent, empty, cut short, no records
)
def test_nothing_usable_is_none(block, tmp_path, data):
    path = str(tmp_path / "absent.dat") if data is None else block(data)
    assert collect._read_quantcdf_block(path, 1) is None
    assert collect._read_mode_block(path, 1) is None


@pytest.fixture
def decoded(monkeypatch):
    """Replaces the vector-file functions on the module: `raw` is the flat vector, `mat` what
    the decoder gives for it."""

    def use(raw, mat):
        monkeypatch.setattr(collect, "keld_read_binary_file", lambda path: np.asarray(raw, dtype=float))
        monkeypatch.setattr(collect, "keld_interpret_vector", lambda v: None if mat is None else np.asarray(mat))

    return use


def test_layout_a(decoded):
    a0, a1, b0, b1, c0, c1, x, y = 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 99.0, -99.0
    decoded(range(15), [[0.025, a0, x, a1, y], [0.5, b0, x, b1, y], [0.975, c0, x, c1, y]])
    values, labels = collect._read_quantcdf_block("q", 2)
    np.testing.assert_array_equal(values, [[a0, b0, c0], [a1, b1, c1]])
    assert labels == ["0.025", "0.5", "0.975"]
    np.testing.assert_array_equal(collect._read_mode_block("m", 2), [a0, a1])


def test_layout_b_keeps_the_element_type(decoded):
    decoded(range(8), np.array([[0.025, 1, 0.025, 2], [0.975, 3, 0.975, 4]], dtype=np.float32))
    values, labels = collect._read_quantcdf_block("q", 2)
    assert values.dtype == np.float32 and labels == ["0.025", "0.975"]
    np.testing.assert_array_equal(values, [[1, 3], [2, 4]])


def test_layout_c_recuts_the_flat_values(decoded):
    raw = [0.025, 1, 0, 2, 0, 0.975, 3, 0, 4, 0]
    decoded(raw, np.zeros((2, 3)))  # width 3 is neither 1 + 2n nor 2n for n = 2
    values, labels = collect._read_quantcdf_block("q", 2)
    np.testing.assert_array_equal(values, [[1, 3], [2, 4]])
    assert values.dtype == np.float64 and labels == ["0.025", "0.975"]
    np.testing.assert_array_equal(collect._read_mode_block("m", 2), [1, 2])
    decoded(raw + [7], np.zeros((2, 3)))
    assert collect._read_quantcdf_block("q", 2) is None


def test_blocks_without_elements(decoded):
    decoded(range(3), [[0.1], [0.2], [0.3]])  # one column: 1 + 2 * 0
    values, labels = collect._read_quantcdf_block("q", 0)
    assert values.shape == (0, 3) and labels == ["0.1", "0.2", "0.3"]
    assert collect._read_mode_block("m", 0).shape == (0,)
    decoded([0.5, 0.6], np.zeros((1, 2)))  # layout C with n = 0: each number a record
    values, labels = collect._read_quantcdf_block("q", 0)
    assert values.shape == (0, 2) and labels == ["0.5", "0.6"]


def test_mode_reads_the_first_record_only(decoded):
    decoded(range(6), [[0, 7.0, 0, 8.0], [0, 9.0, 0, 10.0]])
    np.testing.assert_array_equal(collect._read_mode_block("m", 2), [7.0, 8.0])


def test_decoder_absent_or_one_dimensional(decoded):
    decoded(range(4), None)
    assert collect._read_quantcdf_block("q", 1) is None
    decoded(range(4), [1.0, 2.0])
    with pytest.raises(IndexError):
        collect._read_quantcdf_block("q", 1)


def test_argument_kinds():
    with pytest.raises(TypeError, match=r"^Argument 'n_rows' has incorrect type \(expected int, got str\)$"):
        collect._read_quantcdf_block(None, "2")
    with pytest.raises(TypeError, match=r"^Argument 'path' has incorrect type \(expected str, got NoneType\)$"):
        collect._read_mode_block(None, 2)


def test_record_vector_files_read_through_binary_io(block):
    # The fixed-effect form: rows of exactly (probability, value) for a single element.
    path = block(record_vector([[0.975, 1.9], [0.025, 0.1]]))
    mat = collect.keld_interpret_vector(collect.keld_read_binary_file(path))
    np.testing.assert_array_equal(mat, [[0.975, 1.9], [0.025, 0.1]])
