"""Fits of the bundled engine against independent computations: conjugate closed forms in numpy,
maximum likelihood in scipy, and a simulated curve."""

import decimal

import numpy as np
import pytest
import scipy.linalg
import scipy.optimize
import scipy.special
import scipy.stats

from engine_run import EngineRun, precision

TAU_Y, TAU_U = 2.0, 3.0


def conjugate(Z, y, tau, Q0, mu0, offset, C=None, e=None):
    """Posterior mean and covariance of x in y ~ N(offset + Z x, diag(1/tau)), x ~ N(mu0, Q0^-1),
    conditioned on C x = e."""
    Q = Q0 + Z.T @ (tau[:, None] * Z)
    S = np.linalg.inv(Q)
    mu = S @ (Q0 @ mu0 + Z.T @ (tau * (y - offset)))
    if C is not None:
        K = S @ C.T @ np.linalg.inv(C @ S @ C.T)
        mu = mu - K @ (C @ mu - e)
        S = S - K @ C @ S
    return mu, S


def gaussian_logpdf(y, mean, cov):
    return scipy.stats.multivariate_normal(mean, cov).logpdf(y)


@pytest.fixture
def grouped():
    """30 observations in 6 groups; one response missing; per-observation scales and offsets."""
    rng = np.random.default_rng(3)
    n, k = 30, 6
    g = np.arange(n) % k
    x = rng.normal(size=n)
    y = 0.4 + 0.8 * x + rng.normal(size=k)[g] + rng.normal(size=n) / np.sqrt(TAU_Y)
    y[7] = np.nan
    return dict(n=n, k=k, g=g, x=x, y=y, scale=rng.uniform(0.5, 2.0, n), offset=rng.normal(size=n) * 0.3)


def write_grouped(tmp_path, d, *, A=None, obs_offset=None, held_by_mode=False, free_u=False):
    nobs = d["n"] if A is None else A.shape[0]
    y = d["y"][:nobs]
    fixed = not held_by_mode
    run = EngineRun(tmp_path, n=d["n"], A=A, offset=d["offset"], obs_offset=obs_offset, dic=True, cpo=True, po=True)
    run.likelihood("gaussian", y, hyper=[precision(np.log(TAU_Y), fixed=fixed)], scale=d["scale"][:nobs])
    prior = dict(mean_intercept=0.5, prec_intercept=0.1, mean=-0.2, prec=0.3)
    run.fixed("(Intercept)", np.ones(d["n"]), **prior)
    run.fixed("x", d["x"], **prior)
    run.random("g", "iid", rows=np.arange(d["n"]), positions=d["g"], n=d["k"], locations=np.arange(d["k"]) * 10.0,
               hyper=[precision(np.log(TAU_U), fixed=fixed and not free_u)])
    mode = {"theta": [np.log(TAU_Y), np.log(TAU_U)], "fixed": True} if held_by_mode else None
    return run, mode


def grouped_closed_form(d, A=None, obs_offset=None, tau_u=TAU_U):
    n, k = d["n"], d["k"]
    Z = np.column_stack([np.ones(n), d["x"], np.eye(k)[d["g"]]])
    Q0 = np.diag([0.1, 0.3] + [tau_u] * k)
    mu0 = np.r_[0.5, -0.2, np.zeros(k)]
    Zo, off = (Z, d["offset"]) if A is None else (A @ Z, A @ d["offset"])
    if obs_offset is not None:
        off = off + obs_offset
    y = d["y"][: Zo.shape[0]]
    tau = TAU_Y * d["scale"][: Zo.shape[0]]
    seen = ~np.isnan(y)
    mu, S = conjugate(Zo[seen], y[seen], tau[seen], Q0, mu0, off[seen])
    mlik = gaussian_logpdf(y[seen], Zo[seen] @ mu0 + off[seen], Zo[seen] @ np.linalg.inv(Q0) @ Zo[seen].T
                           + np.diag(1 / tau[seen]))
    return dict(Z=Z, Zo=Zo, off=off, y=y, tau=tau, seen=seen, mu=mu, S=S, mlik=mlik, Q0=Q0, mu0=mu0)


