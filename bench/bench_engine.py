"""The bundled engine on large models, beside numpy/scipy baselines and a replicated walk beside one walk.

1. Poisson random-intercept fits (10^5 counts in 10^3 groups, 10^6 counts in 10^4 groups; an
   intercept with a flat prior, two covariates, an iid group effect with a free precision). The
   engine's wall time (reading, fitting, writing), at each thread count asked (by default one
   thread and one per core), is printed beside `reference_fit`, an
   implementation of the same empirical-Bayes method in numpy/scipy (Newton iterations for the
   conditional mode on a sparse Cholesky factorisation, the group precision at the mode of the
   Laplace approximation by a one-dimensional optimiser), timed in the same run, the two taking
   turns (--repeat times; the best of each); both must give the same group standard deviation
   to 1e-4. Beside the ratio, where the engine's fit spent its time (its log's breakdown: the
   model's setup, the assembly of the posterior precision, its factorisations, the selected
   inverse, the line search of the inner iterations, the rest), and what its further starts
   added after the search from the initial values, as a share of that search's time (the median
   over the runs).
2. A Gaussian model with five hyperparameters (5000 rows; a flat intercept, an rw2 over 250
   times, an rw1 over 20 ages, iid effects of 50 regions and of 100 sites; the noise's and each
   component's precision free): the engine's wall time beside `reference_fit_gaussian`, the same
   empirical-Bayes method in numpy/scipy (log p(theta | y) exact from a dense LU factorisation of
   the posterior precision, its mode by BFGS on central differences from the same initial
   values, each step capped as the engine caps it), the two taking turns; the engine's mode must
   be at least as high. Beside it, the engine's own report of what its further starts added
   after the search from the initial values, as a share of that search's time, as in 1.
   An rw2 smoother of 10 000 rows (a flat intercept, the noise's and the walk's precisions free)
   likewise, beside `reference_fit_smoother`: log p(theta | y) exact from a banded Cholesky
   factorisation, its mode by the same BFGS from the same initial values.
   For these models and the user guide's first one (Poisson counts of 40 districts over 24
   months, an rw1 over the months, an iid over the districts), the searches (from the initial
   values and the further starts), and the whole fit, beside the search from the initial values
   alone on one thread (goal: at most 1.3 times, on one thread and on one per core), from the
   engine's log, and the same in Laplace approximations (which do not depend on the threads).
   numpy's own threads are its BLAS's: run with OPENBLAS_NUM_THREADS=1 (or the
   library's own variable) for a comparison at one thread.
3. 100 000 Poisson counts with exposures, 5 fixed effects and an rw1 of 10 000 nodes: the
   engine's time beside one sparse factorisation, in scipy, of the posterior precision matrix
   of the same latent field (the engine factorises a matrix of that pattern several times per
   Laplace approximation, so its time is many such floors).
4. A Gaussian rw2 in 200 and in 400 replicates of 20 nodes (a sum-to-zero constraint and a free
   line in each, a flat intercept, both precisions free) beside one rw2 of the same total length:
   the fit of the replicated walk, whose constraints, pins and free directions are local to
   each replicate, should cost no more than about that of the single walk. Reported as the
   ratio of the two fits' times (the best of --repeat each, taking turns).
5. A Gaussian besag model on a graph of K copies of a 4 x 5 grid (a sum-to-zero constraint per
   copy, a flat intercept, both precisions free) beside the same model written as K replicates of
   one 4 x 5 grid: the components of one graph should cost what the replicates cost. Reported as
   the ratio of the two fits' times and of their peak memory (goal: at most 2).
6. The same on a 100 x 100 grid plus I islands (nodes without neighbours, observed, so that the
   likelihood identifies each island's free level) beside the grid alone: the islands, which no
   observation couples, should add what their nodes add. Reported as the ratios of the two fits'
   times and peak memory (goal: at most 2).

    python bench/bench_engine.py [--threads 1,0] [--sizes 100000x1000,1000000x10000] [--repeat R]
                                 [--replicates 200,400] [--five-rows 5000] [--smoother-rows 10000]
                                 [--copies 2000]
                                 [--islands 1000,3000]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.linalg
import scipy.optimize
import scipy.sparse as sp
import scipy.sparse.linalg as spla
import scipy.special

import velmor
import velmor.sections as sections
from velmor.collect import collect_keld_results
from velmor.create_data_file import create_data_file
from timing import best_of

KELD = os.path.join(os.path.dirname(velmor.__file__), "bin", "keld")
LOG_2PI = np.log(2 * np.pi)
PREC_COVARIATE = 0.001        # the default prior precision of a covariate; the intercept's is 0 (flat)
PRIOR_SHAPE, PRIOR_RATE = 1.0, 5e-05  # the default log-gamma prior of the group precision
THETA_START = 4.0             # the default initial log precision


# --- writing a run directory ---------------------------------------------------------------

def start_run(run_dir):
    """The data directory and Model.ini of a new run, with its problem section."""
    data = os.path.join(run_dir, "data.files")
    os.makedirs(data)
    ini = os.path.join(run_dir, "Model.ini")
    sections.keld_problem_section(file=ini, data_dir=data, result_dir=os.path.join(run_dir, "results.files-%10.10d"),
                                  mlik=True)
    return data, ini

def gaussian_precision():
    """A free log precision with the default initial value and log-gamma prior."""
    return {"hyperid": 1001, "name": "log precision", "short_name": "prec", "initial": THETA_START, "fixed": False,
            "prior": "loggamma", "param": [PRIOR_SHAPE, PRIOR_RATE]}


def start_gaussian_run(run_dir, y, compute):
    """The data directory and Model.ini of a new run for a Gaussian likelihood of y with a free
    precision, no offsets and a flat intercept: the sections before the random effects."""
    n = len(y)
    data, ini = start_run(run_dir)
    files = create_data_file(y_orig=y, family="gaussian", data_dir=data)
    sections.keld_data_section(file=ini, family="gaussian", file_data=files["file.data"], file_attr=files["file.attr"],
                               control={"hyper": [gaussian_precision()]}, data_dir=data)
    rows = np.arange(n, dtype=float)
    offset = os.path.join(data, "offset-100000000.dat")
    sections.keld_write_trellan_file(np.column_stack([rows, np.zeros(n)]), offset)
    sections.keld_predictor_section(file=ini, n=n, predictor_spec={"compute": compute}, file_offset=offset,
                                    data_dir=data)
    path = os.path.join(data, "fixed-1.dat")
    sections.keld_write_trellan_file(np.column_stack([rows, np.ones(n)]), path)
    sections.keld_linear_section(file=ini, file_fixed=path, label="(Intercept)", results_dir="fixed.effect%010d" % 1,
                                 control_fixed={"prec_intercept": 0.0})
    return data, ini


def write_model(run_dir, X, y, E, blocks, labels):
    """Model.ini and data files for a Poisson model with the columns of X as fixed effects and
    `blocks`: (label, model, index per row, size)."""
    n = len(y)
    data, ini = start_run(run_dir)
    files = create_data_file(y_orig=y, E=E, family="poisson", data_dir=data)
    sections.keld_data_section(file=ini, family="poisson", file_data=files["file.data"], file_attr=files["file.attr"],
                               control={"hyper": []}, data_dir=data)
    rows = np.arange(n, dtype=float)
    offset = os.path.join(data, "offset-100000000.dat")
    sections.keld_write_trellan_file(np.column_stack([rows, np.zeros(n)]), offset)
    sections.keld_predictor_section(file=ini, n=n, predictor_spec={"compute": False}, file_offset=offset,
                                    data_dir=data)
    for j, label in enumerate(labels):
        path = os.path.join(data, f"fixed-{j + 1}.dat")
        sections.keld_write_trellan_file(np.column_stack([rows, X[:, j]]), path)
        sections.keld_linear_section(file=ini, file_fixed=path, label=label, results_dir="fixed.effect%010d" % (j + 1))
    for k, (label, model, index, size) in enumerate(blocks, start=len(labels) + 1):
        cov = os.path.join(data, f"rand-{k}-cov.dat")
        sections.keld_write_trellan_file(np.column_stack([np.arange(n), index]).astype(np.int32), cov)
        sections.keld_ffield_section(file=ini, file_cov=cov, n=size, random_spec={"id": label, "model": model},
                                     results_dir="random.effect%010d" % k, data_dir=data)
    sections.keld_keld_section(file=ini, keld_spec={}, data_dir=data)
    return ini


def run_keld(ini, threads):
    """Runs keld; its lines "fitted in ...", "time of the fit: ..." and "further starts: ..."."""
    proc = subprocess.run([KELD, "-v", f"-t{threads}:1", "-P", "compact", ini], capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit("bench_engine: keld failed\n" + proc.stdout + proc.stderr)
    return [line for line in proc.stdout.splitlines()
            if line.startswith(("fitted in", "time of the fit", "further starts"))]


def log_line(lines, start):
    """The line of keld's log that begins with `start`."""
    return next((line for line in lines if line.startswith(start)), "(not in the log)")


