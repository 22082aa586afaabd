"""The priors of the bundled engine's random blocks against dense and closed-form computations:
structures scaled to unit generalised variance at every size."""

import numpy as np
import pandas as pd
import pytest
import scipy.linalg

import velmor


def fit(tmp_path, data, random, control=None, **model):
    return velmor.velmor(model={"response": "y", "random": random, **model}, family="gaussian", data=data,
                         control=control or {}, working_directory=str(tmp_path), verbose=False)


def held(log_precision):
    return {"prec": {"initial": log_precision, "fixed": True}}


# --- scale.model: the geometric mean of the generalised variances is 1 -------------------------

def walk_generalised_variances(n, order):
    """diag(R^+) of an open walk of n nodes without forming R: R^+ = B B' with B the columns of a
    pinned walk's covariance factor (node i depends on increment m as (i - m + 1)^(order - 1),
    the first `order` increments left out) projected off the null space (the constant, and for
    rw2 the line). For rw1 the sum of squares has a closed form."""
    if order == 1:
        a = np.arange(n, dtype=float)  # var of the walk at node i, from 0 at the first node
        cov_mean = (a * (a + 1) / 2 + a * (n - 1 - a)) / n  # cov(s_i, mean s)
        return a - 2 * cov_mean + cov_mean.sum() / n
    i, m = np.arange(n)[:, None], np.arange(2, n)[None, :]
    B = np.where(i >= m, i - m + 1.0, 0.0)
    V = np.linalg.qr(np.column_stack([np.ones(n), np.arange(n)]))[0]
    B -= V @ (V.T @ B)
    return (B**2).sum(axis=1)


def walk_bands(n, order, scale):
    """The banded upper form of scale * R for scipy.linalg.solveh_banded."""
    if order == 1:
        return scale * np.vstack([np.r_[0, -np.ones(n - 1)], np.r_[1, np.full(n - 2, 2.0), 1]])
    return scale * np.vstack([np.r_[0, 0, np.ones(n - 2)], np.r_[0, -2, np.full(n - 3, -4.0), -2],
                              np.r_[1, 5, np.full(n - 4, 6.0), 5, 1]])


@pytest.mark.parametrize("model, n, amplitude", [("rw2", 300, 1.0), ("rw2", 1000, 1.0), ("rw2", 2000, 1.0),
                                                 ("rw2", 2000, 100.0), ("rw1", 100_000, 1.0)])
def test_scaled_walks_have_unit_generalised_variance_at_every_size(tmp_path, model, n, amplitude):
    """y = intercept + walk + noise at fixed precisions, with scale.model: the predictor is the
    posterior mean of eta under the prior kappa s R, (tau I + kappa s R)^-1 tau y, with s the
    geometric mean of diag(R^+), which grows as n^(2 order - 1) while R's smallest nonzero
    eigenvalues fall as n^(-2 order). A large smooth signal makes kappa s x' R x the small
    remainder of terms of size kappa s |x|^2."""
    order = int(model[-1])
    s = np.exp(np.log(walk_generalised_variances(n, order)).mean())
    rng = np.random.default_rng(4)
    t = np.arange(n)
    y = amplitude * np.sin(6 * np.pi * t / n) + rng.normal(size=n)
    log_tau, log_kappa = 0.0, -2.0
    result = fit(tmp_path, pd.DataFrame({"y": y, "t": t + 1}),
                 [{"id": "t", "model": model, "scale.model": True, "hyper": held(log_kappa)}],
                 {"family": {"hyper": held(log_tau)}})

    tau, kappa = np.exp(log_tau), np.exp(log_kappa)
    bands = walk_bands(n, order, kappa * s)
    bands[-1] += tau
    mean = scipy.linalg.solveh_banded(bands, tau * y)
    predictor = result.summary_linear_predictor
    np.testing.assert_allclose(predictor["mean"], mean, rtol=0, atol=1e-8 * np.abs(mean).max())

    # log p(y | theta): eta has the density of kappa s R, N(0, (kappa s R)^+) on its range and flat
    # along its null space (the intercept flat in its coefficient, the rw2's line in orthonormal
    # coordinates), |R|_+ = n for rw1 and n^2 (n^2 - 1) / 12 for rw2. The quadratic form at the
    # mean as the sum of squares of the residuals and of the walk's differences: stationary at the
    # mode, so that the rounding of the solve (some eps times P's conditioning, 1e7 here) enters
    # to second order only, as it would not in the equal y' (y - mean).
    log_det_r = np.log(n) if order == 1 else np.log(n**2 * (n**2 - 1.0) / 12)
    log_det_p = 2 * np.log(scipy.linalg.cholesky_banded(bands)[-1]).sum()
    quadratic = tau * np.sum((y - mean) ** 2) + kappa * s * np.sum(np.diff(mean, n=order) ** 2)
    mlik = (-0.5 * np.log(n) + 0.5 * (n - order) * (np.log(kappa * s) - np.log(2 * np.pi)) + 0.5 * log_det_r
            + 0.5 * n * log_tau - 0.5 * log_det_p - 0.5 * quadratic)
    np.testing.assert_allclose(result.mlik.to_numpy().ravel(), [mlik] * 2, rtol=1e-10)
    if n <= 2000:
        P = np.exp(log_tau) * np.eye(n) + np.exp(log_kappa) * s * np.diff(np.eye(n), n=order, axis=0).T @ np.diff(
            np.eye(n), n=order, axis=0)
        np.testing.assert_allclose(predictor["sd"], np.sqrt(np.diag(np.linalg.inv(P))), rtol=1e-7)


UNCERTAIN = "log p(y | theta) at the hyperparameter mode has an estimated rounding error of "


@pytest.mark.parametrize("model, log10_ratio, gap, scaled", [
    ("rw2", -12.0, False, False), ("rw1", -12.0, False, False), ("rw1", -4.0, True, False),
    ("rw1", -8.0, True, False), ("rw1", -10.0, True, False), ("rw1", -12.0, True, False),
    ("rw2", -8.0, True, False), ("rw2", -10.0, True, False), ("rw2", -12.0, True, False),
    ("rw1", -12.0, True, True), ("rw2", -10.0, True, True)])
