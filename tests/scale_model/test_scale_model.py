import numpy as np
import pytest
import scipy.linalg
import scipy.sparse as sp

from velmor.scale_model import scale_model, scale_model_internal

from precisions import laplacian, path_pinv_diagonal, rw1


def geometric_mean(v):
    return float(np.exp(np.mean(np.log(v))))


# Intrinsic models whose null space is one constant per connected component: the constrained
# variances are the diagonal of the pseudo-inverse.
MODELS = {
    "rw1": rw1(5),
    "besag connected": laplacian(5, [(0, 1), (1, 2), (2, 0), (2, 3), (3, 4)]),
    "besag two components": laplacian(6, [(0, 1), (1, 2), (3, 4), (4, 5), (3, 5)]),
}


@pytest.mark.parametrize("name", MODELS)
@pytest.mark.parametrize("form", [np.asarray, sp.csc_matrix])
def test_scaling_matches_the_pseudo_inverse(name, form):
    R = MODELS[name]
    factor = geometric_mean(np.diag(np.linalg.pinv(R)))
    res = scale_model_internal(form(R))
    assert list(res) == ["Q", "var"]
    Qs = res["Q"].toarray() if sp.issparse(res["Q"]) else res["Q"]
    assert sp.issparse(res["Q"]) == sp.issparse(form(R))
    np.testing.assert_allclose(Qs, factor * R, rtol=1e-6)
    np.testing.assert_allclose(res["var"], np.diag(np.linalg.pinv(factor * R)), rtol=1e-6)
    assert geometric_mean(res["var"]) == pytest.approx(1.0, abs=1e-12)


def test_rw1_factor_closed_form():
    # for n = 5 the pseudo-inverse diagonal is 6/5, 3/5, 2/5, 3/5, 6/5
    Qs = scale_model(rw1(5))
    assert Qs[0, 0] == pytest.approx((648 / 3125) ** 0.2, rel=1e-6)


def test_given_constraints_replace_the_default():
    # rw2 on 6 nodes: its null space (constant and linear trend) must be given
    D = np.diff(np.eye(6), n=2, axis=0)
    R = D.T @ D
    A = np.vstack([np.ones(6), np.arange(6.0)])
    res = scale_model_internal(R, constr={"A": A, "e": [0.0, 0.0]})
    expected = np.diag(np.linalg.pinv(R))
    np.testing.assert_allclose(res["var"] * geometric_mean(expected), expected, rtol=1e-5)


def test_input_is_not_changed():
    R = rw1(4)
    before = R.copy()
    scale_model(R)
    np.testing.assert_array_equal(R, before)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"Q": np.ones((2, 3))}, ValueError, "Q must be a square matrix, got shape (2, 3)."),
        ({"Q": np.array([[1.0, -1.0], [0.0, 1.0]])}, ValueError, "Q must be symmetric."),
        ({"Q": rw1(3), "eps": -1.0}, ValueError, "eps must be a finite number >= 0, got -1.0."),
        ({"Q": rw1(3), "constr": {"A": np.ones((1, 4))}}, ValueError, "constr['A'] must have 3 columns, one per row of Q, got shape (1, 4)."),
        ({"Q": rw1(3), "eps": "x"}, TypeError, None),
    ],
)
def test_bad_input_is_refused(kwargs, error, message):
    with pytest.raises(error) as err:
        scale_model(**kwargs)
    if message is not None:
        assert str(err.value) == message


def path_graph(n):
    """The Laplacian of a path of n nodes and unit weights, sparse."""
    return sp.diags([-np.ones(n - 1), np.r_[1.0, 2 * np.ones(n - 2), 1.0], -np.ones(n - 1)], [-1, 0, 1], format="csc")


def ring_graph(n):
    return sp.diags([-np.ones(n - 1), -np.ones(n - 1), [-1.0], [-1.0], 2 * np.ones(n)], [1, -1, n - 1, 1 - n, 0], format="csc")