FURTHER = re.compile(r"^further starts: added ([0-9.]+) s and ([0-9]+) Laplace approximations after the first search, "
                     r"which took ([0-9.]+) s and ([0-9]+); the whole fit took ([0-9.]+) s and ([0-9]+)$")


def search_log(lines):
    """((further starts, first search, whole fit) in seconds, the same in Laplace approximations),
    from keld's log line "further starts: added <T> s and <N> Laplace approximations after the
    first search, which took <T1> s and <N1>; the whole fit took <T2> s and <N2>" (NaN each where
    the log has none)."""
    match = FURTHER.match(log_line(lines, "further starts: added "))
    if not match:
        return (float("nan"),) * 3, (float("nan"),) * 3
    v = [float(g) for g in match.groups()]
    return (v[0], v[2], v[4]), (v[1], v[3], v[5])


def search_times(lines):
    """(further starts, first search, whole fit) in seconds (see search_log)."""
    return search_log(lines)[0]


def further_share(lines):
    """What the further starts added after the first search, as a share of the first search's time."""
    further, first, _ = search_times(lines)
    return further / first if first > 0 else float("nan")


def compare_runs(ini, threads, repeat, reference):
    """keld on `ini` at each thread count and `reference()` once, taking turns, `repeat` times:
    {threads: [(seconds, keld's log lines)]} and [(seconds, what reference() returned)]."""
    engine = {t: [] for t in threads}
    timed = []
    for _ in range(repeat):
        for t in threads:
            start = time.perf_counter()
            lines = run_keld(ini, t)
            engine[t].append((time.perf_counter() - start, lines))
        start = time.perf_counter()
        value = reference()
        timed.append((time.perf_counter() - start, value))
    return engine, timed


def report_engine(engine, t_ref):
    """Per thread count: keld's best time beside the reference's, what its further starts added
    and its breakdown; the keld / numpy ratio of each."""
    ratios = {}
    for t, runs in engine.items():
        best, lines = min(runs, key=lambda r: r[0])
        ratios[t] = best / t_ref
        print(f"  keld -t{t}:1 (read, fit, write)   {best:8.3f} s   keld / numpy = {ratios[t]:6.2f}   "
              f"{log_line(lines, 'fitted in')}")
        print(f"    {log_line(lines, 'further starts')} (median over the runs "
              f"+{np.median([further_share(r[1]) for r in runs]):.0%})")
        print(f"    keld's fit: {breakdown(lines)}")
    return ratios


