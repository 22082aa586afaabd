import numpy as np
import pytest
import scipy.linalg
import scipy.sparse as sp
from scipy.stats import multivariate_normal

from velmor.sampling import keld_qsample

LOG2PI = np.log(2 * np.pi)


def precision(n=5):
    D = np.diff(np.eye(n), axis=0)
    return D.T @ D + 0.4 * np.eye(n)


def subspace_log_density(Q, A, e, x):
    """Density of x ~ N(0, Q^-1) given A x = e, in orthonormal coordinates of the subspace."""
    N = scipy.linalg.null_space(A)
    x0 = np.linalg.lstsq(A, e, rcond=None)[0]
    P = N.T @ Q @ N
    mu = np.linalg.solve(P, -N.T @ Q @ x0)
    t = N.T @ (x - x0)
    return -0.5 * N.shape[1] * LOG2PI + 0.5 * np.linalg.slogdet(P)[1] - 0.5 * (t - mu) @ P @ (t - mu)


def test_unconstrained_density_of_each_column():
    Q = precision()
    x = np.array([[0.3, -1.0], [0.1, 0.0], [-0.2, 2.0], [0.5, 0.0], [1.0, 0.5]])
    res = keld_qsample(Q=sp.csc_matrix(Q), sample=x)
    want = multivariate_normal(np.zeros(5), np.linalg.inv(Q)).logpdf(x.T)
    np.testing.assert_allclose(res["logdens"], want, rtol=1e-12)
    np.testing.assert_array_equal(res["sample"], x)


@pytest.mark.parametrize(
    "A, e",
    [
        (np.ones((1, 5)), [0.0]),
        (np.ones((1, 5)), [1.5]),
        (np.array([[1.0, 1, 1, 0, 0], [0, 0, 1, 2, -1]]), [0.5, -2.0]),
    ],
)
def test_constrained_density_on_the_subspace(A, e):
    Q = precision()
    e = np.asarray(e)
    rng = np.random.default_rng(1)
    z = rng.normal(size=5)
    x = z - A.T @ np.linalg.solve(A @ A.T, A @ z - e)  # a point with A x = e
    res = keld_qsample(Q=Q, sample=x, constr={"A": A, "e": e}, num_threads="1:1")
    assert res["logdens"].shape == (1,)
    assert res["logdens"][0] == pytest.approx(subspace_log_density(Q, A, e, x), abs=1e-10)


def test_zero_sample_of_a_jittered_laplacian_gives_the_pseudo_determinant():
    W = np.zeros((4, 4))
    for i, j in [(0, 1), (1, 2), (2, 3), (3, 0)]:
        W[i, j] = W[j, i] = 1
    L = np.diag(W.sum(1)) - W
    Q = L + 1e-9 * np.eye(4)
    logdens = keld_qsample(Q=Q, sample=np.zeros((4, 1)), constr={"A": np.ones((1, 4)), "e": [0.0]})["logdens"][0]
    pdet = np.sum(np.log(np.linalg.eigvalsh(L)[1:]))
    assert 2 * (logdens + 1.5 * LOG2PI) == pytest.approx(pdet, abs=1e-6)


def ring_laplacian(n, weights=None):
    w = np.ones(n) if weights is None else np.asarray(weights, dtype=float)
    L = np.zeros((n, n))
    for i in range(n):
        j = (i + 1) % n
        L[i, j] = L[j, i] = -w[i]
        L[i, i] += w[i]
        L[j, j] += w[i]
    return L


def two_rings():
    """Two rings of 5 and 4 nodes, the second with weights over eight orders: two null directions."""
    Q = np.zeros((9, 9))
    Q[:5, :5] = ring_laplacian(5)
    Q[5:, 5:] = ring_laplacian(4, [1e-4, 1.0, 1e4, 3.0])
    return Q


SUM_TO_ZERO = np.array([[1.0] * 5 + [0.0] * 4, [0.0] * 5 + [1.0] * 4])
RW2 = np.diff(np.eye(8), 2, axis=0).T @ np.diff(np.eye(8), 2, axis=0)
TREND = np.array([np.ones(8), np.arange(8.0)])


