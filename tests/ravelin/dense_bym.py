"""Dense reference computations for BYM precisions: the sum-to-zero rows of the connected
components, the constrained covariance and log-determinant on the free subspace, the scaling and
the distance of the mixing parameter phi, all through an orthonormal basis V of the null space of
the constraint rows (no jitter); and the nearly intrinsic precisions that the tests share."""

import numpy as np
import scipy.linalg
import scipy.sparse.csgraph


def islands(Q):
    """Nodes with no entry in their row and column."""
    Q = np.asarray(Q)
    return np.flatnonzero(~(Q != 0).any(axis=0) & ~(Q != 0).any(axis=1))


def component_rows(Q):
    """One sum-to-zero row per connected component of two or more nodes (the off-diagonal pattern)."""
    pattern = (np.asarray(Q) != 0).astype(int)
    np.fill_diagonal(pattern, 0)
    count, labels = scipy.sparse.csgraph.connected_components(pattern, directed=False)
    rows = [labels == c for c in range(count) if np.sum(labels == c) >= 2]
    return np.array(rows, dtype=float).reshape(len(rows), len(Q))


def free_basis(A, n):
    """An orthonormal basis of {x : A x = 0}."""
    A = np.atleast_2d(np.asarray(A, dtype=float))
    return np.eye(n) if A.size == 0 else scipy.linalg.null_space(A)


def groups(Q, A):
    """The nodes of each block of Q that the rows of A do not couple to another, with its rows:
    Q and the rows are block diagonal over them, and so is everything computed from them."""
    Q = np.asarray(Q, dtype=float)
    A = np.atleast_2d(np.asarray(A, dtype=float)).reshape(-1, len(Q))
    linked = (Q != 0) | ((A != 0).T.astype(int) @ (A != 0).astype(int) > 0)
    count, labels = scipy.sparse.csgraph.connected_components(linked, directed=False)
    for g in range(count):
        nodes = np.flatnonzero(labels == g)
        rows = A[np.flatnonzero((A[:, nodes] != 0).any(axis=1))][:, nodes]
        yield nodes, Q[np.ix_(nodes, nodes)], rows


def log_det(Q, A):
    """log|V' Q V|, the log-determinant of Q on the subspace A x = 0, block by block."""
    total = 0.0
    for _, block, rows in groups(Q, A):
        V = free_basis(rows, len(block))
        sign, value = np.linalg.slogdet(V.T @ block @ V)
        assert sign > 0
        total += value
    return total


def constrained_variances(Q, A):
    """The diagonal of Cov(x | A x = 0) = V (V' Q V)^-1 V', block by block."""
    out = np.empty(len(Q))
    for nodes, block, rows in groups(Q, A):
        V = free_basis(rows, len(block))
        out[nodes] = np.diag(V @ np.linalg.solve(V.T @ block @ V, V.T))
    return out


def scaled(Q):
    """(scaled Q, variances of the scaled model) under the component rows; islands come back as
    nodes of unit variance and stay out of the geometric mean."""
    Q = np.asarray(Q, dtype=float)
    kept = np.setdiff1d(np.arange(len(Q)), islands(Q))
    block = Q[np.ix_(kept, kept)]
    var = constrained_variances(block, component_rows(block))
    factor = np.exp(np.mean(np.log(var)))
    out, v = Q.copy(), np.ones(len(Q))
    out[np.ix_(kept, kept)] = factor * block
    out[islands(Q), islands(Q)] = 1.0
    v[kept] = var / factor
    return out, v


def distance(Q, phi):
    """d(phi) of the BYM2 model on the precision Q (islands left out), with the determinants on
    the free subspace of the component rows."""
    Q = np.asarray(Q, dtype=float)
    kept = np.setdiff1d(np.arange(len(Q)), islands(Q))
    Q = Q[np.ix_(kept, kept)]
    n = len(Q)
    Qs, var = scaled(Q)
    A = component_rows(Q)
    f = np.mean(var) - 1.0
    log_q1 = log_det(Qs, A)
    out = []
    for p in np.atleast_1d(phi):
        c = p / (1 - p)
        bb = n * np.log((1 - p) / p) + log_det(Qs + c * np.eye(n), A) - (log_q1 - n * np.log(p))
        out.append(np.sqrt(n * p * f - bb) if n * p * f >= bb else np.nan)
    return np.array(out)


def ring_laplacian(n):
    L = 2.0 * np.eye(n)
    for i in range(n):
        L[i, (i + 1) % n] = L[(i + 1) % n, i] = -1.0
    return L


NEARLY_INTRINSIC = ["ring", "ring with islands", "ring and unit nodes", "two rings"]