def whole_fit_ratios(engine):
    """The search from the initial values alone on one thread (the fewest threads asked, where one
    was not), and at each thread count, beside it, the searches (that one and those from the
    further starts, until the last has ended) and the whole fit; the best of each over the runs.
    Also the same ratios in Laplace approximations (which do not depend on the thread count)."""
    fewest = min(engine, key=lambda t: t if t > 0 else 1 << 30)
    first = min(search_times(lines)[1] for _, lines in engine[fewest])
    ratios = {}
    for t, runs in engine.items():
        times = [search_times(lines) for _, lines in runs]
        ratios[t] = (min(f + s for f, s, _ in times) / first, min(w for _, _, w in times) / first)
    further, first_n, whole = search_log(engine[fewest][0][1])[1]
    return first, ratios, ((further + first_n) / first_n, whole / first_n)


def breakdown(lines):
    """The engine's time of the fit by part, from its log."""
    return log_line(lines, "time of the fit: ").replace("time of the fit: ", "")


# --- 1. the random-intercept model and its numpy/scipy implementation ----------------------

def simulate_grouped(rng, n, q):
    X = np.column_stack([np.ones(n), rng.normal(size=n), rng.uniform(-1, 1, n)])
    group = rng.permutation(np.arange(n) % q)
    u = rng.normal(size=q) * 0.4
    E = rng.uniform(0.5, 2.0, n)
    y = rng.poisson(E * np.exp(X @ np.array([0.5, 0.3, -0.2]) + u[group])).astype(float)
    return X, group, E, y


def reference_fit(X, group, q, E, y):
    """The group precision's log at the mode of the Laplace approximation of p(theta | y).

    x = (beta, u), beta with prior precisions (0: flat, 0.001, 0.001), u ~ N(0, I / tau),
    theta = log tau with a log-gamma prior. For given theta the conditional mode is found by
    Newton iterations; the posterior precision P = [[A, B'], [B, D]] (D diagonal: the group
    block) is factorised as a sparse Cholesky with the groups eliminated first, which leaves
    the dense Schur complement S = A - B' D^-1 B of the fixed effects."""
    p = X.shape[1]
    prec = np.r_[0.0, np.full(p - 1, PREC_COVARIATE)]
    log_y_factorial = scipy.special.gammaln(y + 1).sum()
    y_log_e = y @ np.log(E)
    state = {"beta": np.zeros(p), "u": np.zeros(q)}

    def objective(beta, u, tau):
        eta = X @ beta + u[group]
        return y @ eta - E @ np.exp(eta) - 0.5 * prec @ beta**2 - 0.5 * tau * u @ u

    def laplace(theta):
        tau = np.exp(theta)
        beta, u = state["beta"], state["u"]
        f = objective(beta, u, tau)
        for _ in range(100):
            eta = X @ beta + u[group]
            mu = E * np.exp(eta)
            r = y - mu
            g_beta = X.T @ r - prec * beta
            g_u = np.bincount(group, r, q) - tau * u
            D = np.bincount(group, mu, q) + tau
            B = np.column_stack([np.bincount(group, mu * X[:, j], q) for j in range(p)])
            S = X.T @ (mu[:, None] * X) + np.diag(prec) - B.T @ (B / D[:, None])
            chol = scipy.linalg.cho_factor(S, lower=True)
            d_beta = scipy.linalg.cho_solve(chol, g_beta - B.T @ (g_u / D))
            d_u = (g_u - B @ d_beta) / D
            decrement = g_beta @ d_beta + g_u @ d_u
            if decrement < 1e-12:
                break
            step = 1.0
            while True:
                f_new = objective(beta + step * d_beta, u + step * d_u, tau)
                if f_new >= f - 1e-12 * abs(f) or step < 1e-10:
                    break
                step /= 2
            beta, u, f = beta + step * d_beta, u + step * d_u, f_new
        state["beta"], state["u"] = beta, u
        logdet = np.log(D).sum() + 2 * np.log(np.diag(chol[0])).sum()
        log_prior_x = 0.5 * q * (theta - LOG_2PI) + 0.5 * (np.log(prec[1:]) - LOG_2PI).sum()
        return f + y_log_e - log_y_factorial + log_prior_x + 0.5 * (p + q) * LOG_2PI - 0.5 * logdet

    def negative_log_posterior(theta):
        log_prior = (PRIOR_SHAPE * np.log(PRIOR_RATE) - scipy.special.gammaln(PRIOR_SHAPE) + PRIOR_SHAPE * theta
                     - PRIOR_RATE * np.exp(theta))
        return -(laplace(theta) + log_prior)

    result = scipy.optimize.minimize_scalar(negative_log_posterior, bracket=(THETA_START - 1, THETA_START),
                                            method="brent", options={"xtol": 1e-8})
    return result.x


def bench_grouped(n, q, threads, repeat, rng):
    X, group, E, y = simulate_grouped(rng, n, q)
    with tempfile.TemporaryDirectory() as tmp:
        run_dir = os.path.join(tmp, "keld.model")
        ini = write_model(run_dir, X, y, E, [("group", "iid", group, q)], ["(Intercept)", "x1", "x2"])
        engine, reference = compare_runs(ini, threads, repeat, lambda: reference_fit(X, group, q, E, y))
        theta_engine = collect_keld_results(run_dir)["mode"]["theta"][0]
    t_ref, theta_ref = min(reference, key=lambda r: r[0])
    sigma_engine, sigma_ref = np.exp(-theta_engine / 2), np.exp(-theta_ref / 2)
    agree = abs(sigma_engine / sigma_ref - 1)
    print(f"poisson random intercept: {n} observations, {q} groups, 3 fixed effects (best of {repeat}, taking turns)")
    print(f"  numpy/scipy, same method          {t_ref:8.3f} s")
    ratios = report_engine(engine, t_ref)
    print(f"  group sd: keld {sigma_engine:.6f}, numpy {sigma_ref:.6f}, relative difference {agree:.1e}")
    if not agree <= 1e-4:
        sys.exit("bench_engine: the engine and the numpy/scipy implementation disagree on the group sd")
    return ratios, whole_fit_ratios(engine)