def test_a_long_stretch_without_responses_is_exact_at_every_ratio(tmp_path, model, log10_ratio, gap, scaled):
    """A walk of 1000 nodes beside a flat intercept at a small ratio of its precision to the
    noise's, with or without 200 consecutive responses missing and the last 66 missing (a
    forecast), with or without scale.model (the walk's precision kappa s). The posterior
    precision's conditioning grows like the stretch's length cubed over the ratio, far beyond
    double precision: log p(y | theta), the predictor's means and its standard deviations (1
    beside the stretch, 1e8 inside it) are the decimal computation's, and nothing is said about
    rounding."""
    from engine_run import EngineRun, precision
    from walk_reference import decimal_walk_posterior

    n, order = 1000, int(model[-1])
    t = np.arange(n)
    y = 3 * np.sin(6 * np.pi * t / n) + np.random.default_rng(4).normal(size=n)
    if gap:
        y[500:700] = np.nan
        y[-66:] = np.nan
    log_kappa = log10_ratio * np.log(10)
    run = EngineRun(tmp_path, n=n)
    run.likelihood("gaussian", y, hyper=[precision(0.0, fixed=True)])
    run.fixed("(Intercept)", np.ones(n), prec_intercept=0.0)
    run.random("t", model, rows=t, positions=t, n=n, hyper=[precision(log_kappa, fixed=True)],
               **{"scale.model": scaled})
    result = run.fit()
    assert not [w for w in result["misc"]["warnings"] or [] if w.startswith(UNCERTAIN)]

    log_scale = np.log(walk_generalised_variances(n, order)).mean() if scaled else 0.0
    mlik, mean, variance = decimal_walk_posterior(y, order, 0.0, log_kappa + log_scale, variances=True)
    np.testing.assert_allclose(result["mlik"].to_numpy().ravel(), [mlik] * 2, rtol=1e-10)
    predictor = result["summary.linear.predictor"]
    sd = np.sqrt(variance)
    np.testing.assert_allclose((predictor["mean"] - mean) / sd, 0, atol=1e-8)  # in posterior sds
    np.testing.assert_allclose(predictor["sd"], sd, rtol=1e-8)


def test_a_long_stretch_gives_the_same_fit_on_one_thread_and_on_many(tmp_path):
    """An rw2 of 40 000 nodes (two passes' worth of observations for the threads) with a stretch of
    8000 without responses and a forecast of 2600, at the ratio 1e-10: the fit in double-double
    sums the observations in one order whatever the threads, so that one thread and four give
    the same means and standard deviations, and log p(y | theta) to the rounding of its terms."""
    from engine_run import EngineRun, precision
    from velmor.collect import collect_keld_results

    n = 40_000
    t = np.arange(n)
    y = 3 * np.sin(6 * np.pi * t / n) + np.random.default_rng(4).normal(size=n)
    y[20_000:28_000] = np.nan
    y[-2600:] = np.nan
    fits = []
    for threads in (1, 4):
        run = EngineRun(tmp_path / f"t{threads}", n=n)
        run.likelihood("gaussian", y, hyper=[precision(0.0, fixed=True)])
        run.fixed("(Intercept)", np.ones(n), prec_intercept=0.0)
        run.random("t", "rw2", rows=t, positions=t, n=n, hyper=[precision(-10 * np.log(10), fixed=True)])
        run.write()
        proc = run.run("-v", f"-t{threads}:1", "-P", "compact")
        assert proc.returncode == 0, proc.stdout + proc.stderr
        fits.append(collect_keld_results(run.dir, allow_parent=False))
    one, many = fits
    for column in ("mean", "sd"):
        np.testing.assert_array_equal(one["summary.linear.predictor"][column], many["summary.linear.predictor"][column])
    np.testing.assert_allclose(one["mlik"].to_numpy(), many["mlik"].to_numpy(), rtol=1e-14)


def test_a_scaled_graph_scales_each_component_and_gives_isolated_nodes_unit_precision(tmp_path):
    """A besag graph of a ring of 12, a path of 5 and an isolated node, with scale.model: each
    component of two or more nodes is scaled to unit generalised variance on its own, the
    isolated node has precision kappa, and the per-component sum-to-zero constraints hold."""
    sizes = [12, 5, 1]
    n = sum(sizes)
    W = np.zeros((n, n))
    for k in range(12):
        W[k, (k + 1) % 12] = W[(k + 1) % 12, k] = 1
    for k in range(12, 16):
        W[k, k + 1] = W[k + 1, k] = 1
    R = np.diag(W.sum(axis=1)) - W
    scale = np.ones(n)
    C = []
    for part in (slice(0, 12), slice(12, 17)):
        block = R[part, part]
        scale[part] = np.exp(np.log(np.diag(np.linalg.pinv(block))).mean())
        row = np.zeros(n)
        row[part] = 1
        C.append(row)
    Q = np.diag(scale) @ R
    Q[17, 17] = 1.0  # the isolated node

    rng = np.random.default_rng(9)
    node = np.r_[np.arange(n), rng.integers(0, n, 30)]
    y = 2 + rng.normal(size=n)[node] + rng.normal(size=node.size) * 0.5
    log_tau, log_kappa = np.log(4.0), 0.5
    result = fit(tmp_path, pd.DataFrame({"y": y, "node": node + 1}),
                 [{"id": "node", "model": "besag", "graph": W, "scale.model": True, "hyper": held(log_kappa)}],
                 {"family": {"hyper": held(log_tau)}})

    # x = (flat intercept, f): the posterior of x given the constraints, from the dense system.
    Z = np.column_stack([np.ones(node.size), np.eye(n)[node]])
    P = np.exp(log_tau) * Z.T @ Z
    P[1:, 1:] += np.exp(log_kappa) * Q
    Cx = np.column_stack([np.zeros(2), np.array(C)])
    K = np.block([[P, Cx.T], [Cx, np.zeros((2, 2))]])
    inverse = np.linalg.inv(K)[: n + 1, : n + 1]
    x = inverse @ (np.exp(log_tau) * Z.T @ y)
    predictor = result.summary_linear_predictor
    np.testing.assert_allclose(predictor["mean"], Z @ x, rtol=1e-9)
    np.testing.assert_allclose(predictor["sd"], np.sqrt(np.einsum("ij,jk,ik->i", Z, inverse, Z)), rtol=1e-8)


# --- intrinsic blocks in replicates ------------------------------------------------------------

def dense_intrinsic_posterior(y, X, Z, S, free, tau):
    """y = X b + Z f + noise of precision tau, b with the density 1, f intrinsic: N(0, S) on the
    range of its structure (S the pseudo-inverse over the precision) and the density 1 along the
    orthonormal columns `free` of its null space; NaN responses are not observed. Returns
    log p(y) and the posterior mean and covariance of (b, f), from the dense restricted
    likelihood: y ~ N(G g, V), G = [X, Z free], V = Z S Z' + I / tau, g integrated."""
    seen = ~np.isnan(y)
    yo, Xo, Zo = y[seen], X[seen], Z[seen]
    p, q = X.shape[1], free.shape[1]
    G = np.column_stack([Xo, Zo @ free])
    V = Zo @ S @ Zo.T + np.eye(seen.sum()) / tau
    Vi = np.linalg.inv(V)
    cov_g = np.linalg.inv(G.T @ Vi @ G)
    g = cov_g @ G.T @ Vi @ yo
    r = yo - G @ g
    mlik = -0.5 * ((seen.sum() - p - q) * np.log(2 * np.pi) + np.linalg.slogdet(V)[1]
                   + np.linalg.slogdet(G.T @ Vi @ G)[1] + r @ Vi @ r)
    SZV = S @ Zo.T @ Vi
    A = np.column_stack([np.zeros((len(S), p)), free]) - SZV @ G  # f as a function of g
    mean = np.r_[g[:p], free @ g[p:] + SZV @ r]
    cov_f = S - SZV @ Zo @ S + A @ cov_g @ A.T
    cov_bf = cov_g[:p] @ A.T
    cov = np.block([[cov_g[:p, :p], cov_bf], [cov_bf.T, cov_f]])
    return mlik, mean, cov


