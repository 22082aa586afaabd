"""PC priors of the BYM2 mixing parameter: velmor.ravelin against the same computation in numpy.

1. ravelin_phi on the graph path for a 30 x 30 lattice: the baseline builds the Laplacian,
   scales it under one sum-to-zero row with a dense inverse and takes the 53 constrained
   log-determinants with dense slogdet and solves, both on the matrix bordered by the row
   (Q + c a a', which equals Q on the row's free subspace and is definite), then fits the same
   spline prior.
2. sparse_det_bym for a path of 2000 nodes, with given rows and with the rows it builds (and
   checks before the sampler runs), against the dense bordered log-determinant.
3. pc_rw2diid_phi for a 25 x 40 grid (1000 cells): the baseline takes the eigenvalues of the
   periodic RW2 precision from numpy's FFT and evaluates the distance sums with numpy on the
   1000-point grid, then fits the same spline prior.
4. velmor.sampling.keld_qsample on a graph of K rings of 20 nodes with its K sum-to-zero rows
   given as a dense K x 20K array (as bym_constr_internal returns them), against one pass of numpy
   over that array (A @ x): the rows are read once, and the rest costs what the components cost,
   so the ratio stays put as K grows (it fell as rows x nodes grew before).

Both results are compared before timing; the ratio is baseline / velmor.
"""

import os

# One thread for numpy's LAPACK as for the core: on a shared machine a pool of threads makes the
# dense baselines slower, not faster.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.interpolate import UnivariateSpline  # noqa: E402
import velmor.ravelin as rv  # noqa: E402
from velmor.sampling import keld_qsample  # noqa: E402
from timing import best_of  # noqa: E402

LOG2PI = np.log(2 * np.pi)


def lattice(k):
    n = k * k
    W = np.zeros((n, n))
    idx = np.arange(n).reshape(k, k)
    for a, b in [(idx[:, :-1], idx[:, 1:]), (idx[:-1, :], idx[1:, :])]:
        W[a.ravel(), b.ravel()] = W[b.ravel(), a.ravel()] = 1.0
    return W


def prior_table(phi, d, alpha, u):
    ok = np.isfinite(d)
    phi, d = phi[ok][6:], d[ok][6:]
    theta = np.log(phi) - np.log1p(-phi)
    spl = UnivariateSpline(theta, np.log(d), s=0)
    grid = np.linspace(theta.min(), theta.max(), 10000)
    d_grid = np.exp(spl(grid))
    du = np.exp(spl(np.log(u) - np.log1p(-u)))
    lam = -np.log(1 - alpha) / du
    lp = np.log(lam) - lam * d_grid + np.log(np.abs(d_grid * spl.derivative(1)(grid)))
    w = np.diff(grid)
    wt = 0.5 * (np.concatenate([[0], w]) + np.concatenate([w, [0]]))
    return grid, lp - np.log(np.sum(wt * np.exp(lp)))


def bordered(Q, A):
    """Q + c A'A: the same as Q on {x : A x = 0}, and definite when the rows remove Q's null space."""
    return Q + np.mean(np.diag(Q)) / A.shape[1] * (A.T @ A)


def dense_constrained_log_det(Q, A):
    B = bordered(Q, A)
    V = np.linalg.solve(B, A.T)
    return np.linalg.slogdet(B)[1] + np.linalg.slogdet(A @ V)[1] - np.linalg.slogdet(A @ A.T)[1]


def graph_baseline(W, alpha=0.5, u=0.5):
    Q = np.diag(W.sum(1)) - W
    n = len(Q)
    A = np.ones((1, n))
    S = np.linalg.inv(bordered(Q, A))
    V = S @ A.T
    var = np.diag(S) - np.sum(V * V, axis=1) / (A @ V)[0, 0]
    factor = np.exp(np.mean(np.log(var)))
    Qs, f = Q * factor, np.mean(var / factor) - 1
    x = np.concatenate([-15 + 15 * np.arange(40) / 39, np.arange(1, 13)])
    phi = 1 / (1 + np.exp(-x))
    q1 = dense_constrained_log_det(Qs, A)
    d = []
    for p in phi:
        bb = n * np.log((1 - p) / p) + dense_constrained_log_det(Qs + p / (1 - p) * np.eye(n), A) - (q1 - n * np.log(p))
        aa = n * p * f
        d.append(np.sqrt(aa - bb) if aa >= bb else np.nan)
    return prior_table(phi, np.array(d), alpha, u)


