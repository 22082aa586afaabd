"""Models with random components fitted from end to end by the bundled engine through
velmor(...), checked against dense computations of the same fits."""

import os

import numpy as np
import pandas as pd
import pytest
from scipy import optimize, special

import velmor
from driver_support import run_parent  # noqa: F401

ENGINE = os.path.join(os.path.dirname(velmor.__file__), "bin", "keld")
pytestmark = pytest.mark.skipif(not os.access(ENGINE, os.X_OK), reason="the bundled engine is not built")

LOGGAMMA = {"prior": "loggamma", "param": [1.0, 5e-5]}
PRIOR_INTERCEPT = 0.001


def fit(run_parent, model, data, control=None, **kwargs):
    control = dict(control or {})
    control.setdefault("fixed", {"prec_intercept": PRIOR_INTERCEPT})
    result = velmor.velmor(model=dict({"response": "y"}, **model), family="gaussian", data=data,
                           working_directory=str(run_parent), control=control, **kwargs)
    assert result.collector_error is None
    return result


def fixed_prec(log_prec):
    return {"prec": {"initial": log_prec, "fixed": True}}


def rw_structure(T, order):
    D = np.diff(np.eye(T), n=order, axis=0)
    return D.T @ D


def posterior(Z, y, tau_e, Q_prior, C=None, e=None):
    """Mean and sd of the Gaussian latent posterior, conditioned on C x = e when given."""
    Q = Q_prior + tau_e * Z.T @ Z
    S = np.linalg.inv(Q)
    m = S @ (tau_e * Z.T @ y)
    if C is not None:
        K = S @ C.T @ np.linalg.inv(C @ S @ C.T)
        m = m - K @ (C @ m - e)
        S = S - K @ C @ S
    # A node that the constraints fix has variance 0, which the subtraction leaves as a rounding
    # error of either sign.
    return m, np.sqrt(np.maximum(np.diag(S), 0.0))


def test_iid_intercept_agrees_with_dense_empirical_bayes(run_parent):
    rng = np.random.default_rng(1)
    G, per = 8, 10
    g = np.repeat(np.arange(1, G + 1), per)
    y = 1.0 + rng.normal(size=G)[g - 1] * 0.7 + rng.normal(size=g.size) * 0.5
    result = fit(run_parent, {"random": [{"id": "g", "model": "iid", "hyper": {"prec": LOGGAMMA}}]},
                 pd.DataFrame({"y": y, "g": g}), control={"family": {"hyper": {"prec": LOGGAMMA}}})

    Z = np.column_stack([np.ones(g.size), np.eye(G)[g - 1]])

    def log_posterior(theta):
        tau_e, tau_u = np.exp(theta)
        V = Z @ np.diag(np.r_[1 / PRIOR_INTERCEPT, np.full(G, 1 / tau_u)]) @ Z.T + np.eye(g.size) / tau_e
        sign, logdet = np.linalg.slogdet(V)
        loglik = -0.5 * (logdet + y @ np.linalg.solve(V, y) + g.size * np.log(2 * np.pi))
        a, b = LOGGAMMA["param"]
        return loglik + sum(a * np.log(b) - special.gammaln(a) + a * t - b * np.exp(t) for t in theta)

    best = optimize.minimize(lambda t: -log_posterior(t), np.zeros(2), method="BFGS", options={"gtol": 1e-9})
    tau_e, tau_u = np.exp(best.x)
    np.testing.assert_allclose(result.mode["theta"], best.x, atol=1e-3)
    m, sd = posterior(Z, y, tau_e, np.diag(np.r_[PRIOR_INTERCEPT, np.full(G, tau_u)]))
    np.testing.assert_allclose(result.summary_fixed["mean"].to_numpy(), m[:1], atol=2e-3)
    np.testing.assert_allclose(result.summary_random["g"]["mean"].to_numpy(), m[1:], atol=2e-3)
    np.testing.assert_allclose(result.summary_random["g"]["sd"].to_numpy(), sd[1:], rtol=1e-2)


# Seeds 5 and 6 end with no ascent while the differences' truncation error alone keeps the
# gradient above the tolerance.
@pytest.mark.parametrize("seed", [7, 5, 6])
@pytest.mark.parametrize("model", ["rw1", "rw2"])
def test_random_walk_recovers_a_smooth_curve(run_parent, model, seed):
    rng = np.random.default_rng(seed)
    T, per = 40, 5
    t = np.repeat(np.arange(1, T + 1), per)
    curve = np.sin(np.linspace(0, 2 * np.pi, T))
    curve -= curve.mean()
    y = 2.0 + curve[t - 1] + rng.normal(size=t.size) * 0.3
    result = fit(run_parent, {"random": [{"id": "t", "model": model, "constr": True}]},
                 pd.DataFrame({"y": y, "t": t}))
    fitted = result.summary_random["t"]["mean"].to_numpy()
    assert np.sqrt(np.mean((fitted - curve) ** 2)) < 0.1
    assert abs(fitted.sum()) < 1e-6