# --- 2. a Gaussian model with five hyperparameters and its numpy/scipy implementation --------

FIVE_LEVELS = {"t": 250, "age": 20, "region": 50, "site": 100}


def simulate_five(rng, n):
    index = {name: rng.integers(0, size, n) for name, size in FIVE_LEVELS.items()}
    trend = 2 * np.sin(np.arange(FIVE_LEVELS["t"]) / 40)
    age = np.cumsum(rng.normal(size=FIVE_LEVELS["age"]) * 0.2)
    y = (3 + trend[index["t"]] + age[index["age"]] + 0.5 * rng.normal(size=FIVE_LEVELS["region"])[index["region"]]
         + 0.3 * rng.normal(size=FIVE_LEVELS["site"])[index["site"]] + rng.normal(size=n))
    return index, y


def walk_structure(n, order):
    """D'D of an open random walk of the given order, D its difference operator."""
    D = sp.eye(n, format="csr")
    for _ in range(order):
        D = D[1:] - D[:-1]
    return (D.T @ D).tocsr()


def reference_fit_gaussian(index, y):
    """theta = (log noise precision, log precisions of the rw2, rw1 and the two iid effects) at
    the mode of log p(theta | y), from the initial values THETA_START, and log p there.

    y = mu + f_t + f_age + u_region + u_site + noise, mu flat, the walks with their intrinsic
    priors and sum-to-zero constraints. Written without constraints: the rw2's null space (a
    constant and a line) is flat and carries mu; the rw1's constant gets the proper precision 1,
    which that flat constant absorbs. So log p(y | theta) is, up to a constant,
    m/2 theta_0 - tau_0/2 |y - Z x|^2 - 1/2 x'Qx - 1/2 log|Q + tau_0 Z'Z| + the prior powers,
    x the posterior mean; the posterior precision (420 x 420) by a dense LU factorisation, whose
    pivoting holds where the walks' precisions far exceed the noise's."""
    m = len(y)
    Z = sp.hstack([sp.csr_matrix((np.ones(m), (np.arange(m), index[k])), shape=(m, size))
                   for k, size in FIVE_LEVELS.items()]).tocsr()
    ZtZ, Zty = (Z.T @ Z).toarray(), Z.T @ y
    sizes = list(FIVE_LEVELS.values())
    bounds = np.cumsum([0] + sizes)
    structures = [walk_structure(sizes[0], 2).toarray(), walk_structure(sizes[1], 1).toarray(),
                  np.eye(sizes[2]), np.eye(sizes[3])]
    level = np.full((sizes[1], sizes[1]), 1 / sizes[1])  # the rw1's constant, precision 1
    ranks = np.array([sizes[0] - 2, sizes[1] - 1, sizes[2], sizes[3]])

    def log_posterior(theta):
        tau = np.exp(theta)
        Q = np.zeros_like(ZtZ)
        for b, (R, t) in enumerate(zip(structures, tau[1:])):
            Q[bounds[b]:bounds[b + 1], bounds[b]:bounds[b + 1]] = t * R + (level if b == 1 else 0)
        lu = scipy.linalg.lu_factor(Q + tau[0] * ZtZ)
        x = scipy.linalg.lu_solve(lu, tau[0] * Zty)
        r = y - Z @ x
        value = (0.5 * m * theta[0] - 0.5 * tau[0] * r @ r - 0.5 * x @ (Q @ x) - 0.5 * np.log(np.abs(np.diag(lu[0]))).sum()
                 + 0.5 * ranks @ theta[1:])
        return value + (PRIOR_SHAPE * theta - PRIOR_RATE * np.exp(theta)).sum()

    return quasi_newton(log_posterior, np.full(5, THETA_START)), log_posterior


def quasi_newton(f, theta, h=1e-3, cap=2.0, tolerance=1e-4, iterations=200):
    """The engine's search, in numpy: BFGS ascent of f on central differences, the first inverse
    curvature from their second differences where f is concave along each theta, each step
    capped at `cap` per theta and halved until it ascends, to the gradient `tolerance`."""
    d = len(theta)
    E = np.eye(d) * h

    def gradient(t, value):
        up, down = np.array([f(t + e) for e in E]), np.array([f(t - e) for e in E])
        return (up - down) / (2 * h), (up - 2 * value + down) / h**2

    value = f(theta)
    g, c = gradient(theta, value)
    H = np.diag(-1 / c) if np.all(c < 0) else np.eye(d)
    for _ in range(iterations):
        if np.abs(g).max() < tolerance:
            break
        p = H @ g
        if p @ g <= 0:
            H, p = np.eye(d), g
        p *= min(1.0, cap / np.abs(p).max())
        alpha, trial = 1.0, f(theta + p)
        while not trial >= value + 1e-4 * alpha * (g @ p) and alpha > 1e-10:
            alpha /= 2
            trial = f(theta + alpha * p)
        if not trial > value:
            break
        s = alpha * p
        theta, value, g_old = theta + s, trial, g
        g, _ = gradient(theta, value)
        y = g_old - g
        if s @ y > 1e-12 * np.linalg.norm(s) * np.linalg.norm(y):
            rho = 1 / (s @ y)
            V = np.eye(d) - rho * np.outer(s, y)
            H = V @ H @ V.T + rho * np.outer(s, s)
    return theta


