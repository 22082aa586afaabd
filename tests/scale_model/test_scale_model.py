import numpy as np
import pytest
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
        (rw2(6) - 1e-3 * np.eye(6), {"A": np.vstack([np.ones(6), np.arange(6.0)])},
         "is not positive semi-definite: a component of 6 nodes (the first is node 0) has a negative eigenvalue"),
    ],
    ids=["rw2, default rows", "rw2 plus 11'/n", "rw2, one given row", "indefinite"],
)
def test_null_directions_the_rows_leave_free_are_refused(Q, constr, message):
    # The default rows span the null space of a graph Laplacian, not that of a second-order walk:
    # the trend's variance was 1 / jitter.
    with pytest.raises(ValueError) as err:
        scale_model(Q, constr=constr)
    assert str(err.value).startswith("`Q` " + message)


def rw2_graph(n):
    D = sp.diags([np.ones(n - 2), -2 * np.ones(n - 2), np.ones(n - 2)], [0, 1, 2], shape=(n - 2, n), format="csc")
    return (D.T @ D).tocsc()


@pytest.mark.parametrize("n", [500, 5_000, 20_000])
def test_second_order_walk_under_its_null_space(n):
    # The constant and the trend as rows: the scaling of the walk, which velmor.utils.keld_rw
    # computes from the walk's own integer factor. The smallest eigenvalue left, about (pi / n)^4,
    # carries the rounding of the factor's pivots, 4 eps (k + 1) |Q| with k = 2 for this band:
    # within it at 500 and 5,000 nodes; at 20,000 it is below it, and the walk is numerically
    # singular beyond its two null directions, which is refused.
    import velmor.utils as u

    R = rw2_graph(n)
    constr = {"A": np.vstack([np.ones(n), np.arange(n, dtype=float)]), "e": np.zeros(2)}
    smallest = (np.pi / n) ** 4
    band = 4 * np.finfo(float).eps * 3 * 16
    if smallest < band:
        with pytest.raises(ValueError, match=rf"^`Q` has a component of {n} nodes \(the first is node 0\) whose "
                                             r"precision has \d+ null directions, and the rows of constr leave"):
            scale_model_internal(R, constr=constr)
        return
    factor = u.keld_rw(n, order=2, scale_model=True).tocsc()[0, 0] / R[0, 0]
    scaled = [scale_model_internal(R, constr=constr, eps=eps)["Q"] for eps in [0.0, 2.0**-26, 1e-3]]
    for Q in scaled[1:]:
        assert (Q != scaled[0]).nnz == 0
    assert scaled[0][0, 0] / R[0, 0] == pytest.approx(factor, rel=band / smallest)
