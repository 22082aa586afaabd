"""The hyperparameter search of the bundled engine on series of a realistic size and shape,
fitted through velmor(...) and checked against log p(theta | y) computed here with scipy: a
weekly series whose mode the search reaches although the finite-difference gradient cannot
get below an absolute tolerance there, annual series with two modes, of which the one the
initial values lead to is the lower (named in the warnings only within 10 of the higher), and
the intrinsic random walks at any ratio of their precision to the noise's, down to the annual
flow of a river measured in its own units."""

import re

import numpy as np
import pandas as pd
import pytest
import scipy.optimize
import scipy.sparse as sp
import scipy.sparse.linalg as spla
import scipy.special

import velmor

LOGGAMMA = (1.0, 5e-5)  # the default prior of every log precision here
PC_PREC = (1.0, 0.01)


def weekly_series(seed, n=2300, missing=60):
    """About 44 years of weekly values in the hundreds: a slow trend, a 52-week season and noise,
    with `missing` responses left out."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    week = t % 52 + 1
    trend = 400 + 80 * np.sin(2 * np.pi * t / 1100) + 0.05 * t
    season = 45 * np.sin(2 * np.pi * week / 52) + 15 * np.cos(4 * np.pi * week / 52)
    y = trend + season + rng.normal(size=n) * 12
    y[rng.choice(n, missing, replace=False)] = np.nan
    return pd.DataFrame({"y": y, "time": t + 1, "week": week})


def annual_series(seed, n=100):
    """A century of yearly values near a thousand: a wandering level that drops by 250 in year 29,
    under noise much larger than its yearly steps."""
    rng = np.random.default_rng(seed)
    level = 1100 + np.cumsum(rng.normal(size=n) * 25)
    level[28:] -= 250
    return level + rng.normal(size=n) * 130


# --- log p(theta | y) of y = mu + f_1 + f_2 + ... + noise, computed independently -----------

def random_walk(n, order, cyclic=False):
    """The structure matrix D'D of a random walk, from its difference operator D."""
    rows = n if cyclic else n - order
    stencil = [-1.0, 1.0] if order == 1 else [1.0, -2.0, 1.0]
    D = sp.lil_matrix((rows, n))
    for s in range(rows):
        for k, c in enumerate(stencil):
            D[s, (s + k) % n] += c
    return (D.T @ D).tocsr()


def log_prior(prior, theta):
    if prior == "loggamma":
        a, b = LOGGAMMA
        return a * np.log(b) - scipy.special.gammaln(a) + a * theta - b * np.exp(theta)
    u, alpha = PC_PREC
    lam = -np.log(alpha) / u
    return np.log(lam / 2) - theta / 2 - lam * np.exp(-theta / 2)


def log_posterior(theta, y, blocks, prior="loggamma"):
    """log p(theta | y) up to a constant: theta = (log noise precision, log precision of each
    block); blocks = [(index of each row, structure R, rank deficiency of R)].

    A flat intercept and sum-to-zero blocks with intrinsic priors, written without constraints:
    the first block's constant direction is flat (it carries the intercept), each further
    block's constant has a proper prior that the flat constant absorbs; the other directions of
    a null space (the trend of an rw2) are flat. A block's density has the power (n - rank) / 2
    of its precision. The responses are centred first (the flat intercept makes p(y | theta)
    blind to their mean), and the solve refined once."""
    seen = ~np.isnan(y)
    yy = y[seen] - y[seen].mean()
    m = yy.size
    tau = np.exp(theta)
    Z, Q = [], []
    for b, ((index, R, _), t) in enumerate(zip(blocks, tau[1:])):
        n = R.shape[0]
        Z.append(sp.csr_matrix((np.ones(m), (np.arange(m), index[seen])), shape=(m, n)))
        Q.append(t * R if b == 0 else sp.csr_matrix(t * R.toarray() + np.full((n, n), 1.0 / n)))
    Z = sp.hstack(Z).tocsr()
    Q = sp.block_diag(Q).tocsc()
    P = (Q + tau[0] * (Z.T @ Z)).tocsc()
    lu = spla.splu(P, permc_spec="MMD_AT_PLUS_A", diag_pivot_thresh=0, options={"SymmetricMode": True})
    rhs = Z.T @ (tau[0] * yy)
    x = lu.solve(rhs)
    x += lu.solve(rhs - P @ x)
    r = yy - Z @ x
    value = 0.5 * m * theta[0] - 0.5 * tau[0] * r @ r - 0.5 * x @ (Q @ x)
    value -= 0.5 * np.log(np.abs(lu.U.diagonal())).sum()
    for (_, R, rank), th in zip(blocks, theta[1:]):
        value += 0.5 * (R.shape[0] - rank) * th
    return value + sum(log_prior(prior, th) for th in theta)