def write_five(run_dir, index, y):
    """Model.ini and data files for the five-hyperparameter Gaussian model."""
    n = len(y)
    data, ini = start_gaussian_run(run_dir, y, compute=False)
    models = {"t": "rw2", "age": "rw1", "region": "iid", "site": "iid"}
    for k, (label, size) in enumerate(FIVE_LEVELS.items(), start=2):
        cov = os.path.join(data, f"rand-{k}-cov.dat")
        sections.keld_write_trellan_file(np.column_stack([np.arange(n), index[label]]).astype(np.int32), cov)
        sections.keld_ffield_section(file=ini, file_cov=cov, n=size, data_dir=data,
                                     random_spec={"id": label, "model": models[label], "hyper": [gaussian_precision()]},
                                     results_dir="random.effect%010d" % k)
    sections.keld_keld_section(file=ini, keld_spec={}, data_dir=data)
    return ini


def bench_five(n, threads, repeat, rng):
    index, y = simulate_five(rng, n)
    with tempfile.TemporaryDirectory() as tmp:
        run_dir = os.path.join(tmp, "keld.model")
        ini = write_five(run_dir, index, y)
        engine, reference = compare_runs(ini, threads, repeat, lambda: reference_fit_gaussian(index, y))
        theta_engine = np.asarray(collect_keld_results(run_dir)["mode"]["theta"])
    t_ref, (theta_ref, log_posterior) = min(reference, key=lambda r: r[0])
    print(f"gaussian model with five hyperparameters: {n} rows, rw2 of {FIVE_LEVELS['t']}, rw1 of "
          f"{FIVE_LEVELS['age']}, iid of {FIVE_LEVELS['region']} and of {FIVE_LEVELS['site']} "
          f"(best of {repeat}, taking turns)")
    print(f"  numpy/scipy, same method          {t_ref:8.3f} s")
    ratios = report_engine(engine, t_ref)
    # The same mode: log p at the engine's theta, by the reference's formula, no lower than at the
    # reference's own (its BFGS stops at a gradient of 1e-4, a few 1e-6 below the top).
    gain = log_posterior(theta_engine) - log_posterior(theta_ref)
    print(f"  theta: keld {np.round(theta_engine, 4)}, numpy {np.round(theta_ref, 4)}; "
          f"log p(theta | y) at keld's theta minus at numpy's {gain:.1e}")
    if not gain >= -1e-4:
        sys.exit("bench_engine: the engine's mode is below the numpy/scipy implementation's")
    return ratios, whole_fit_ratios(engine)


# --- 2b. an rw2 smoother and its numpy/scipy implementation ----------------------------------

def simulate_smoother(rng, n):
    """A slow curve with a rough walk on it under noise of sd 1, one response per node."""
    t = np.arange(n)
    return 3 * np.sin(t / 300) + np.cumsum(rng.normal(size=n)) * 0.01 + rng.normal(size=n)


def reference_fit_smoother(y):
    """theta = (log noise precision, log precision of the rw2) at the mode of log p(theta | y), from
    the initial values THETA_START, and log p there.

    y = mu + f + noise, mu flat, f an rw2 with its intrinsic prior under a sum-to-zero constraint
    and its line flat: eta = mu + f is flat along the walk's null space (a constant and a line) and
    N(0, (kappa R)^+) on the range of R = D'D, so that its posterior precision is
    P = kappa D'D + tau I, banded. log p(y | theta) = (m log tau + (n - 2) log kappa - (m - 2) log 2 pi
    + log |R|_+ - log n - log |P| - tau |y - x|^2 - kappa |D x|^2) / 2 with x the posterior mean and
    |R|_+ = n^2 (n^2 - 1) / 12 (the constant's coefficient flat in 1 / sqrt(n) of its orthonormal
    one), from a banded Cholesky factorisation of P."""
    n = len(y)
    D = np.diff(np.eye(3), 2, axis=0)[0]  # (1, -2, 1)
    log_det_r = np.log(n**2 * (n**2 - 1) / 12.0)
    band = np.zeros((3, n))  # upper form for scipy: band[2 - k, i] = P(i - k, i)
    for a in range(3):
        for c in range(a, 3):
            np.add.at(band[2 - (c - a)], np.arange(n - 2) + c, D[a] * D[c])
    structure = band.copy()

    def log_posterior(theta):
        tau, kappa = np.exp(theta)
        P = kappa * structure
        P[2] += tau
        factor = scipy.linalg.cholesky_banded(P)
        x = scipy.linalg.cho_solve_banded((factor, False), tau * y)
        second = x[:-2] - 2 * x[1:-1] + x[2:]
        value = 0.5 * (n * theta[0] + (n - 2) * theta[1] - (n - 2) * LOG_2PI + log_det_r - np.log(n)
                       - 2 * np.log(factor[2]).sum() - tau * ((y - x) ** 2).sum() - kappa * (second ** 2).sum())
        return value + (PRIOR_SHAPE * theta - PRIOR_RATE * np.exp(theta)).sum()

    return quasi_newton(log_posterior, np.full(2, THETA_START)), log_posterior


def bench_smoother(n, threads, repeat, rng):
    y = simulate_smoother(rng, n)
    with tempfile.TemporaryDirectory() as tmp:
        run_dir = os.path.join(tmp, "keld.model")
        ini = write_gaussian_walk(run_dir, y, np.arange(n), n, 1)
        engine, reference = compare_runs(ini, threads, repeat, lambda: reference_fit_smoother(y))
        theta_engine = np.asarray(collect_keld_results(run_dir)["mode"]["theta"])
    t_ref, (theta_ref, log_posterior) = min(reference, key=lambda r: r[0])
    print(f"gaussian rw2 smoother: {n} rows (best of {repeat}, taking turns)")
    print(f"  numpy/scipy, same method          {t_ref:8.3f} s")
    ratios = report_engine(engine, t_ref)
    gain = log_posterior(theta_engine) - log_posterior(theta_ref)
    print(f"  theta: keld {np.round(theta_engine, 4)}, numpy {np.round(theta_ref, 4)}; "
          f"log p(theta | y) at keld's theta minus at numpy's {gain:.1e}")
    if not gain >= -1e-4:
        sys.exit("bench_engine: the engine's mode is below the numpy/scipy implementation's")
    return ratios, whole_fit_ratios(engine)


