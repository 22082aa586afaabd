import numpy as np
import pytest
import dense_bym
import velmor.ravelin as rv
from precisions import path_pinv_diagonal


def adjacency(n, edges):
    W = np.zeros((n, n))
    for i, j in edges:
        W[i, j] = W[j, i] = 1.0
    return W


def geometric_mean(v):
    return float(np.exp(np.mean(np.log(v))))


CONNECTED = rv.ravelin_Q(adjacency(5, [(0, 1), (1, 2), (2, 3), (3, 4), (4, 0), (1, 3)]))
TWO_COMPONENTS = rv.ravelin_Q(adjacency(7, [(0, 1), (1, 2), (2, 0), (3, 4), (4, 5), (5, 6)]))


@pytest.mark.parametrize("Q", [CONNECTED, TWO_COMPONENTS], ids=["connected", "two components"])
def test_whole_matrix_scaling_matches_the_pseudo_inverse(Q):
    # With one sum-to-zero row per component the constrained variances are the diagonal of the
    # pseudo-inverse (a single row would leave the second component's variances undefined).
    pinv_diag = np.diag(np.linalg.pinv(Q))
    factor = geometric_mean(pinv_diag)
    res = rv.scale_model_bym_internal(Q)
    np.testing.assert_allclose(res["Q"], factor * Q, rtol=1e-6)
    np.testing.assert_allclose(res["var"], pinv_diag / factor, rtol=1e-6)
    np.testing.assert_allclose(rv.scale_model_bym(Q), res["Q"])


def with_islands(Q, at):
    """Q with isolated nodes (zero rows and columns) inserted at the positions `at` of the result."""
    n = len(Q) + len(at)
    kept = [i for i in range(n) if i not in at]
    out = np.zeros((n, n))
    out[np.ix_(kept, kept)] = Q
    return out, kept


RING = rv.ravelin_Q(adjacency(8, [(i, (i + 1) % 8) for i in range(8)]))
LATTICE = rv.ravelin_Q(adjacency(9, [(0, 1), (1, 2), (3, 4), (4, 5), (6, 7), (7, 8), (0, 3), (3, 6), (1, 4), (4, 7),
                                     (2, 5), (5, 8)]))


@pytest.mark.parametrize("Q, at", [(RING, [3]), (LATTICE, [0, 5])], ids=["ring", "lattice"])
def test_isolated_nodes_change_nothing_else(Q, at):
    # An island has no structured effect: it is an iid node of unit variance, and the other nodes
    # are scaled as if it were not there (it stays out of the geometric mean).
    Qi, kept = with_islands(Q, at)
    res = rv.scale_model_bym_internal(Qi)
    factor = geometric_mean(np.diag(np.linalg.pinv(Q)))
    np.testing.assert_allclose(res["Q"][np.ix_(kept, kept)], factor * Q, rtol=1e-6)
    np.testing.assert_allclose(res["var"][kept], np.diag(np.linalg.pinv(Q)) / factor, rtol=1e-6)
    outside = np.ones(Qi.shape, dtype=bool)
    outside[np.ix_(kept, kept)] = False
    expected = np.zeros(Qi.shape)
    expected[at, at] = 1.0
    np.testing.assert_array_equal(res["Q"][outside], expected[outside])
    np.testing.assert_array_equal(res["var"][at], 1.0)
    np.testing.assert_array_equal(Qi[at], 0.0)  # the caller's matrix is untouched


def constrained_variances(Q, A, eps=1.4901161193847656e-08):
    """The diagonal of Cov(x | A x = 0) for x ~ N(0, (Q + eps mean(diag Q) I)^-1), by dense algebra."""
    S = np.linalg.inv(Q + eps * np.mean(np.diag(Q)) * np.eye(len(Q)))
    if len(A) == 0:
        return np.diag(S)
    return np.diag(S - S @ A.T @ np.linalg.inv(A @ S @ A.T) @ A @ S)


PATHS = rv.ravelin_Q(adjacency(6, [(0, 1), (1, 2), (3, 4), (4, 5)]))
RING_AND_UNIT_NODE = rv.ravelin_Q(adjacency(5, [(0, 1), (1, 2), (2, 3), (3, 0)])) + np.diag([0, 0, 0, 0, 1.0])