def newton_step(f, theta, h=1e-2):
    """The Newton step from theta towards the mode of f and the negative Hessian there, by
    central differences (the gradient extrapolated from h and h/2)."""
    d = len(theta)
    E = np.eye(d)
    f0 = f(theta)

    def gradient(step):
        return np.array([(f(theta + step * E[i]) - f(theta - step * E[i])) / (2 * step) for i in range(d)])

    g = (4 * gradient(h / 2) - gradient(h)) / 3
    H = np.empty((d, d))
    for i in range(d):
        H[i, i] = -(f(theta + h * E[i]) - 2 * f0 + f(theta - h * E[i])) / h**2
        for j in range(i):
            H[i, j] = H[j, i] = -(f(theta + h * (E[i] + E[j])) - f(theta + h * (E[i] - E[j]))
                                  - f(theta - h * (E[i] - E[j])) + f(theta - h * (E[i] + E[j]))) / (4 * h * h)
    return np.linalg.solve(H, g), H


def sd_distance(step, H):
    """The length of a step in posterior standard deviations."""
    return float(np.sqrt(step @ H @ step))


MODE = re.compile(r"(-?[0-9.e+]+) at theta = \(([^)]*)\) \(from ([^)]*)\)")


def named_modes(warnings):
    """The modes that the warning about more than one mode names: [(log p, theta, origin)], and
    whether the results are at the highest of them."""
    (warning,) = [w for w in warnings or [] if w.startswith("log p(theta | y) has more than one mode: ")]
    assert warning.endswith(("; the results are at the higher one", "; the results are at the highest one")), warning
    return [(float(v), np.array([float(x) for x in theta.split(", ")]), origin)
            for v, theta, origin in MODE.findall(warning)]


def fit(tmp_path, data, random, control=None, **options):
    return velmor.velmor(model={"response": "y", "random": random}, family="gaussian", data=data,
                         control=control or {}, working_directory=str(tmp_path), verbose=False, **options)


def engine_log(tmp_path):
    """The engine's log of the fit kept in tmp_path."""
    return (tmp_path / "keld.model" / "Logfile.txt").read_text()


FURTHER_STARTS = re.compile(r"^further starts: added [0-9]+\.[0-9]{3} s and [0-9]+ Laplace approximations after the "
                            r"first search, which took [0-9]+\.[0-9]{3} s and [0-9]+; the whole fit took "
                            r"[0-9]+\.[0-9]{3} s and [0-9]+$", re.M)
UNNAMED = re.compile(r"^modes of log p\(theta \| y\) more than 10 below the highest, not named: ([0-9]+)$", re.M)


# --- a weekly series: the mode on the problem's own scale ------------------------------------

@pytest.mark.parametrize("prior, seed", [("loggamma", 2), ("pc.prec", 5)])
def test_a_weekly_series_with_missing_responses_reaches_the_mode(tmp_path, prior, seed):
    """log p(theta | y) is about -9000 here and its finite differences are noisy at the 1e-7
    level, so the gradient cannot read below 1e-5 at the mode; the fit still ends there."""
    data = weekly_series(seed)
    random = [{"id": "time", "model": "rw2"}, {"id": "week", "model": "rw1", "cyclic": True}]
    control = {}
    if prior == "pc.prec":
        hyper = {"prec": {"prior": "pc.prec", "param": list(PC_PREC)}}
        random = [dict(r, hyper=hyper) for r in random]
        control = {"family": {"hyper": hyper}}
    result = fit(tmp_path, data, random, control)
    np.testing.assert_array_equal(result["misc"]["mode.status"], [0.0])
    if result["misc"]["warnings"] is not None:  # other modes named, all of them lower
        modes = named_modes(result["misc"]["warnings"])
        assert len(result["misc"]["warnings"]) == 1
        assert max(v for v, _, _ in modes) == pytest.approx(result["misc"]["log.posterior.mode"], abs=1e-6)

    y = data["y"].to_numpy()
    blocks = [(data["time"].to_numpy() - 1, random_walk(2300, 2), 2),
              (data["week"].to_numpy() - 1, random_walk(52, 1, cyclic=True), 1)]
    theta = np.asarray(result.mode["theta"])
    step, H = newton_step(lambda t: log_posterior(t, y, blocks, prior), theta)
    assert sd_distance(step, H) < 0.01
    covariance = np.linalg.inv(H)
    sd = np.sqrt(np.diag(covariance))
    assert np.all(np.abs(result["misc"]["cov.intern"] - covariance) <= 0.02 * np.outer(sd, sd))


# --- an annual series with two modes ---------------------------------------------------------

def two_modes(y):
    """Both local maxima of log p(theta | y) for y = mu + rw1 + noise, found by Newton iterations
    from a flat trend (the trend precision at its prior's mode) and from a rough one, and the
    lowest point of log p on the segment between them."""
    blocks = [(np.arange(len(y)), random_walk(len(y), 1), 1)]

    def f(t):
        return log_posterior(np.asarray(t), y, blocks)

    modes = []
    for theta in (np.array([-10.0, 10.0]), np.array([-10.0, -6.0])):
        for _ in range(20):
            step, H = newton_step(f, theta)
            theta = theta + step * min(1.0, 1.0 / np.abs(step).max())
            if sd_distance(step, H) < 1e-4:
                break
        modes.append((theta, f(theta)))
    (a, _), (b, _) = modes
    valley = min(f(a + s * (b - a)) for s in np.linspace(0, 1, 21))
    return f, modes, valley