def test_besag_on_two_connected_parts_has_one_constraint_per_part(run_parent):
    rng = np.random.default_rng(9)
    sizes = [5, 7]
    n_nodes = sum(sizes)
    G = np.zeros((n_nodes, n_nodes))
    start = 0
    for size in sizes:
        for i in range(start, start + size - 1):
            G[i, i + 1] = G[i + 1, i] = 1
        start += size
    node = np.tile(np.arange(1, n_nodes + 1), 4)
    y = rng.normal(size=n_nodes)[node - 1] + rng.normal(size=node.size) * 0.3
    result = fit(run_parent, {"random": [{"id": "node", "model": "besag", "graph": G}]},
                 pd.DataFrame({"y": y, "node": node}), keep=True)
    means = result.summary_random["node"]["mean"].to_numpy()
    assert abs(means[:5].sum()) < 1e-6 and abs(means[5:].sum()) < 1e-6
    constraints = np.asarray(velmor.trellan_io.read_trellan_file(
        os.path.join(result.keld_dir, "data.files", "rand-1-extraconstr.dat"))).reshape(-1)
    assert constraints.size == 2 * n_nodes + 2


def test_replicated_random_walk_with_extra_constraints_matches_dense(run_parent):
    rng = np.random.default_rng(3)
    T, reps, per = 12, 3, 2
    t = np.tile(np.repeat(np.arange(1, T + 1), per), reps)
    rep = np.repeat(np.arange(1, reps + 1), T * per)
    y = 0.5 + np.cos(t / 3.0) * rep + rng.normal(size=t.size) * 0.4
    A = np.vstack([np.ones(T), np.eye(T)[0]])
    e = np.array([0.0, 0.25])
    tau_e, tau_f = 6.0, 3.0
    result = fit(run_parent,
                 {"random": [{"id": "t", "model": "rw1", "replicate": "rep", "scale.model": False,
                              "extraconstr": {"A": A, "e": e}, "hyper": fixed_prec(np.log(tau_f))}]},
                 pd.DataFrame({"y": y, "t": t, "rep": rep}),
                 control={"family": {"hyper": fixed_prec(np.log(tau_e))}})

    diagonal = 1e-4
    block = tau_f * (rw_structure(T, 1) + diagonal * np.eye(T))
    Q = np.zeros((1 + T * reps, 1 + T * reps))
    Q[0, 0] = PRIOR_INTERCEPT
    for r in range(reps):
        Q[1 + r * T:1 + (r + 1) * T, 1 + r * T:1 + (r + 1) * T] = block
    Z = np.zeros((t.size, 1 + T * reps))
    Z[:, 0] = 1
    Z[np.arange(t.size), (rep - 1) * T + t] = 1
    C = np.zeros((2 * reps, 1 + T * reps))
    for r in range(reps):
        C[2 * r:2 * r + 2, 1 + r * T:1 + (r + 1) * T] = A
    m, sd = posterior(Z, y, tau_e, Q, C, np.tile(e, reps))
    summary = result.summary_random["t"]
    np.testing.assert_allclose(summary["mean"].to_numpy(), m[1:], atol=1e-6)
    np.testing.assert_allclose(summary["sd"].to_numpy(), sd[1:], atol=1e-5)
    np.testing.assert_allclose(result.summary_fixed["mean"].to_numpy(), m[:1], atol=1e-6)