@pytest.mark.parametrize(
    "Q, want",
    [
        (path_graph(5_000), path_pinv_diagonal(5_000)),
        (path_graph(20_000), path_pinv_diagonal(20_000)),
        (ring_graph(40_000), np.full(40_000, (40_000**2 - 1) / (12 * 40_000))),
    ],
    ids=["path of 5,000", "path of 20,000", "ring of 40,000"],
)
def test_long_walks_scale_to_their_closed_form_whatever_eps(Q, want):
    # The jitter (eps times the mean diagonal) competed with the smallest eigenvalue left, which
    # falls as n^-2: 4 % off at 5,000 nodes and 14 % at 10,000 with the default eps.
    factor = geometric_mean(want)
    for eps in [0.0, 1e-12, 2.0**-26, 1e-3]:
        res = scale_model_internal(Q, eps=eps)
        np.testing.assert_allclose(res["var"], want / factor, rtol=1e-9)
        assert res["Q"][0, 0] == pytest.approx(factor * Q[0, 0], rel=1e-9)


@pytest.mark.parametrize("eps", [1e-12, 2.0**-26, 1e-3])
def test_isolated_nodes_are_left_out_without_constraints(eps):
    # Each isolated node got the variance 1 / jitter, which entered the geometric mean: the scaled
    # ring moved with eps. Left out, they have no variance (NaN) and the ring scales as alone.
    ring = laplacian(6, [(i, (i + 1) % 6) for i in range(6)])
    Q = np.zeros((8, 8))
    kept = [0, 1, 3, 4, 5, 7]
    Q[np.ix_(kept, kept)] = ring
    alone = scale_model_internal(ring, eps=eps)
    res = scale_model_internal(Q, eps=eps)
    np.testing.assert_array_equal(res["Q"][np.ix_(kept, kept)], alone["Q"])
    np.testing.assert_array_equal(res["Q"][[2, 6]], 0.0)
    np.testing.assert_array_equal(res["var"][kept], alone["var"])
    assert np.isnan(res["var"][[2, 6]]).all()
    assert geometric_mean(np.diag(np.linalg.pinv(ring))) == pytest.approx(alone["Q"][0, 0] / 2.0, rel=1e-12)


def rw2(n):
    D = np.diff(np.eye(n), n=2, axis=0)
    return D.T @ D


@pytest.mark.parametrize(
    "Q, constr, message",
    [
        (rw2(10), None, "has a component of 10 nodes (the first is node 0) whose precision has 2 null directions, "
                        "and its sum-to-zero row leaves 1 of them free"),
        (rw2(10) + np.ones((10, 10)) / 10, None, "has a component of 10 nodes (the first is node 0) whose precision "
                                                 "has 1 null direction, and its sum-to-zero row leaves it free"),
        (rw2(10), {"A": np.ones((1, 10))}, "has a component of 10 nodes (the first is node 0) whose precision has 2 "
                                           "null directions, and the rows of constr leave 1 of them free"),
        (rw2(6) - 1e-3 * np.eye(6), None, "has a component of 6 nodes (the first is node 0) whose precision has a "
                                          "negative direction beyond rounding, and its sum-to-zero row leaves it free "
                                          "(it is not positive definite on the subspace that the constraints leave)"),
        (rw2(6) - 1.0 * np.eye(6), {"A": np.vstack([np.ones(6), np.arange(6.0)])},
         "is not positive semi-definite: a component of 6 nodes (the first is node 0) has a negative eigenvalue"),
    ],
    ids=["rw2, default rows", "rw2 plus 11'/n", "rw2, one given row", "negative where the row leaves", "indefinite"],
)
def test_null_directions_the_rows_leave_free_are_refused(Q, constr, message):
    # The default rows span the null space of a graph Laplacian, not that of a second-order walk:
    # the trend's variance was 1 / jitter.
    with pytest.raises(ValueError) as err:
        scale_model(Q, constr=constr)
    assert str(err.value).startswith("`Q` " + message)