@pytest.mark.parametrize("seed, gap", [(35, 7.35), (30, 10.31), (3, 15.0)])
def test_an_annual_series_ends_at_the_higher_of_two_modes(tmp_path, seed, gap):
    """The flat trend's mode is named where it lies within 10 of the rough trend's (seed 35) and
    only counted in the log where it lies farther below (seeds 30 and 3)."""
    y = annual_series(seed)
    f, ((flat, f_flat), (rough, f_rough)), valley = two_modes(y)
    assert flat[1] > 9 and rough[1] < -4  # two separate modes ...
    assert valley < min(f_flat, f_rough) - 1  # ... with a valley between them
    assert f_rough - f_flat == pytest.approx(gap, abs=0.01)  # the rough trend is the higher one

    # The default initial values (4, 4) lead to the flat trend; the data to the rough one.
    result = fit(tmp_path, pd.DataFrame({"y": y, "year": np.arange(1, 101)}), [{"id": "year", "model": "rw1"}],
                 keep=True)
    theta = np.asarray(result.mode["theta"])
    step, H = newton_step(f, theta)
    assert sd_distance(step, H) < 0.01 and sd_distance(theta - rough, H) < 0.01
    log = engine_log(tmp_path)
    assert FURTHER_STARTS.search(log), log

    assert len(result["misc"]["warnings"]) == 1  # other modes: a noise switched off, 7 to 9 below
    modes = named_modes(result["misc"]["warnings"])
    top = result["misc"]["log.posterior.mode"]
    (high, _, high_origin), = [m for m in modes if np.allclose(m[1], rough, atol=1e-3)]
    assert high_origin == "a start taken from the data"
    assert high == pytest.approx(top, abs=1e-6) == max(v for v, _, _ in modes)
    assert all(v >= top - 10 for v, _, _ in modes)
    lows = [m for m in modes if np.allclose(m[1], flat, atol=1e-3)]
    if gap > 10:
        assert lows == [] and UNNAMED.findall(log) == ["1"], log
    else:
        (low, _, low_origin), = lows
        assert low_origin == "the initial values"
        assert high - low == pytest.approx(f_rough - f_flat, abs=1e-5)  # the same constant in both
        assert not UNNAMED.search(log), log


# --- intrinsic priors at any ratio of the precisions ------------------------------------------

def dense_log_marginal(y, R, free, flat):
    """log p(y | theta) of y = flat b + f + noise, as a function of theta = (log tau, log kappa),
    with its posterior mean and variance of eta = y - noise: b with the density 1 in its
    coefficients (the columns `flat`), f with the intrinsic prior of R under sum-to-zero
    constraints, N(0, (kappa R)^+) on the range of R and the density 1 along the orthonormal
    columns `free` of its null space that no constraint removes, noise of precision tau. So
    y ~ N(X g, V), X = [flat, free], V = R^+ / kappa + I / tau, with g integrated against the
    density 1; V is diagonal in the eigenvectors of R."""
    n = len(y)
    w, U = np.linalg.eigh(R)
    rng = w > 1e-9 * w.max()
    X = np.column_stack([flat, free])
    Uy, UX = U.T @ y, U.T @ X

    def at(log_tau, log_kappa):
        d = np.exp(-log_tau) + np.where(rng, 1 / (np.exp(log_kappa) * np.where(rng, w, 1)), 0.0)  # V's eigenvalues
        XVX = UX.T @ (UX / d[:, None])
        g = np.linalg.solve(XVX, UX.T @ (Uy / d))
        r = Uy - UX @ g
        value = -0.5 * ((n - X.shape[1]) * np.log(2 * np.pi) + np.log(d).sum() + np.linalg.slogdet(XVX)[1]
                        + r @ (r / d))
        noise = np.exp(-log_tau)
        K = U / d  # V^-1 = K U'
        VX = K @ UX
        Pr = K @ U.T - VX @ np.linalg.solve(XVX, VX.T)  # the precision of y less its flat part
        return value, y - noise * Pr @ y, noise - noise**2 * np.diag(Pr)

    return at


def two_hop_graph(n):
    """Neighbours one and three apart: a connected graph with loops."""
    W = np.zeros((n, n))
    for i in range(n):
        for j in (i + 1, i + 3):
            if j < n:
                W[i, j] = W[j, i] = 1
    return W


INTRINSIC_CASES = {
    # name: (model, structure settings, sum-to-zero constraint, flat intercept)
    "rw2": ("rw2", {}, True, True),
    "rw1": ("rw1", {}, True, True),
    "besag": ("besag", {"graph": two_hop_graph(50)}, True, True),
    "rw1-unconstrained": ("rw1", {}, False, False),
}