@pytest.mark.parametrize("scale", [1e-8, 1.0, 1e8])
@pytest.mark.parametrize(
    "Q, A, e",
    [
        (two_rings(), SUM_TO_ZERO, [0.0, 0.0]),
        (two_rings(), SUM_TO_ZERO, [1.5, -2.0]),
        (two_rings(), np.vstack([SUM_TO_ZERO, np.eye(9)[3]]), [0.0, 1.0, 0.25]),  # a row beyond the null space
        (RW2, TREND, [0.0, 3.0]),
        (RW2 + 1e-3 * np.eye(8), np.ones((1, 8)), [2.0]),  # definite
        (ring_laplacian(6) - 0.1 * np.eye(6), np.ones((1, 6)), [0.5]),  # definite where the row leaves
        (RW2 - 1e-3 * np.eye(8), TREND, [1.0, -2.0]),
    ],
    ids=["laplacian", "laplacian e", "laplacian extra row", "rw2 trend", "definite", "ring less I/10",
         "rw2 less I/1000"],
)
def test_semi_definite_density_on_the_subspace(Q, A, e, scale):
    # The null directions of Q are removed by the rows: the density on {A x = e} exists and no
    # jitter sets it. Checked against the dense density in an orthonormal basis of the subspace.
    # A precision negative only along what the rows remove has it too (it was refused as not
    # positive semi-definite): what counts is V'QV on the subspace.
    Q, e = scale * Q, np.asarray(e)
    n = len(Q)
    rng = np.random.default_rng(7)
    z = rng.normal(size=(n, 3))
    x = z - A.T @ np.linalg.solve(A @ A.T, A @ z - e[:, None])
    got = keld_qsample(Q=sp.csc_matrix(Q), sample=x, constr={"A": A, "e": e})["logdens"]
    want = [subspace_log_density(Q, A, e, x[:, j]) for j in range(3)]
    # rounding relative to the terms: log|V'QV| and the quadratic form of a scaled Q
    quad = max(abs(x[:, j] @ Q @ x[:, j]) for j in range(3))
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-9 * (1 + quad))


@pytest.mark.parametrize(
    "Q, constr, message",
    [
        (ring_laplacian(6), None, "`Q` has a component of 6 nodes (the first is node 0) whose precision has 1 null "
         "direction, and constr=None leaves it free, so the density on the constrained subspace does not exist."),
        (RW2, {"A": np.ones((1, 8)), "e": [0.0]}, "`Q` has a component of 8 nodes (the first is node 0) whose "
         "precision has 2 null directions, and the rows of constr leave 1 of them free, so the density on the "
         "constrained subspace does not exist."),
        (ring_laplacian(6) - 0.1 * np.eye(6), None, "`Q` is not positive semi-definite: a component of 6 nodes "
         "(the first is node 0) has a negative eigenvalue beyond rounding, so the density on the constrained subspace "
         "does not exist."),
        (RW2 - 1e-3 * np.eye(8), {"A": np.ones((1, 8)), "e": [0.0]}, "`Q` has a component of 8 nodes (the first is "
         "node 0) whose precision has a negative direction beyond rounding, and the rows of constr leave it free (it "
         "is not positive definite on the subspace that the constraints leave), so the density on the constrained "
         "subspace does not exist."),
    ],
    ids=["laplacian without rows", "rw2 under one row", "negative eigenvalue", "negative where the row leaves"],
)
def test_density_that_does_not_exist_is_refused(Q, constr, message):
    with pytest.raises(ValueError) as err:
        keld_qsample(Q=Q, sample=np.zeros(len(Q)), constr=constr)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"sample": np.ones(5), "constr": {"A": np.ones((1, 5)), "e": [0.0]}}, "keld_qsample: sample 0 does not satisfy the constraints."),
        ({"sample": np.ones(4)}, "sample must have 5 rows, one per row of Q, got shape (4, 1)."),
    ],
)
def test_bad_samples_are_refused(kwargs, message):
    with pytest.raises(ValueError) as err:
        keld_qsample(Q=precision(), **kwargs)
    assert str(err.value) == message