def path_structure(n, order):
    D = np.diff(np.eye(n), n=order, axis=0)
    return D.T @ D


def two_components_and_an_island():
    """Nodes 0-2 a triangle, 3-5 a path, node 6 without neighbours."""
    W = np.zeros((7, 7))
    for a, b in [(0, 1), (1, 2), (0, 2), (3, 4), (4, 5)]:
        W[a, b] = W[b, a] = 1
    return W


REPLICATED = {
    # name: (model settings, n, replicates, constraint rows of one replicate, free directions of
    #        one replicate, intercept, the replicate left without responses)
    "rw2-constr": ({"model": "rw2"}, 12, 30, [np.ones(12)], [np.arange(12) - 5.5], True, None),
    "rw1-constr-one-unobserved": ({"model": "rw1"}, 10, 25, [np.ones(10)], [], True, 7),
    "rw1-free-levels": ({"model": "rw1", "constr": False}, 8, 20, [], [np.ones(8)], False, None),
    "besag-island": ({"model": "besag", "graph": two_components_and_an_island()}, 7, 6,
                     [np.r_[1, 1, 1, 0, 0, 0, 0], np.r_[0, 0, 0, 1, 1, 1, 0]], [np.eye(7)[6]], True, None),
}


@pytest.mark.parametrize("case", REPLICATED)
def test_replicated_intrinsic_blocks_are_the_dense_posterior(tmp_path, case):
    """A walk or a graph in replicates at fixed precisions: log p(y | theta), the block's and the
    predictor's marginals are the dense intrinsic model's, each replicate with its own
    constraints and free directions (its line, its level, an isolated node)."""
    settings, n, reps, rows, free_rows, intercept, unobserved = REPLICATED[case]
    rng = np.random.default_rng(len(case))
    node = np.r_[np.tile(np.arange(n), reps), rng.integers(0, n, 3 * reps)]
    rep = np.r_[np.repeat(np.arange(reps), n), rng.integers(0, reps, 3 * reps)]
    keep = rng.uniform(size=node.size) > 0.2  # some nodes never observed
    keep[: n * reps: 3] = True
    keep[n - 1: n * reps: n] = True  # the last node of each replicate always (the graph's island)
    node, rep = node[keep], rep[keep]
    y = 1.5 + np.sin(node / 2.0) + 0.3 * rng.normal(size=reps)[rep] + rng.normal(size=node.size) * 0.4
    if unobserved is not None:
        y[rep == unobserved] = np.nan
    log_tau, log_kappa = 1.0, 2.5
    result = fit(tmp_path, pd.DataFrame({"y": y, "node": node + 1, "rep": rep + 1}),
                 [{"id": "node", "replicate": "rep", "hyper": held(log_kappa), **settings}],
                 {"family": {"hyper": held(log_tau)}}, **({} if intercept else {"intercept": False}))

    R = (np.diag(settings["graph"].sum(axis=1)) - settings["graph"] if "graph" in settings
         else path_structure(n, int(settings["model"][-1])))
    # The null space that no constraint removes, and R^+ with every direction of its null space removed.
    null = np.linalg.svd(np.array(rows + free_rows).reshape(-1, n))[2][: len(rows) + len(free_rows)].T
    B = np.eye(n) - null @ null.T
    one = B @ np.linalg.pinv(R) @ B / np.exp(log_kappa)
    free = np.linalg.qr(np.array(free_rows).T)[0] if free_rows else np.zeros((n, 0))
    S = scipy.linalg.block_diag(*[one] * reps)
    F = scipy.linalg.block_diag(*[free] * reps)
    X = np.ones((node.size, 1)) if intercept else np.zeros((node.size, 0))
    Z = np.eye(n * reps)[rep * n + node]
    mlik, mean, cov = dense_intrinsic_posterior(y, X, Z, S, F, np.exp(log_tau))

    np.testing.assert_allclose(result.mlik.to_numpy().ravel(), [mlik] * 2, rtol=1e-10)
    p = X.shape[1]
    block = result.summary_random["node"]
    np.testing.assert_allclose(block["mean"], mean[p:], rtol=0, atol=1e-8 * np.abs(mean).max())
    np.testing.assert_allclose(block["sd"], np.sqrt(np.diag(cov)[p:]), rtol=1e-8)
    H = np.column_stack([X, Z])
    predictor = result.summary_linear_predictor
    np.testing.assert_allclose(predictor["mean"], H @ mean, rtol=1e-9)
    np.testing.assert_allclose(predictor["sd"], np.sqrt(np.einsum("ij,jk,ik->i", H, cov, H)), rtol=1e-8)


# --- a generic structure whose constraints span its null space ---------------------------------

def ring_and_path_laplacian():
    """The Laplacian of a ring of 8 nodes and a path of 4: rank deficiency 2, one constant per
    component."""
    W = np.zeros((12, 12))
    for k in range(8):
        W[k, (k + 1) % 8] = W[(k + 1) % 8, k] = 1
    for k in range(8, 11):
        W[k, k + 1] = W[k + 1, k] = 1
    return np.diag(W.sum(axis=1)) - W