@pytest.mark.parametrize("log_ratio", [0.0, 5.0, 10.0, 15.0, 20.0, 25.0])
@pytest.mark.parametrize("case", INTRINSIC_CASES)
def test_intrinsic_blocks_give_log_p_y_at_any_precision_ratio(tmp_path, case, log_ratio):
    """A line plus noise of precision 1 fitted with the precision of the walk held at e^ratio: at
    every ratio log p(y | theta) and the predictor's marginals are the dense intrinsic model's
    (the null space that no constraint removes, the trend of an rw2, carries no prior at all)."""
    from engine_run import EngineRun, precision

    model, settings, constr, intercept = INTRINSIC_CASES[case]
    n = 50
    t = np.arange(n)
    y = 2 + 0.1 * t + np.random.default_rng(1).normal(size=n)
    if model == "besag":
        W = settings["graph"]
        R = np.diag(W.sum(axis=1)) - W
    else:
        R = random_walk(n, 1 if model == "rw1" else 2).toarray()
    trend = (t - t.mean()) / np.linalg.norm(t - t.mean())
    free = {"rw2": trend[:, None], "rw1-unconstrained": np.full((n, 1), n**-0.5)}.get(case, np.zeros((n, 0)))
    flat = np.ones((n, 1)) if intercept else np.zeros((n, 0))

    run = EngineRun(tmp_path, n=n)
    run.likelihood("gaussian", y, hyper=[precision(0.0, fixed=True)])
    if intercept:
        run.fixed("(Intercept)", np.ones(n), prec_intercept=0.0)
    run.random("f", model, rows=t, positions=t, n=n, constr=constr, hyper=[precision(log_ratio, fixed=True)],
               **settings)
    res = run.fit()
    mlik, mean, var = dense_log_marginal(y, R, free, flat)(0.0, log_ratio)
    np.testing.assert_allclose(res["mlik"].to_numpy(), [mlik] * 2, rtol=1e-9)
    predictor = res["summary.linear.predictor"]
    np.testing.assert_allclose(predictor["mean"], mean, rtol=1e-8)
    np.testing.assert_allclose(predictor["sd"], np.sqrt(var), rtol=1e-6)
    assert res["misc"]["warnings"] is None


def test_a_component_switched_off_far_below_is_counted_not_named(tmp_path):
    """Monthly counts of 40 districts fitted as gaussian with an rw1 over the months and an iid
    over the districts: the district effect switched off (its precision at its prior's mode) is
    a local mode about 300 below the highest. No warning names it; the log counts it."""
    rng = np.random.default_rng(1)
    district, month = np.repeat(np.arange(1, 41), 24), np.tile(np.arange(1, 25), 40)
    population = rng.uniform(0.5, 5.0, 40)[district - 1]
    income = rng.normal(size=district.size)
    effect = rng.normal(scale=0.3, size=40)[district - 1]
    cases = rng.poisson(population * np.exp(0.5 - 0.25 * income + 0.4 * np.sin(np.pi * month / 6) + effect))
    data = pd.DataFrame({"y": cases, "income": income, "month": month, "district": district})
    result = velmor.velmor(model={"response": "y", "fixed": ["income"],
                                  "random": [{"id": "month", "model": "rw1"}, {"id": "district", "model": "iid"}]},
                           data=data, working_directory=str(tmp_path), verbose=False, keep=True)
    np.testing.assert_array_equal(result["misc"]["mode.status"], [0.0])
    assert result["misc"]["warnings"] is None
    log = engine_log(tmp_path)
    assert FURTHER_STARTS.search(log) and int(UNNAMED.search(log).group(1)) >= 1, log


# The annual flow of the Nile at Aswan, 1871-1970, in 10^8 m^3.
NILE = np.array([
    1120, 1160, 963, 1210, 1160, 1160, 813, 1230, 1370, 1140, 995, 935, 1110, 994, 1020, 960, 1180, 799, 958, 1140,
    1100, 1210, 1150, 1250, 1260, 1220, 1030, 1100, 774, 840, 874, 694, 940, 833, 701, 916, 692, 1020, 1050, 969,
    831, 726, 456, 824, 702, 1120, 1100, 832, 764, 821, 768, 845, 864, 862, 698, 845, 744, 796, 1040, 759,
    781, 865, 845, 944, 984, 897, 822, 1010, 771, 676, 649, 846, 812, 742, 801, 1040, 860, 874, 848, 890,
    744, 749, 838, 1050, 918, 986, 797, 923, 975, 815, 1020, 906, 901, 1170, 912, 746, 919, 718, 714, 740.0])


def test_a_series_in_its_own_units_stays_at_the_global_mode(tmp_path):
    """The flow with an rw2 and the default priors: log p(theta | y) has its highest mode where the
    trend is all but a line, its precision e^20 times the noise's, and a lower one at a rough
    trend. Started at the highest, the search stays there, and reports both modes."""
    n = len(NILE)
    t = np.arange(n)
    R = random_walk(n, 2).toarray()
    trend = ((t - t.mean()) / np.linalg.norm(t - t.mean()))[:, None]

    log_marginal = dense_log_marginal(NILE, R, trend, np.ones((n, 1)))

    def f(theta):
        return log_marginal(*theta)[0] + sum(log_prior("loggamma", th) for th in theta)

    modes = []
    for theta in (np.array([-10.0, 10.0]), np.array([-10.0, 0.0])):
        for _ in range(30):
            step, H = newton_step(f, theta)
            theta = theta + step * min(1.0, 1.0 / np.abs(step).max())
            if sd_distance(step, H) < 1e-4:
                break
        modes.append((theta, f(theta), H))
    (top, f_top, H), (low, f_low, _) = modes
    assert top[1] - top[0] > 19 and low[1] < 2 and f_top > f_low + 2  # two modes, the smooth one higher

    data = pd.DataFrame({"y": NILE, "year": np.arange(1871, 1971)})
    result = fit(tmp_path, data, [{"id": "year", "model": "rw2"}], {"mode": {"theta": list(top)}})
    theta = np.asarray(result.mode["theta"])
    assert sd_distance(theta - top, H) < 0.01
    assert result["misc"]["log.posterior.mode"] == pytest.approx(f_top, abs=1e-6)
    (warning,) = result["misc"]["warnings"]
    assert f"at theta = ({low[0]:.6g}, {low[1]:.6g}) (from a start taken from the data)" in warning