# --- 2c. the user guide's first model ---------------------------------------------------------

def bench_guide(threads, repeat):
    """The guide's first model, fitted through velmor(...) once to write its run directory, then
    keld on it at each thread count."""
    import pandas as pd

    rng = np.random.default_rng(1)
    districts, months = 40, 24
    district = np.repeat(np.arange(1, districts + 1), months)
    month = np.tile(np.arange(1, months + 1), districts)
    population = rng.uniform(0.5, 5.0, districts)[district - 1]
    income = rng.normal(size=district.size)
    season = 0.4 * np.sin(2 * np.pi * month / 12)
    effect = rng.normal(scale=0.3, size=districts)[district - 1]
    cases = rng.poisson(population * np.exp(0.5 - 0.25 * income + season + effect))
    data = pd.DataFrame({"cases": cases, "income": income, "month": month, "district": district})
    with tempfile.TemporaryDirectory() as tmp:
        velmor.velmor(model={"response": "cases", "fixed": ["income"],
                             "random": [{"id": "month", "model": "rw1"}, {"id": "district", "model": "iid"}]},
                      family="poisson", data=data, E=population, working_directory=tmp, keep=True, verbose=False)
        ini = os.path.join(tmp, "keld.model", "Model.ini")
        engine, _ = compare_runs(ini, threads, repeat, lambda: None)
    print(f"the user guide's first model: poisson, 960 rows, rw1 of 24 months, iid of 40 districts "
          f"(best of {repeat})")
    for t, runs in engine.items():
        best, lines = min(runs, key=lambda r: r[0])
        print(f"  keld -t{t}:1 (read, fit, write)   {best:8.3f} s   {log_line(lines, 'fitted in')}")
        print(f"    {log_line(lines, 'further starts')}")
    return whole_fit_ratios(engine)


# --- 3. the rw1 model beside one factorisation ----------------------------------------------

N_OBS, N_FIXED, N_NODES = 100_000, 5, 10_000


def simulate_rw1(rng):
    X = np.column_stack([np.ones(N_OBS), rng.normal(size=(N_OBS, N_FIXED - 1))])
    beta = np.array([0.3, 0.2, -0.1, 0.05, 0.1])
    node = np.arange(N_OBS) * N_NODES // N_OBS
    walk = np.cumsum(rng.normal(size=N_NODES) * 0.02)
    walk -= walk.mean()
    E = rng.uniform(0.5, 2.0, N_OBS)
    y = rng.poisson(E * np.exp(X @ beta + walk[node])).astype(float)
    return X, node, E, y, beta, walk


def posterior_precision(X, node, E, beta, walk, tau):
    """Q = prior precision + Z' W Z of the latent field (beta, rw1), with the Poisson weights at
    the simulated truth."""
    D = sp.diags([np.ones(N_NODES - 1), -np.ones(N_NODES - 1)], [0, 1], shape=(N_NODES - 1, N_NODES))
    R = (D.T @ D) * tau + sp.identity(N_NODES) * 1e-4 * tau
    prior = sp.block_diag([sp.identity(N_FIXED) * 0.001, R])
    Z = sp.hstack([sp.csr_matrix(X), sp.csr_matrix((np.ones(N_OBS), (np.arange(N_OBS), node)), shape=(N_OBS, N_NODES))])
    w = E * np.exp(X @ beta + walk[node])
    return (prior + Z.T @ sp.diags(w) @ Z).tocsc()


def bench_rw1(threads, rng):
    X, node, E, y, beta, walk = simulate_rw1(rng)
    with tempfile.TemporaryDirectory() as tmp:
        run_dir = os.path.join(tmp, "keld.model")
        t0 = time.perf_counter()
        labels = ["(Intercept)"] + [f"x{j}" for j in range(1, N_FIXED)]
        ini = write_model(run_dir, X, y, E, [("node", "rw1", node, N_NODES)], labels)
        t_write = time.perf_counter() - t0
        t0 = time.perf_counter()
        fitted = run_keld(ini, threads)
        t_engine = time.perf_counter() - t0

    Q = posterior_precision(X, node, E, beta, walk, tau=1 / 0.02**2)
    floors = [
        ("scipy splu, COLAMD", best_of(lambda: spla.splu(Q, permc_spec="COLAMD"))),
        ("scipy splu, symmetric AMD", best_of(lambda: spla.splu(
            Q, permc_spec="MMD_AT_PLUS_A", diag_pivot_thresh=0, options={"SymmetricMode": True}))),
    ]
    print(f"poisson model: {N_OBS} observations, {N_FIXED} fixed effects, rw1 of {N_NODES} nodes; "
          f"latent field {Q.shape[0]}, Q with {Q.nnz} stored entries")
    print(f"  writing Model.ini and data files  {t_write:8.3f} s")
    print(f"  keld (read, fit, write results)   {t_engine:8.3f} s   {fitted[0] if fitted else ''}")
    print(f"  keld's fit: {breakdown(fitted)}")
    for name, t in floors:
        print(f"  one factorisation, {name:26s} {t:8.4f} s   engine / factorisation = {t_engine / t:8.1f}")


# --- 4. a replicated rw2 beside one rw2 of the same length -----------------------------------

REPLICATE_NODES = 20


def write_gaussian_walk(run_dir, y, node, size, nrep):
    """Model.ini and data files for y = intercept + rw2 (in nrep replicates of `size` nodes, node
    index including the replicate) + noise."""
    return write_gaussian_block(run_dir, y, node, size, nrep, {"id": "t", "model": "rw2"})