@pytest.mark.parametrize("c", [1e-8, 0.05, 0.2, 0.25, 0.3, 1.0, 5.0, 1e8])
def test_a_generic_structure_whose_constraints_span_its_null_space_is_the_dense_posterior(tmp_path, c):
    """Cmatrix c L (L a ring's and a path's Laplacian, rankdef 2, constr false) with each
    component's sum-to-zero row as an extra constraint, beside a flat intercept: the constraints
    remove the whole null space, so the block has the intrinsic prior N(0, (kappa c L)^+) on the
    range of L. log p(y | theta), the means and the sds of the intercept, the nodes and the
    predictor are the dense posterior's at every scale c (the raised diagonal the block once
    kept left the posterior precision singular to 1e-9 along the direction the intercept shares
    with the components' levels, and the sds at some c were 0 or 20 times too large)."""
    from engine_run import EngineRun, precision

    L = ring_and_path_laplacian()
    n = len(L)
    rows = np.zeros((2, n))
    rows[0, :8] = rows[1, 8:] = 1
    node = np.arange(3 * n) % n
    y = 100 + np.random.default_rng(4).normal(size=node.size)
    log_tau, log_kappa = np.log(2.0), np.log(3.0)
    run = EngineRun(tmp_path, n=node.size)
    run.likelihood("gaussian", y, hyper=[precision(log_tau, fixed=True)])
    run.fixed("(Intercept)", np.ones(node.size), prec_intercept=0.0)
    run.random("u", "generic", rows=np.arange(node.size), positions=node, n=n, Cmatrix=c * L, rankdef=2,
               constr=False, extraconstr=(rows, np.zeros(2)), hyper=[precision(log_kappa, fixed=True)])
    result = run.fit()
    assert result["misc"]["warnings"] is None

    # In coordinates z on the range of L (u = N z, N orthonormal), b flat beside them: the
    # precision form, which stays as well conditioned as the posterior at every c.
    N = scipy.linalg.null_space(rows)
    Qz = c * np.exp(log_kappa) * N.T @ L @ N
    X, Z = np.ones((node.size, 1)), np.eye(n)[node]
    G = np.column_stack([X, Z @ N])
    tau = np.exp(log_tau)
    P = tau * G.T @ G + scipy.linalg.block_diag(0.0, Qz)
    x = np.linalg.solve(P, tau * G.T @ y)
    r = y - G @ x
    mlik = 0.5 * (node.size * np.log(tau) - (node.size - 1) * np.log(2 * np.pi) + np.linalg.slogdet(Qz)[1]
                  - np.linalg.slogdet(P)[1] - tau * r @ r - x[1:] @ Qz @ x[1:])
    to_u = scipy.linalg.block_diag(1.0, N)
    mean, cov = to_u @ x, to_u @ np.linalg.inv(P) @ to_u.T
    np.testing.assert_allclose(result["mlik"].to_numpy().ravel(), [mlik] * 2, rtol=1e-10)
    np.testing.assert_allclose(result["summary.fixed"]["mean"], mean[:1], rtol=1e-10)
    np.testing.assert_allclose(result["summary.fixed"]["sd"], np.sqrt(cov[0, 0]), rtol=1e-8)
    block = result["summary.random"]["u"]
    np.testing.assert_allclose(block["mean"], mean[1:], rtol=0, atol=1e-9)
    np.testing.assert_allclose(block["sd"], np.sqrt(np.diag(cov)[1:]), rtol=1e-8)
    H = np.column_stack([X, Z])
    np.testing.assert_allclose(result["summary.linear.predictor"]["sd"],
                               np.sqrt(np.einsum("ij,jk,ik->i", H, cov, H)), rtol=1e-8)


# --- a gaussian scale of 1e8 and more ------------------------------------------------------------

HEAVY = {
    # name: (model, the node of the observation with the huge scale)
    "rw1-pinned-first-node": ("rw1", 0),
    "rw1-free-node": ("rw1", 7),
    "rw2-pinned-middle-node": ("rw2", 15),
    "rw2-free-node": ("rw2", 3),
    "besag-first-node-of-the-second-component": ("besag", 8),
}


@pytest.mark.parametrize("scale", [1e6, 1e7, 1e8, 1e15, 1e16, 1e20])
@pytest.mark.parametrize("case", HEAVY)
def test_an_observation_with_a_huge_scale_is_the_dense_posterior(tmp_path, case, scale):
    """One response with the gaussian scale 1e6..1e20 (all but an exact value of its predictor)
    beside responses of scale 1, at a node the fit pins or a free one: added into the posterior
    precision its precision would round away what the others' share of the intercept and the
    node carries (log p(y | theta) was 8 log-units off at 1e16, or the fit failed), eps times
    the ratio of it. Below 4.5e6 that stays under the 1e-9 sds of the mode's own tolerance; from
    there on the observation borders the posterior precision as a row of its own. log p(y |
    theta) and the block's marginals are those of the dense covariance form, which takes the
    scale as the variance 1 / (tau scale) without rounding anything away."""
    from engine_run import EngineRun, precision

    model, heavy = HEAVY[case]
    if model == "besag":
        R = ring_and_path_laplacian()
        W = np.diag(np.diag(R)) - R
        null = np.zeros((12, 2))
        null[:8, 0] = null[8:, 1] = 1
        settings = {"graph": W}
    else:
        order = int(model[-1])
        R = path_structure(30, order)
        null = np.column_stack([np.ones(30), np.arange(30.0)])[:, :order]
        settings = {}
    n = len(R)
    rng = np.random.default_rng(5)
    node = np.r_[np.arange(n), rng.integers(0, n, n)]
    y = 1 + np.sin(node / 4) + rng.normal(size=node.size) * 0.5
    scales = np.ones(node.size)
    scales[heavy] = scale  # observation `heavy` is at node `heavy`
    log_tau, log_kappa = 1.0, 0.5
    run = EngineRun(tmp_path, n=node.size)
    run.likelihood("gaussian", y, hyper=[precision(log_tau, fixed=True)], scale=scales)
    run.fixed("(Intercept)", np.ones(node.size), prec_intercept=0.0)
    run.random("f", model, rows=np.arange(node.size), positions=node, n=n, hyper=[precision(log_kappa, fixed=True)],
               **settings)
    result = run.fit()

    # The sum-to-zero constraints remove the constant of each walk and component; an rw2's line
    # stays free.
    basis = np.linalg.qr(null)[0]
    B = np.eye(n) - basis @ basis.T
    S = B @ np.linalg.inv(R + basis @ basis.T) @ B / np.exp(log_kappa)
    free = basis[:, 1:] if model == "rw2" else np.zeros((n, 0))
    mlik, mean, cov = dense_intrinsic_posterior(y, np.ones((node.size, 1)), np.eye(n)[node], S, free,
                                                np.exp(log_tau) * scales)
    np.testing.assert_allclose(result["mlik"].to_numpy().ravel(), [mlik] * 2, rtol=1e-10)
    block = result["summary.random"]["f"]
    sd = np.sqrt(np.diag(cov)[1:])
    np.testing.assert_allclose((block["mean"] - mean[1:]) / sd, 0, atol=1e-9)  # in posterior sds
    np.testing.assert_allclose(block["sd"], sd, rtol=1e-8)


