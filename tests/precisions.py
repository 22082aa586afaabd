"""Small dense intrinsic precision matrices shared by the tests of the sparse-Gaussian modules."""

import numpy as np


def rw1(n):
    """The first-order random-walk structure matrix of n nodes."""
    D = np.diff(np.eye(n), axis=0)
    return D.T @ D


def laplacian(n, edges):
    """The graph Laplacian of n nodes joined by `edges` (pairs of node numbers from 0)."""
    W = np.zeros((n, n))
    for i, j in edges:
        W[i, j] = W[j, i] = 1.0
    return np.diag(W.sum(1)) - W


def with_islands(M, at):
    """M with isolated nodes (zero rows and columns) inserted at the positions `at` of the result."""
    n = len(M) + len(at)
    kept = [i for i in range(n) if i not in at]
    out = np.zeros((n, n))
    out[np.ix_(kept, kept)] = M
    return out


def path_pinv_diagonal(n):
    """diag(L^+) of a path of n nodes and unit weights, from its effective resistances |i - j|:
    L^+_ii = mean_j |i - j| - sum_jk |j - k| / (2 n^2)."""
    i = np.arange(n, dtype=float)
    return (i * (i + 1) + (n - 1 - i) * (n - i)) / (2 * n) - (n * n - 1) / (6 * n)