@pytest.mark.parametrize("predictor", ["eta", "A-eta", "A-eta-observation-offsets"])
@pytest.mark.parametrize("held_by_mode", [False, True], ids=["fixed-records", "mode-section"])
def test_gaussian_with_fixed_precisions_is_the_conjugate_posterior(tmp_path, grouped, predictor, held_by_mode):
    d = grouped
    A = obs_offset = None
    with_A = predictor != "eta"
    if with_A:
        rng = np.random.default_rng(5)
        A = rng.uniform(0, 1, (20, d["n"])) * (rng.uniform(size=(20, d["n"])) < 0.2)
    if predictor == "A-eta-observation-offsets":
        obs_offset = np.random.default_rng(6).normal(size=20)
    run, mode = write_grouped(tmp_path, d, A=A, obs_offset=obs_offset, held_by_mode=held_by_mode)
    res = run.fit(mode=mode)
    cf = grouped_closed_form(d, A, obs_offset)
    mu, sd = cf["mu"], np.sqrt(np.diag(cf["S"]))

    fixed = res["summary.fixed"]
    assert list(fixed.index) == ["(Intercept)", "x"]
    np.testing.assert_allclose(fixed["mean"], mu[:2], rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(fixed["sd"], sd[:2], rtol=1e-8)
    np.testing.assert_allclose(fixed["0.975quant"], mu[:2] + scipy.stats.norm.ppf(0.975) * sd[:2], rtol=1e-7)

    g = res["summary.random"]["g"]
    np.testing.assert_array_equal(g["ID"], np.arange(d["k"]) * 10.0)
    np.testing.assert_allclose(g["mean"], mu[2:], rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(g["sd"], sd[2:], rtol=1e-8)
    for k, density in enumerate(res["marginals.random"]["g"].values()):
        x, f = density["x"].to_numpy(), density["y"].to_numpy()
        assert np.trapezoid(f, x) == pytest.approx(1, abs=0.02)
        assert np.trapezoid(x * f, x) == pytest.approx(mu[2 + k], abs=0.05 * sd[2 + k])

    # The reported predictor: A eta then eta with A, else eta; fitted values are the same.
    eta_mean = d["offset"] + cf["Z"] @ mu
    eta_var = np.einsum("ij,jk,ik->i", cf["Z"], cf["S"], cf["Z"])
    if with_A:
        eta_mean = np.r_[cf["off"] + cf["Zo"] @ mu, eta_mean]
        eta_var = np.r_[np.einsum("ij,jk,ik->i", cf["Zo"], cf["S"], cf["Zo"]), eta_var]
    pred = res["summary.linear.predictor"]
    np.testing.assert_allclose(pred["mean"], eta_mean, rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(pred["sd"], np.sqrt(eta_var), rtol=1e-8)
    np.testing.assert_allclose(res["summary.fitted.values"]["mean"], eta_mean, rtol=1e-8, atol=1e-10)
    assert pred.index[0] == ("APredictor.001" if with_A else "Predictor.001")
    np.testing.assert_allclose(res["offset.linear.predictor"],
                               np.r_[cf["off"], d["offset"]] if with_A else d["offset"], rtol=1e-12)

    np.testing.assert_allclose(res["mlik"].to_numpy(), [cf["mlik"]] * 2, rtol=1e-9)
    assert res["nhyper"] == 0 and res["summary.hyperpar"] is None
    # Nothing to optimise: the mode is where the precisions are held, and the log posterior there
    # is the marginal likelihood.
    assert res["misc"]["log.posterior.mode"] == pytest.approx(cf["mlik"], rel=1e-9)
    np.testing.assert_array_equal(res["misc"]["mode.status"], [0.0])


def test_gaussian_fit_criteria(tmp_path, grouped):
    """DIC, CPO, PIT, predictive ordinates and WAIC of a conjugate model in closed form; CPO by
    refitting without each observation."""
    run, _ = write_grouped(tmp_path, grouped)
    res = run.fit()
    cf = grouped_closed_form(grouped)
    Z, y, tau, seen = cf["Zo"], cf["y"], cf["tau"], cf["seen"]
    m = cf["off"] + Z @ cf["mu"]
    v = np.einsum("ij,jk,ik->i", Z, cf["S"], Z)
    r = y - m

    po = np.where(seen, scipy.stats.norm.pdf(y, m, np.sqrt(v + 1 / tau)), np.nan)
    np.testing.assert_allclose(res["po"]["po"], po, rtol=1e-8)
    po2 = tau**2 / 4 * (2 * v**2 + 4 * r**2 * v)  # variance of log p(y_i | eta_i)
    np.testing.assert_allclose(res["waic"]["waic"], -2 * np.nansum(np.log(po) - np.where(seen, po2, np.nan)), rtol=1e-7)

    cpo, pit = np.full(len(y), np.nan), np.full(len(y), np.nan)
    for i in np.flatnonzero(seen):
        keep = seen.copy()
        keep[i] = False
        mu_i, S_i = conjugate(Z[keep], y[keep], tau[keep], cf["Q0"], cf["mu0"], cf["off"][keep])
        mean_i, var_i = cf["off"][i] + Z[i] @ mu_i, Z[i] @ S_i @ Z[i] + 1 / tau[i]
        cpo[i] = scipy.stats.norm.pdf(y[i], mean_i, np.sqrt(var_i))
        pit[i] = scipy.stats.norm.cdf(y[i], mean_i, np.sqrt(var_i))
    np.testing.assert_allclose(res["cpo"]["cpo"], cpo, rtol=1e-8)
    np.testing.assert_allclose(res["cpo"]["pit"], pit, rtol=1e-8)

    dic = res["dic"]
    log_norm = np.log(2 * np.pi / tau)
    mean_dev = np.where(seen, log_norm + tau * (r**2 + v), np.nan)
    dev_mean = np.where(seen, log_norm + tau * r**2, np.nan)
    np.testing.assert_allclose(dic["mean.deviance"], np.nansum(mean_dev), rtol=1e-9)
    np.testing.assert_allclose(dic["p.eff"], np.nansum(mean_dev - dev_mean), rtol=1e-9)
    np.testing.assert_allclose(dic["local.dic"], 2 * mean_dev - dev_mean, rtol=1e-9)
    np.testing.assert_allclose(dic["family"], np.where(seen, 1.0, np.nan))
    np.testing.assert_allclose(res["residuals"]["deviance.residuals"],
                               np.sign(r) * np.sqrt(tau * (r**2 + v)), rtol=1e-9)


def test_misc_block_carries_the_log_posterior_and_status_at_the_mode(tmp_path, grouped):
    """A free precision of the groups: the collected log posterior at the mode is the closed-form
    log p(y | theta) + log p(theta) at the reported mode, and that mode maximises it."""
    run, _ = write_grouped(tmp_path, grouped, free_u=True)
    res = run.fit()
    (theta,) = res["mode"]["theta"]

    def log_posterior(t):
        shape, rate = 1.0, 5e-05  # the log-gamma prior of the precision, on log tau
        prior = shape * np.log(rate) - scipy.special.gammaln(shape) + shape * t - rate * np.exp(t)
        return grouped_closed_form(grouped, tau_u=np.exp(t))["mlik"] + prior

    misc = res["misc"]
    assert misc["log.posterior.mode"] == pytest.approx(log_posterior(theta), rel=1e-9)
    assert log_posterior(theta) >= max(log_posterior(theta - 0.01), log_posterior(theta + 0.01))
    np.testing.assert_array_equal(misc["mode.status"], [0.0])
    assert res["mode"]["log.posterior.mode"] == misc["log.posterior.mode"]
    np.testing.assert_array_equal(res["mode"]["mode.status"], [0.0])
    assert misc["theta.tags"] == ["Log precision for g"]


# --- sparse columns that few rows share --------------------------------------------------------

def few_level_groups():
    """An intercept and an iid of 3 levels of 10 rows: every column meets a quarter of the rows or
    more, and no row holds two of the levels."""
    rng = np.random.default_rng(12)
    n, k = 30, 3
    positions = np.repeat(np.arange(k), 10)
    y = 0.5 + rng.normal(size=k)[positions] + rng.normal(size=n) / np.sqrt(TAU_Y)
    return dict(n=n, size=k, nrep=None, positions=positions, weights=None, A=None, y=y,
                columns=np.ones((n, 1)), label="(Intercept)")


def replicated_weighted_groups():
    """An observation matrix of 20 x 30, a covariate and a weighted iid of 5 levels in 2 replicates:
    the first 10 observations see only the first replicate, the others only the second, so that
    most columns meet a quarter of the observations and no observation holds both replicates."""
    rng = np.random.default_rng(13)
    n, k = 30, 5
    positions = np.arange(n) % k + k * (np.arange(n) >= 15)
    same = (np.arange(20)[:, None] >= 10) == (np.arange(n)[None, :] >= 15)
    A = rng.uniform(0.2, 1, (20, n)) * (rng.uniform(size=(20, n)) < 0.5) * same
    return dict(n=n, size=k, nrep=2, positions=positions, weights=rng.uniform(0.5, 2, n), A=A,
                y=rng.normal(size=20) + 1, columns=rng.normal(size=(n, 1)), label="x")


@pytest.mark.parametrize("depth", [1, 37, 113], ids=lambda d: f"path+{d}")
@pytest.mark.parametrize("case", [few_level_groups, replicated_weighted_groups], ids=lambda c: c.__name__)
def test_columns_few_rows_share_give_the_conjugate_posterior(tmp_path, case, depth):
    """Pairs of columns that no row couples: the fit, its variances and log p(y) are the dense
    posterior's, wherever the run directory lies (a wrong read of memory depends on the heap's
    layout, which moves with the length of the paths)."""
    d = case()
    root = tmp_path / ("d" * depth)
    run = EngineRun(root, n=d["n"], A=d["A"])
    run.likelihood("gaussian", d["y"], hyper=[precision(np.log(TAU_Y), fixed=True)])
    run.fixed(d["label"], d["columns"][:, 0], prec_intercept=0.1, prec=0.1)
    run.random("g", "iid", rows=np.arange(d["n"]), positions=d["positions"], n=d["size"], nrep=d["nrep"],
               weights=d["weights"], hyper=[precision(np.log(TAU_U), fixed=True)])
    res = run.fit()

    nodes = d["size"] * (d["nrep"] or 1)
    weights = np.ones(d["n"]) if d["weights"] is None else d["weights"]
    Z = np.column_stack([d["columns"], np.eye(nodes)[d["positions"]] * weights[:, None]])
    H = Z if d["A"] is None else d["A"] @ Z
    Q0 = np.diag([0.1] + [TAU_U] * nodes)
    tau = np.full(len(d["y"]), TAU_Y)
    mu, S = conjugate(H, d["y"], tau, Q0, np.zeros(1 + nodes), np.zeros(len(d["y"])))
    np.testing.assert_allclose(res["summary.fixed"]["mean"], mu[:1], rtol=1e-8)
    np.testing.assert_allclose(res["summary.fixed"]["sd"], np.sqrt(S[0, 0]), rtol=1e-8)
    np.testing.assert_allclose(res["summary.random"]["g"]["mean"], mu[1:], rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(res["summary.random"]["g"]["sd"], np.sqrt(np.diag(S)[1:]), rtol=1e-8)
    rows = Z if d["A"] is None else np.vstack([H, Z])  # A eta, then eta
    np.testing.assert_allclose(res["summary.linear.predictor"]["sd"], np.sqrt(np.einsum("ij,jk,ik->i", rows, S, rows)),
                               rtol=1e-8)
    mlik = gaussian_logpdf(d["y"], np.zeros(len(d["y"])), H @ np.linalg.inv(Q0) @ H.T + np.diag(1 / tau))
    np.testing.assert_allclose(res["mlik"].to_numpy(), [mlik] * 2, rtol=1e-9)


def structure(model, n, graph=None):
    """The dense structure matrices of the latent models, built here from their definitions."""
    if model == "iid":
        return np.eye(n)
    if model in ("rw1", "rw1-cyclic"):
        D = np.diff(np.eye(n), axis=0)
        if model == "rw1-cyclic":
            D = np.vstack([D, np.eye(n)[0] - np.eye(n)[-1]])
        return D.T @ D
    if model == "rw2":
        D = np.diff(np.eye(n), n=2, axis=0)
        return D.T @ D
    if model == "besag":
        return np.diag(graph.sum(axis=1)) - graph
    raise ValueError(model)


def two_component_graph():
    W = np.zeros((6, 6))
    for a, b in [(0, 1), (1, 2), (0, 2), (3, 4), (4, 5)]:
        W[a, b] = W[b, a] = 1
    return W


LATENT_CASES = {
    # name: (model in Model.ini, n, nrep, component entries, constraint rows on one replicate, e)
    "iid-replicated-extraconstr": ("iid", 4, 2, {}, np.array([[1.0, 1.0, 0.0, 0.0]]), np.array([0.5])),
    "rw1": ("rw1", 8, 1, {}, np.ones((1, 8)), np.zeros(1)),
    "rw1-cyclic": ("rw1", 8, 1, {"cyclic": True}, np.ones((1, 8)), np.zeros(1)),
    "rw2": ("rw2", 8, 1, {}, np.ones((1, 8)), np.zeros(1)),
    "besag-two-components": ("besag", 6, 1, {"graph": two_component_graph()},
                             np.array([[1.0, 1, 1, 0, 0, 0], [0, 0, 0, 1, 1, 1]]), np.zeros(2)),
    "generic": ("generic", 5, 1, {}, None, None),
}


@pytest.mark.parametrize("case", LATENT_CASES)
def test_latent_models_are_their_dense_conjugate_form(tmp_path, case):
    model, n, nrep, entries, C1, e1 = LATENT_CASES[case]
    rng = np.random.default_rng(11)
    nobs = 40
    positions = rng.integers(0, n * nrep, nobs)
    positions[: n * nrep] = np.arange(n * nrep)  # every position observed at least once
    y = 1.0 + rng.normal(size=nobs)
    diagonal = 1e-3
    if model == "generic":
        B = rng.normal(size=(n, n))
        R = B @ B.T / n + np.eye(n)
        entries = {"Cmatrix": R, "rankdef": 0}
    else:
        R = structure(case.replace("-replicated-extraconstr", "").replace("-two-components", ""), n,
                      entries.get("graph"))
    extraconstr = (C1, e1) if case == "iid-replicated-extraconstr" else None

    run = EngineRun(tmp_path, n=nobs)
    run.likelihood("gaussian", y, hyper=[precision(np.log(TAU_Y), fixed=True)])
    run.fixed("(Intercept)", np.ones(nobs), prec_intercept=0.1)
    names = [f"node {i}" for i in range(n)]
    run.random("u", model, rows=np.arange(nobs), positions=positions, n=n, nrep=nrep if nrep > 1 else None,
               id_names=names, extraconstr=extraconstr, constr=C1 is not None and extraconstr is None, diagonal=diagonal,
               hyper=[precision(np.log(TAU_U), fixed=True)], **entries)
    res = run.fit()

    Z = np.column_stack([np.ones(nobs), np.eye(n * nrep)[positions]])
    # The intrinsic models keep their exact prior: for them a diagonal is only the raised diagonal
    # that factorising them would need.
    Qu = TAU_U * (R + (0.0 if model in ("rw1", "rw2", "besag") else diagonal) * np.eye(n))
    Q0 = np.zeros((1 + n * nrep,) * 2)
    Q0[0, 0] = 0.1
    for r in range(nrep):
        Q0[1 + r * n: 1 + (r + 1) * n, 1 + r * n: 1 + (r + 1) * n] = Qu
    C = e = None
    if C1 is not None:  # the constraints hold in every replicate
        C = np.zeros((nrep * len(C1), 1 + n * nrep))
        for r in range(nrep):
            C[r * len(C1):(r + 1) * len(C1), 1 + r * n: 1 + (r + 1) * n] = C1
        e = np.tile(e1, nrep)
    mu, S = conjugate(Z, y, np.full(nobs, TAU_Y), Q0, np.zeros(1 + n * nrep), np.zeros(nobs), C, e)

    u = res["summary.random"]["u"]
    assert res["model.random"] == [model]
    assert res["size.random"]["u"]["Ntotal"] == n * nrep and res["size.random"]["u"]["nrep"] == nrep
    if nrep == 1:  # the names label the elements when there is one per element
        assert list(u["ID"]) == names and list(res["marginals.random"]["u"]) == names
    np.testing.assert_allclose(u["mean"], mu[1:], rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(u["sd"], np.sqrt(np.clip(np.diag(S)[1:], 0, None)), rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(res["summary.fixed"]["mean"], mu[:1], rtol=1e-7)


FIXED_BY_CONSTRAINTS = {
    # name: (model, n, constraint rows, their values, the nodes they fix, rtol of the other sds)
    "iid-two-rows-fix-two-nodes": ("iid", 4, np.array([[1.0, 1, 0, 0], [1, -1, 0, 0]]), np.array([0.4, 0.2]), [0, 1],
                                   1e-6),
    "rw2-both-ends": ("rw2", 10, np.eye(10)[[0, 9]], np.zeros(2), [0, 9], 1e-6),
    "iid-nearly-fixed": ("iid", 4, np.array([[1.0, 1e-4, 0, 0]]), np.zeros(1), [], 1e-6),
    # Node 0 tied to node 1 with the factor a: 1 - a^2 / (1 + a^2) of its unit vector lies in the
    # constraints' row space, fixed from 1 - 1e-12 on (a = 1e-6, an sd 1e-6 of node 1's, where the
    # variances' rounding is 1e-16 of theirs). Beside that edge the small sd is kept, to what its
    # rounding (1e-16 / a^2 of its variance) leaves.
    "iid-fixed-inside-the-edge": ("iid", 4, np.array([[1.0, 3e-7, 0, 0]]), np.zeros(1), [0], 1e-6),
    "iid-kept-outside-the-edge": ("iid", 4, np.array([[1.0, 3e-6, 0, 0]]), np.zeros(1), [], 1e-4),
}


@pytest.mark.parametrize("case", FIXED_BY_CONSTRAINTS)
def test_a_node_the_constraints_fix_has_sd_zero(tmp_path, case):
    """Nodes whose values extra constraints fix have the standard deviation 0, not the rounding of
    a difference of variances; a node that a constraint ties to another with the factor 1e-4 keeps
    its small one, and every other node its dense conjugate value."""
    model, n, C1, e1, fixed, rtol = FIXED_BY_CONSTRAINTS[case]
    rng = np.random.default_rng(4)
    nobs = 3 * n
    positions = np.arange(nobs) % n
    y = 100 + rng.normal(size=nobs)
    run = EngineRun(tmp_path, n=nobs)
    run.likelihood("gaussian", y, hyper=[precision(np.log(TAU_Y), fixed=True)])
    run.fixed("(Intercept)", np.ones(nobs), prec_intercept=0.1)
    run.random("u", model, rows=np.arange(nobs), positions=positions, n=n, extraconstr=(C1, e1), constr=False,
               hyper=[precision(np.log(TAU_U), fixed=True)])
    res = run.fit()

    R = structure(model, n)
    Qu = TAU_U * (R + (1e-9 * np.diag(R).mean() if model == "rw2" else 0.0) * np.eye(n))
    Q0 = scipy.linalg.block_diag(0.1, Qu)
    Z = np.column_stack([np.ones(nobs), np.eye(n)[positions]])
    C = np.column_stack([np.zeros(len(C1)), C1])
    mu, S = conjugate(Z, y, np.full(nobs, TAU_Y), Q0, np.zeros(1 + n), np.zeros(nobs), C, e1)
    sd = res["summary.random"]["u"]["sd"].to_numpy()
    assert np.all(sd[fixed] == 0)
    free = np.setdiff1d(np.arange(n), fixed)
    np.testing.assert_allclose(sd[free], np.sqrt(np.diag(S)[1:][free]), rtol=rtol)
    np.testing.assert_allclose(res["summary.random"]["u"]["mean"], mu[1:], rtol=0, atol=1e-9)


# --- non-Gaussian likelihoods against maximum likelihood -----------------------------------

def regression_data(family):
    rng = np.random.default_rng(21)
    n = 400
    X = np.column_stack([np.ones(n), rng.normal(size=n), rng.uniform(-1, 1, n)])
    beta = np.array([0.6, -0.5, 0.8])
    eta = X @ beta
    if family == "poisson":
        E = rng.uniform(0.5, 3.0, n)
        y = rng.poisson(E * np.exp(eta)).astype(float)
        extra = {"E": E}

        def nll(b):
            mu = E * np.exp(X @ b)
            return np.sum(mu - y * np.log(mu))

        def gradient(b):
            return X.T @ (E * np.exp(X @ b) - y)

        def hessian(b):
            return X.T @ ((E * np.exp(X @ b))[:, None] * X)
    else:
        N = rng.integers(1, 12, n).astype(float)
        y = rng.binomial(N.astype(int), scipy.special.expit(eta)).astype(float)
        extra = {"Ntrials": N}

        def nll(b):
            e = X @ b
            return np.sum(N * np.logaddexp(0, e) - y * e)

        def gradient(b):
            return X.T @ (N * scipy.special.expit(X @ b) - y)

        def hessian(b):
            p = scipy.special.expit(X @ b)
            return X.T @ ((N * p * (1 - p))[:, None] * X)
    return X, y, extra, nll, gradient, hessian


@pytest.mark.parametrize("family", ["poisson", "binomial"])
def test_regression_with_vague_priors_agrees_with_maximum_likelihood(tmp_path, family):
    X, y, extra, nll, gradient, hessian = regression_data(family)
    mle = scipy.optimize.minimize(nll, np.zeros(X.shape[1]), jac=gradient, hess=hessian, method="trust-exact",
                                  options={"gtol": 1e-10}).x
    se = np.sqrt(np.diag(np.linalg.inv(hessian(mle))))

    run = EngineRun(tmp_path, n=len(y))
    run.likelihood(family, y, **extra)
    for j, label in enumerate(["(Intercept)", "x1", "x2"]):
        run.fixed(label, X[:, j], prec_intercept=1e-6, prec=1e-6)
    res = run.fit()
    summary = res["summary.fixed"]
    np.testing.assert_allclose(summary["mean"], mle, rtol=0.01)
    np.testing.assert_allclose(summary["sd"], se, rtol=0.05)
    assert res["nhyper"] == 0


def test_rw1_smoothing_recovers_the_curve(tmp_path):
    rng = np.random.default_rng(8)
    k = 50
    t = np.linspace(0, 1, k)
    curve = np.sin(2 * np.pi * t)
    position = np.repeat(np.arange(k), 3)
    y = 2.0 + curve[position] + rng.normal(size=len(position)) * 0.3

    run = EngineRun(tmp_path, n=len(y))
    run.likelihood("gaussian", y, hyper=[precision(0.0)])
    run.fixed("(Intercept)", np.ones(len(y)))
    run.random("t", "rw1", rows=np.arange(len(y)), positions=position, n=k, locations=t,
               hyper=[precision(0.0, prior="pc.prec", param=(1, 0.01))])
    res = run.fit()

    f = res["summary.random"]["t"]
    est = f["mean"].to_numpy()
    assert abs(est.sum()) < 1e-6  # the sum-to-zero constraint
    fitted = res["summary.fixed"]["mean"].iloc[0] + est
    raw = np.bincount(position, weights=y) / np.bincount(position)
    error = np.sqrt(np.mean((fitted - 2.0 - curve) ** 2))
    assert error < 0.8 * np.sqrt(np.mean((raw - 2.0 - curve) ** 2))  # smoother than the data
    assert error < 0.15
    inside = (f["0.025quant"] <= curve - curve.mean() + 1e-12) & (curve - curve.mean() <= f["0.975quant"])
    assert inside.mean() > 0.85
    hyper = res["summary.hyperpar"]
    assert list(hyper.index) == ["Precision for the Gaussian observations", "Precision for t"]
    assert 0.5 * 1 / 0.09 < hyper["mean"].iloc[0] < 2 / 0.09  # the noise precision, 1 / 0.3^2
    assert res["nhyper"] == 2


# --- flat priors on an ill-conditioned design ----------------------------------------------

def raw_cubic_design():
    """16 yearly values regressed on the raw year and a raw cube: condition number about 5e9,
    an intercept of about -3.5e6, columns in the thousands and hundreds of thousands."""
    year = np.arange(1947, 1963.0)
    X = np.column_stack([np.ones(16), year, (year - 1870) ** 3])
    y = -3.5e6 + 1830 * year + 0.02 * (year - 1870) ** 3 + np.random.default_rng(30).normal(size=16) * 300
    return X, y


@pytest.mark.parametrize("start", [4.0, 0.0, -5.0])
def test_flat_priors_on_an_ill_conditioned_design_are_least_squares_at_the_closed_form_mode(tmp_path, start):
    X, y = raw_cubic_design()
    assert np.linalg.cond(X) > 4e9
    n, p = X.shape
    beta, rss = np.linalg.lstsq(X, y)[:2]
    shape, rate = 1.0, 5e-05
    # With flat coefficient priors p(y | tau) = integral of p(y | beta, tau) d beta, so
    # log p(theta | y) = (n - p)/2 theta - tau RSS/2 + log prior + constant; its mode in closed form:
    theta = np.log((0.5 * (n - p) + shape) / (0.5 * rss[0] + rate))
    tau = np.exp(theta)
    _, logdet_xtx = np.linalg.slogdet(X.T @ X)
    log_post = (0.5 * (n - p) * (theta - np.log(2 * np.pi)) - 0.5 * tau * rss[0] - 0.5 * logdet_xtx
                + shape * np.log(rate) - scipy.special.gammaln(shape) + shape * theta - rate * tau)

    run = EngineRun(tmp_path, n=n)
    run.likelihood("gaussian", y, hyper=[precision(start, param=(shape, rate))])
    for j, label in enumerate(["(Intercept)", "year", "cube"]):
        run.fixed(label, X[:, j], prec_intercept=0.0, prec=0.0)
    res = run.fit()
    assert res["mode"]["theta"][0] == pytest.approx(theta, abs=1e-6)
    np.testing.assert_allclose(res["summary.fixed"]["mean"], beta, rtol=1e-6)
    np.testing.assert_allclose(res["summary.fixed"]["sd"], np.sqrt(np.diag(np.linalg.inv(X.T @ X)) / tau), rtol=1e-5)
    assert res["misc"]["log.posterior.mode"] == pytest.approx(log_post, rel=1e-8)
    np.testing.assert_array_equal(res["misc"]["mode.status"], [0.0])


def proper_priors_posterior(X, y, tau, precision, mean):
    """y ~ N(X b, I / tau), b_j ~ N(mean_j, 1 / precision_j), a precision 0 the density 1: log p(y)
    the posterior mean and covariance of b and the predictor's mean and sd, from the QR
    factorisation Q R of the least-squares form A = [sqrt(tau) X; diag(sqrt(precision))] with
    its columns scaled to unit norm, which never squares the conditioning of X: X b is Q's first
    rows times Q' times the right-hand side over sqrt(tau), without the cancellation of X times b."""
    proper = precision > 0
    A = np.vstack([np.sqrt(tau) * X, np.diag(np.sqrt(precision))[proper]])
    b = np.r_[np.sqrt(tau) * y, (np.sqrt(precision) * mean)[proper]]
    norm = np.linalg.norm(A, axis=0)
    Q, R = np.linalg.qr(A / norm)
    beta = np.linalg.solve(R, Q.T @ b) / norm
    Rinv = np.linalg.solve(R, np.eye(len(R))) / norm[:, None]
    n = len(y)
    log_det = 2 * (np.log(np.abs(np.diag(R))).sum() + np.log(norm).sum())
    mlik = 0.5 * (n * np.log(tau) + np.log(precision[proper]).sum() - (n - (~proper).sum()) * np.log(2 * np.pi)
                  - log_det - np.sum((A @ beta - b) ** 2))
    top = Q[:n] / np.sqrt(tau)
    return mlik, beta, Rinv @ Rinv.T, top @ (Q.T @ b), np.linalg.norm(top, axis=1), np.linalg.cond(R)


@pytest.mark.parametrize("degree", [4, 5, 6])
def test_a_raw_polynomial_in_calendar_years_under_proper_priors_is_its_dense_posterior(tmp_path, degree):
    """year^1..year^degree of 1951-2000 beside a flat intercept, with the default priors N(0, 1000):
    the columns scaled to unit norm have singular values down to 3e-13 of the largest from the
    quintic on, below the rank of the design alone, but the proper priors make every direction
    of the coefficients proper. log p(y | theta), the coefficients and the predictor are those
    of the dense least-squares form at fixed tau."""
    year = np.arange(1951, 2001.0)
    X = np.column_stack([year**k for k in range(degree + 1)])
    rng = np.random.default_rng(51)
    y = 500 + 0.3 * (year - 1975) ** 2 - 0.01 * (year - 1975) ** 3 + rng.normal(size=year.size) * 20
    log_tau = np.log(1 / 20**2)
    run = EngineRun(tmp_path, n=year.size)
    run.likelihood("gaussian", y, hyper=[precision(log_tau, fixed=True)])
    run.fixed("(Intercept)", X[:, 0], prec_intercept=0.0)
    for k in range(1, degree + 1):
        run.fixed(f"year{k}", X[:, k], prec=0.001)
    res = run.fit()
    assert res["misc"]["warnings"] is None

    prior = np.r_[0.0, np.full(degree, 0.001)]
    mlik, beta, cov, eta, eta_sd, conditioning = proper_priors_posterior(X, y, np.exp(log_tau), prior,
                                                                         np.zeros(degree + 1))
    np.testing.assert_allclose(res["mlik"].to_numpy().ravel(), [mlik] * 2, rtol=1e-9)
    # Both sides round at a few times the conditioning of the least-squares form (4e-9 for the
    # quartic, 1e-6 for the sextic) times the unit roundoff; the fit that skipped the basis was off
    # by 1e-3 and more.
    rounding = 10 * conditioning * np.finfo(float).eps
    sd = np.sqrt(np.diag(cov))
    np.testing.assert_allclose((res["summary.fixed"]["mean"] - beta) / sd, 0, atol=rounding)  # in posterior sds
    np.testing.assert_allclose(res["summary.fixed"]["sd"], sd, rtol=rounding)
    predictor = res["summary.linear.predictor"]
    np.testing.assert_allclose(predictor["mean"], eta, rtol=rounding)
    np.testing.assert_allclose(predictor["sd"], eta_sd, rtol=rounding)


def decimal_regression(X, y, tau, precision, digits=80):
    """y ~ N(X b, I / tau), b_j ~ N(0, 1 / precision_j), a precision 0 the density 1: log p(y), the
    posterior mean and sds of b and the predictor's sds, from the Cholesky factor of the posterior
    precision tau X'X + diag(precision) in decimal arithmetic of `digits` digits, where the
    conditioning of a raw polynomial's Gram matrix (1e20 and more) leaves some 60 digits."""
    with decimal.localcontext() as ctx:
        ctx.prec = digits
        Dec = decimal.Decimal
        n, p = X.shape
        Xd = [[Dec(float(v)) for v in row] for row in X]
        yd = [Dec(float(v)) for v in y]
        t = Dec(float(tau))
        P = [[t * sum(Xd[i][a] * Xd[i][b] for i in range(n)) + (Dec(float(precision[a])) if a == b else 0)
              for b in range(p)] for a in range(p)]
        L = [[Dec(0)] * p for _ in range(p)]
        for a in range(p):
            for b in range(a + 1):
                v = P[a][b] - sum(L[a][k] * L[b][k] for k in range(b))
                L[a][b] = v.sqrt() if a == b else v / L[b][b]

        def solve(r):  # P^-1 r
            z = [Dec(0)] * p
            for a in range(p):
                z[a] = (r[a] - sum(L[a][k] * z[k] for k in range(a))) / L[a][a]
            for a in reversed(range(p)):
                z[a] = (z[a] - sum(L[k][a] * z[k] for k in range(a + 1, p))) / L[a][a]
            return z

        beta = solve([t * sum(Xd[i][a] * yd[i] for i in range(n)) for a in range(p)])
        residual = [yd[i] - sum(Xd[i][a] * beta[a] for a in range(p)) for i in range(n)]
        quad = t * sum(r * r for r in residual) + sum(Dec(float(precision[a])) * beta[a] ** 2 for a in range(p))
        log_2pi = (2 * Dec(np.pi)).ln()
        proper = [Dec(float(v)) for v in precision if v > 0]
        value = (n * t.ln() + sum(v.ln() for v in proper) - (n - p + len(proper)) * log_2pi
                 - 2 * sum(L[a][a].ln() for a in range(p)) - quad) / 2
        cov = [solve([Dec(int(a == b)) for a in range(p)]) for b in range(p)]
        eta_var = [sum(Xd[i][a] * cov[a][b] * Xd[i][b] for a in range(p) for b in range(p)) for i in range(n)]
        return (float(value), np.array([float(v) for v in beta]), np.sqrt([float(cov[a][a]) for a in range(p)]),
                np.sqrt([float(v) for v in eta_var]))


@pytest.mark.parametrize("log_tau", [np.log(1 / 20**2), 0.0, 4.0, 8.0])
@pytest.mark.parametrize("degree", [4, 5, 6])
def test_a_raw_polynomial_in_calendar_years_is_its_decimal_posterior_at_every_precision(tmp_path, degree, log_tau):
    """The raw polynomial of the test above, its noise's log precision held at -6 (its mode), 0, 4
    and 8: the fit's orthonormal basis T of the coefficients is exact as a change of variables,
    but the rows of the design in it, (row of X) T, are sums of products some 1e9 times larger
    than themselves; summed in double, log p(y | theta) was off by 1e-8 at the mode, 1e-4 at log
    tau = 4 and up to 0.4 at 8, without a word. It is the decimal computation's to 1e-9 beside the
    rounding of a sum of its 50 terms (n eps |log p|: 4e-7 of a log p of 3e7 at 8); the
    coefficients and the predictor to 1e-6 of their sds."""
    year = np.arange(1951, 2001.0)
    X = np.column_stack([year**k for k in range(degree + 1)])
    rng = np.random.default_rng(51)
    y = 500 + 0.3 * (year - 1975) ** 2 - 0.01 * (year - 1975) ** 3 + rng.normal(size=year.size) * 20
    run = EngineRun(tmp_path, n=year.size)
    run.likelihood("gaussian", y, hyper=[precision(log_tau, fixed=True)])
    run.fixed("(Intercept)", X[:, 0], prec_intercept=0.0)
    for k in range(1, degree + 1):
        run.fixed(f"year{k}", X[:, k], prec=0.001)
    res = run.fit()
    assert res["misc"]["warnings"] is None

    mlik, beta, sd, eta_sd = decimal_regression(X, y, np.exp(log_tau), np.r_[0.0, np.full(degree, 0.001)])
    assert res["mlik"].to_numpy().ravel() == pytest.approx([mlik] * 2, rel=0,
                                                           abs=1e-9 + year.size * np.finfo(float).eps * abs(mlik))
    np.testing.assert_allclose((res["summary.fixed"]["mean"] - beta) / sd, 0, atol=1e-6)
    np.testing.assert_allclose(res["summary.fixed"]["sd"], sd, rtol=1e-6)
    np.testing.assert_allclose(res["summary.linear.predictor"]["sd"], eta_sd, rtol=1e-6)


def test_a_raw_quintic_in_calendar_years_fits_as_its_decimal_posterior_through_velmor(tmp_path):
    """Through velmor(...): the raw quintic with the default priors (the intercept flat, the others
    N(0, 1000)), the noise's log precision held at 4."""
    import pandas as pd
    import velmor

    year = np.arange(1951, 2001.0)
    rng = np.random.default_rng(51)
    y = 500 + 0.3 * (year - 1975) ** 2 - 0.01 * (year - 1975) ** 3 + rng.normal(size=year.size) * 20
    data = pd.DataFrame({"y": y, **{f"year{k}": year**k for k in range(1, 6)}})
    result = velmor.velmor(model={"response": "y", "fixed": [f"year{k}" for k in range(1, 6)]}, data=data,
                           control={"family": {"hyper": {"prec": {"initial": 4.0, "fixed": True}}},
                                    "compute": {"mlik": True}},
                           working_directory=str(tmp_path), verbose=False)
    X = np.column_stack([year**k for k in range(6)])
    mlik, beta, sd, _ = decimal_regression(X, y, np.exp(4.0), np.r_[0.0, np.full(5, 0.001)])
    assert np.asarray(result.mlik, dtype=float).ravel() == pytest.approx(
        [mlik] * 2, rel=0, abs=1e-9 + year.size * np.finfo(float).eps * abs(mlik))
    np.testing.assert_allclose((result.summary_fixed["mean"].to_numpy() - beta) / sd, 0, atol=1e-6)


def test_flat_priors_the_likelihood_cannot_identify_are_made_proper_with_a_warning(tmp_path):
    """Two equal columns with flat priors: the fit takes precision 1e-9 for both, says so, and
    splits the least-squares slope between them."""
    X, y = raw_cubic_design()
    t = X[:, 1] - X[:, 1].mean()
    run = EngineRun(tmp_path, n=16)
    run.likelihood("gaussian", y, hyper=[precision(np.log(1e-5), fixed=True)])
    run.fixed("(Intercept)", np.ones(16), prec_intercept=0.0)
    run.fixed("t", t, prec=0.0)
    run.fixed("t again", t, prec=0.0)
    res = run.fit()
    assert res["misc"]["warnings"] == ["the likelihood does not identify the fixed effects with flat priors "
                                       "('(Intercept)', 't', 't again'); they were fitted with the prior precision 1e-9"]
    slope = np.polyfit(t, y, 1)[0]
    np.testing.assert_allclose(res["summary.fixed"]["mean"].iloc[1:], [slope / 2] * 2, rtol=1e-6)


def test_a_walk_whose_trend_a_flat_covariate_repeats_keeps_its_raised_diagonal_with_a_warning(tmp_path):
    """The trend of an rw2 (which its sum-to-zero constraint leaves free) and a covariate with a
    flat prior are one direction: the walk keeps the raised diagonal as the prior of its null
    space, the fit says so, and the linear predictor, which the data identify, is the intrinsic
    model's all the same."""
    from test_keld_search import dense_log_marginal, random_walk

    n = 40
    t = np.arange(n)
    y = 1 + np.sin(t / 6) + np.random.default_rng(2).normal(size=n) * 0.3
    run = EngineRun(tmp_path, n=n)
    run.likelihood("gaussian", y, hyper=[precision(2.0, fixed=True)])
    run.fixed("(Intercept)", np.ones(n), prec_intercept=0.0)
    run.fixed("t", t - t.mean(), prec=0.0)
    run.random("f", "rw2", rows=t, positions=t, n=n, hyper=[precision(3.0, fixed=True)])
    res = run.fit()
    assert res["misc"]["warnings"] == [
        "the likelihood does not identify the directions of the null space of 'f' that no constraint removes "
        "(together with the fixed effects with flat priors); they were fitted with the raised diagonal as their prior"]
    flat = np.column_stack([np.ones(n), t - t.mean()])
    _, mean, var = dense_log_marginal(y, random_walk(n, 2).toarray(), np.zeros((n, 0)), flat)(2.0, 3.0)
    np.testing.assert_allclose(res["summary.linear.predictor"]["mean"], mean, rtol=1e-5)
    np.testing.assert_allclose(res["summary.linear.predictor"]["sd"], np.sqrt(var), rtol=1e-5)
