"""velmor.utils: random-walk structure matrices and circulant matrices."""

import numpy as np
import pytest
import scipy.sparse as sp

import velmor.utils as u


def reference(n, order, cyclic):
    """Q = D'D from an explicit difference operator, open or wrapped around."""
    d = np.eye(n)
    for _ in range(order):
        d = (np.roll(d, -1, axis=0) - d) if cyclic else np.diff(d, axis=0)
    return d.T @ d


def pinv_variances(q):
    return np.diag(np.linalg.pinv(q, rcond=1e-10, hermitian=True))


@pytest.mark.parametrize(
    "kwargs, first_rows",
    [
        ({}, [[1, -1, 0, 0, 0], [-1, 2, -1, 0, 0]]),
        ({"order": 2}, [[1, -2, 1, 0, 0], [-2, 5, -4, 1, 0], [1, -4, 6, -4, 1]]),
        ({"cyclic": True}, [[2, -1, 0, 0, -1]]),
        ({"order": 2, "cyclic": True}, [[6, -4, 1, 1, -4]]),
    ],
)
def test_worked_matrices_of_five_nodes(kwargs, first_rows):
    q = u.keld_rw(5, sparse=False, **kwargs)
    assert q.dtype == np.float64 and q.shape == (5, 5)
    np.testing.assert_array_equal(q[: len(first_rows)], first_rows)
    np.testing.assert_array_equal(q, q.T)


@pytest.mark.parametrize("order", [0, 1, 2, 3])
@pytest.mark.parametrize("cyclic", [False, True])
def test_sparse_result_is_the_band_of_the_dense_matrix(order, cyclic):
    for n in (2 * order + 1, 2 * order + 2, 17):
        s = u.keld_rw(n, order=order, cyclic=cyclic)
        assert isinstance(s, sp.coo_matrix) and s.dtype == np.float64
        np.testing.assert_array_equal(s.toarray(), reference(n, order, cyclic))
        np.testing.assert_array_equal(s.toarray(), u.keld_rw(n, order=order, cyclic=cyclic, sparse=False))
        assert s.nnz == np.count_nonzero(reference(n, order, cyclic))


def test_entry_counts_of_the_sparse_walks():
    n = 1000
    assert u.keld_rw(n).nnz == 3 * n - 2
    assert u.keld_rw2(n).nnz == 5 * n - 6
    assert u.keld_rw(n, cyclic=True).nnz == 3 * n
    assert u.keld_rw2(n, cyclic=True).nnz == 5 * n


@pytest.mark.parametrize(
    "kwargs, fac",
    [({}, (648 / 3125) ** 0.2), ({"order": 2}, 0.2775819), ({"cyclic": True}, 0.4),
     ({"order": 2, "cyclic": True}, 0.24)],
)
def test_scale_factors_of_five_nodes(kwargs, fac):
    q = u.keld_rw(5, scale_model=True, sparse=False, **kwargs)
    np.testing.assert_allclose(q, fac * u.keld_rw(5, sparse=False, **kwargs), rtol=1e-7)
    sparse = u.keld_rw(5, scale_model=True, **kwargs)
    np.testing.assert_array_equal(sparse.toarray(), q)


@pytest.mark.parametrize("order", [1, 2, 3, 4])
def test_scaled_cyclic_walk_has_unit_generalised_variance_for_every_order(order):
    q = u.keld_rw(11, order=order, cyclic=True, scale_model=True, sparse=False)
    assert np.exp(np.mean(np.log(pinv_variances(q)))) == pytest.approx(1.0, rel=1e-9)


def test_scaled_cyclic_first_order_walk_of_six_nodes():
    np.testing.assert_allclose(u.keld_rw(6, cyclic=True, scale_model=True, sparse=False),
                               35 / 72 * u.keld_rw(6, cyclic=True, sparse=False))


@pytest.mark.parametrize("cyclic", [False, True])
@pytest.mark.parametrize("scale_model", [False, True])
def test_order_zero_is_the_identity(cyclic, scale_model):
    np.testing.assert_array_equal(u.keld_rw(4, order=0, cyclic=cyclic, scale_model=scale_model, sparse=False), np.eye(4))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: u.keld_rw(2), ValueError, "n must be >= 1 + 2*order"),
        (lambda: u.keld_rw2(4), ValueError, "n must be >= 1 + 2*order"),
        (lambda: u.keld_rw(2, cyclic=True), ValueError, "n must be >= 1 + 2*order"),
        (lambda: u.keld_rw(0, order=-1), ValueError, "order must be non-negative but got -1"),
        (lambda: u.keld_rw("5"), TypeError, "Argument 'n' has incorrect type (expected int, got str)"),
        (lambda: u.keld_rw(5, order=None), TypeError, "Argument 'order' has incorrect type (expected int, got NoneType)"),
        (lambda: u.keld_rw1(5, order=2), TypeError, "function() got multiple values for keyword argument 'order'"),
        (lambda: u.keld_rw1(5, 1), TypeError, "keld_rw1() takes exactly 1 positional argument (2 given)"),
        (lambda: u.keld_rw2(5, bogus=1), TypeError, "keld_rw() got an unexpected keyword argument 'bogus'"),
    ],
)
def test_random_walk_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def test_rw1_and_rw2_forward_to_rw():
    np.testing.assert_array_equal(u.keld_rw1(5).toarray(), u.keld_rw(5).toarray())
    np.testing.assert_array_equal(u.keld_rw1(n=5.9, cyclic=True).toarray(), u.keld_rw(5, cyclic=True).toarray())
    np.testing.assert_array_equal(u.keld_rw2(5, sparse=False), u.keld_rw(5, order=2, sparse=False))


@pytest.mark.parametrize(
    "x, expected",
    [([1, 2, 3], [[1, 2, 3], [3, 1, 2], [2, 3, 1]]), (["a", "b"], [["a", "b"], ["b", "a"]]),
     (np.array([1.5, None], dtype=object), [[1.5, None], [None, 1.5]])],
)
def test_toeplitz_rotates_the_first_row_to_the_right(x, expected):
    t = u.keld_toeplitz(x)
    assert t.dtype == np.asarray(x).dtype
    assert t.tolist() == expected


def test_toeplitz_of_nothing_is_empty():
    assert u.keld_toeplitz([]).shape == (0, 0)