@pytest.mark.parametrize("model, extra", [
    ("generic", {"constr": True}),
    ("iid", {"constr": True, "weights": "w"}),
    ("rw2", {"constr": True, "scale.model": False}),
])
def test_fixed_hyperparameters_give_the_dense_constrained_posterior(run_parent, model, extra):
    rng = np.random.default_rng(13)
    K, per = 8, 3
    k = np.tile(np.arange(1, K + 1), per)
    w = rng.uniform(0.5, 2.0, k.size)
    y = 0.3 + np.sin(k / 2.0) + rng.normal(size=k.size) * 0.5
    tau_e, tau = 4.0, 2.0
    component = dict({"id": "k", "model": model, "hyper": fixed_prec(np.log(tau))}, **extra)
    if model == "generic":
        chain = np.diag(np.ones(K - 1), 1)
        component["Cmatrix"] = np.eye(K) * 2.5 - chain - chain.T
        structure = component["Cmatrix"]
    elif model == "iid":
        structure = np.eye(K)
    else:
        structure = rw_structure(K, 2)
    result = fit(run_parent, {"random": [component]}, pd.DataFrame({"y": y, "k": k, "w": w}),
                 control={"family": {"hyper": fixed_prec(np.log(tau_e))}})

    weights = w if "weights" in extra else np.ones(k.size)
    Z = np.zeros((k.size, 1 + K))
    Z[:, 0] = 1
    Z[np.arange(k.size), k] = weights
    Q = np.zeros((1 + K, 1 + K))
    Q[0, 0] = PRIOR_INTERCEPT
    # "constr" is the model's own sum-to-zero constraint; with it the driver adds the diagonal 1e-4,
    # which the intrinsic rw2 does not need: its prior stays exact.
    Q[1:, 1:] = tau * (structure + (0.0 if model == "rw2" else 1e-4) * np.eye(K))
    C = np.r_[0.0, np.ones(K)].reshape(1, -1)
    m, sd = posterior(Z, y, tau_e, Q, C, np.zeros(C.shape[0]))
    np.testing.assert_allclose(result.summary_random["k"]["mean"].to_numpy(), m[1:], atol=1e-6)
    np.testing.assert_allclose(result.summary_random["k"]["sd"].to_numpy(), sd[1:], atol=1e-6)


def level_data(rng, levels, effects, per=5):
    """Rows in shuffled order, `per` for each level, with y the level's effect plus noise."""
    g = rng.permutation(np.repeat(levels, per))
    y = np.asarray(effects)[np.searchsorted(levels, g)] + rng.normal(size=g.size) * 0.3
    return g, y


def test_observation_matrix_identity_gives_the_fit_without_it(run_parent):
    rng = np.random.default_rng(21)
    g, y = level_data(rng, [1, 2, 3, 4], [-6.0, -2.0, 2.0, 6.0])
    data = pd.DataFrame({"y": y, "g": g})
    model = {"random": [{"id": "g", "model": "iid", "hyper": {"prec": LOGGAMMA}}]}
    plain = fit(run_parent, model, data)
    with_A = fit(run_parent, dict(model, predictor={"A": np.eye(g.size)}), data)
    for a, b in [(plain.summary_random["g"], with_A.summary_random["g"]), (plain.summary_fixed, with_A.summary_fixed)]:
        np.testing.assert_allclose(b[["mean", "sd"]].to_numpy(), a[["mean", "sd"]].to_numpy(), rtol=1e-8, atol=1e-12)
    np.testing.assert_allclose(with_A.mode["theta"], plain.mode["theta"], rtol=1e-8)
    np.testing.assert_allclose(np.asarray(with_A.mlik, dtype=float), np.asarray(plain.mlik, dtype=float), rtol=1e-8)


def test_named_levels_carry_their_own_effects(run_parent):
    # Categories in another order than their values: each row of the result is named by the
    # label of the level whose effect it shows, as in the same fit with plain numbers.
    rng = np.random.default_rng(22)
    g, y = level_data(rng, [2, 10], [-3.0, 3.0], per=8)
    model = {"random": [{"id": "g", "model": "iid", "hyper": {"prec": LOGGAMMA}}]}
    numbered = fit(run_parent, model, pd.DataFrame({"y": y, "g": g})).summary_random["g"]
    named = fit(run_parent, model, pd.DataFrame({"y": y, "g": pd.Categorical(g, categories=[10, 2])}))
    named = named.summary_random["g"]
    assert list(named["ID"]) == ["2", "10"]
    np.testing.assert_allclose(named["mean"].to_numpy(), numbered["mean"].to_numpy(), rtol=1e-6)
    assert named["mean"].iloc[0] < 0 < named["mean"].iloc[1]


@pytest.mark.parametrize("ids", [[1, 2], [1, 2, 3]])
def test_an_earlier_kept_run_does_not_rename_an_unrelated_fit(run_parent, ids):
    rng = np.random.default_rng(23)
    g, y = level_data(rng, [2, 10], [-3.0, 3.0])
    model = {"random": [{"id": "g", "model": "iid", "hyper": {"prec": LOGGAMMA}}]}
    fit(run_parent, model, pd.DataFrame({"y": y, "g": pd.Categorical(g, categories=[10, 2])}), keep=True)
    g, y = level_data(rng, ids, np.linspace(-1.0, 1.0, len(ids)))
    later = fit(run_parent, model, pd.DataFrame({"y": y, "g": g})).summary_random["g"]
    np.testing.assert_array_equal(later["ID"].astype(float), ids)