@pytest.mark.parametrize("scale", [1e-8, 1.0, 1e8])
def test_precision_negative_only_where_the_rows_remove_is_scaled(scale):
    # rw2 - I/1000 is negative along the constant and the trend, which the rows remove; on the
    # subspace they leave it is definite, and its constrained variances exist (it was refused).
    Q = scale * (rw2(6) - 1e-3 * np.eye(6))
    A = np.vstack([np.ones(6), np.arange(6.0)])
    V = scipy.linalg.null_space(A)
    var = np.diag(V @ np.linalg.solve(V.T @ Q @ V, V.T))
    factor = np.exp(np.mean(np.log(var)))
    res = scale_model_internal(Q, constr={"A": A, "e": [0.0, 0.0]})
    np.testing.assert_allclose(res["var"], var / factor, rtol=1e-12)
    np.testing.assert_allclose(res["Q"], factor * Q, rtol=1e-12)


def rw2_graph(n):
    D = sp.diags([np.ones(n - 2), -2 * np.ones(n - 2), np.ones(n - 2)], [0, 1, 2], shape=(n - 2, n), format="csc")
    return (D.T @ D).tocsc()


def walk_variances(n, chunk=500):
    """diag(D^+ D^+'), D the second differences of n nodes: the variances of a second-order walk
    under rows that span its null space {1, t}. Column k of D^+ is the hinge (t - k - 1)_+ (whose
    second differences are e_k) less its projection on {1, t}; every entry is a number of size n
    computed from integers, and the variances are sums of their squares."""
    t = np.arange(n, dtype=float)
    q1 = np.ones(n) / np.sqrt(n)
    q2 = (t - t.mean()) / np.linalg.norm(t - t.mean())
    var = np.zeros(n)
    for k0 in range(0, n - 2, chunk):
        X = np.maximum(0.0, t[:, None] - np.arange(k0, min(n - 2, k0 + chunk))[None, :] - 1.0)
        X -= np.outer(q1, q1 @ X) + np.outer(q2, q2 @ X)
        var += np.sum(X * X, axis=1)
    return var


@pytest.mark.parametrize("n", [500, 5_000, 9_000])
def test_second_order_walk_under_its_null_space(n):
    # The constant and the trend as rows. Its free subspace is conditioned as n^4 (6e14 at 9,000
    # nodes): factorised in double precision the variances were off by 1.7e-3 at 9,000 nodes and
    # the scaling factor by 5e-4. In double-double they are the walk's to rounding, whatever eps.
    want = walk_variances(n)
    factor = geometric_mean(want)
    R = rw2_graph(n)
    constr = {"A": np.vstack([np.ones(n), np.arange(n, dtype=float)]), "e": np.zeros(2)}
    results = [scale_model_internal(R, constr=constr, eps=eps) for eps in [0.0, 2.0**-26, 1e-3]]
    for res in results[1:]:
        assert (res["Q"] != results[0]["Q"]).nnz == 0
    np.testing.assert_allclose(results[0]["var"], want / factor, rtol=1e-9)
    assert results[0]["Q"][0, 0] / R[0, 0] == pytest.approx(factor, rel=1e-9)


@pytest.mark.parametrize(
    "rows, message",
    [
        (2, "is numerically singular beyond its null directions: a component of 20000 nodes (the first is node 0) has "
            "4 eigenvalues within the rounding of its factorisation, and the constraints remove 2 of them; the 2 left "
            "are not zero at the precision of its entries, but too small beside the largest for double precision to "
            "resolve, so the constrained quantities cannot be computed at this size."),
        (1, "has a component of 20000 nodes (the first is node 0) whose precision has 4 null directions, and the "
            "rows of constr leave 3 of them free, so its constrained variances do not exist"),
    ],
    ids=["null space removed", "trend left free"],
)
def test_walk_numerically_singular_beyond_its_null_space_says_so(rows, message):
    # At 20,000 nodes the smallest eigenvalues left, about (pi k / n)^4, are within what its
    # factorisation resolves beside |Q| = 16. With rows that span its null space the refusal said
    # that they leave a null direction free, which is false: the directions left are not null at
    # the precision of Q's (integer) entries. Where a row leaves the trend free, that is said.
    n = 20_000
    constr = {"A": np.vstack([np.ones(n), np.arange(n, dtype=float)])[:rows], "e": np.zeros(rows)}
    with pytest.raises(ValueError) as err:
        scale_model_internal(rw2_graph(n), constr=constr)
    assert str(err.value).startswith("`Q` " + message)
