"""Summary and marginal table shaping and the vector shapes of velmor.collect."""

import numpy as np
import pandas as pd
import pytest

import velmor.collect as collect
from results_writer import Results, f64_counted, f64_plain, single_block


# --- summary column order -------------------------------------------------------------------

@pytest.mark.parametrize(
    "names, expected",
    [
        (
            "ID 0.975quant sd kld 0.5cdf mean foo mode 0.025quant 0.5quant 0.1cdf",
            "ID mean sd 0.025quant 0.5quant 0.975quant mode 0.1cdf 0.5cdf kld foo",
        ),
        ("mean sd 0.5quant", "mean sd 0.5quant"),
        ("mean b sd a", "mean sd b a"),
        ("0.50quant 0.5quant", "0.50quant 0.5quant"),
        ("0.5quant 0.50quant", "0.5quant 0.50quant"),
        ("0.025quant 1e-05quant", "1e-05quant 0.025quant"),
        ("0.5Quant MODE mean", "mean 0.5Quant MODE"),
        # A key that is no number (NaN) sorts after every number; the others stay increasing.
        ("0.9quant quant 0.1quant nanquant 0.5quant", "0.1quant 0.5quant 0.9quant quant nanquant"),
        ("2cdf xcdf 1cdf 1.5cdf", "1cdf 1.5cdf 2cdf xcdf"),
    ],
)
def test_column_order_and_matrix(names, expected):
    names, expected = names.split(), expected.split()
    mat = np.arange(2 * len(names), dtype=float).reshape(2, len(names))
    given_names, given_mat = list(names), mat.copy()
    got_mat, got_names = collect._ensure_quant_mode_columns(mat, names, "ignored", extra=1)
    assert got_names == expected
    np.testing.assert_array_equal(got_mat, mat[:, [names.index(n) for n in expected]])
    assert names == given_names and np.array_equal(mat, given_mat)


def test_column_order_without_elements():
    for mat in (np.empty((0, 3)), np.empty((2, 0))):
        got_mat, got_names = collect._ensure_quant_mode_columns(mat, ["sd", "mean", "ID"])
        assert got_mat is mat and got_names == ["ID", "mean", "sd"]
    got_mat, got_names = collect._ensure_quant_mode_columns(np.ones((2, 0)), [])
    assert got_names == [] and got_mat.shape == (2, 0)


def test_column_order_errors():
    with pytest.raises(TypeError, match=r"Argument 'colnames' has incorrect type \(expected list, got tuple\)"):
        collect._ensure_quant_mode_columns(np.ones((1, 1)), ("mean",))
    with pytest.raises(TypeError):
        collect._ensure_quant_mode_columns(np.ones((1, 2)), ["mean", 3])
    with pytest.raises(IndexError):
        collect._ensure_quant_mode_columns(np.ones(3), ["mean", "sd"])
    with pytest.raises(IndexError):
        collect._ensure_quant_mode_columns(np.ones((1, 2)), ["mean", "sd", "mode"])


# --- labels and numbers ---------------------------------------------------------------------

@pytest.mark.parametrize(
    "value, label",
    [
        (0.025, "0.025"), (0.5, "0.5"), (1, "1"), (0.0001, "0.0001"), (0.00001, "1e-05"),
        (0.123456789, "0.123457"), (0.30000000000000004, "0.3"), (123456.7, "123457"),
        (1000000, "1e+06"), (-0.0, "-0"), (np.inf, "inf"), (-np.inf, "-inf"), (np.nan, "nan"),
        (np.float32(0.5), "0.5"),
    ],
)
def test_fmt_prob(value, label):
    assert collect._fmt_prob(value) == label == format(float(value), ".6g")


def test_fmt_prob_refuses_non_numbers():
    for bad in ("0.5", None):
        with pytest.raises(TypeError):
            collect._fmt_prob(bad)


@pytest.mark.parametrize(
    "value, text",
    [(0, "000"), (1, "001"), (42, "042"), (999, "999"), (1000, "1000"), (12345, "12345"),
     (-5, "-05"), (-42, "-42"), (-123, "-123"), (3.7, "003"), (True, "001"), (np.int64(7), "007")],
)
def test_keld_num(value, text):
    assert collect._keld_num(value) == text


def test_keld_num_arrays_and_errors():
    assert collect._keld_num(np.array([1, 2, 10, 100, 1000])) == ["001", "002", "010", "100", "1000"]
    assert collect._keld_num(np.array([1.9, 2.0])) == ["001", "002"]
    for bad, error in (([1, 2], TypeError), ("7", TypeError), (None, TypeError),
                       (float("nan"), ValueError), (float("inf"), OverflowError)):
        with pytest.raises(error):
            collect._keld_num(bad)