@pytest.mark.parametrize("scale", [1e8, 1e16])
def test_a_flat_effect_that_only_a_heavy_observation_meets_keeps_it_in_the_precision(tmp_path, scale):
    """A flat coefficient of a dummy that is 1 at the one observation with the huge scale: without
    that observation the posterior precision would be singular, so it stays in the precision.
    At 1e16 the precision's conditioning exceeds double precision, and the fit factorises it in
    double-double: log p(y | theta) is the dense computation's at both scales."""
    from engine_run import EngineRun, precision

    n = 30
    rng = np.random.default_rng(5)
    node = np.r_[np.arange(n), rng.integers(0, n, n)]
    y = 1 + np.sin(node / 4) + rng.normal(size=node.size) * 0.5
    scales, dummy = np.ones(node.size), np.zeros(node.size)
    scales[7] = scale
    dummy[7] = 1
    run = EngineRun(tmp_path, n=node.size)
    run.likelihood("gaussian", y, hyper=[precision(1.0, fixed=True)], scale=scales)
    run.fixed("(Intercept)", np.ones(node.size), prec_intercept=0.0)
    run.fixed("dummy", dummy, prec=0.0)
    run.random("f", "rw1", rows=np.arange(node.size), positions=node, n=n, hyper=[precision(0.5, fixed=True)])
    result = run.fit()
    assert result["misc"]["warnings"] is None
    R = path_structure(n, 1)
    null = np.ones((n, 1)) / np.sqrt(n)
    B = np.eye(n) - null @ null.T
    S = B @ np.linalg.inv(R + null @ null.T) @ B / np.exp(0.5)
    mlik, _, _ = dense_intrinsic_posterior(y, np.column_stack([np.ones(node.size), dummy]), np.eye(n)[node], S,
                                           np.zeros((n, 0)), np.exp(1.0) * scales)
    np.testing.assert_allclose(result["mlik"].to_numpy().ravel(), [mlik] * 2, rtol=1e-9)


def assert_means_within(found, expected, sd, sds=1e-8):
    """Means within `sds` posterior sds of the reference, or within the rounding of the solves
    that give the mode, n eps max |eta|, where that is more (a response of scale 1e16 holds its
    predictor's mean to 1e-8)."""
    found, expected = np.asarray(found), np.asarray(expected)
    bound = sds * sd + expected.size * np.finfo(float).eps * np.abs(expected).max()
    assert (np.abs(found - expected) <= bound).all(), np.abs(found - expected) / bound


@pytest.mark.parametrize("log10_ratio", [-12.0, -8.0, 0.0, 8.0])
@pytest.mark.parametrize("scale", [5e6, 1e8, 1e16, 1e20])
def test_a_heavy_observations_predictor_sd_is_the_decimal_one(tmp_path, scale, log10_ratio):
    """An rw2 of 31 nodes beside a flat intercept, noise of log precision 0 and a walk at the
    ratio 1e-12..1e8 of the noise's precision; the response at node 10 has a scale past 4.5e6 times
    the others', all but an exact value of its predictor (sd 1 / sqrt(scale)). Its predictor's sd
    summed from the covariances is what cancellation leaves of them: it came out 0, or 20 % off, at
    the ratio 1e-8 and the scale 1e8. Every predictor's mean and sd, and log p(y | theta), are those
    of the banded computation in decimal arithmetic."""
    from engine_run import EngineRun, precision
    from walk_reference import decimal_walk_posterior

    n = 31
    t = np.arange(n)
    y = np.sin(t / 4) + np.random.default_rng(1).normal(size=n) * 0.3
    scales = np.ones(n)
    scales[10] = scale
    log_kappa = log10_ratio * np.log(10)
    run = EngineRun(tmp_path, n=n)
    run.likelihood("gaussian", y, hyper=[precision(0.0, fixed=True)], scale=scales)
    run.fixed("(Intercept)", np.ones(n), prec_intercept=0.0)
    run.random("t", "rw2", rows=t, positions=t, n=n, hyper=[precision(log_kappa, fixed=True)])
    result = run.fit()

    mlik, mean, variance = decimal_walk_posterior(y, 2, 0.0, log_kappa, variances=True, scale=scales)
    np.testing.assert_allclose(result["mlik"].to_numpy().ravel(), [mlik] * 2, rtol=1e-10)
    predictor = result["summary.linear.predictor"]
    sd = np.sqrt(variance)
    assert sd[10] == pytest.approx(1 / np.sqrt(scale), rel=1e-3)
    assert_means_within(predictor["mean"], mean, sd)
    np.testing.assert_allclose(predictor["sd"], sd, rtol=1e-10)
    np.testing.assert_allclose(predictor["0.975quant"] - predictor["mean"], 1.959964 * sd, rtol=1e-6)


def test_heavy_observations_that_share_a_predictor_have_its_decimal_sd(tmp_path):
    """Three responses of scale 1e8 at one node of an rw1 at the ratio 1e-8 (each holds its
    predictor less firmly than the other two together), beside one response of scale 1 at every
    other node: each has the predictor's sd at that node of the decimal computation, in which the
    three are one response of the scale 3e8 at their mean."""
    from engine_run import EngineRun, precision
    from walk_reference import decimal_walk_posterior

    n = 31
    node = np.r_[np.arange(n), 10, 10]
    y = np.sin(node / 4) + np.random.default_rng(2).normal(size=node.size) * 0.3
    scales = np.where(node == 10, 1e8, 1.0)
    run = EngineRun(tmp_path, n=node.size)
    run.likelihood("gaussian", y, hyper=[precision(0.0, fixed=True)], scale=scales)
    run.fixed("(Intercept)", np.ones(node.size), prec_intercept=0.0)
    run.random("t", "rw1", rows=np.arange(node.size), positions=node, n=n, hyper=[precision(np.log(1e-8), fixed=True)])
    result = run.fit()

    at_node = y[:n].copy()
    at_node[10] = y[node == 10].mean()
    _, mean, variance = decimal_walk_posterior(at_node, 1, 0.0, np.log(1e-8), variances=True,
                                               scale=np.where(np.arange(n) == 10, 3e8, 1.0))
    predictor = result["summary.linear.predictor"]
    sd = np.sqrt(variance[node])
    assert_means_within(predictor["mean"], mean[node], sd)
    np.testing.assert_allclose(predictor["sd"], sd, rtol=1e-10)


def test_the_guides_flow_with_one_heavy_year_has_the_decimal_predictor_sd(tmp_path):
    """Through velmor(...): the guide's rw1 of the Nile flow with the default priors and free
    hyperparameters, one year with the scale 1e8. At the mode the fit reaches (a trend through
    every point, the walk's precision some 1e-9 of the noise's), every predictor's sd is that of
    the decimal computation; the heavy year's was 1.75 times too large (0 with the year 1881)."""
    from test_keld_search import NILE
    from walk_reference import decimal_walk_posterior

    scales = np.ones(NILE.size)
    scales[50] = 1e8
    data = pd.DataFrame({"flow": NILE, "year": np.arange(1871, 1971)})
    result = velmor.velmor(model={"response": "flow", "random": [{"id": "year", "model": "rw1"}]}, data=data,
                           scale=scales, working_directory=str(tmp_path), verbose=False)
    log_tau, log_kappa = result.mode["theta"]
    _, mean, variance = decimal_walk_posterior(NILE, 1, log_tau, log_kappa, variances=True, scale=scales)
    predictor = result["summary.linear.predictor"]
    sd = np.sqrt(variance)
    assert_means_within(predictor["mean"], mean, sd, sds=1e-6)
    np.testing.assert_allclose(predictor["sd"], sd, rtol=1e-10)


