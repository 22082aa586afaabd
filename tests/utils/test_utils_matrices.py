"""velmor.utils: sparse patterns, matrix type tests and coercions, reshaping, distinct rows
and indicator matrices."""

import sys

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import velmor.utils as u

TRIDIAGONAL_4 = sp.diags([[-1.0] * 3, [2.0] * 4, [-1.0] * 3], [-1, 0, 1]).tocoo()


def cells(m):
    m = m.tocoo()
    return {(int(i) + 1, int(j) + 1): float(v) for i, j, v in zip(m.row, m.col, m.data)}


# --- sparse pattern ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "a, kwargs, shape, expected",
    [
        (TRIDIAGONAL_4, {"factor": 0.5, "binary_pattern": False}, (2, 2),
         {(1, 1): 4, (1, 2): 1, (2, 1): 1, (2, 2): 4}),
        (TRIDIAGONAL_4, {"factor": 0.5}, (2, 2), {(1, 1): 1, (1, 2): 1, (2, 1): 1, (2, 2): 1}),
        (np.eye(5), {"factor": 0.5, "binary_pattern": False}, (3, 3), {(1, 1): 1, (2, 2): 2, (3, 3): 2}),
        (np.eye(2), {"size": (4, 4), "factor": 9.0}, (4, 4), {(2, 2): 1, (4, 4): 1}),
        ([[0, 0, 5], [0, 0, 0], [0, 0, 0]], {"reordering": [3, 2, 1]}, (3, 3), {(3, 1): 1}),
        ([[0, 0, 5], [0, 0, 0], [0, 0, 0]], {"reordering": {"reordering": (3, 2, 1)}}, (3, 3), {(3, 1): 1}),
        (sp.coo_matrix(([1.0, -1.0], ([0, 0], [1, 1])), shape=(2, 2)), {}, (2, 2), {(1, 2): 1}),
        ([[0.0, 1.0], [0.0, 0.0]], {}, (2, 2), {(1, 2): 1}),
        (sp.coo_matrix((3, 4)), {}, (3, 4), {}),
    ],
)
def test_sparse_matrix_pattern(a, kwargs, shape, expected):
    p = u.keld_sparse_matrix_pattern(a, **kwargs)
    assert isinstance(p, sp.coo_matrix) and p.dtype == np.float64 and p.shape == shape
    assert cells(p) == expected


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"size": [2, 2]}, TypeError, "Argument 'size' has incorrect type (expected tuple, got list)"),
        ({"reordering": [2, 1, 0]}, ValueError, "negative axis 1 index: -1"),
        ({"reordering": [1]}, IndexError, "index 2 is out of bounds for axis 0 with size 1"),
        ({"factor": "x"}, TypeError, "must be real number, not str"),
    ],
)
def test_sparse_matrix_pattern_errors(kwargs, error, message):
    with pytest.raises(error) as info:
        u.keld_sparse_matrix_pattern([[0, 0, 5], [0, 0, 0], [0, 0, 0]], **kwargs)
    assert str(info.value) == message


# --- type tests and coercions --------------------------------------------------------------


class Shaped:
    shape = [2, 3]


@pytest.mark.parametrize(
    "a, expected",
    [(np.zeros((2, 3)), True), (np.zeros(3), False), (np.zeros((1, 2, 3)), False), (sp.eye(3), True),
     (sp.eye_array(3).tocsr(), True), (pd.DataFrame({"a": [1]}), True), ([[1, 2]], False), (Shaped(), False),
     (5, False)],
)
def test_is_matrix(a, expected):
    assert u.keld_is_matrix(a) is expected


@pytest.mark.parametrize(
    "a, tol, expected",
    [([1.0, 2.0, 3.0], None, [1, 2, 3]), ([3.0000000000000004], None, [3]), ([4.000000000000001], 1e-12, [4]),
     ([[1.0, -2.0]], None, [[1, -2]]), ([], None, [])],
)
def test_affirm_integer_rounds_values_within_the_tolerance(a, tol, expected):
    r = u.keld_affirm_integer(a) if tol is None else u.keld_affirm_integer(a, tol)
    assert r.dtype == np.int64 and r.tolist() == expected


@pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning")
@pytest.mark.parametrize("a", [[1.0, 2.5], [1.0, float("nan")], [4.000000000000001], np.array([1.0, np.inf])])
def test_affirm_integer_returns_anything_else_unchanged(a):
    assert u.keld_affirm_integer(a) is a


def test_affirm_integer_and_double_copies():
    ints = np.array([1, 2])
    assert u.keld_affirm_integer(ints) is not ints
    floats = np.array([1.0, 2.0])
    assert u.keld_affirm_double(floats) is floats
    assert u.keld_affirm_double([1, 2]).dtype == np.float64


# --- reshaping -----------------------------------------------------------------------------


def test_matrix2list():
    assert u.keld_matrix2list([[1, 2], [3, 4]]) == {"row1": [1, 2], "row2": [3, 4]}
    assert u.keld_matrix2list([[1, 2], [3, 4]], byrow=True) == {"row1": [1, 3], "row2": [2, 4]}
    assert list(u.keld_matrix2list(np.zeros((12, 1))))[-1] == "row12"
    assert u.keld_matrix2list(np.zeros((0, 3))) == {}
    with pytest.raises(ValueError, match="^A must be a 2-D matrix$"):
        u.keld_matrix2list([1, 2, 3])


def test_as_list_of_lists():
    a = np.arange(6).reshape(3, 2)
    cols = u.keld_as_list_of_lists(a)
    assert cols == [[0, 2, 4], [1, 3, 5]] and isinstance(cols[0][0], np.integer)
    assert u.keld_as_list_of_lists(pd.DataFrame({"x": [1, 2], "y": ["a", "b"]})) == [[1, 2], ["a", "b"]]
    for same in (np.arange(3), 5, "text", [[1], [2]]):
        assert u.keld_as_list_of_lists(same) is same


class ListWithAttributes(list):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [([[1], [2, 3]], True), ([[]], True), ([], False), ([[1], 2], False), (([1], [2]), False),
     (ListWithAttributes([[1]]), False)],
)
def test_is_list_of_lists(value, expected):
    assert u.keld_is_list_of_lists(value) is expected


def test_scale_standardises_columns():
    z = u.keld_scale([[1, 10], [2, 10], [3, 10]])
    np.testing.assert_array_equal(z, [[-1, 0], [0, 0], [1, 0]])
    x = np.random.default_rng(1).normal(size=(6, 3))
    np.testing.assert_allclose(u.keld_scale(x), (x - x.mean(0)) / x.std(0, ddof=1))
    with pytest.warns(RuntimeWarning):
        assert np.isnan(u.keld_scale([[1.0, 2.0]])).all()


# --- distinct rows and indicators ----------------------------------------------------------


@pytest.mark.parametrize(
    "a, rows, idx",
    [
        ([[1, 2], [3, 4], [1, 2]], [[1, 2], [3, 4]], [1, 2, 1]),
        ([[np.nan, 1.0], [np.nan, 1.0]], [[np.nan, 1.0]], [1, 1]),
        ([[0.0], [-0.0]], [[0.0], [-0.0]], [1, 2]),
        (np.array([[True], [False], [True]]), [[True], [False]], [1, 2, 1]),
        (np.array([[1.5, 2.5], [1.5, 2.5]], dtype=np.float32), [[1.5, 2.5]], [1, 1]),
        (np.array([[2**64 - 1], [1]], dtype=np.uint64), [[2**64 - 1], [1]], [1, 2]),
        (np.array([["a", "b"], ["a", "b"], ["b", "a"]]), [["a", "b"], ["b", "a"]], [1, 1, 2]),
        (np.array([[1, "1"], ["1", 1]], dtype=object), np.array([[1, "1"]], dtype=object), [1, 1]),
        (np.zeros((3, 0)), np.zeros((1, 0)), [1, 1, 1]),
    ],
)
def test_unique_rows(a, rows, idx):
    r = u.keld_unique_rows(a)
    assert list(r) == ["rows", "idx"]
    np.testing.assert_array_equal(r["rows"], rows)
    assert r["rows"].dtype == np.asarray(a).dtype
    assert r["idx"].dtype == np.int_ and r["idx"].tolist() == idx