def write_gaussian_block(run_dir, y, node, size, nrep, spec):
    """Model.ini and data files for y = intercept + a random block (`spec`, in nrep replicates of
    `size` nodes, node index including the replicate) + noise, every precision free."""
    n = len(y)
    data, ini = start_gaussian_run(run_dir, y, compute=True)
    prec = gaussian_precision()
    cov = os.path.join(data, "rand-2-cov.dat")
    sections.keld_write_trellan_file(np.column_stack([np.arange(n), node]).astype(np.int32), cov)
    sections.keld_ffield_section(file=ini, file_cov=cov, n=size, nrep=nrep if nrep > 1 else None,
                                 random_spec={**spec, "hyper": [prec]}, results_dir="random.effect%010d" % 2,
                                 data_dir=data)
    sections.keld_keld_section(file=ini, keld_spec={}, data_dir=data)
    return ini


def bench_replicated(replicates, threads, repeat, rng):
    total = replicates * REPLICATE_NODES
    t = np.tile(np.arange(REPLICATE_NODES), replicates)
    group = np.repeat(np.arange(replicates), REPLICATE_NODES)
    y = np.sin(t / 4) + rng.normal(size=replicates)[group] + rng.normal(size=total) * 0.3
    with tempfile.TemporaryDirectory() as tmp:
        replicated = write_gaussian_walk(os.path.join(tmp, "replicated"), y, group * REPLICATE_NODES + t,
                                         REPLICATE_NODES, replicates)
        single = write_gaussian_walk(os.path.join(tmp, "single"), y, np.arange(total), total, 1)
        times = {replicated: [], single: []}
        logs = {}
        for _ in range(repeat):
            for ini in (replicated, single):
                start = time.perf_counter()
                logs[ini] = run_keld(ini, threads)
                times[ini].append(time.perf_counter() - start)
    t_rep, t_single = min(times[replicated]), min(times[single])
    print(f"gaussian rw2 in {replicates} replicates of {REPLICATE_NODES} nodes beside one rw2 of {total} nodes "
          f"(keld -t{threads}:1, best of {repeat}, taking turns)")
    print(f"  replicated walk   {t_rep:8.3f} s   {logs[replicated][0] if logs[replicated] else ''}")
    print(f"  single walk       {t_single:8.3f} s   {logs[single][0] if logs[single] else ''}")
    def per_approximation(lines):  # the fit's seconds per Laplace approximation, from "fitted in ..."
        words = lines[0].split() if lines else []
        return float(words[2]) / float(words[7]) if len(words) > 7 else float("nan")

    each = per_approximation(logs[replicated]) / per_approximation(logs[single])
    print(f"  replicated / single = {t_rep / t_single:.2f} (per Laplace approximation {each:.2f})")
    return t_rep / t_single


# --- 4. and 5. the components of one graph beside replicates, and islands beside none ---------

GRID_ROWS, GRID_COLUMNS = 4, 5


def grid_graph(rows, columns):
    """The adjacency of a rows x columns grid (nodes numbered row after row), as a sparse matrix."""
    index = np.arange(rows * columns).reshape(rows, columns)
    pairs = np.concatenate([np.column_stack([index[:, :-1].ravel(), index[:, 1:].ravel()]),
                            np.column_stack([index[:-1, :].ravel(), index[1:, :].ravel()])])
    n = rows * columns
    W = sp.coo_matrix((np.ones(len(pairs)), (pairs[:, 0], pairs[:, 1])), shape=(n, n))
    return (W + W.T).tocsr()


def write_gaussian_besag(run_dir, y, node, graph, nrep):
    """Model.ini and data files for y = intercept + besag (on `graph`, in nrep replicates, node
    index including the replicate) + noise."""
    return write_gaussian_block(run_dir, y, node, graph.shape[0], nrep, {"id": "s", "model": "besag", "graph": graph})


