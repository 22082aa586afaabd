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


@pytest.mark.parametrize("model, n", [("rw2", 300), ("rw2", 1000), ("rw2", 2000), ("rw1", 100_000)])
def test_scaled_walks_have_unit_generalised_variance_at_every_size(tmp_path, model, n):
    """y = intercept + walk + noise at fixed precisions, with scale.model: the predictor is the
    posterior mean of eta under the prior kappa s R, (tau I + kappa s R)^-1 tau y, with s the
    geometric mean of diag(R^+), which grows as n^(2 order - 1) while R's smallest nonzero
    eigenvalues fall as n^(-2 order)."""
    order = int(model[-1])
    s = np.exp(np.log(walk_generalised_variances(n, order)).mean())
    rng = np.random.default_rng(4)
    t = np.arange(n)
    y = np.sin(6 * np.pi * t / n) + rng.normal(size=n)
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
    # coordinates), |R|_+ = n for rw1 and n^2 (n^2 - 1) / 12 for rw2.
    log_det_r = np.log(n) if order == 1 else np.log(n**2 * (n**2 - 1.0) / 12)
    log_det_p = 2 * np.log(scipy.linalg.cholesky_banded(bands)[-1]).sum()
    mlik = (-0.5 * np.log(n) + 0.5 * (n - order) * (np.log(kappa * s) - np.log(2 * np.pi)) + 0.5 * log_det_r
            + 0.5 * n * log_tau - 0.5 * log_det_p - 0.5 * (tau * y @ y - tau * y @ mean))
    np.testing.assert_allclose(result.mlik.to_numpy().ravel(), [mlik] * 2, rtol=1e-10)
    if n <= 2000:
        P = np.exp(log_tau) * np.eye(n) + np.exp(log_kappa) * s * np.diff(np.eye(n), n=order, axis=0).T @ np.diff(
            np.eye(n), n=order, axis=0)
        np.testing.assert_allclose(predictor["sd"], np.sqrt(np.diag(np.linalg.inv(P))), rtol=1e-7)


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