# --- the raised diagonal where the likelihood does not identify the null space -----------------

UNIDENTIFIED = "the likelihood does not identify the directions of the null space of 'f' that no constraint " \
               "removes (together with the fixed effects with flat priors); they were fitted with the raised diagonal " \
               "as their prior"

FALLBACKS = {
    # name: (model settings, structure of n nodes, the dimension of its null space (None: a
    #        generic block, whose constraint rows follow), flat covariates besides the intercept,
    #        the nodes without responses, given diagonal, warning)
    "rw2-beside-its-line": ({"model": "rw2"}, path_structure(30, 2), 2, True, [], 1e-4, UNIDENTIFIED),
    "rw1-free-level-beside-the-intercept": ({"model": "rw1", "constr": False}, path_structure(30, 1), 1, False, [],
                                            None, UNIDENTIFIED),
    "besag-island-without-data": ({"model": "besag", "graph": two_components_and_an_island()},
                                  np.diag(two_components_and_an_island().sum(axis=1)) - two_components_and_an_island(),
                                  3, False, [6], None, UNIDENTIFIED),
    "generic-rank-deficient": ({"model": "generic", "Cmatrix": path_structure(12, 1), "rankdef": 1},
                               path_structure(12, 1), None, False, [], None,
                               "the directions of the null space of 'f' (rank deficiency 1) that no constraint removes "
                               "were fitted with the raised diagonal as their prior"),
}


@pytest.mark.parametrize("log_kappa", [-1.0, 3.0])
@pytest.mark.parametrize("case", FALLBACKS)
def test_a_raised_diagonal_fallback_has_the_log_density_of_the_model_it_names(tmp_path, case, log_kappa):
    """Where directions of a block's null space are fitted with the raised diagonal d, with a
    warning, log p(y | theta) is that of the model it names, at every kappa, against the dense
    restricted likelihood of that model. For the intrinsic models: N(0, (kappa d)^-1) along the
    directions that the likelihood does not identify and the intrinsic prior on every other, so
    that those directions integrate out (a flat covariate or intercept takes up each, or no
    response sees it): log p(y | theta) is that of the intrinsic model with its null space
    removed, whatever d. For a generic block: the proper prior N(0, (kappa (R + d I))^-1)."""
    from engine_run import EngineRun, precision

    settings, R, null, covariate, unseen, diagonal, warning = FALLBACKS[case]
    n = len(R)
    rng = np.random.default_rng(5)
    node = np.r_[np.arange(n), rng.integers(0, n, n)]
    node = node[~np.isin(node, unseen)]
    t = node - node.mean()
    y = 1 + np.sin(node / 4) + 0.05 * t + rng.normal(size=node.size) * 0.5
    log_tau = 1.0

    run = EngineRun(tmp_path, n=node.size)
    run.likelihood("gaussian", y, hyper=[precision(log_tau, fixed=True)])
    run.fixed("(Intercept)", np.ones(node.size), prec_intercept=0.0)
    if covariate:
        run.fixed("t", t, prec=0.0)
    run.random("f", settings["model"], rows=np.arange(node.size), positions=node, n=n,
               hyper=[precision(log_kappa, fixed=True)],
               **{k: v for k, v in settings.items() if k != "model"}, **({"diagonal": diagonal} if diagonal else {}))
    result = run.fit()
    assert result["misc"]["warnings"] == [warning]

    kappa = np.exp(log_kappa)
    d = diagonal or 1e-9 * np.diag(R).mean()
    if null is None:
        S = np.linalg.inv(kappa * (R + d * np.eye(n)))
    else:  # R^+ / kappa from the eigenvectors of R's range (numpy's pinv keeps a null direction of R)
        _, U = np.linalg.eigh(R)
        U = U[:, null:]
        S = U @ np.linalg.solve(kappa * U.T @ R @ U, U.T)
    X = np.column_stack([np.ones(node.size)] + ([t] if covariate else []))
    mlik, _, _ = dense_intrinsic_posterior(y, X, np.eye(n)[node], S, np.zeros((n, 0)), np.exp(log_tau))
    # The rounding of the fit's log |P| along a direction of precision kappa d beside P's largest
    # eigenvalues (about tau times the observations of a node), against the 0.5 log-units that a
    # power of kappa more or less per direction makes.
    tolerance = 1e-9 * abs(mlik) + np.finfo(float).eps * np.exp(log_tau) * node.size / (kappa * d)
    np.testing.assert_allclose(result["mlik"].to_numpy().ravel(), [mlik] * 2, rtol=0, atol=tolerance)


# --- directions without data move nothing else; a graph's components are its replicates -------

def assert_same_fit(result, reference, blocks):
    """The same hyperparameter mode, log p(theta | y), marginal likelihood and, for each block
    label, the reference's marginals (the first rows of the result's: a block may have more)."""
    np.testing.assert_allclose(result["mode"]["theta"], reference["mode"]["theta"], rtol=0, atol=1e-6)
    assert result["misc"]["log.posterior.mode"] == pytest.approx(reference["misc"]["log.posterior.mode"], rel=1e-10)
    np.testing.assert_allclose(result.mlik.to_numpy(), reference.mlik.to_numpy(), rtol=1e-8)
    for label in blocks:
        ours, theirs = result.summary_random[label], reference.summary_random[label]
        for column in ("mean", "sd"):
            np.testing.assert_allclose(ours[column].to_numpy()[: len(theirs)], theirs[column], rtol=1e-6,
                                       atol=1e-8 * np.abs(theirs[column]).max())


@pytest.mark.parametrize("settings", [{"model": "rw2"}, {"model": "besag", "graph": two_components_and_an_island()}],
                         ids=["rw2", "besag-with-an-island"])