class Matrix(np.ndarray):
    pass


@pytest.mark.parametrize(
    "x",
    [
        np.array([1, 2, 10, 100, 1000, 0, -5, -42, -123]),
        np.array([-(2**63), 2**63 - 1]),
        np.array([0, 7, 255], dtype=np.uint8),
        np.array([-128, 127], dtype=np.int8),
        np.array([5, 2**63, 2**64 - 1], dtype=np.uint64),
        np.array([7, -7], dtype=">i4"),  # not in the host's byte order
        np.arange(20)[::3],  # not contiguous
        np.array([], dtype=np.int64),
        np.array([1.9, 2.0, -0.5, -0.0, -3.7, 999.99, 1e15, -1e15]),
        np.array([2.0**63, -(2.0**63), 1e300, -1e300, 1.5e19]),  # beyond int64: exact digits
        np.array([0.5, 12.75, -2.5], dtype=np.float32),
        np.array([3.5, -1.0], dtype=np.float16),
        np.array([1.0, 2.5], dtype=">f8"),
        np.array([True, False]),  # the other element types are iterated
        np.array([7, 8.5, "x"], dtype=object)[:2],
        np.array([4, 5]).view(Matrix),
    ],
)
def test_keld_num_arrays_give_the_interpreters_texts(x):
    assert collect._keld_num(x) == [format(int(v), "03d") for v in x]


@pytest.mark.parametrize("bad, error", [(np.nan, ValueError), (np.inf, OverflowError), (-np.inf, OverflowError)])
def test_keld_num_float_arrays_without_integer_values(bad, error):
    for dtype in (np.float64, np.float32):
        with pytest.raises(error):
            collect._keld_num(np.array([1.0, bad], dtype=dtype))


# --- marginal tables ------------------------------------------------------------------------

@pytest.mark.parametrize(
    "a, columns, rows",
    [
        (np.arange(6.0), ["x", "y"], [[0, 1], [2, 3], [4, 5]]),
        (np.array([]), ["x", "y"], np.empty((0, 2))),
        (np.arange(5.0), [0], [[0], [1], [2], [3], [4]]),
        (np.arange(6.0).reshape(3, 2), ["x", "y"], [[0, 1], [2, 3], [4, 5]]),
        (np.arange(6.0).reshape(2, 3), [0, 1, 2], [[0, 1, 2], [3, 4, 5]]),
        (np.arange(4.0).reshape(2, 2), ["x", "y"], [[0, 1], [2, 3]]),
        ([1, 2, 3, 4], ["x", "y"], [[1, 2], [3, 4]]),
    ],
)
def test_to_xy_df(a, columns, rows):
    df = collect._to_xy_df(a)
    assert isinstance(df, pd.DataFrame) and list(df.columns) == columns
    assert list(df.index) == list(range(len(df)))
    np.testing.assert_array_equal(df.to_numpy(), rows)


def test_to_xy_df_keeps_values_and_type():
    df = collect._to_xy_df(np.array([np.nan, 1.0, 2.0, np.inf]))
    assert df["x"].dtype == np.float64 and np.isnan(df["x"][0]) and df["y"][1] == np.inf
    assert collect._to_xy_df(np.array([1, 2], dtype=np.int32))["x"].dtype == np.int32
    for bad in (3.0, None, np.zeros((2, 2, 2))):
        with pytest.raises(ValueError):
            collect._to_xy_df(bad)


def test_marginal_labels_follow_the_string_option_in_force(tmp_path):
    # The labels x and y of a marginal table are made under the options of each call, as the
    # other tables' labels are: after a change of the option every table follows it.
    res = Results(tmp_path)
    single_block(res, "fixed.effect0000000001", tag="a", summary=[1, 0.4, 0.2], density=[[0, 1], [1, 2]])
    for infer_string in (False, True, False):
        with pd.option_context("future.infer_string", infer_string):
            expected = pd.DataFrame(np.zeros((1, 2)), columns=["x", "y"]).columns
            fixed = collect._collect_fixed(res.path)
            tables = [collect._to_xy_df(np.arange(4.0)), collect._to_xy_df([1, 2]), fixed["marginals.fixed"]["a"]]
            for columns in [table.columns for table in tables] + [fixed["summary.fixed"].columns]:
                assert type(columns) is type(expected) and columns.dtype == expected.dtype


# --- kld columns and vector shapes ----------------------------------------------------------

