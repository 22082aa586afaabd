"""keld_rw (sparse) against the plain scipy way of building the same structure matrix.

The baseline forms the difference operator D with scipy.sparse.diags and multiplies D'D (or
builds the circulant from its wrapped diagonals), then converts to coordinate form, as a user
without velmor would. Both are timed in the same run; the ratio is baseline / velmor.

Scaled walks (scale_model=True) are timed beside the dense path, where it still finishes: the
same call with keld_ginv replaced by a wrapper of itself (a replacement is called on the dense
matrix, a singular value decomposition), and numpy's pinv of the dense matrix, the geometric
mean of its diagonal times the sparse matrix, as a user without velmor would scale it.
"""

import os
import timeit

# One thread for numpy's LAPACK as for the core: on a shared machine a pool of threads makes the
# dense baselines slower, not faster.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import velmor.utils as u  # noqa: E402
from timing import best_of  # noqa: E402


def baseline(n, order, cyclic):
    if cyclic:
        stencil = u.keld_rw(2 * order + 1, order=order, sparse=False)[order]
        offsets, diagonals = [], []
        for k in range(-order, order + 1):
            value = stencil[order + k]
            offsets += [k] + ([k - n] if k > 0 else [k + n] if k < 0 else [])
            diagonals += [value] * (2 if k else 1)
        return sp.diags(diagonals, offsets, shape=(n, n)).tocoo()
    d = sp.identity(n, format="csr")
    for _ in range(order):
        m = d.shape[0]
        d = sp.diags([-1.0, 1.0], [0, 1], shape=(m - 1, m), format="csr") @ d
    return (d.T @ d).tocoo()


def best(fn, repeat=5):
    number = max(1, int(0.2 / max(timeit.timeit(fn, number=1), 1e-6)))
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    print(f"{'case':<24}{'velmor ms':>12}{'scipy ms':>12}{'ratio':>8}")
    for order, cyclic in [(1, False), (2, False), (1, True), (2, True)]:
        for n in (10**3, 10**4, 10**5):
            ours = u.keld_rw(n, order=order, cyclic=cyclic)
            theirs = baseline(n, order, cyclic)
            assert (ours != theirs).nnz == 0
            t_ours = best(lambda: u.keld_rw(n, order=order, cyclic=cyclic))
            t_theirs = best(lambda: baseline(n, order, cyclic))
            name = f"rw{order}{' cyclic' if cyclic else ''} n={n}"
            print(f"{name:<24}{t_ours * 1e3:>12.3f}{t_theirs * 1e3:>12.3f}{t_theirs / t_ours:>8.1f}")
    scaled()


DENSE_UP_TO = 10**3  # the dense paths take O(n^3) time: seconds at 10^3, hours at 10^4


def numpy_scaled(n, order, cyclic):
    q = u.keld_rw(n, order=order, cyclic=cyclic)
    g = np.diag(np.linalg.pinv(q.toarray(), hermitian=True))
    return (np.exp(np.mean(np.log(g))) * q).tocoo()


def scaled():
    print()
    print(f"{'scale_model=True':<24}{'velmor ms':>12}{'dense ms':>12}{'ratio':>8}{'numpy ms':>12}{'ratio':>8}"
          f"{'factor vs dense':>17}")
    own = u.keld_ginv
    for order, cyclic in [(1, False), (2, False), (1, True), (2, True)]:
        for n in (10**3, 10**4, 10**5):
            t_ours = best_of(lambda: u.keld_rw(n, order=order, cyclic=cyclic, scale_model=True))
            name = f"rw{order}{' cyclic' if cyclic else ''} n={n}"
            if n > DENSE_UP_TO:
                print(f"{name:<24}{t_ours * 1e3:>12.3f}{'-':>12}{'':>8}{'-':>12}")
                continue
            fast = u.keld_rw(n, order=order, cyclic=cyclic, scale_model=True)
            u.keld_ginv = lambda q, rankdef: own(q, rankdef=rankdef)
            try:
                dense = u.keld_rw(n, order=order, cyclic=cyclic, scale_model=True)
                t_dense = best_of(lambda: u.keld_rw(n, order=order, cyclic=cyclic, scale_model=True), repeat=1)
            finally:
                u.keld_ginv = own
            theirs = numpy_scaled(n, order, cyclic)
            t_numpy = best_of(lambda: numpy_scaled(n, order, cyclic), repeat=1)
            # The dense paths round more as the matrix grows worse conditioned (like n^(2 order)).
            differs = abs(fast.data[0] / dense.data[0] - 1)
            np.testing.assert_allclose(fast.data, theirs.data, rtol=1e-5)
            print(f"{name:<24}{t_ours * 1e3:>12.3f}{t_dense * 1e3:>12.1f}{t_dense / t_ours:>8.0f}"
                  f"{t_numpy * 1e3:>12.1f}{t_numpy / t_ours:>8.0f}{differs:>17.1e}")


if __name__ == "__main__":
    main()
