"""A model whose observations couple every node of several small components (an rw2, an rw1 and two
iid effects over many more rows than nodes), whose posterior precision the engine factorises
largely as a dense matrix, against its dense conjugate form in numpy."""

import numpy as np
import pytest

from engine_run import EngineRun, precision

LEVELS = {"t": ("rw2", 60), "age": ("rw1", 12), "region": ("iid", 15), "site": ("iid", 30)}
TAU = {"y": 2.0, "t": 40.0, "age": 5.0, "region": 1.5, "site": 0.7}


def walk_structure(n, order):
    D = np.diff(np.eye(n), n=order, axis=0)
    return D.T @ D


@pytest.mark.parametrize("rows", [400, 1200])
def test_coupled_components_are_their_dense_conjugate_form(tmp_path, rows):
    rng = np.random.default_rng(17)
    index = {label: rng.integers(0, size, rows) for label, (_, size) in LEVELS.items()}
    y = 1.0 + np.sin(index["t"] / 9) + 0.1 * index["age"] + rng.normal(size=rows)

    run = EngineRun(tmp_path, n=rows)
    run.likelihood("gaussian", y, hyper=[precision(np.log(TAU["y"]), fixed=True)])
    run.fixed("(Intercept)", np.ones(rows), prec_intercept=0.1)
    for label, (model, size) in LEVELS.items():
        run.random(label, model, rows=np.arange(rows), positions=index[label], n=size,
                   hyper=[precision(np.log(TAU[label]), fixed=True)])
    res = run.fit()

    # x = (intercept, t, age, region, site); the walks sum to zero.
    sizes = [size for _, size in LEVELS.values()]
    start = np.cumsum([1] + sizes)[:-1]
    Z = np.column_stack([np.ones(rows)] + [np.eye(size)[index[label]] for label, (_, size) in LEVELS.items()])
    Q0 = np.zeros((Z.shape[1],) * 2)
    Q0[0, 0] = 0.1
    C = []
    for (label, (model, size)), b in zip(LEVELS.items(), start):
        R = np.eye(size) if model == "iid" else walk_structure(size, 2 if model == "rw2" else 1)
        Q0[b:b + size, b:b + size] = TAU[label] * R
        if model != "iid":
            C.append(np.r_[np.zeros(b), np.ones(size), np.zeros(Z.shape[1] - b - size)])
    C = np.array(C)
    # The walks' levels are confounded with each other, so that the posterior precision is
    # singular along a direction the constraints remove: the mean and covariance on the
    # constraint set from the inverse of the bordered matrix [[Q, C'], [C, 0]].
    Q = Q0 + TAU["y"] * Z.T @ Z
    p = Q.shape[0]
    S = np.linalg.inv(np.block([[Q, C.T], [C, np.zeros((len(C), len(C)))]]))[:p, :p]
    mu = S @ (TAU["y"] * Z.T @ y)

    for (label, (_, size)), b in zip(LEVELS.items(), start):
        u = res["summary.random"][label]
        np.testing.assert_allclose(u["mean"], mu[b:b + size], rtol=1e-7, atol=1e-9, err_msg=label)
        np.testing.assert_allclose(u["sd"], np.sqrt(np.diag(S)[b:b + size]), rtol=1e-6, err_msg=label)
    np.testing.assert_allclose(res["summary.fixed"]["mean"], mu[:1], rtol=1e-7)
    np.testing.assert_allclose(res["summary.fixed"]["sd"], np.sqrt(S[0, 0]), rtol=1e-6)