# --- what the further starts cost ------------------------------------------------------------

FIVE_SIZES = {"time": 40, "age": 20, "region": 20, "site": 40}
FURTHER_COUNTS = re.compile(r"^further starts: added [0-9.]+ s and ([0-9]+) Laplace approximations after the first "
                            r"search, which took [0-9.]+ s and ([0-9]+);", re.M)


def five_components(seed=4, rows=2000):
    """y = 3 + a slow curve over 40 times + a walk over 20 ages + effects of 20 regions and of 40
    sites + noise, each row at random levels."""
    rng = np.random.default_rng(seed)
    level = {name: rng.integers(0, size, rows) for name, size in FIVE_SIZES.items()}
    effect = {"time": 2 * np.sin(np.arange(40) / 8), "age": np.cumsum(rng.normal(size=20) * 0.2),
              "region": rng.normal(size=20) * 0.5, "site": rng.normal(size=40) * 0.4}
    y = 3 + sum(effect[name][level[name]] for name in FIVE_SIZES) + rng.normal(size=rows)
    return pd.DataFrame({"y": y, **{name: level[name] + 1 for name in FIVE_SIZES}})


def five_log_posterior(data):
    """log p(theta | y) of y = mu + rw2(time) + rw1(age) + iid(region) + iid(site) + noise, mu flat,
    the default priors, up to a constant, dense: the walks written without constraints, the rw2's
    null space (a constant and a line) flat and carrying mu, the rw1's constant with the proper
    precision 1, which that flat constant absorbs; each block's density with the power
    (n - rank deficiency) / 2 of its precision."""
    y = data["y"].to_numpy()
    m = y.size
    Z = np.hstack([np.eye(size)[data[name].to_numpy() - 1] for name, size in FIVE_SIZES.items()])
    ZtZ, Zty = Z.T @ Z, Z.T @ y
    sizes = list(FIVE_SIZES.values())
    bounds = np.cumsum([0] + sizes)
    structures = [random_walk(sizes[0], 2).toarray(), random_walk(sizes[1], 1).toarray(), np.eye(sizes[2]),
                  np.eye(sizes[3])]
    powers = np.array([sizes[0] - 2, sizes[1] - 1, sizes[2], sizes[3]])

    def f(theta):
        tau = np.exp(theta)
        Q = np.zeros_like(ZtZ)
        for b, R in enumerate(structures):
            Q[bounds[b]:bounds[b + 1], bounds[b]:bounds[b + 1]] = tau[b + 1] * R
        Q[bounds[1]:bounds[2], bounds[1]:bounds[2]] += 1 / sizes[1]  # the rw1's constant, precision 1
        P = Q + tau[0] * ZtZ
        x = np.linalg.solve(P, tau[0] * Zty)
        residual = y @ y - 2 * x @ Zty + x @ ZtZ @ x
        value = (0.5 * m * theta[0] - 0.5 * tau[0] * residual - 0.5 * x @ Q @ x - 0.5 * np.linalg.slogdet(P)[1]
                 + 0.5 * powers @ theta[1:])
        return value + sum(log_prior("loggamma", t) for t in theta)

    return f


@pytest.mark.parametrize("threads", [1, 0])
def test_further_starts_bound_for_the_mode_cost_half_the_first_search(tmp_path, threads):
    """Five precisions, one further start at each one's prior's mode, far out in its tail, and one
    from the data, all in the basin of the mode that the search from the initial values reaches:
    the log says they took at most half that search's Laplace approximations (a third here, 1.2
    times them in time before they walked a precision out of its tail and stopped once the mode's
    curvature brought them within reach), and the fit is at the dense mode."""
    data = five_components()
    random = [{"id": "time", "model": "rw2"}, {"id": "age", "model": "rw1"}, {"id": "region", "model": "iid"},
              {"id": "site", "model": "iid"}]
    result = fit(tmp_path, data, random, keep=True, num_threads=threads)
    np.testing.assert_array_equal(result["misc"]["mode.status"], [0.0])
    assert result["misc"]["warnings"] is None
    log = engine_log(tmp_path)
    (further, first), = [(int(a), int(b)) for a, b in FURTHER_COUNTS.findall(log)]
    assert 0 < further <= first / 2, log
    theta = np.asarray(result.mode["theta"])
    assert sd_distance(*newton_step(five_log_posterior(data), theta)) < 0.01