@pytest.mark.parametrize(
    "Q, A",
    [
        (PATHS + 0.5 * np.eye(6), [[1, 1, 1, 0, 0, 0], [0, 0, 0, 1, 1, 1]]),  # definite components
        (rv.ravelin_Q(adjacency(4, [(0, 1), (1, 2), (2, 3)])) + 0.001 * np.eye(4), [[1, 1, 1, 1]]),
        (np.eye(3), np.zeros((0, 3))),  # nodes without neighbours: no row, scaled by 1
        (PATHS + np.diag([0, 0, 0, 1.0, 1.0, 1.0]), [[1, 1, 1, 0, 0, 0], [0, 0, 0, 1, 1, 1]]),
        (RING_AND_UNIT_NODE, [[1, 1, 1, 1, 0]]),  # a node of unit variance is not tied to the ring
    ],
    ids=["two paths + I/2", "path + I/1000", "identity", "singular beside definite", "ring and a unit node"],
)
def test_a_row_for_every_component_of_two_or_more_nodes(Q, A):
    # The same rows whether a component's precision is singular or not: deciding that by a
    # tolerance made the scaling of L + delta I jump with delta and move with eps.
    var = constrained_variances(Q, np.array(A, dtype=float))
    factor = geometric_mean(var)
    res = rv.scale_model_bym_internal(Q)
    np.testing.assert_allclose(res["Q"], factor * Q, rtol=1e-6)
    np.testing.assert_allclose(res["var"], var / factor, rtol=1e-6)


DELTAS = [0.0, 1e-9, 1e-8, 1e-6, 1e-3]
EPS = [2.0**-26, 1e-9, 1e-6]


@pytest.mark.parametrize("kind", dense_bym.NEARLY_INTRINSIC)
@pytest.mark.parametrize("delta", DELTAS)
@pytest.mark.parametrize("eps", EPS)
def test_nearly_intrinsic_precisions_scale_as_their_dense_model(kind, delta, eps):
    # A tolerance decided whether L + delta I got its row, with a jitter of the same size: the
    # scaling moved with eps and jumped between delta 3e-9 and 5e-9. Under one row per component
    # the free subspace is far from singular and the jitter changes nothing that shows.
    Q = dense_bym.nearly_intrinsic(kind, delta)
    want_Q, want_var = dense_bym.scaled(Q)
    res = rv.scale_model_bym_internal(Q, eps=eps)
    np.testing.assert_allclose(res["Q"], want_Q, rtol=1e-5, atol=1e-12)
    np.testing.assert_allclose(res["var"], want_var, rtol=1e-5)
    np.testing.assert_array_equal(rv.scale_model_bym(Q, eps=eps), res["Q"])


@pytest.mark.parametrize("shape", dense_bym.SHAPES)
@pytest.mark.parametrize("scale", [1e-8, 1.0, 1e8])
def test_scaling_is_the_dense_one_and_does_not_move_with_eps(shape, scale):
    # The jitter (eps times the mean diagonal) set these results where it was not negligible beside
    # the smallest eigenvalue left: 42 % off for the walk with a ridge, 19 % for the strong edges,
    # 28 % and 36 % for the weak ring pairs, 2x for the islands with a ridge. Without it no
    # result moves with eps, and each is the dense one within what rounding allows.
    Q = scale * dense_bym.SHAPES[shape]()
    want_Q, want_var = dense_bym.scaled(Q)
    kept = np.setdiff1d(np.arange(len(Q)), dense_bym.islands(Q))
    block = Q[np.ix_(kept, kept)]
    rtol = dense_bym.conditioning_tolerance(block, dense_bym.component_rows(block))
    results = [rv.scale_model_bym_internal(Q, eps=eps) for eps in [0.0, 1e-12, 2.0**-26, 1e-3]]
    for res in results[1:]:
        np.testing.assert_array_equal(res["Q"], results[0]["Q"])
        np.testing.assert_array_equal(res["var"], results[0]["var"])
    np.testing.assert_allclose(results[0]["Q"], want_Q, rtol=rtol, atol=0)
    np.testing.assert_allclose(results[0]["var"], want_var, rtol=rtol)


@pytest.mark.parametrize("seed", range(10))
@pytest.mark.parametrize("scale", [1e-8, 1.0, 1e8])
def test_trees_with_weights_over_thirteen_orders_are_scaled(seed, scale):
    # A tree's constrained variances are diag(L^+), which its effective resistances give without
    # any factorisation, here in exact fractions. The pinned factorisation of the stored matrix
    # lost up to 2.4e-2 of the scaling factor (a test allowed 33 %): a weight of 1e-9 beside one
    # of 1e4 was held by the stored diagonal only to its rounding, and pivots were what
    # subtraction left of it. Eliminated on the weights, every quantity is a sum of positive
    # numbers: a few ulps per pivot, n of them.
    n = 30
    L, edges = dense_bym.random_tree(n, seed)
    want = dense_bym.exact_tree_pseudo_inverse_diagonal(n, [(i, j, scale * w) for i, j, w in edges])
    res = rv.scale_model_bym_internal(scale * L)
    factor = np.exp(np.mean(np.log(want)))
    np.testing.assert_allclose(res["var"], want / factor, rtol=1e-12)
    np.testing.assert_allclose(res["Q"], factor * scale * L, rtol=1e-12)


