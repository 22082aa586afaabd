"""keld_rw (sparse) against the plain scipy way of building the same structure matrix.

The baseline forms the difference operator D with scipy.sparse.diags and multiplies D'D (or
builds the circulant from its wrapped diagonals), then converts to coordinate form, as a user
without velmor would. Both are timed in the same run; the ratio is baseline / velmor.
"""

import timeit

import scipy.sparse as sp

import velmor.utils as u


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


if __name__ == "__main__":
    main()