# --- ill-conditioned problems ----------------------------------------------------------------

def replicated_walks(seed=2):
    """Three years of 24 monthly values, an rw1 per year under sum-to-zero constraints and a
    flat intercept: where the noise precision far exceeds the walks', the posterior precision
    of the latent field is nearly singular along the intercept against the walks' levels."""
    rng = np.random.default_rng(seed)
    month, year = np.tile(np.arange(1, 25), 3), np.repeat([1, 2, 3], 24)
    y = np.sin(month / 4) + rng.normal(scale=0.3, size=72)
    return pd.DataFrame({"y": y, "month": month, "year": year})


def constrained_mean(data, log_noise, log_walk):
    """The posterior mean of (intercept, walks) of the Gaussian model above, from the dense
    system of the constrained least-squares problem."""
    n, m = 24, len(data)
    D = np.diff(np.eye(n), axis=0)
    H = np.zeros((m, 1 + 3 * n))
    H[:, 0] = 1
    H[np.arange(m), 1 + (data["year"].to_numpy() - 1) * n + data["month"].to_numpy() - 1] = 1
    P = np.exp(log_noise) * H.T @ H
    C = np.zeros((3, 1 + 3 * n))
    for r in range(3):
        block = slice(1 + r * n, 1 + (r + 1) * n)
        P[block, block] += np.exp(log_walk) * D.T @ D
        C[r, block] = 1
    K = np.block([[P, C.T], [C, np.zeros((3, 3))]])
    rhs = np.r_[np.exp(log_noise) * H.T @ data["y"].to_numpy(), np.zeros(3)]
    return np.linalg.solve(K, rhs)[:1 + 3 * n]


@pytest.mark.parametrize("log_noise", [8.0, 10.0, 10.5])
def test_fixed_precisions_on_a_nearly_singular_field(tmp_path, log_noise):
    """The inner iterations stop where the solve's rounding outweighs the objective's, instead
    of failing the Laplace approximation."""
    data = replicated_walks()
    fixed = {"prec": {"initial": 1.3, "fixed": True}}
    result = velmor.velmor(
        model={"response": "y", "random": [{"id": "month", "model": "rw1", "replicate": "year", "hyper": fixed}]},
        data=data, control={"family": {"hyper": {"prec": {"initial": log_noise, "fixed": True}}}},
        working_directory=str(tmp_path), verbose=False, safe=False)
    fitted = np.r_[result.summary_fixed["mean"].to_numpy(), result.summary_random["month"]["mean"].to_numpy()]
    np.testing.assert_allclose(fitted, constrained_mean(data, log_noise, 1.3), rtol=0, atol=1e-5)


def test_a_posterior_ridge_ends_at_the_gradient_tolerance(tmp_path):
    """Noise and an iid effect on every observation: only their summed variance is seen, so the
    numerical Hessian at the end of the search is not negative definite and cannot confirm a
    mode in standard deviations; the search goes on to the gradient tolerance instead."""
    rng = np.random.default_rng(11)
    data = pd.DataFrame({"y": rng.normal(size=30), "t": np.arange(1, 31)})
    result = fit(tmp_path, data, [{"id": "t", "model": "iid"}])
    np.testing.assert_array_equal(result["misc"]["mode.status"], [0.0])
    theta = np.asarray(result.mode["theta"])
    assert np.all(np.isfinite(theta))


def test_a_daily_series_with_an_outage_and_a_forecast_reaches_the_mode(tmp_path):
    """1000 days of a large rough series (an rw2 whose second differences have sd 141) with 200
    days of outage and the last 66 days to forecast, the default priors: at the mode of log p(theta
    | y) the noise sits at its prior's peak and the walk's precision is some 3e-9 times the
    noise's, where the posterior precision's conditioning is past double precision. The fit ends
    there, nothing said: the Newton step of log p(theta | y) computed in decimal arithmetic is
    below 0.01 standard deviations from the fit's theta, and its value there is the fit's."""
    from walk_reference import decimal_walk_posterior

    rng = np.random.default_rng(1)
    n = 1000
    y = np.cumsum(np.cumsum(141 * rng.normal(size=n))) + 0.01 * rng.normal(size=n)
    y[500:700] = np.nan
    y[-66:] = np.nan

    def f(theta):
        return decimal_walk_posterior(y, 2, *theta)[0] + sum(log_prior("loggamma", th) for th in theta)

    result = fit(tmp_path, pd.DataFrame({"y": y, "t": np.arange(n) + 1}), [{"id": "t", "model": "rw2"}])
    np.testing.assert_array_equal(result["misc"]["mode.status"], [0.0])
    assert result["misc"]["warnings"] is None
    theta = np.asarray(result.mode["theta"])
    assert theta[1] - theta[0] < -19  # the ratio of the precisions below 1e-8
    assert sd_distance(*newton_step(f, theta)) < 0.01
    assert result["misc"]["log.posterior.mode"] == pytest.approx(f(theta), abs=1e-6)