def test_a_replicate_without_data_moves_no_other_replicate(tmp_path, settings):
    """A block in 30 replicates (an rw2 of 6 nodes with its line free in each, or a graph with an
    island), all precisions free, and the same with a 31st replicate that no response sees: that
    replicate's free direction, which the likelihood does not identify, gets the raised diagonal
    as its prior, and no other direction does, so that the replicate integrates out and the fit
    is the one without it (the raised diagonal on every replicate's free direction adds half a
    power of the precision per replicate and moves the log precision by posterior standard
    deviations)."""
    n = len(settings.get("graph", np.zeros(6)))
    reps = 30
    rng = np.random.default_rng(3)
    node = np.tile(np.arange(n), 2 * reps)
    rep = np.repeat(np.arange(reps), 2 * n)
    y = np.sin(node) + rng.normal(size=reps)[rep] * (node - 2.5) / 3 + rng.normal(size=node.size) * 0.3
    data = pd.DataFrame({"y": y, "node": node + 1, "rep": rep + 1})
    random = [{"id": "node", "replicate": "rep", "hyper": {"prec": {"initial": 1.0}}, **settings}]
    reference = fit(tmp_path / "without", data, random)
    unseen = pd.DataFrame({"y": np.nan, "node": np.arange(n) + 1, "rep": reps + 1})
    result = fit(tmp_path / "with", pd.concat([data, unseen], ignore_index=True), random)
    # Every other line (the modes log p(theta | y) has, at the same points) is the reference's.
    assert result["misc"]["warnings"] == [
        "the likelihood does not identify 1 of the 31 directions of the null space of 'node' that no constraint "
        "removes, in replicate 31 (together with the fixed effects with flat priors); those were fitted with the "
        "raised diagonal as their prior, the others with none"] + (reference["misc"]["warnings"] or [])
    assert_same_fit(result, reference, ["node"])
    np.testing.assert_allclose(result.summary_random["node"]["mean"].to_numpy()[reps * n:], 0, atol=1e-6)


def test_an_island_without_data_moves_no_other_block(tmp_path):
    """A besag graph with an island that no response sees, beside a fully observed rw2, all
    precisions free: the island's level gets the raised diagonal as its prior, the rw2's line
    stays flat, and the fit is the one on the graph without the island."""
    rng = np.random.default_rng(8)
    W = two_components_and_an_island()
    g = np.r_[np.arange(6), rng.integers(0, 6, 30)]
    t = rng.integers(0, 20, g.size)
    y = 1 + np.r_[0.5, -0.5, 0, 1, 0, -1][g] + np.sin(t / 3) + 0.1 * t + rng.normal(size=g.size) * 0.3
    data = pd.DataFrame({"y": y, "g": g + 1, "t": t + 1})

    def random(graph):
        return [{"id": "g", "model": "besag", "graph": graph, "values": np.arange(1, len(graph) + 1),
                 "hyper": {"prec": {"initial": 1.0}}},
                {"id": "t", "model": "rw2", "values": np.arange(1, 21), "hyper": {"prec": {"initial": 1.0}}}]

    reference = fit(tmp_path / "without", data, random(W[:6, :6]))
    result = fit(tmp_path / "with", data, random(W))
    assert result["misc"]["warnings"] == [UNIDENTIFIED.replace("'f'", "'g'")] + (reference["misc"]["warnings"] or [])
    assert_same_fit(result, reference, ["g", "t"])