def nearly_intrinsic(kind, delta):
    """A ring Laplacian (or two) plus delta on the diagonal of its nodes, as a common regularisation
    does, beside islands (zero rows) or nodes of unit variance without neighbours."""
    if kind == "two rings":
        return scipy.linalg.block_diag(ring_laplacian(6) + delta * np.eye(6), ring_laplacian(5) + delta * np.eye(5))
    ring = ring_laplacian(10) + delta * np.eye(10)
    if kind == "ring":
        return ring
    at = [0, 4, 11]
    kept = np.setdiff1d(np.arange(13), at)
    Q = np.zeros((13, 13))
    Q[np.ix_(kept, kept)] = ring
    if kind == "ring and unit nodes":
        Q[at, at] = 1.0
    return Q


def weighted_laplacian(n, edges):
    """The Laplacian of n nodes joined by `edges` (node, node, weight)."""
    W = np.zeros((n, n))
    for i, j, w in edges:
        W[i, j] = W[j, i] = w
    return np.diag(W.sum(1)) - W


def ring_edges(n, first=0, weight=1.0):
    return [(first + i, first + (i + 1) % n, weight) for i in range(n)]


def rw2(n):
    D = np.diff(np.eye(n), 2, axis=0)
    return D.T @ D


# Precisions whose constrained results a jitter once set: strong and weak edges, two scales of
# weights side by side, a ridge on an intrinsic model, islands with a ridge.
SHAPES = {
    "rw2 with a ridge of 1e-7": lambda: rw2(10) + 1e-7 * np.eye(10),
    "path with five edges of 3e4": lambda: weighted_laplacian(
        60, [(i, i + 1, 3e4 if i in (6, 18, 30, 42, 54) else 1.0) for i in range(59)]),
    "path with five edges of 1e5": lambda: weighted_laplacian(
        60, [(i, i + 1, 1e5 if i in (6, 18, 30, 42, 54) else 1.0) for i in range(59)]),
    "rings joined by 3e-7": lambda: weighted_laplacian(16, ring_edges(8) + ring_edges(8, 8) + [(0, 8, 3e-7)]),
    "rings joined by 1e-9": lambda: weighted_laplacian(16, ring_edges(8) + ring_edges(8, 8) + [(3, 12, 1e-9)]),
    "ring beside a ring of 1e-8": lambda: weighted_laplacian(16, ring_edges(8) + ring_edges(8, 8, 1e-8)),
    "ring with islands and a ridge of 1e-9": lambda: nearly_intrinsic("ring with islands", 0.0) + 1e-9 * np.eye(13),
}


def conditioning_tolerance(Q, A):
    """What rounding may move a constrained result by, relative to it: a few ulps times n times
    the condition number of V'QV (its largest eigenvalue over its smallest), block by block."""
    worst = 1.0
    for _, block, rows in groups(Q, A):
        V = free_basis(rows, len(block))
        ev = np.linalg.eigvalsh(V.T @ block @ V) if V.shape[1] else np.ones(1)
        worst = max(worst, ev.max() / ev.min())
    return 8 * np.finfo(float).eps * len(Q) * worst


def random_tree(n, seed):
    """A random tree of n nodes with weights spanning 1e-9..1e4: (Laplacian, edges)."""
    rng = np.random.default_rng(seed)
    edges = [(int(rng.integers(i)), i, float(10.0 ** rng.uniform(-9, 4))) for i in range(1, n)]
    return weighted_laplacian(n, edges), edges


def tree_pseudo_inverse_diagonal(n, edges):
    """diag(L^+) of a weighted tree from its effective resistances (sums of 1 / weight along the
    tree's paths), with no factorisation: L^+_ii = mean_j R_ij - sum_jk R_jk / (2 n^2)."""
    neighbours = [[] for _ in range(n)]
    for i, j, w in edges:
        neighbours[i].append((j, 1.0 / w))
        neighbours[j].append((i, 1.0 / w))
    R = np.zeros((n, n))
    for s in range(n):
        stack, seen = [s], {s}
        while stack:
            u = stack.pop()
            for v, r in neighbours[u]:
                if v not in seen:
                    seen.add(v)
                    R[s, v] = R[s, u] + r
                    stack.append(v)
    return R.mean(axis=1) - R.sum() / (2 * n * n)


def delaunay_weights(n, seed):
    """The weights of a Delaunay triangulation of n random points in the unit square, each edge
    weighted by its inverse length: a planar graph like the neighbourhoods of small areas."""
    import scipy.spatial

    points = np.random.default_rng(seed).random((n, 2))
    W = np.zeros((n, n))
    for simplex in scipy.spatial.Delaunay(points).simplices:
        for a in range(3):
            i, j = simplex[a], simplex[(a + 1) % 3]
            W[i, j] = W[j, i] = 1.0 / np.linalg.norm(points[i] - points[j])
    return W