@pytest.mark.parametrize(
    "data, n_rows, expected",
    [
        (f64_plain([0, 0.1, 1, 0.2, 2, 0.3]), 3, [0.1, 0.2, 0.3]),
        (f64_plain([9, 0.1, 9, 0.2, 9, 0.3]), 3.0, [0.1, 0.2, 0.3]),  # first values play no part
        (f64_plain([0, 0.1, 1, 0.2, 2, 0.3]), 2, None),
        (f64_plain([0, 0.1, 1, 0.2, 2, 0.3]), 4, None),
        (f64_plain([1, 0.25]), 4, [0.25] * 4),
        (f64_plain([1, 0.25]), 1, [0.25]),
        (f64_plain([1, 0.25]), 0, []),
        (f64_counted([1, 0.25, 2]), 1, None),   # an odd count of values is absent
        (f64_plain([1, 2, 3, 4, 5]), 5, None),
        (b"", 0, None),
        (b"\x00" * 5, 1, None),
    ],
)
def test_read_kld_column(tmp_path, data, n_rows, expected):
    path = tmp_path / "symmetric-kld.dat"
    path.write_bytes(data)
    got = collect._read_kld_column(str(path), n_rows)
    if expected is None:
        assert got is None
    else:
        assert got.dtype == np.float64
        np.testing.assert_array_equal(got, expected)


def test_read_kld_column_missing_and_kinds(tmp_path):
    assert collect._read_kld_column(str(tmp_path / "nothing"), 3) is None
    with pytest.raises(TypeError, match=r"^Argument 'n_rows' has incorrect type \(expected int, got str\)$"):
        collect._read_kld_column(None, "3")  # n_rows is converted before path is tested
    with pytest.raises(TypeError, match=r"^Argument 'path' has incorrect type \(expected str, got NoneType\)$"):
        collect._read_kld_column(None, 3)


def test_interpret_vector_pairs():
    assert collect._interpret_vector_pairs(None) is None
    assert collect._interpret_vector_pairs(np.array([])) is None
    np.testing.assert_array_equal(collect._interpret_vector_pairs(np.array([1.0, 2, 3, 4, 5])), [[1, 2], [3, 4]])
    assert collect._interpret_vector_pairs(np.array([1.0])).shape == (0, 2)


@pytest.mark.parametrize(
    "vec, expected",
    [
        ([2, 0.1, 1.0, 0.2, 2.0, 1, 5.0, 6.0], [[[0.1, 1.0], [0.2, 2.0]], [[5.0, 6.0]]]),
        ([0, 1, 7.0, 8.0], [np.empty((0, 2)), [[7.0, 8.0]]]),
        ([-3, 1, 7.0, 8.0], [np.empty((0, 2)), [[7.0, 8.0]]]),
        ([2.7, 1, 2, 3, 4], [[[1, 2], [3, 4]]]),
        ([1, 5.0, 6.0, 3, 1.0, 2.0], [[[5.0, 6.0]]]),
        ([3, 1.0, 2.0], None),
        ([0], [np.empty((0, 2))]),
        ([1e300, 1.0, 2.0], None),  # a huge count is a record cut short, not an allocation
        ([], None),
    ],
)
def test_interpret_vector_list(vec, expected):
    got = collect._interpret_vector_list(np.array(vec, dtype=float))
    if expected is None:
        assert got is None
        return
    assert len(got) == len(expected)
    for m, e in zip(got, expected):
        assert m.dtype == np.float64 and m.shape == np.shape(e)
        np.testing.assert_array_equal(m, e)


def test_interpret_vector_list_errors():
    assert collect._interpret_vector_list(None) is None
    with pytest.raises(ValueError, match="cannot convert float NaN to integer"):
        collect._interpret_vector_list(np.array([1, 5.0, 6.0, np.nan]))
    with pytest.raises(OverflowError):
        collect._interpret_vector_list(np.array([np.inf, 1.0]))
    with pytest.raises(AttributeError):
        collect._interpret_vector_list([1, 2.0, 3.0])


def test_reshape_matrix_rowwise():
    np.testing.assert_array_equal(collect._reshape_matrix_rowwise(np.arange(1.0, 7), 3), [[1, 2, 3], [4, 5, 6]])
    for vec in (np.arange(7.0), np.array([])):
        m = collect._reshape_matrix_rowwise(vec, 3.0)
        assert m.shape == (0, 3) and m.dtype == np.float64
    with pytest.raises(ZeroDivisionError):
        collect._reshape_matrix_rowwise(np.arange(3.0), 0)
    with pytest.raises(ValueError):
        collect._reshape_matrix_rowwise(np.arange(6.0), -3)
    with pytest.raises(AttributeError):
        collect._reshape_matrix_rowwise(None, 3)