def two_rings(weight):
    """Two rings of 8 joined by one edge of `weight`, as a Laplacian summed in float64."""
    return dense_bym.weighted_laplacian(16, dense_bym.ring_edges(8) + dense_bym.ring_edges(8, 8) + [(0, 8, weight)])


@pytest.mark.parametrize("weight", [1e-10, 1e-12, 1e-13, 1e-15])
def test_rings_joined_by_a_weak_edge_are_scaled_for_their_weights(weight):
    # Off by 2e-5 / 2e-3 / 2e-2 at 1e-10 / 1e-12 / 1e-13, and refused at 1e-15 ("the constraints
    # fix a node"): the stored diagonal 2 + 1e-15 is 2, so the weak edge was lost from the pivots.
    # The Laplacian of the weights, in exact fractions, is the reference.
    L = two_rings(weight)
    _, want = dense_bym.exact_sum_to_zero(dense_bym.exact_matrix(L, from_weights=True))
    factor = np.exp(np.mean(np.log(want)))
    res = rv.scale_model_bym_internal(L)
    np.testing.assert_allclose(res["var"], np.array(want) / factor, rtol=1e-12)
    np.testing.assert_allclose(res["Q"], factor * L, rtol=1e-12)


@pytest.mark.parametrize("seed", range(20))
def test_laplacians_kept_in_single_precision_are_those_of_their_weights(seed):
    # 8 of these 20 were refused as not positive semi-definite: the row sums carry float32's
    # rounding, of either sign, so the stored matrix is slightly negative along the constant,
    # which the sum-to-zero row removes. Each is the Laplacian of the weights it stores, and it is
    # scaled as that Laplacian.
    for Q in dense_bym.single_precision_laplacians(dense_bym.delaunay_weights(200, seed)).values():
        L = dense_bym.laplacian_of_weights(Q)
        var = np.diag(np.linalg.inv(L + 1.0 / len(L))) - 1.0 / len(L)  # diag(L^+), L connected
        factor = np.exp(np.mean(np.log(var)))
        res = rv.scale_model_bym_internal(Q)
        np.testing.assert_allclose(res["var"], var / factor, rtol=1e-9)
        np.testing.assert_allclose(res["Q"], factor * L, rtol=1e-9, atol=0)


@pytest.mark.parametrize("n", [500, 3_000])
def test_long_path_scales_to_its_closed_form_whatever_eps(n):
    # The jitter competed with the smallest eigenvalue left, which falls as n^-2 (4 % off at
    # 5,000 nodes); the last round's threshold refused paths from about 18,200 nodes.
    want = path_pinv_diagonal(n)
    factor = geometric_mean(want)
    L = rv.ravelin_Q(np.eye(n, k=1) + np.eye(n, k=-1))
    for eps in [0.0, 2.0**-26, 1e-3]:
        res = rv.scale_model_bym_internal(L, eps=eps)
        np.testing.assert_allclose(res["var"], want / factor, rtol=1e-10)
        assert res["Q"][0, 0] == pytest.approx(factor, rel=1e-10)


@pytest.mark.parametrize(
    "Q, nulls, left",
    [
        (dense_bym.rw2(10) + np.ones((10, 10)) / 10, "1 null direction", "it"),
        (np.abs(dense_bym.ring_laplacian(8)), "1 null direction", "it"),
    ],
    ids=["rw2 plus 11'/n", "signless ring"],
)
def test_null_direction_that_sums_to_zero_is_refused(Q, nulls, left):
    # One null direction each, as a Laplacian has, but it sums to zero (the centred trend, the
    # alternating vector): the sum-to-zero row leaves it free, and the variances were the jitter's.
    with pytest.raises(ValueError, match=rf"^`Q` has a component of {len(Q)} nodes \(the first is node 0\) whose "
                                         rf"precision has {nulls}, and its sum-to-zero row leaves {left} free, so the "
                                         r"constrained variances of the scaled model do not exist"):
        rv.scale_model_bym_internal(Q)


RW2 = np.diff(np.eye(10), 2, axis=0).T @ np.diff(np.eye(10), 2, axis=0)


