"""velmor.utils: random-walk structure matrices and circulant matrices."""

import math
from fractions import Fraction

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


def exact_variances(n, order, cyclic):
    """diag(Q^+) in rational arithmetic: Q^+ = (Q + N)^-1 - N, N the projector onto the null
    space of Q (the constants for a cyclic walk, the polynomials of degree < order otherwise)."""
    q = [[Fraction(int(x)) for x in row] for row in np.rint(reference(n, order, cyclic))]
    basis = [[Fraction(1)] * n] if cyclic and order else [[Fraction(i**k) for i in range(n)] for k in range(order)]
    gram = solve([[sum(a * b for a, b in zip(u_, v_)) for v_ in basis] for u_ in basis], len(basis))
    proj = [[sum(basis[a][i] * gram[a][b] * basis[b][j] for a in range(len(basis)) for b in range(len(basis)))
             for j in range(n)] for i in range(n)]
    inverse = solve([[q[i][j] + proj[i][j] for j in range(n)] for i in range(n)], n)
    return [inverse[i][i] - proj[i][i] for i in range(n)]


def solve(m, n):
    """The inverse of a regular n x n matrix of fractions, by Gauss-Jordan elimination."""
    a = [list(row) + [Fraction(int(i == j)) for j in range(n)] for i, row in enumerate(m)]
    for c in range(n):
        r = next(r for r in range(c, n) if a[r][c] != 0)
        a[c], a[r] = a[r], a[c]
        a[c] = [x / a[c][c] for x in a[c]]
        for r in range(n):
            if r != c and a[r][c] != 0:
                a[r] = [x - a[r][c] * y for x, y in zip(a[r], a[c])]
    return [row[n:] for row in a]


def scale_factor(n, order, cyclic, sparse):
    scaled = u.keld_rw(n, order=order, cyclic=cyclic, scale_model=True, sparse=sparse)
    plain = u.keld_rw(n, order=order, cyclic=cyclic, sparse=sparse)
    if sparse:
        assert isinstance(scaled, sp.coo_matrix)
        np.testing.assert_array_equal(scaled.row, plain.row)
        np.testing.assert_array_equal(scaled.col, plain.col)
        scaled, plain = scaled.data, plain.data
    fac = scaled.flat[0] / plain.flat[0]
    np.testing.assert_allclose(scaled, fac * plain, rtol=1e-15, atol=0)
    return fac


@pytest.mark.parametrize("cyclic", [False, True])
@pytest.mark.parametrize("order, n", [(1, 3), (1, 16), (2, 5), (2, 12), (3, 7), (3, 16), (4, 9), (4, 14)])
def test_scale_factor_is_the_exact_geometric_mean_of_the_generalised_variances(order, n, cyclic):
    expected = np.exp(np.mean([math.log(v) for v in exact_variances(n, order, cyclic)]))
    for sparse in (True, False):
        assert scale_factor(n, order, cyclic, sparse) == pytest.approx(expected, rel=1e-10)


# Where the dense singular value decomposition is itself accurate (its rounding grows like
# n^(2 order)), the scaled walk gives the factor computed from the module's keld_ginv.
@pytest.mark.parametrize("cyclic", [False, True])
@pytest.mark.parametrize("order, n", [(1, 30), (1, 400), (2, 30), (2, 60), (3, 25)])
def test_scale_factor_agrees_with_the_dense_generalised_inverse(order, n, cyclic):
    q = u.keld_rw(n, order=order, cyclic=cyclic, sparse=False)
    g = np.diag(u.keld_ginv(q, rankdef=1 if cyclic else order))
    assert scale_factor(n, order, cyclic, sparse=True) == pytest.approx(np.exp(np.mean(np.log(g))), rel=1e-10)


@pytest.mark.parametrize(
    "order, cyclic, variances",
    [(1, False, lambda n, i: ((n + 1) * (2 * n + 1) - 6 * (i + 1) * (n - i)) / (6 * n)),
     (1, True, lambda n, i: (n * n - 1) / (12 * n) + 0 * i),
     (2, True, lambda n, i: (n * n - 1) * (n * n + 11) / (720 * n) + 0 * i)],
)
def test_scale_factor_of_long_walks_follows_the_closed_forms(order, cyclic, variances):
    n = 10**5
    expected = np.exp(np.mean(np.log(variances(float(n), np.arange(n, dtype=float)))))
    assert scale_factor(n, order, cyclic, sparse=True) == pytest.approx(expected, rel=1e-11)


@pytest.mark.parametrize("sparse", [True, False])
@pytest.mark.parametrize("cyclic", [False, True])
def test_replaced_ginv_is_called_on_the_dense_matrix(monkeypatch, sparse, cyclic):
    calls = []

    def ginv(q, rankdef):
        calls.append((q.copy(), rankdef))
        return np.eye(len(q)) * 4.0

    monkeypatch.setattr(u, "keld_ginv", ginv)
    q = u.keld_rw(7, order=2, cyclic=cyclic, scale_model=True, sparse=sparse)
    [(dense, rankdef)] = calls
    np.testing.assert_array_equal(dense, reference(7, 2, cyclic))
    assert rankdef == (1 if cyclic else 2)
    np.testing.assert_array_equal(q.toarray() if sparse else q, 4.0 * reference(7, 2, cyclic))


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