def test_a_graph_of_many_components_and_islands_is_its_replicates(tmp_path):
    """A besag graph of 40 copies of a triangle, a path and an island (a sum-to-zero constraint
    per component, a free level per island, every node observed) is the same model as 40
    replicates of one copy: the same fit, which the engine reaches without coupling the copies
    (bench/bench_engine.py reports the costs)."""
    copies, W = 40, two_components_and_an_island()
    n = len(W)
    rng = np.random.default_rng(12)
    node = np.r_[np.arange(n * copies), rng.integers(0, n * copies, 2 * n * copies)]
    y = 2 + rng.normal(size=n * copies)[node] + rng.normal(size=node.size) * 0.5
    hyper = {"prec": {"initial": 0.5}}
    one_graph = fit(tmp_path / "graph", pd.DataFrame({"y": y, "node": node + 1}),
                    [{"id": "node", "model": "besag", "graph": scipy.linalg.block_diag(*[W] * copies), "hyper": hyper}])
    replicated = fit(tmp_path / "replicates", pd.DataFrame({"y": y, "node": node % n + 1, "rep": node // n + 1}),
                     [{"id": "node", "model": "besag", "graph": W, "replicate": "rep", "hyper": hyper}])
    assert_same_fit(one_graph, replicated, ["node"])


# --- identification on the design's QR, per group of free directions ---------------------------

def test_flat_priors_on_a_raw_cubic_in_calendar_years_are_identified(tmp_path):
    """The intercept, year, year^2 and year^3 of 1871-1970, all with flat priors: the columns are
    independent (their smallest singular value, scaled to unit norm, is 6e-7), though their
    Gram matrix's smallest eigenvalue is at the rounding of its entries. The fit is least
    squares at fixed tau, log p(y | tau) the restricted likelihood, and no warning."""
    from engine_run import EngineRun, precision

    year = np.arange(1871, 1971.0)
    X = np.column_stack([year**0, year, year**2, year**3])
    y = 900 + 0.002 * (year - 1920) ** 3 + np.random.default_rng(3).normal(size=year.size) * 50
    log_tau = np.log(1 / 50**2)
    run = EngineRun(tmp_path, n=year.size)
    run.likelihood("gaussian", y, hyper=[precision(log_tau, fixed=True)])
    for j, label in enumerate(["(Intercept)", "year", "year2", "year3"]):
        run.fixed(label, X[:, j], prec_intercept=0.0, prec=0.0)
    result = run.fit()
    assert result["misc"]["warnings"] is None

    Q, R = np.linalg.qr(X / np.linalg.norm(X, axis=0))  # the fitted values without squaring cond(X)
    fitted = Q @ (Q.T @ y)
    n, p = X.shape
    tau, rss = np.exp(log_tau), np.sum((y - fitted) ** 2)
    log_det_xtx = 2 * (np.log(np.abs(np.diag(R))).sum() + np.log(np.linalg.norm(X, axis=0)).sum())
    mlik = 0.5 * (n - p) * (log_tau - np.log(2 * np.pi)) - 0.5 * tau * rss - 0.5 * log_det_xtx
    np.testing.assert_allclose(result["summary.linear.predictor"]["mean"], fitted, rtol=1e-9)
    np.testing.assert_allclose(result["mlik"].to_numpy().ravel(), [mlik] * 2, rtol=1e-9)


def test_a_walk_in_more_replicates_than_a_dense_test_could_take_is_identified(tmp_path):
    """An rw2 of 4 nodes in 2001 replicates, every node observed, with a flat intercept: 2001 free
    lines, each identified by its own replicate's responses. The intrinsic prior is kept (no
    warning) and log p(y | theta) is the restricted likelihood of y ~ N(G g, V), V block-diagonal."""
    n, reps = 4, 2001
    rng = np.random.default_rng(8)
    node, rep = np.tile(np.arange(n), reps), np.repeat(np.arange(reps), n)
    y = np.sin(node) + rng.normal(size=reps)[rep] + 0.3 * node * rng.normal(size=reps)[rep] + rng.normal(size=n * reps)
    log_tau, log_kappa = 0.5, 1.0
    result = fit(tmp_path, pd.DataFrame({"y": y, "node": node + 1, "rep": rep + 1}),
                 [{"id": "node", "model": "rw2", "replicate": "rep", "hyper": held(log_kappa)}],
                 {"family": {"hyper": held(log_tau)}})
    assert result["misc"]["warnings"] is None

    line = (np.arange(n) - 1.5) / np.linalg.norm(np.arange(n) - 1.5)
    null = np.column_stack([np.ones(n) / 2, line])
    B = np.eye(n) - null @ null.T
    V1 = B @ np.linalg.pinv(path_structure(n, 2)) @ B / np.exp(log_kappa) + np.eye(n) / np.exp(log_tau)
    W = np.linalg.inv(V1)
    Y = y.reshape(reps, n)
    G = np.zeros((reps + 1, reps + 1))  # G' V^-1 G for g = (intercept, the lines)
    G[0, 0] = reps * W.sum()
    G[0, 1:] = G[1:, 0] = np.ones(n) @ W @ line
    G[1:, 1:] = np.eye(reps) * (line @ W @ line)
    b = np.r_[(Y @ W).sum(), Y @ W @ line]  # G' V^-1 y
    quad = np.einsum("ri,ij,rj->", Y, W, Y) - b @ np.linalg.solve(G, b)
    mlik = -0.5 * ((n * reps - 1 - reps) * np.log(2 * np.pi) + reps * np.linalg.slogdet(V1)[1]
                   + np.linalg.slogdet(G)[1] + quad)
    np.testing.assert_allclose(result.mlik.to_numpy().ravel(), [mlik] * 2, rtol=1e-10)


def near_copy(t, size, seed):
    """t plus a direction orthogonal to 1 and t, of `size` times the norm of t."""
    w = np.random.default_rng(seed).normal(size=t.size)
    B = np.column_stack([np.ones(t.size), t])
    w -= B @ np.linalg.lstsq(B, w, rcond=None)[0]
    return t + size * np.linalg.norm(t) * w / np.linalg.norm(w)


@pytest.mark.parametrize("ratio, identified", [(3e-12, True), (3e-13, False)])
def test_flat_priors_are_identified_down_to_a_singular_value_of_1e_12_of_the_largest(tmp_path, ratio, identified):
    """The intercept, t and a near copy of t, all with flat priors, the smallest singular value of
    the columns scaled to unit norm `ratio` times the largest: above 1e-12 the flat priors are
    kept (least squares at fixed tau, log p(y | tau) the restricted likelihood, to the rounding
    that the columns' conditioning leaves); below, they are made proper and the fit says so."""
    from engine_run import EngineRun, precision

    n = 40
    t = np.arange(n) - 19.5
    X = np.column_stack([np.ones(n), t, near_copy(t, 2 * ratio, 3)])
    sv = np.linalg.svd(X / np.linalg.norm(X, axis=0), compute_uv=False)
    assert sv[-1] / sv[0] == pytest.approx(ratio, rel=0.01)
    y = 2 + 0.1 * t + np.random.default_rng(4).normal(size=n)
    run = EngineRun(tmp_path, n=n)
    run.likelihood("gaussian", y, hyper=[precision(0.0, fixed=True)])
    for j, label in enumerate(["(Intercept)", "t", "near t"]):
        run.fixed(label, X[:, j], prec_intercept=0.0, prec=0.0)
    result = run.fit()
    if not identified:
        assert result["misc"]["warnings"] == [
            "the likelihood does not identify the fixed effects with flat priors ('(Intercept)', 't', 'near t'); they "
            "were fitted with the prior precision 1e-9"]
        return
    assert result["misc"]["warnings"] is None
    Q, R = np.linalg.qr(X / np.linalg.norm(X, axis=0))
    fitted = Q @ (Q.T @ y)
    log_det_xtx = 2 * (np.log(np.abs(np.diag(R))).sum() + np.log(np.linalg.norm(X, axis=0)).sum())
    mlik = -0.5 * (n - 3) * np.log(2 * np.pi) - 0.5 * np.sum((y - fitted) ** 2) - 0.5 * log_det_xtx
    np.testing.assert_allclose(result["summary.linear.predictor"]["mean"], fitted, rtol=0, atol=1e-4)
    np.testing.assert_allclose(result["mlik"].to_numpy().ravel(), [mlik] * 2, rtol=0, atol=1e-4)


@pytest.mark.parametrize("rest, identified", [(6e-12, True), (6e-13, False)])
def test_a_walks_free_line_is_identified_beside_flat_covariates_down_to_1e_12_per_column(tmp_path, rest, identified):
    """An rw2 (sum to zero, its line free) beside a flat intercept and a flat near copy c of the
    line: with the line taken off, the flat columns in orthonormal coordinates keep `rest` of a
    direction, identified above 1e-12 per flat column. Then the intrinsic prior is kept and the
    predictor is the intrinsic model's; below, the walk keeps its raised diagonal and the fit says
    so."""
    from engine_run import EngineRun, precision

    n = 30
    t = np.arange(n) - 14.5
    c = near_copy(t, np.sqrt(rest), 3)
    Qf = np.linalg.qr(np.column_stack([np.ones(n), c]))[0]
    assert 1 - np.sum((Qf.T @ t) ** 2) / (t @ t) == pytest.approx(rest, rel=0.01)
    y = 1 + np.sin(t / 4) + np.random.default_rng(3).normal(size=n) * 0.5
    log_tau, log_kappa = 1.0, 2.0
    run = EngineRun(tmp_path, n=n)
    run.likelihood("gaussian", y, hyper=[precision(log_tau, fixed=True)])
    run.fixed("(Intercept)", np.ones(n), prec_intercept=0.0)
    run.fixed("c", c, prec=0.0)
    run.random("f", "rw2", rows=np.arange(n), positions=np.arange(n), n=n, hyper=[precision(log_kappa, fixed=True)])
    result = run.fit()
    if not identified:
        assert result["misc"]["warnings"] == [UNIDENTIFIED]
        return
    assert result["misc"]["warnings"] is None
    # The model in coordinates that keep it well conditioned whatever `rest`: eta = b0 + a t +
    # b (c - t) / |c - t| + f with a, b flat and f orthogonal to 1 and to the line, the dense
    # bordered system [[P, C'], [C, 0]].
    H = np.column_stack([np.ones(n), t, (c - t) / np.linalg.norm(c - t), np.eye(n)])
    P = np.exp(log_tau) * H.T @ H
    P[3:, 3:] += np.exp(log_kappa) * path_structure(n, 2)
    C = np.zeros((2, n + 3))
    C[0, 3:], C[1, 3:] = 1, t
    x = np.linalg.solve(np.block([[P, C.T], [C, np.zeros((2, 2))]]), np.r_[np.exp(log_tau) * H.T @ y, 0, 0])[:-2]
    # The fit holds the nearly shared direction in the coordinates of c and the line, where it
    # loses digits as 1e-15 / rest; the raised diagonal's model is more than 1 away.
    np.testing.assert_allclose(result["summary.linear.predictor"]["mean"], H @ x, rtol=0, atol=1e-3)