def rw2_baseline(size, alpha=0.5, u=0.5):
    good = sorted({2**a * 3**b * 5**c for a in range(13) for b in range(8) for c in range(6)} & set(range(8, 4097)))
    r, c = (good[np.searchsorted(good, max(1, int(1.55 * s)))] for s in size)
    stencil = np.zeros((r, c))
    stencil[0, 0] = 4.0
    stencil[0, 1] = stencil[1, 0] = stencil[-1, 0] = stencil[0, -1] = -1.0
    eig = np.real(np.fft.fft2(stencil)) ** 2
    keep = np.ones(eig.shape, bool)
    keep[0, 0] = False
    ev = np.sort(np.maximum(eig * np.mean(np.where(keep, 1 / np.where(keep, eig, 1), 0)), 0).ravel())[::-1]
    gamma = np.concatenate([1 / ev[:-1], [0.0]]) - 1
    phi = 1 / (1 + np.exp(-(-15 + 27 * np.arange(1000) / 999)))
    bb = np.array([np.sum(np.log1p(p * gamma)) for p in phi])
    with np.errstate(invalid="ignore"):
        d = np.where(-bb >= 0, np.sqrt(-bb), np.nan)
    return prior_table(phi, d, alpha, u)


def rings(k, m=20):
    """K rings of m nodes: their Laplacian (scipy sparse) and their sum-to-zero rows (dense)."""
    import scipy.sparse as sp

    n = k * m
    node = np.arange(n)
    after = (node // m) * m + (node % m + 1) % m
    W = sp.coo_matrix((np.ones(n), (node, after)), shape=(n, n))
    W = (W + W.T).tocsc()
    A = np.zeros((k, n))
    A[node // m, node] = 1.0
    return (sp.diags(np.asarray(W.sum(axis=1)).ravel()) - W).tocsc(), A


def row(name, ours, theirs):
    print(f"{name:<36}{ours * 1e3:>12.1f}{theirs * 1e3:>12.1f}{theirs / ours:>8.1f}")


def main():
    print(f"{'case':<36}{'velmor ms':>12}{'numpy ms':>12}{'ratio':>8}")
    W = lattice(30)
    table = rv.ravelin_phi(graph=W, alpha=0.5, return_as_table=True)
    grid, lp = graph_baseline(W)
    assert np.allclose(table["theta"], grid) and np.allclose(table["logprior"], lp, atol=1e-3)
    row("ravelin_phi graph 30x30 lattice",
        best_of(lambda: rv.ravelin_phi(graph=W, alpha=0.5, return_as_table=True), repeat=3),
        best_of(lambda: graph_baseline(W), repeat=3))

    # One constrained log-determinant through velmor.sampling.keld_qsample: with the caller's rows,
    # and with the rows built and checked first (constr=None), against the dense bordered one.
    P = np.diag(np.r_[1.0, 2 * np.ones(1998), 1.0]) - np.eye(2000, k=1) - np.eye(2000, k=-1)
    rows = {"A": np.ones((1, 2000)), "e": np.zeros(1)}
    assert np.isclose(rv.sparse_det_bym(P), dense_constrained_log_det(P, rows["A"]))
    dense_time = best_of(lambda: dense_constrained_log_det(P, rows["A"]), repeat=3)
    row("sparse_det_bym path 2000, constr", best_of(lambda: rv.sparse_det_bym(P, constr=rows), repeat=3), dense_time)
    row("sparse_det_bym path 2000, built", best_of(lambda: rv.sparse_det_bym(P), repeat=3), dense_time)

    # Many dense constraint rows: one pass over them is the floor.
    for k in (1000, 2000):
        Q, A = rings(k)
        n = A.shape[1]
        x, zero = np.ones(n), np.zeros((n, 1))
        constr = {"A": A, "e": np.zeros(k)}
        want = k * (-0.5 * 19 * LOG2PI + 0.5 * np.log(20 * 20.0))  # each ring: 20 spanning trees, n = 20
        assert np.isclose(keld_qsample(Q=Q, sample=zero, constr=constr)["logdens"][0], want)
        row(f"keld_qsample {k} rows x {n} nodes",
            best_of(lambda: keld_qsample(Q=Q, sample=zero, constr=constr), repeat=3),
            best_of(lambda: A @ x, repeat=3))
        del Q, A, constr

    table = rv.pc_rw2diid_phi((25, 40), 0.5, return_as_table=True)
    grid, lp = rw2_baseline((25, 40))
    assert np.allclose(table["theta"], grid) and np.allclose(table["logprior"], lp, atol=1e-6)
    row("pc_rw2diid_phi 25x40 grid",
        best_of(lambda: rv.pc_rw2diid_phi((25, 40), 0.5, return_as_table=True)),
        best_of(lambda: rw2_baseline((25, 40))))


if __name__ == "__main__":
    main()