# --- the highest mode, or a word -------------------------------------------------------------

def dense_global_mode(f, box, step=0.5):
    """The highest point of f on a grid over the box, refined by Newton iterations, with the
    negative Hessian there."""
    axes = [np.arange(lo, hi + step / 2, step) for lo, hi in box]
    grid = np.array(np.meshgrid(*axes, indexing="ij")).reshape(len(box), -1).T
    theta = grid[np.argmax([f(t) for t in grid])]
    for _ in range(40):
        step_, H = newton_step(f, theta)
        theta = theta + step_ * min(1.0, 1.0 / np.abs(step_).max())
        if sd_distance(step_, H) < 1e-4:
            break
    return theta, f(theta), H


def gaussian_walk_case(y, order):
    """y = flat intercept + walk (sum to zero) + noise, the default priors: the data and log p(theta | y)."""
    n = len(y)
    t = np.arange(n)
    free = ((t - t.mean()) / np.linalg.norm(t - t.mean()))[:, None] if order == 2 else np.zeros((n, 0))
    log_marginal = dense_log_marginal(y, random_walk(n, order).toarray(), free, np.ones((n, 1)))

    def f(theta):
        return log_marginal(*theta)[0] + sum(log_prior("loggamma", th) for th in theta)

    data = pd.DataFrame({"y": y, "t": t + 1})
    return data, "gaussian", {"id": "t", "model": f"rw{order}"}, f, [(-30.0, 12.0)] * 2


def short_noisy_series():
    """30 values: noise of a random size around a walk of a random size."""
    rng = np.random.default_rng(24)
    y = rng.normal(size=30) * rng.uniform(0.2, 3)
    return y + np.cumsum(rng.normal(size=30)) * rng.uniform(0, 0.5)


def poisson_groups_case():
    """Counts in 8 groups of 7 with a flat intercept and an iid group effect; log p(theta | y) by the
    Laplace approximation computed here: Newton iterations for the mode of (intercept, effects)."""
    rng = np.random.default_rng(58)
    group = np.repeat(np.arange(8), rng.integers(3, 8))
    y = rng.poisson(np.exp(1 + rng.normal(size=8)[group] * rng.uniform(0, 0.6))).astype(float)
    Z = np.column_stack([np.ones(y.size), np.eye(8)[group]])
    log_y_factorial = scipy.special.gammaln(y + 1).sum()

    def f(theta):
        kappa = np.exp(theta[0])
        prior = np.diag(np.r_[0.0, np.full(8, kappa)])
        x = np.r_[np.log(y.mean()), np.zeros(8)]
        for _ in range(100):
            mu = np.exp(Z @ x)
            P = Z.T @ (mu[:, None] * Z) + prior
            step = np.linalg.solve(P, Z.T @ (y - mu) - prior @ x)
            x += step
            if np.abs(step).max() < 1e-12:
                break
        eta = Z @ x
        log_likelihood = y @ eta - np.exp(eta).sum() - log_y_factorial
        mu = np.exp(eta)
        P = Z.T @ (mu[:, None] * Z) + prior
        laplace = (log_likelihood - 0.5 * kappa * x[1:] @ x[1:] + 4 * (theta[0] - np.log(2 * np.pi))
                   + 4.5 * np.log(2 * np.pi) - 0.5 * np.linalg.slogdet(P)[1])
        return laplace + log_prior("loggamma", theta[0])

    data = pd.DataFrame({"y": y, "t": group + 1})
    return data, "poisson", {"id": "t", "model": "iid"}, f, [(-10.0, 14.0)]


HIGHEST_MODE = {
    # A search that ends where its own curvature estimate says so, far from the mode.
    "nile-x300-rw2": lambda: gaussian_walk_case(NILE * 300, 2),
    "nile-x3000-rw1": lambda: gaussian_walk_case(NILE * 3000, 1),
    # The mode puts the walk's precision some e^36 times the noise's, past what double precision
    # resolves beside it.
    "nile-x3000-rw2": lambda: gaussian_walk_case(NILE * 3000, 2),
    # The initial values lead to a lower mode; the higher one has a component switched off.
    "rw1-of-30-points": lambda: gaussian_walk_case(short_noisy_series(), 1),
    "poisson-iid-of-8-groups": poisson_groups_case,
}


