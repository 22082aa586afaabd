"""The observation matrix A: the control tree's (cleaned) and the model description's."""

import sys

import numpy as np
import pytest
import scipy.sparse as sp

NAN, INF = float("nan"), float("inf")


def dense(x):
    return x.toarray() if sp.issparse(x) else np.asarray(x)


@pytest.mark.parametrize("triplets, expected", [
    ([(1, 1, 2.0), (2, 3, 5.0)], [[2.0, 0, 0], [0, 0, 5.0]]),
    ([(0, 0, 1.0), (1, 1, 0.0), (2, 1, NAN)], [[1.0]]),
    ([(0, 0, 0.0), (1, 1, 5.0)], [[5.0]]),
    ([(2, 3, 1.0)], [[0, 0, 0, 0]] * 2 + [[0, 0, 0, 1.0]]),
    ([(0, 0, 0.0), (1, 2, INF)], np.zeros((0, 0))),
    ([(0, 0, 1.0), (0, 0, 2.0), (1, 1, 1.0)], [[3.0, 0], [0, 1.0]]),
])
def test_control_triplets(api, triplets, expected):
    model = {"response": "y"}
    ctrl, out = api._process_control_sections({"predictor": {"A": triplets}}, model, None)
    A = ctrl["predictor"]["A"]
    assert A.format == "coo" and out["predictor"]["A"] is A
    np.testing.assert_array_equal(dense(A), np.asarray(expected, dtype=float).reshape(dense(A).shape))
    assert dense(A).shape == np.asarray(expected).shape and "predictor" not in model


def test_repeated_positions_sum_without_scipy(api, monkeypatch):
    monkeypatch.setitem(sys.modules, "scipy.sparse", None)  # the import now fails
    got = api._sanitize_A_matrix([(0, 0, 1.0), (0, 0, 2.0), (1, 2, 4.0)])
    assert isinstance(got, np.ndarray)
    np.testing.assert_array_equal(got, [[3.0, 0, 0], [0, 0, 4.0]])


@pytest.mark.parametrize("triplets, message", [
    ([(0, 1, 1.0)], "Invalid triplet 0 in control.predictor['A']: row index 0 becomes negative when the "
                    "1-based indices are shifted to 0-based (the smallest row or column index is 1)."),
    ([(2, -1, 1.0)], "Invalid triplet 0 in control.predictor['A']: column index -1 is negative."),
])
def test_control_triplets_that_cannot_be_placed(api, triplets, message):
    with pytest.raises(api.VelmorError) as err:
        api._process_control_sections({"predictor": {"A": triplets}}, {}, None)
    assert str(err.value) == message


def test_control_matrix_that_cannot_be_read_is_reported(api):
    with pytest.raises(api.VelmorError, match=r"^Cannot read control\.predictor\['A'\]: ") as err:
        api._process_control_sections({"predictor": {"A": [(1, 2)]}}, {}, None)
    assert isinstance(err.value.__cause__, IndexError)


def test_control_dense_and_sparse_are_cleaned_in_copies(api):
    given = np.array([[1.0, NAN], [INF, 0.0]])
    ctrl, _ = api._process_control_sections({"predictor": {"A": given}}, {}, None)
    np.testing.assert_array_equal(ctrl["predictor"]["A"], [[1.0, 0], [0, 0]])
    assert np.isnan(given[0, 1]) and ctrl["predictor"]["A"] is not given
    assert api._sanitize_A_matrix(np.array([[1, 2]])).dtype == np.float64

    csr = sp.csr_matrix((np.array([1.0, 0.0, NAN]), (np.array([0, 1, 2]), np.array([0, 1, 1]))), shape=(3, 2))
    got = api._sanitize_A_matrix(csr)
    assert got.format == "coo" and got.shape == (3, 2) and got.nnz == 1 and np.isnan(csr.data[2])