def run_measured(ini, threads):
    """Runs keld in a child of its own; its wall time, peak resident memory in bytes and log line
    "fitted in ...". """
    probe = ("import resource, subprocess, sys, time; start = time.perf_counter(); "
             "run = subprocess.run(sys.argv[1:], capture_output=True, text=True); "
             "print(run.returncode, time.perf_counter() - start, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss); "
             "print(*[line for line in run.stdout.splitlines() if line.startswith('fitted in')][:1])")
    out = subprocess.run([sys.executable, "-c", probe, KELD, "-v", f"-t{threads}:1", "-P", "compact", ini],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    code, seconds, rss = out[0].split()
    if code != "0":
        sys.exit(f"bench_engine: keld failed on {ini}")
    return float(seconds), int(rss) * 1024, out[1] if len(out) > 1 else ""


def compare_fits(title, inis, threads, repeat):
    """Times and peak memory of two run directories, taking turns; the ratios first / second."""
    seconds = {ini: [] for ini in inis}
    memory = {ini: 0 for ini in inis}
    logs = {}
    for _ in range(repeat):
        for ini in inis:
            t, rss, logs[ini] = run_measured(ini, threads)
            seconds[ini].append(t)
            memory[ini] = max(memory[ini], rss)
    (a, label_a), (b, label_b) = inis.items()
    print(f"{title} (keld -t{threads}:1, best of {repeat}, taking turns)")
    for ini, label in inis.items():
        print(f"  {label:<26} {min(seconds[ini]):8.3f} s {memory[ini] / 2**20:9.1f} MiB   {logs[ini]}")
    time_ratio, memory_ratio = min(seconds[a]) / min(seconds[b]), memory[a] / memory[b]
    print(f"  {label_a} / {label_b}: time {time_ratio:.2f}, memory {memory_ratio:.2f} (goal: at most 2)")
    return time_ratio, memory_ratio


def bench_copies(copies, threads, repeat, rng):
    grid = grid_graph(GRID_ROWS, GRID_COLUMNS)
    size = grid.shape[0]
    total = copies * size
    node = np.arange(total)
    y = rng.normal(size=copies)[node // size] + np.sin(node % size) + rng.normal(size=total) * 0.5
    with tempfile.TemporaryDirectory() as tmp:
        one_graph = write_gaussian_besag(os.path.join(tmp, "graph"), y, node, sp.block_diag([grid] * copies).tocsr(), 1)
        replicated = write_gaussian_besag(os.path.join(tmp, "replicated"), y, node, grid, copies)
        return compare_fits(f"gaussian besag on {copies} copies of a {GRID_ROWS} x {GRID_COLUMNS} grid beside "
                            f"{copies} replicates of one", {one_graph: "one graph of the copies", replicated: "replicates"},
                            threads, repeat)


def bench_islands(islands, threads, repeat, rng):
    grid = grid_graph(100, 100)
    size = grid.shape[0]
    # Every grid node once, every island twice (its level is free: the likelihood identifies it).
    grid_y = np.sin(np.arange(size) / 50) + rng.normal(size=size) * 0.5
    island_node = size + np.repeat(np.arange(islands), 2)
    island_y = rng.normal(size=islands)[island_node - size] + rng.normal(size=island_node.size) * 0.5
    with_islands = sp.block_diag([grid, sp.csr_matrix((islands, islands))]).tocsr()
    with tempfile.TemporaryDirectory() as tmp:
        both = write_gaussian_besag(os.path.join(tmp, "islands"), np.r_[grid_y, island_y],
                                    np.r_[np.arange(size), island_node], with_islands, 1)
        alone = write_gaussian_besag(os.path.join(tmp, "grid"), grid_y, np.arange(size), grid, 1)
        return compare_fits(f"gaussian besag on a 100 x 100 grid plus {islands} islands beside the grid alone",
                            {both: "grid and islands", alone: "grid alone"}, threads, repeat)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", default="1,0",
                        help="the engine's -t thread counts, comma-separated (default 1,0: one thread, one per core)")
    parser.add_argument("--sizes", default="100000x1000,1000000x10000",
                        help="observations x groups of the random-intercept fits, comma-separated")
    parser.add_argument("--repeat", type=int, default=3, help="turns of keld and numpy per size (default 3)")
    parser.add_argument("--replicates", default="200,400",
                        help=f"replicates of {REPLICATE_NODES} nodes of the replicated rw2, comma-separated")
    parser.add_argument("--five-rows", type=int, default=5000,
                        help="rows of the five-hyperparameter gaussian model (0: left out)")
    parser.add_argument("--smoother-rows", type=int, default=10000,
                        help="rows of the gaussian rw2 smoother (0: left out)")
    parser.add_argument("--copies", default="2000",
                        help=f"copies of a {GRID_ROWS} x {GRID_COLUMNS} grid in one besag graph, comma-separated")
    parser.add_argument("--islands", default="1000,3000",
                        help="islands beside a 100 x 100 grid in one besag graph, comma-separated")
    args = parser.parse_args()
    if not os.path.exists(KELD):
        sys.exit(f"bench_engine: {KELD} is not built (run make build)")
    threads = [int(t) for t in args.threads.split(",")]
    last = threads[-1]  # the thread count of the other sections
    rng = np.random.default_rng(2024)
    ratios, whole = [], []
    for size in filter(None, args.sizes.split(",")):
        n, q = (int(v) for v in size.split("x"))
        r, w = bench_grouped(n, q, threads, args.repeat, rng)
        ratios.append((f"poisson {size}", r))
        whole.append((f"poisson random intercept {size}", w))
    if args.five_rows:
        r, w = bench_five(args.five_rows, threads, args.repeat, rng)
        ratios.append((f"five hyperparameters {args.five_rows} rows", r))
        whole.append((f"five hyperparameters {args.five_rows} rows", w))
    if args.smoother_rows:
        r, w = bench_smoother(args.smoother_rows, threads, args.repeat, rng)
        ratios.append((f"rw2 smoother {args.smoother_rows} rows", r))
        whole.append((f"rw2 smoother {args.smoother_rows} rows", w))
    whole.append(("the guide's first model", bench_guide(threads, args.repeat)))
    bench_rw1(last, rng)
    walks = [(r, bench_replicated(int(r), last, args.repeat, rng)) for r in filter(None, args.replicates.split(","))]
    copies = [(k, bench_copies(int(k), last, args.repeat, rng)) for k in filter(None, args.copies.split(","))]
    islands = [(k, bench_islands(int(k), last, args.repeat, rng)) for k in filter(None, args.islands.split(","))]
    print("keld / numpy: " + "; ".join(f"{name}: " + ", ".join(f"-t{t} {v:.2f}" for t, v in r.items())
                                       for name, r in ratios))
    print("the searches, and the whole fit, / the search from the initial values alone on one thread "
          "(goal: at most 1.3):")
    for name, (first, r, (searches_n, fit_n)) in whole:
        print(f"  {name} (that search {first:.3f} s): " +
              ", ".join(f"-t{t} {searches:.2f} and {fit:.2f}" for t, (searches, fit) in r.items()) +
              f"; in Laplace approximations {searches_n:.2f} and {fit_n:.2f}")
    print("replicated rw2 / single rw2: " + ", ".join(f"{r} replicates {ratio:.2f}" for r, ratio in walks))
    print("besag copies / replicates (time, memory): " +
          ", ".join(f"{k} copies {t:.2f}, {m:.2f}" for k, (t, m) in copies))
    print("besag grid and islands / grid alone (time, memory): " +
          ", ".join(f"{k} islands {t:.2f}, {m:.2f}" for k, (t, m) in islands))


if __name__ == "__main__":
    main()