@pytest.mark.parametrize("threads", [1, 0])
@pytest.mark.parametrize("case", HIGHEST_MODE)
def test_the_fit_ends_at_the_highest_mode_of_log_p_theta(tmp_path, case, threads):
    """From the default initial values the fit ends at the highest mode of log p(theta | y),
    found here on a dense grid and refined by Newton iterations; any other mode that its
    searches meet is named in the warning, below the one reported. On one thread the further
    searches start once the first has ended, and know its mode from their start; on one per core
    they run beside it."""
    data, family, random, f, box = HIGHEST_MODE[case]()
    top, f_top, H = dense_global_mode(f, box)
    result = velmor.velmor(model={"response": "y", "random": [random]}, family=family, data=data,
                           working_directory=str(tmp_path), verbose=False, num_threads=threads)
    np.testing.assert_array_equal(result["misc"]["mode.status"], [0.0])
    theta = np.asarray(result.mode["theta"])
    assert sd_distance(theta - top, H) < 0.01
    assert result["misc"]["log.posterior.mode"] == pytest.approx(f_top, abs=1e-6)
    # Nothing is said about rounding: a posterior precision past double precision (the walk's
    # precision e^36 times the noise's) is factorised in double-double.
    warnings = result["misc"]["warnings"] or []
    assert not [w for w in warnings if w.startswith("log p(y | theta) at the hyperparameter mode has an estimated rounding")]
    several = [w for w in warnings if w.startswith("log p(theta | y) has more than one mode: ")]
    for value, at, origin in named_modes(several) if several else []:
        assert value <= f_top + 1e-6 and value == pytest.approx(f(at), abs=1e-3), origin
        assert sd_distance(*newton_step(f, at)) < 0.05, origin  # each a mode, to the digits printed


# --- a narrow higher mode between a start and a mode found before -----------------------------

# y_i ~ N(0, 1/(kappa lambda_i) + 1): a generic block with C = diag(lambda) on every observation,
# the noise precision fixed at 1, no intercept, a normal prior N(4, 1e4) on log kappa started at
# 4. Each group of nodes (count, lambda, y^2) pulls log kappa to its own value; the start taken
# from the data lies next to the higher mode, which is narrower than 2, and the first search ends
# at the lower one beyond it.
NARROW_MODE_CASES = {
    "lower-mode-a-bump-on-a-slope": [(20, np.exp(-4) / 2, 3.0), (800, 2.0, 1.5)],
    "a-valley-between-the-modes": [(20, np.exp(-4) / 9, 10.0), (200, 1.0, 2.0)],
}
NORMAL_PRIOR = (4.0, 1e-4)  # mean, precision


def generic_log_posterior(theta, groups):
    """log p(theta | y) in closed form: sum_i [-1/2 log(2 pi v_i) - y_i^2 / (2 v_i)] + log prior,
    v_i = 1 / (e^theta lambda_i) + 1."""
    value = 0.0
    for count, lam, y2 in groups:
        v = 1 / (np.exp(theta) * lam) + 1
        value += count * (-0.5 * np.log(2 * np.pi * v) - y2 / (2 * v))
    mean, precision = NORMAL_PRIOR
    return value + 0.5 * np.log(precision / (2 * np.pi)) - 0.5 * precision * (theta - mean) ** 2


@pytest.mark.parametrize("threads", [1, 2, 0])
@pytest.mark.parametrize("case", NARROW_MODE_CASES)
def test_a_narrow_higher_mode_next_to_a_start_is_not_walked_past(tmp_path, case, threads):
    """The start taken from the data lies in the basin of the higher mode, narrower than 2, with
    the mode that the initial values lead to beyond it; log p rises at every step of 2 from that
    start towards the lower mode. The fit ends at the higher mode at every thread count, and names
    the lower one (within 10 of it, or counted below that)."""
    from engine_run import EngineRun, precision
    from velmor.collect import collect_keld_results

    groups = NARROW_MODE_CASES[case]
    lam = np.concatenate([np.full(count, value) for count, value, _ in groups])
    y2 = np.concatenate([np.full(count, value) for count, _, value in groups])
    n = lam.size
    y = np.sqrt(y2) * np.where(np.arange(n) % 2 == 0, 1.0, -1.0)

    def f(theta):
        return generic_log_posterior(theta[0], groups)

    top, f_top, H = dense_global_mode(f, [(-10.0, 20.0)], step=0.01)
    grid = np.arange(-10, 20, 0.01)
    values = generic_log_posterior(grid, groups)
    peaks = grid[1:-1][(values[1:-1] > values[:-2]) & (values[1:-1] > values[2:])]
    assert len(peaks) == 2 and abs(peaks[0] - top[0]) < 0.02  # two modes, the lower theta the higher

    run = EngineRun(tmp_path, n=n)
    run.likelihood("gaussian", y, hyper=[precision(0.0, fixed=True)])
    run.random("f", "generic", rows=np.arange(n), positions=np.arange(n), n=n, Cmatrix=sp.diags(lam).tocsr(),
               hyper=[precision(4.0, prior="normal", param=NORMAL_PRIOR)])
    run.write()
    proc = run.run("-v", f"-t{threads}:1")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    result = collect_keld_results(run.dir, allow_parent=False)
    theta = np.asarray(result["mode"]["theta"])
    assert sd_distance(theta - top, H) < 0.01, proc.stdout
    assert result["misc"]["log.posterior.mode"] == pytest.approx(f_top, abs=1e-6)
    low = [v for v in values[1:-1][(values[1:-1] > values[:-2]) & (values[1:-1] > values[2:])] if v < f_top - 1e-3]
    if f_top - low[0] <= 10:
        ((value, at, origin),) = [m for m in named_modes(result["misc"]["warnings"]) if m[0] < f_top - 1e-3]
        assert value == pytest.approx(low[0], abs=1e-3) and origin == "the initial values"
    else:
        assert int(UNNAMED.search(proc.stdout).group(1)) == 1, proc.stdout