def single_precision_laplacians(W):
    """The Laplacian of W as users keep it in float32: D - W summed in float32, and a float64
    Laplacian stored as float32. Their row sums carry single precision's rounding."""
    W32 = W.astype(np.float32)
    return {
        "D - W in float32": np.diag(W32.sum(axis=1)) - W32,
        "float64 Laplacian kept as float32": (np.diag(W.sum(axis=1)) - W).astype(np.float32),
    }


def laplacian_of_weights(Q):
    """The Laplacian of the weights that a stored matrix holds (its off-diagonal entries), with its
    diagonal summed from them in float64 (exact for float32 weights of like size)."""
    Q = np.asarray(Q, dtype=float)
    W = -(Q - np.diag(np.diag(Q)))
    return np.diag(W.sum(axis=1)) - W


def exact_matrix(Q, from_weights=False):
    """Q as exact fractions (each float as it is stored); with `from_weights`, the diagonal is the
    exact sum of the off-diagonal weights."""
    from fractions import Fraction

    n = len(Q)
    M = [[Fraction(float(Q[i, j])) for j in range(n)] for i in range(n)]
    if from_weights:
        for i in range(n):
            M[i][i] = -sum(M[i][j] for j in range(n) if j != i)
    return M


def _eliminate(M, columns):
    """Gaussian elimination in exact fractions: det(M) and M^-1 applied to `columns` (lists)."""
    from fractions import Fraction

    n = len(M)
    M = [row[:] for row in M]
    B = [list(col) for col in zip(*columns)] if columns else [[] for _ in range(n)]
    det = Fraction(1)
    for c in range(n):
        p = next(r for r in range(c, n) if M[r][c] != 0)
        if p != c:
            M[c], M[p], B[c], B[p], det = M[p], M[c], B[p], B[c], -det
        det *= M[c][c]
        for r in range(c + 1, n):
            if M[r][c] != 0:
                f = M[r][c] / M[c][c]
                M[r] = [x - f * y for x, y in zip(M[r], M[c])]
                B[r] = [x - f * y for x, y in zip(B[r], B[c])]
    X = [[Fraction(0)] * len(B[0]) for _ in range(n)]
    for c in reversed(range(n)):
        for k in range(len(B[0])):
            X[c][k] = (B[c][k] - sum(M[c][j] * X[j][k] for j in range(c + 1, n))) / M[c][c]
    return det, [list(col) for col in zip(*X)]


def _log(q):
    import math

    return math.log(q.numerator) - math.log(q.denominator)


def exact_sum_to_zero(M, variances=True):
    """log|V'MV| and the diagonal of V (V'MV)^-1 V' for V an orthonormal basis of {x : 1'x = 0},
    in exact fractions: with J = 11'/n, V(V'MV)^-1V' = (M + J)^-1 - J and |V'MV| = |M + J| where
    M1 = 0 (a Laplacian); for any other M they follow from the Schur complement of the row."""
    from fractions import Fraction

    n = len(M)
    one = [Fraction(1)] * n
    if all(sum(row) == 0 for row in M):
        shifted = [[M[i][j] + Fraction(1, n) for j in range(n)] for i in range(n)]
        units = [[Fraction(int(i == j)) - Fraction(1, n) for i in range(n)] for j in range(n)]
        det, X = _eliminate(shifted, units if variances else [one])
        var = [float(X[i][i]) for i in range(n)] if variances else None
        return _log(det), var
    units = [[Fraction(int(i == j)) for i in range(n)] for j in range(n)] if variances else []
    det, X = _eliminate(M, [one] + units)
    s = X[0]  # M^-1 1
    g = sum(s)  # 1'M^-1 1
    var = [float(X[1 + i][i] - s[i] * s[i] / g) for i in range(n)] if variances else None
    return _log(det) + _log(g) - float(np.log(n)), var


def exact_tree_pseudo_inverse_diagonal(n, edges):
    """diag(L^+) of a weighted tree in exact fractions, from its effective resistances (sums of
    1 / weight along the tree's paths): L^+_ii = mean_j R_ij - sum_jk R_jk / (2 n^2)."""
    from fractions import Fraction

    neighbours = [[] for _ in range(n)]
    for i, j, w in edges:
        r = 1 / Fraction(w)
        neighbours[i].append((j, r))
        neighbours[j].append((i, r))
    R = [[Fraction(0)] * n for _ in range(n)]
    for s in range(n):
        stack, seen = [s], {s}
        while stack:
            u = stack.pop()
            for v, r in neighbours[u]:
                if v not in seen:
                    seen.add(v)
                    R[s][v] = R[s][u] + r
                    stack.append(v)
    total = sum(sum(row) for row in R)
    return np.array([float(sum(R[i]) / n - total / (2 * n * n)) for i in range(n)])
