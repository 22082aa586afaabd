"""The bundled engine on a large Poisson model, beside the floor it cannot beat.

Model: 100 000 Poisson counts with exposures, 5 fixed effects (intercept and 4 covariates) and
an rw1 of 10 000 nodes (ten counts per node), the rw1 precision free. The engine's wall time
(reading, fitting, writing) is printed beside one sparse factorisation, in scipy, of the
posterior precision matrix of the same latent field: the engine factorises a matrix of that
pattern once per Laplace approximation, so its time is many such floors.
"""

import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import velmor
import velmor.sections as sections
from velmor.create_data_file import create_data_file
from timing import best_of

KELD = os.path.join(os.path.dirname(velmor.__file__), "bin", "keld")
N_OBS, N_FIXED, N_NODES = 100_000, 5, 10_000


def simulate(rng):
    X = np.column_stack([np.ones(N_OBS), rng.normal(size=(N_OBS, N_FIXED - 1))])
    beta = np.array([0.3, 0.2, -0.1, 0.05, 0.1])
    node = np.arange(N_OBS) * N_NODES // N_OBS
    walk = np.cumsum(rng.normal(size=N_NODES) * 0.02)
    walk -= walk.mean()
    E = rng.uniform(0.5, 2.0, N_OBS)
    y = rng.poisson(E * np.exp(X @ beta + walk[node])).astype(float)
    return X, node, E, y, beta, walk


def write_model(run_dir, X, node, E, y):
    data = os.path.join(run_dir, "data.files")
    os.makedirs(data)
    ini = os.path.join(run_dir, "Model.ini")
    sections.keld_problem_section(file=ini, data_dir=data, result_dir=os.path.join(run_dir, "results.files-%10.10d"),
                                  mlik=True)
    files = create_data_file(y_orig=y, E=E, family="poisson", data_dir=data)
    sections.keld_data_section(file=ini, family="poisson", file_data=files["file.data"], file_attr=files["file.attr"],
                               control={"hyper": []}, data_dir=data)
    rows = np.arange(N_OBS, dtype=float)
    offset = os.path.join(data, "offset-100000000.dat")
    sections.keld_write_trellan_file(np.column_stack([rows, np.zeros(N_OBS)]), offset)
    sections.keld_predictor_section(file=ini, n=N_OBS, predictor_spec={"compute": False}, file_offset=offset,
                                    data_dir=data)
    for j in range(N_FIXED):
        path = os.path.join(data, f"fixed-{j + 1}.dat")
        sections.keld_write_trellan_file(np.column_stack([rows, X[:, j]]), path)
        sections.keld_linear_section(file=ini, file_fixed=path, label="(Intercept)" if j == 0 else f"x{j}",
                                     results_dir="fixed.effect%010d" % (j + 1))
    cov = os.path.join(data, f"rand-{N_FIXED + 1}-cov.dat")
    sections.keld_write_trellan_file(np.column_stack([np.arange(N_OBS), node]).astype(np.int32), cov)
    sections.keld_ffield_section(file=ini, file_cov=cov, n=N_NODES, random_spec={"id": "node", "model": "rw1"},
                                 results_dir="random.effect%010d" % (N_FIXED + 1), data_dir=data)
    sections.keld_keld_section(file=ini, keld_spec={}, data_dir=data)
    return ini


def posterior_precision(X, node, E, beta, walk, tau):
    """Q = prior precision + Z' W Z of the latent field (beta, rw1), with the Poisson weights at
    the simulated truth."""
    D = sp.diags([np.ones(N_NODES - 1), -np.ones(N_NODES - 1)], [0, 1], shape=(N_NODES - 1, N_NODES))
    R = (D.T @ D) * tau + sp.identity(N_NODES) * 1e-4 * tau
    prior = sp.block_diag([sp.identity(N_FIXED) * 0.001, R])
    Z = sp.hstack([sp.csr_matrix(X), sp.csr_matrix((np.ones(N_OBS), (np.arange(N_OBS), node)), shape=(N_OBS, N_NODES))])
    w = E * np.exp(X @ beta + walk[node])
    return (prior + Z.T @ sp.diags(w) @ Z).tocsc()


def main():
    if not os.path.exists(KELD):
        sys.exit(f"bench_engine: {KELD} is not built (run make build)")
    rng = np.random.default_rng(2024)
    X, node, E, y, beta, walk = simulate(rng)
    with tempfile.TemporaryDirectory() as tmp:
        run_dir = os.path.join(tmp, "keld.model")
        t0 = time.perf_counter()
        ini = write_model(run_dir, X, node, E, y)
        t_write = time.perf_counter() - t0
        t0 = time.perf_counter()
        proc = subprocess.run([KELD, "-v", "-t0:1", "-P", "compact", ini], capture_output=True, text=True)
        t_engine = time.perf_counter() - t0
        if proc.returncode != 0:
            sys.exit("bench_engine: keld failed\n" + proc.stdout + proc.stderr)
        fitted = [line for line in proc.stdout.splitlines() if line.startswith("fitted in")]

    Q = posterior_precision(X, node, E, beta, walk, tau=1 / 0.02**2)
    floors = [
        ("scipy splu, COLAMD", best_of(lambda: spla.splu(Q, permc_spec="COLAMD"))),
        ("scipy splu, symmetric AMD", best_of(lambda: spla.splu(
            Q, permc_spec="MMD_AT_PLUS_A", diag_pivot_thresh=0, options={"SymmetricMode": True}))),
    ]
    try:
        from sksparse.cholmod import cholesky

        floors.append(("cholmod cholesky", best_of(lambda: cholesky(Q))))
    except ImportError:
        pass

    print(f"poisson model: {N_OBS} observations, {N_FIXED} fixed effects, rw1 of {N_NODES} nodes; "
          f"latent field {Q.shape[0]}, Q with {Q.nnz} stored entries")
    print(f"  writing Model.ini and data files  {t_write:8.3f} s")
    print(f"  keld (read, fit, write results)   {t_engine:8.3f} s   {fitted[0] if fitted else ''}")
    for name, t in floors:
        print(f"  one factorisation, {name:26s} {t:8.4f} s   engine / factorisation = {t_engine / t:8.1f}")


if __name__ == "__main__":
    main()