def test_control_without_a_matrix_and_other_forms(api):
    section = {"cross": 1}
    control = {"predictor": section}
    model = {"response": "y"}
    ctrl, out = api._process_control_sections(control, model, None)
    assert out is model and ctrl is not control and ctrl["predictor"] is section
    triple = ([0, 1], [0, 1], [1.0, 2.0])
    assert api._sanitize_A_matrix(triple) is triple
    empty = api._sanitize_A_matrix([])
    assert isinstance(empty, np.ndarray) and empty.shape == (0, 0)
    own = {"predictor": {"A": np.eye(2)}}
    ctrl, out = api._process_control_sections({"predictor": {"A": [(0, 0, 1.0)]}}, own, None)
    assert out is own and ctrl["predictor"]["A"].shape == (1, 1)
    with pytest.raises(TypeError, match="control"):
        api._process_control_sections(None, {}, None)


class Table:
    def __init__(self, rows):
        self.shape = (rows, 2)


@pytest.mark.parametrize("model, m, n", [
    ({}, 0, 7), ({"predictor": None}, 0, 7), ({"predictor": {"A": None}}, 0, 7),
    ({"predictor": {"A": np.zeros((4, 3))}}, 4, 3),
    ({"predictor": {"A": sp.csr_matrix((5, 2))}}, 5, 2),
    ({"predictor": {"A": [(1, 1, 2.0), (3, 2, 0.0)]}}, 3, 2),
    ({"predictor": {"A": [(2, 3, 1.0)]}}, 3, 4),
    ({"predictor": {"A": []}}, 0, 0),
    ({"predictor": {"A": ([0] * 6, [1] * 6, [1.0] * 6)}}, 3, 6),
])
def test_predictor_sizes(api, model, m, n):
    A, got_m, got_n = api._determine_predictor_dimensions(model, Table(7))
    assert (got_m, got_n) == (m, n)
    assert (A is None) == (m == 0 and n == 7)


def test_model_matrix_forms(api):
    arr = np.ones((4, 3))
    assert api._determine_predictor_dimensions({"predictor": {"A": arr}}, None)[0] is arr
    csr = sp.csr_matrix(np.eye(2))
    assert api._determine_predictor_dimensions({"predictor": {"A": csr}}, None)[0] is csr
    A, m, n = api._determine_predictor_dimensions({"predictor": {"A": [(1, 1, 2.0), (3, 2, 0.0)]}}, None)
    assert A.format == "coo" and A.nnz == 2 and (m, n) == (3, 2)
    np.testing.assert_array_equal(A.toarray(), [[2.0, 0], [0, 0], [0, 0]])
    assert api._determine_predictor_dimensions({}, None) == (None, 0, 0)


def test_model_matrix_non_finite_values_become_zero_in_a_copy(api):
    given = np.array([[1.0, NAN], [2.0, INF]])
    A, m, n = api._determine_predictor_dimensions({"predictor": {"A": given}}, None)
    np.testing.assert_array_equal(A, [[1.0, 0.0], [2.0, 0.0]])
    assert np.isnan(given[0, 1])
    csr = sp.csr_matrix(np.array([[NAN, 1.0]]))
    A, _, _ = api._determine_predictor_dimensions({"predictor": {"A": csr}}, None)
    np.testing.assert_array_equal(A.toarray(), [[0.0, 1.0]])
    A, _, _ = api._determine_predictor_dimensions({"predictor": {"A": [(0, 0, NAN), (1, 1, 1.0)]}}, None)
    assert np.isfinite(A.data).all()


@pytest.mark.parametrize("A, error, text", [
    ([(0, 1, 1.0)], "VelmorError", "Invalid triplet 0 in model['predictor']['A']: row index 0 becomes negative"),
    (np.zeros(3), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (np.zeros((2, 2, 2)), ValueError, "too many values to unpack (expected 2)"),
])
def test_model_matrix_errors(api, A, error, text):
    error = getattr(api, error) if isinstance(error, str) else error
    with pytest.raises(error) as err:
        api._determine_predictor_dimensions({"predictor": {"A": A}}, None)
    assert str(err.value).startswith(text)