@pytest.mark.parametrize("adjust", [True, False])
@pytest.mark.parametrize("Q, first", [(RW2, 0), (with_islands(RW2, [0])[0], 1)], ids=["rw2", "rw2 after an island"])
def test_component_with_two_null_directions_is_refused(Q, first, adjust):
    # The constant and the linear trend: one sum-to-zero row leaves the trend free, and the
    # "variances" were those of the jitter (656454 or 9792 as eps went from 2^-26 to 1e-6).
    message = (rf"^`Q` has a component of 10 nodes \(the first is node {first}\) whose precision has 2 null "
               r"directions, and (its sum-to-zero row|the one sum-to-zero row of adjust_for_con_comp=False .*) "
               r"leaves 1 of them free, so the constrained variances of the "
               r"scaled model do not exist \(a BYM precision has one null direction per component, as a graph "
               r"Laplacian has\); scale other intrinsic models with velmor\.scale_model\.scale_model")
    with pytest.raises(ValueError, match=message):
        rv.scale_model_bym_internal(Q, adjust_for_con_comp=adjust)


def test_block_scaling_of_several_singular_components_is_refused():
    # One row over the block of two paths leaves one null direction: the variances would be
    # about 1 / jitter.
    with pytest.raises(ValueError, match=r"^`Q` has 2 components with a singular precision \(the first node is 0\) "
                                         r"that have together 2 null directions, .*adjust_for_con_comp=True.* leaves 1 "
                                         r"of them free"):
        rv.scale_model_bym_internal(PATHS, adjust_for_con_comp=False)


def test_block_scaling_leaves_isolated_nodes_alone():
    Q = rv.ravelin_Q(adjacency(5, [(0, 1), (1, 3), (3, 4)]))  # node 2 isolated
    res = rv.scale_model_bym_internal(Q, adjust_for_con_comp=False)
    idx = [0, 1, 3, 4]
    block = Q[np.ix_(idx, idx)]
    # one sum-to-zero row over the block: its constrained covariance
    var = dense_bym.constrained_variances(block, np.ones((1, 4)))
    factor = geometric_mean(var)
    np.testing.assert_allclose(res["Q"][np.ix_(idx, idx)], factor * block, rtol=1e-6)
    np.testing.assert_array_equal(res["Q"][2], 0.0)
    np.testing.assert_array_equal(res["Q"][:, 2], 0.0)
    assert np.isnan(res["var"][2])
    np.testing.assert_allclose(res["var"][idx], var / factor, rtol=1e-6)


class Recorder:
    """Stands in for scale_model_internal and records its calls."""

    def __init__(self, result):
        self.result, self.calls = result, []

    def __call__(self, Q, **kwargs):
        self.calls.append((Q, kwargs))
        return self.result


def test_whole_matrix_scaling_hands_back_the_routine_result(monkeypatch):
    result = {"Q": "scaled", "var": "v"}
    rec = Recorder(result)
    monkeypatch.setattr(rv, "scale_model_internal", rec)
    Q = TWO_COMPONENTS
    assert rv.scale_model_bym_internal(Q, eps=0) is result
    (got_Q, kwargs), = rec.calls
    assert got_Q is Q
    assert list(kwargs) == ["constr", "eps"]
    assert kwargs["eps"] == 0.0 and type(kwargs["eps"]) is float
    np.testing.assert_array_equal(kwargs["constr"]["A"], [[1, 1, 1, 0, 0, 0, 0], [0, 0, 0, 1, 1, 1, 1]])


def test_no_positive_diagonal_means_no_scaling(monkeypatch):
    rec = Recorder(None)
    monkeypatch.setattr(rv, "scale_model_internal", rec)
    Q = np.zeros((3, 3))
    res = rv.scale_model_bym_internal(Q, adjust_for_con_comp=False)
    assert rec.calls == []
    np.testing.assert_array_equal(res["Q"], Q)
    assert res["Q"] is not Q and np.isnan(res["var"]).all()


@pytest.mark.parametrize(
    "result, error, text",
    [([1], TypeError, "Expected dict, got list"), (None, TypeError, None)],
)
def test_routine_results_are_checked(monkeypatch, result, error, text):
    monkeypatch.setattr(rv, "scale_model_internal", Recorder(result))
    if result is None:
        assert rv.scale_model_bym_internal(CONNECTED) is None
        with pytest.raises(error):
            rv.scale_model_bym(CONNECTED)
    else:
        with pytest.raises(error) as err:
            rv.scale_model_bym_internal(CONNECTED)
        assert str(err.value) == text