def test_unique_rows_of_no_rows_and_of_a_vector():
    r = u.keld_unique_rows(np.zeros((0, 3), dtype=int))
    assert r["rows"].shape == (0, 3) and r["rows"].dtype == np.float64 and r["idx"].size == 0
    with pytest.raises(ValueError, match="^A must be a 2-D matrix$"):
        u.keld_unique_rows([1, 2, 3])


def test_unique_rows_follow_the_printed_keys_of_keld_paste(monkeypatch):
    rng = np.random.default_rng(3)
    a = rng.integers(0, 3, size=(200, 3)).astype(float)
    a[::7, 0] = np.nan
    a[::11, 1] = -0.0
    fast = u.keld_unique_rows(a)
    keys = []
    monkeypatch.setattr(u, "keld_paste", lambda texts, sep: keys.append(sep) or sep.join(texts))
    by_text = u.keld_unique_rows(a)
    assert keys and set(keys) == {"<|>"}
    np.testing.assert_array_equal(fast["idx"], by_text["idx"])
    np.testing.assert_array_equal(fast["rows"], by_text["rows"])


@pytest.mark.parametrize(
    "f, dense",
    [
        (["b", "a", None, "b"], [[0, 1], [1, 0], [0, 0], [0, 1]]),
        ([3, 1, 2, 1], [[0, 0, 1], [1, 0, 0], [0, 1, 0], [1, 0, 0]]),
        ("aba", [[1, 0], [0, 1], [1, 0]]),
        ([1, 1.0, True], [[1], [1], [1]]),
        ([None, float("nan"), pd.NA], np.zeros((3, 0))),
        ([], np.zeros((0, 0))),
        ([(1, 2), (1, 2)], [[1], [1]]),
    ],
)
def test_factor2matrix(f, dense):
    d = u.keld_factor2matrix(f)
    assert d.dtype == np.float64
    np.testing.assert_array_equal(d, dense)
    s = u.keld_factor2matrix(f, sparse=True)
    assert isinstance(s, sp.coo_matrix) and s.shape == d.shape
    np.testing.assert_array_equal(s.toarray(), dense)
    assert s.nnz == int(np.sum(dense))


def test_factor2matrix_sparse_entries_in_row_order():
    s = u.keld_factor2matrix(["b", "a", None, "b"], sparse=True)
    assert list(zip(s.row.tolist(), s.col.tolist(), s.data.tolist())) == [(0, 1, 1.0), (1, 0, 1.0), (3, 1, 1.0)]


def test_factor2matrix_errors(monkeypatch):
    with pytest.raises(TypeError):
        u.keld_factor2matrix([1, "a"])
    with pytest.raises(TypeError):
        u.keld_factor2matrix(5)
    monkeypatch.setattr(u, "sp", None)
    with pytest.raises(ImportError, match="^SciPy is required"):
        u.keld_factor2matrix([1, "a"], sparse=True)


def test_pd_isna_with_and_without_pandas(monkeypatch):
    assert u.pd_isna([None, float("nan"), "a"]).tolist() == [True, True, False]
    assert u.pd_isna(pd.NA) is True
    monkeypatch.setitem(sys.modules, "pandas", None)
    assert u.pd_isna([None, float("nan"), "a"]).tolist() == [True, False, False]
    assert bool(u.pd_isna(None)) is True
    np.testing.assert_array_equal(u.keld_factor2matrix(["a", None]), [[1], [0]])
