import math
import sys

import numpy as np
import pytest
import scipy.linalg

import dense_bym
import velmor.ravelin as rv
import velmor.sampling
from precisions import laplacian, with_islands

LOG2PI = 1.8378770664093453


def pseudo_log_det(Q):
    ev = np.linalg.eigvalsh(Q)
    return float(np.sum(np.log(ev[ev > 1e-9 * ev.max()])))


@pytest.mark.parametrize(
    "Q",
    [
        laplacian(5, [(0, 1), (1, 2), (2, 3), (3, 4), (4, 0), (0, 2)]),
        laplacian(7, [(0, 1), (1, 2), (3, 4), (4, 5), (5, 6), (6, 3)]),  # two components
        3.5 * laplacian(6, [(0, 1), (1, 2), (2, 3), (3, 4), (4, 5)]),
    ],
    ids=["connected", "two components", "scaled path"],
)
def test_constrained_log_det_is_the_pseudo_determinant(Q):
    # One sum-to-zero row per component spans the null space of a Laplacian: the determinant
    # on the free subspace is the product of the non-zero eigenvalues.
    assert rv.sparse_det_bym(Q) == pytest.approx(pseudo_log_det(Q), abs=1e-5)
    assert rv.sparse_det_bym(Q, log=False) == pytest.approx(math.exp(pseudo_log_det(Q)), rel=1e-5)


RING = laplacian(6, [(i, (i + 1) % 6) for i in range(6)])
LATTICE = laplacian(9, [(0, 1), (1, 2), (3, 4), (4, 5), (6, 7), (7, 8), (0, 3), (3, 6), (1, 4), (4, 7), (2, 5), (5, 8)])


@pytest.mark.parametrize("Q, at", [(RING, [2]), (LATTICE, [0, 5])], ids=["ring", "lattice"])
@pytest.mark.parametrize(
    "kwargs",
    [{}, {"adjust_for_con_comp": False}, {"constr": "ones"}, {"constr": "ones", "rankdef": 1}],
    ids=["components", "one row", "given row", "given row and rankdef"],
)
def test_isolated_nodes_stay_out_of_the_log_determinant(Q, at, kwargs):
    # With its islands the determinant was dominated by log(jitter) (-20.8 against 1.79 for the
    # ring); they have no structured effect and leave it as it is.
    Qi = with_islands(Q, at)
    given = dict(kwargs)
    if given.get("constr") == "ones":
        given["constr"] = {"A": np.ones((1, len(Qi))), "e": [0.0]}
    assert rv.sparse_det_bym(Qi, **given) == pytest.approx(pseudo_log_det(Q), abs=1e-5)
    assert rv.sparse_det_bym(Qi, **given) == pytest.approx(rv.sparse_det_bym(Q), abs=1e-9)


TWO_COMPONENTS = laplacian(7, [(0, 1), (1, 2), (3, 4), (4, 5), (5, 6), (6, 3)])


@pytest.mark.parametrize(
    "Q, count",
    [
        (TWO_COMPONENTS, 2),
        (with_islands(TWO_COMPONENTS, [0, 4]), 2),
        (laplacian(7, [(0, 1), (2, 3), (4, 5), (5, 6)]), 3),
    ],
    ids=["two components", "two components and islands", "three components"],
)
def test_one_row_over_several_singular_components_is_refused(Q, count):
    # One sum-to-zero row leaves a null direction on the free subspace: the result was
    # log(jitter) plus the rest (-18.6, -9.4 or -2.5 as eps went from 1e-10 to 1e-3).
    with pytest.raises(ValueError, match=rf"^`Q` has {count} components with a singular precision \(the first node is "
                                         rf"\d+\) that have together {count} null directions, and the one sum-to-zero "
                                         rf"row of adjust_for_con_comp=False .* leaves {count - 1} of them free, so the "
                                         r"log-determinant on the free subspace does not exist"):
        rv.sparse_det_bym(Q, adjust_for_con_comp=False)


def test_one_row_beside_a_definite_component_is_the_determinant_on_the_free_subspace():
    # Only one component is singular: the one row leaves a free subspace (orthonormal basis V)
    # on which Q is definite, and the log-determinant is that of V' Q V.
    Q = laplacian(6, [(0, 1), (1, 2), (3, 4), (4, 5)]) + np.diag([0, 0, 0, 1.0, 1.0, 1.0])
    V = scipy.linalg.null_space(np.ones((1, 6)))
    assert rv.sparse_det_bym(Q, adjust_for_con_comp=False) == pytest.approx(np.linalg.slogdet(V.T @ Q @ V)[1], abs=1e-6)


def ring_with_unit_islands(islands):
    """scale_model_bym of a five-node ring with `islands` nodes without neighbours: the islands come
    back as nodes of unit variance (1 on the diagonal). Also the ring's indicator row."""
    at = [1, 4, 7][:islands]
    Q = rv.scale_model_bym(with_islands(laplacian(5, [(i, (i + 1) % 5) for i in range(5)]), at))
    ring = np.ones(len(Q))
    ring[at] = 0.0
    return Q, ring


@pytest.mark.parametrize("islands", [0, 1, 3])
@pytest.mark.parametrize("form", ["components", "one row", "given 2-D A", "given 1-D A"])
def test_rank_deficiency_is_the_number_of_rows_applied(islands, form):
    # The one row of adjust_for_con_comp=False took the rank deficiency cc_n1 + 1, as if each
    # unit-variance island were a null direction, and a 1-D A its length: k log(2 pi) too low.
    Q, ring = ring_with_unit_islands(islands)
    n = len(Q)
    kwargs, A = {
        "components": ({}, ring),
        "one row": ({"adjust_for_con_comp": False}, np.ones(n)),
        "given 2-D A": ({"constr": {"A": np.ones((1, n)), "e": [0.0]}}, np.ones(n)),
        "given 1-D A": ({"constr": {"A": np.ones(n), "e": [0.0]}}, np.ones(n)),
    }[form]
    assert rv.sparse_det_bym(Q, **kwargs) == pytest.approx(dense_bym.log_det(Q, A), abs=1e-6)


@pytest.mark.parametrize("shape", dense_bym.SHAPES)
@pytest.mark.parametrize("scale", [1e-8, 1.0, 1e8])
def test_log_determinant_is_the_dense_one_and_does_not_move_with_eps(shape, scale):
    # The jitter moved these with eps, and the strong edges and weak joins were refused as having
    # two null directions. The log-determinant on the free subspace of the component rows is the
    # dense one within what rounding allows (a relative n eps cond(V'QV) of each eigenvalue).
    Q = scale * dense_bym.SHAPES[shape]()
    kept = np.setdiff1d(np.arange(len(Q)), dense_bym.islands(Q))
    block = Q[np.ix_(kept, kept)]
    A = dense_bym.component_rows(block)
    got = {rv.sparse_det_bym(Q, eps=eps) for eps in [0.0, 1e-12, 0.01 * 2.0**-26, 1e-3]}
    assert len(got) == 1
    assert got.pop() == pytest.approx(dense_bym.log_det(block, A), abs=len(Q) * dense_bym.conditioning_tolerance(block, A))


@pytest.mark.parametrize("seed", range(10))
@pytest.mark.parametrize("scale", [1e-8, 1.0, 1e8])
def test_trees_with_weights_over_thirteen_orders_have_their_closed_form(seed, scale):
    # The weighted matrix-tree theorem: log|V'LV| = log n + the sum of log w over the edges. The
    # stored diagonal holds a weight of 1e-9 beside one of 1e4 only to its rounding; eliminated on
    # the weights, each pivot is a sum of positive numbers, a few ulps of itself.
    n = 30
    L, edges = dense_bym.random_tree(n, seed)
    weights = scale * np.array([w for _, _, w in edges])
    assert rv.sparse_det_bym(scale * L) == pytest.approx(np.log(n) + np.sum(np.log(weights)), rel=1e-13, abs=1e-12)


@pytest.mark.parametrize("weight", [1e-10, 1e-12, 1e-13, 1e-15])
def test_rings_joined_by_a_weak_edge_have_the_determinant_of_their_weights(weight):
    # Off by up to 0.12 at 1e-15, where the stored diagonal 2 + 1e-15 is 2: exact fractions of the
    # weights' Laplacian are the reference.
    L = dense_bym.weighted_laplacian(16, dense_bym.ring_edges(8) + dense_bym.ring_edges(8, 8) + [(0, 8, weight)])
    want, _ = dense_bym.exact_sum_to_zero(dense_bym.exact_matrix(L, from_weights=True), variances=False)
    assert rv.sparse_det_bym(L) == pytest.approx(want, abs=1e-12)


@pytest.mark.parametrize("seed", range(20))
def test_laplacians_kept_in_single_precision_have_the_determinant_of_their_weights(seed):
    # Refused for 8 of these 20 as not positive semi-definite, where the constrained determinant
    # exists: the one slightly negative direction of the stored matrix is the constant.
    for Q in dense_bym.single_precision_laplacians(dense_bym.delaunay_weights(200, seed)).values():
        L = dense_bym.laplacian_of_weights(Q)
        want = np.linalg.slogdet(L + 1.0 / len(L))[1]  # the pseudo-determinant of a connected L
        assert rv.sparse_det_bym(Q) == pytest.approx(want, abs=1e-9)
        assert rv.sparse_det_bym(Q, constr={"A": np.ones((1, len(Q))), "e": [0.0]}) == pytest.approx(want, abs=1e-9)


@pytest.mark.parametrize("n", [2_000, 5_000])
def test_long_path_has_the_determinant_of_its_spanning_tree(n):
    # A path of unit weights is its own spanning tree: log|V'LV| = log n. It was refused from about
    # 18,200 nodes, and the jitter moved it before.
    W = np.eye(n, k=1) + np.eye(n, k=-1)
    assert rv.sparse_det_bym(rv.ravelin_Q(W)) == pytest.approx(np.log(n), abs=1e-9 * n)


@pytest.mark.parametrize(
    "Q, nulls, left",
    [
        (dense_bym.rw2(10) + np.ones((10, 10)) / 10, "1 null direction", "it"),
        (np.abs(dense_bym.ring_laplacian(8)), "1 null direction", "it"),
        (dense_bym.rw2(10), "2 null directions", "1 of them"),
    ],
    ids=["rw2 plus 11'/n", "signless ring", "rw2"],
)
@pytest.mark.parametrize("eps", [1e-12, 1e-3])
def test_null_direction_the_row_leaves_free_is_refused(Q, nulls, left, eps):
    # The centred trend of rw2 + 11'/n and the alternating vector of the signless even ring sum
    # to zero: the sum-to-zero row leaves them free, and the result was the jitter's (-14.3, -5.5
    # or 1.49 as eps moved).
    with pytest.raises(ValueError, match=rf"^`Q` has a component of {len(Q)} nodes \(the first is node 0\) whose "
                                         rf"precision has {nulls}, and its sum-to-zero row leaves {left} free, so the "
                                         r"log-determinant on the free subspace does not exist; give constraints that "
                                         r"span the null space as constr\.$"):
        rv.sparse_det_bym(Q, eps=eps)


RW2 = np.diff(np.eye(10), 2, axis=0).T @ np.diff(np.eye(10), 2, axis=0)
RW2_MEAN_DIAGONAL = float(np.mean(np.diag(RW2)))


@pytest.mark.parametrize("adjust", [True, False])
@pytest.mark.parametrize("Q, first", [(RW2, 0), (with_islands(RW2, [0]), 1)], ids=["rw2", "rw2 after an island"])
def test_component_with_two_null_directions_is_refused(Q, first, adjust):
    # The constant and the linear trend: one sum-to-zero row leaves the trend free, and the result
    # was log(jitter) plus the rest (-14.3, -5.5 or 1.49 as eps varied).
    with pytest.raises(ValueError, match=rf"^`Q` has a component of 10 nodes \(the first is node {first}\) whose "
                                         r"precision has 2 null directions, and .* leaves 1 of them free, so the "
                                         r"log-determinant on the free subspace does not exist; give constraints that "
                                         r"span the null space as constr\.$"):
        rv.sparse_det_bym(Q, adjust_for_con_comp=adjust)


RW2_EIGENVALUES = np.linalg.eigvalsh(RW2)[2:]  # the eight above its two null directions


@pytest.mark.parametrize("factor", [1e-12, 1e-4, 0.5, 2.0, 1e5])
def test_nearly_intrinsic_walk_is_its_exact_determinant_whatever_eps(factor):
    # RW2 + delta I: on the free subspace of the sum-to-zero row the centred trend has the
    # eigenvalue delta, the rest those of RW2 plus delta, so log|V'QV| = log delta + sum
    # log(lambda + delta). The result once followed the jitter (eps times the mean diagonal) and,
    # below 2^-26 times it, was refused. Below rounding (4 eps n |Q|) the trend is null: refused.
    delta = factor * 2.0**-26 * RW2_MEAN_DIAGONAL
    Q = RW2 + delta * np.eye(10)
    norm = np.abs(Q).sum(axis=1).max()
    if delta < 4 * np.finfo(float).eps * 10 * norm:
        for eps in [0.0, 1e-10, 1e-3]:
            with pytest.raises(ValueError, match="has 2 null directions, and its sum-to-zero row leaves 1 of them free"):
                rv.sparse_det_bym(Q, eps=eps)
        return
    got = {rv.sparse_det_bym(Q, eps=eps) for eps in [0.0, 1e-10, 2.0**-26, 1e-3]}
    assert len(got) == 1
    exact = np.log(delta) + np.sum(np.log(RW2_EIGENVALUES + delta))
    # the smallest eigenvalue carries the rounding of Q: a relative n eps |Q| / delta
    assert got.pop() == pytest.approx(exact, abs=4 * np.finfo(float).eps * 10 * norm / delta + 1e-12)


def test_constraints_that_span_the_null_space_give_its_determinant():
    # What the refusal points to: the constant and the trend given as constr.
    A = np.vstack([np.ones(10), np.arange(10.0)])
    got = rv.sparse_det_bym(RW2, constr={"A": A, "e": [0.0, 0.0]})
    assert got == pytest.approx(dense_bym.log_det(RW2, A), abs=1e-6)


def test_matrix_of_islands_only_has_the_empty_determinant():
    assert rv.sparse_det_bym(np.zeros((3, 3))) == 0.0
    assert rv.sparse_det_bym(np.zeros((3, 3)), log=False) == 1.0


def test_positive_definite_matrix_without_rank_deficiency():
    Q = laplacian(4, [(0, 1), (1, 2), (2, 3)]) + np.eye(4)
    A = np.array([[1.0, 0.0, 0.0, 0.0]])
    # conditioning on x_0 = 0 leaves the precision block of the other nodes
    got = rv.sparse_det_bym(Q, constr={"A": A, "e": [0.0]}, eps=0.0)
    assert got == pytest.approx(np.linalg.slogdet(Q[1:, 1:])[1], abs=1e-10)


@pytest.mark.parametrize(
    "kwargs, rows, rankdef",
    [
        ({}, 2, 2),  # from the components: the path 0-1 and the pair 2-3
        ({"rankdef": 0}, 2, 0),
        ({"rankdef": 2.9}, 2, 2),
        ({"constr": {"A": [[1.0, 1, 0, 0], [0, 0, 1, 1], [1, 0, 1, 0]], "e": np.zeros(3)}}, 3, 3),
        ({"constr": {"A": [[1.0, 1, 0, 0], [0, 0, 1, 1]]}, "rankdef": 1, "adjust_for_con_comp": "ignored"}, 2, 1),
    ],
)
def test_rank_deficiency_moves_the_result_by_log_two_pi(kwargs, rows, rankdef):
    # log|Q|* = 2 (logdens + (n - rankdef)/2 log(2 pi)) with logdens the log density of the zero
    # sample on the free subspace: a rankdef other than the rows applied moves it by whole log(2 pi).
    Q = laplacian(4, [(0, 1), (2, 3)]) + np.diag([0.0, 0.0, 0.0, 0.0])
    A = np.asarray(kwargs.get("constr", {"A": [[1.0, 1, 0, 0], [0, 0, 1, 1]]})["A"])
    got = rv.sparse_det_bym(Q, **kwargs)
    V = scipy.linalg.null_space(A)
    dense = np.linalg.slogdet(V.T @ Q @ V)
    if rows > 2:  # the third row fixes a direction Q determines: the determinant of the rest
        assert dense[0] > 0
    assert got == pytest.approx(dense[1] + (rows - rankdef) * LOG2PI, abs=1e-9)


def test_asymmetric_matrix_is_refused():
    # The sampler refused it; the determinant needs a symmetric precision as much.
    with pytest.raises(ValueError, match=r"^`Q` must be symmetric\.$"):
        rv.sparse_det_bym(np.array([[2.0, -1.0], [0.0, 1.0]]))


@pytest.mark.parametrize("value", [np.nan, np.inf])
def test_entry_that_is_not_finite_is_refused(value):
    Q = laplacian(4, [(0, 1), (1, 2), (2, 3)])
    Q[2, 1] = Q[1, 2] = value
    with pytest.raises(ValueError, match=r"^`Q` holds a value that is not finite at \(1, 2\)\.$"):
        rv.sparse_det_bym(Q)


def test_constraint_without_rows_is_a_key_error():
    with pytest.raises(KeyError, match="'A'"):
        rv.sparse_det_bym(np.eye(2), constr={"e": [0.0]})


class Recorder:
    """keld_qsample in place of the sampler: records its calls and answers with a fixed log density."""

    def __init__(self, logdens=-3.0):
        self.logdens, self.calls = logdens, []

    def __call__(self, *args, **kwargs):
        assert args == ()
        self.calls.append(kwargs)
        return {"logdens": np.array([self.logdens])}


@pytest.fixture
def sampler(monkeypatch):
    fake = Recorder()
    monkeypatch.setattr(velmor.sampling, "keld_qsample", fake)
    return fake


@pytest.mark.parametrize("eps", [0.0, 0.5])
def test_sampler_call_and_formula(sampler, eps):
    # Q reaches the sampler as given, whatever eps: the jitter that once raised its diagonal set
    # the result wherever it was not negligible.
    Q = laplacian(4, [(0, 1), (1, 2), (2, 3)])
    before = Q.copy()
    got = rv.sparse_det_bym(Q, eps=eps)
    (call,) = sampler.calls
    assert list(call) == ["Q", "sample", "constr", "num_threads"]
    np.testing.assert_array_equal(call["Q"], before)
    assert call["Q"] is not Q
    assert call["sample"].shape == (4, 1) and call["sample"].dtype == np.float64 and not call["sample"].any()
    np.testing.assert_array_equal(call["constr"]["A"], np.ones((1, 4)))
    assert call["num_threads"] == "1:1"
    np.testing.assert_array_equal(Q, before)
    assert got == 2.0 * (-3.0 + (4 - 1) / 2.0 * LOG2PI)


@pytest.mark.parametrize(
    "kwargs, rankdef",
    [
        ({}, 2),  # from the components: the path 0-1 and the pair 2-3
        ({"rankdef": 0}, 0),
        ({"rankdef": 2.9}, 2),
        ({"constr": {"A": np.ones((3, 4)), "e": np.zeros(3)}}, 3),
        ({"constr": {"A": np.ones((3, 4))}, "rankdef": 1, "adjust_for_con_comp": "ignored"}, 1),
    ],
)
def test_rank_deficiency_in_the_formula(sampler, kwargs, rankdef):
    got = rv.sparse_det_bym(laplacian(4, [(0, 1), (2, 3)]), **kwargs)
    assert got == pytest.approx(2.0 * (-3.0 + (4 - rankdef) / 2.0 * LOG2PI), abs=1e-14)


def test_given_constraint_reaches_the_sampler_unchanged(sampler):
    constr = {"A": np.ones((1, 7)), "e": np.zeros(1)}
    rv.sparse_det_bym(TWO_COMPONENTS, adjust_for_con_comp=False, constr=constr)
    (call,) = sampler.calls
    assert call["constr"] is constr


def test_islands_leave_the_matrix_and_rows_sent_to_the_sampler(sampler):
    Q = with_islands(RING, [2])
    got = rv.sparse_det_bym(Q, constr={"A": np.stack([np.ones(7), np.eye(7)[2]]), "e": [0.0, 5.0]})
    (call,) = sampler.calls
    np.testing.assert_array_equal(call["Q"], RING)
    np.testing.assert_array_equal(call["constr"]["A"], np.ones((1, 6)))  # the row on the island alone is gone
    np.testing.assert_array_equal(call["constr"]["e"], [0.0])
    assert got == 2.0 * (-3.0 + (6 - 1) / 2.0 * LOG2PI)


def test_log_false_overflows(sampler):
    sampler.logdens = 400.0
    with pytest.raises(OverflowError):
        rv.sparse_det_bym(np.eye(2), log=False)


class SamplerFailed(Exception):
    pass


def failing_sampler(**kwargs):
    raise SamplerFailed("the run failed")


@pytest.mark.parametrize(
    "replacement, error, match",
    [
        (lambda **kwargs: {"sample": None}, KeyError, "logdens"),
        (lambda **kwargs: {"logdens": ["x"]}, ValueError, "could not convert"),
        (failing_sampler, SamplerFailed, "^the run failed$"),
    ],
    ids=["no logdens", "logdens not a number", "sampler fails"],
)
def test_sampler_result_and_errors_reach_the_caller(monkeypatch, replacement, error, match):
    monkeypatch.setattr(velmor.sampling, "keld_qsample", replacement)
    with pytest.raises(error, match=match):
        rv.sparse_det_bym(laplacian(3, [(0, 1), (1, 2)]))


@pytest.mark.parametrize(
    "at, message",
    [
        ([], "`Q` has a component of 10 nodes (the first is node 0) whose precision has 2 null directions, and the "
             "rows of constr leave 1 of them free, so the density on the constrained subspace does not exist."),
        ([0], "`Q` has a component of 10 nodes (the first is node 1) whose precision has 2 null directions, and the "
              "rows of constr leave 1 of them free, so the log-determinant on the free subspace does not exist; give "
              "constraints that span the null space as constr."),
    ],
    ids=["the sampler's refusal", "islands left out: the caller's node numbers"],
)
def test_given_rows_that_leave_a_null_direction_are_refused(at, message):
    # The sampler refuses in its own words; once islands are left out (which renumbers the nodes)
    # the refusal is made before the call, in the caller's numbering.
    Q = with_islands(RW2, at)
    with pytest.raises(ValueError) as err:
        rv.sparse_det_bym(Q, constr={"A": np.ones((1, len(Q))), "e": [0.0]})
    assert str(err.value) == message


def test_missing_sampler_is_an_import_error(monkeypatch):
    monkeypatch.delattr(velmor.sampling, "keld_qsample")
    with pytest.raises(ImportError, match="cannot import name 'keld_qsample' from 'velmor.sampling'"):
        rv.sparse_det_bym(np.eye(2))


def test_missing_sampling_module_is_an_import_error(monkeypatch):
    # The prior module loads without it; each call imports it again.
    monkeypatch.setitem(sys.modules, "velmor.sampling", None)
    with pytest.raises(ImportError, match="velmor.sampling"):
        rv.sparse_det_bym(np.eye(2))
    monkeypatch.undo()
    assert rv.sparse_det_bym(np.eye(2)) == pytest.approx(0.0, abs=1e-15)


def test_semi_definite_matrix_reaches_the_sampler_exact():
    # The sampler's own density on the subspace, unjittered: its log-determinant equals the dense
    # one of the ring's non-zero eigenvalues whatever eps is.
    logdens = velmor.sampling.keld_qsample(Q=RING, sample=np.zeros((6, 1)), constr={"A": np.ones((1, 6)), "e": [0.0]},
                                           num_threads="1:1")["logdens"][0]
    for eps in [0.0, 1e-3]:
        assert rv.sparse_det_bym(RING, eps=eps) == 2.0 * (logdens + 5 / 2.0 * LOG2PI)
    assert rv.sparse_det_bym(RING) == pytest.approx(pseudo_log_det(RING), abs=1e-12)


def test_log_false_overflows_beyond_the_largest_double():
    with pytest.raises(OverflowError):
        rv.sparse_det_bym(1e300 * np.eye(3), log=False)


class Dict(dict):
    pass


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"rankdef": "2"}, "Argument 'rankdef' has incorrect type (expected int, got str)"),
        ({"constr": Dict(A=np.ones((1, 2)))}, "Argument 'constr' has incorrect type (expected dict, got Dict)"),
        ({"eps": "x"}, None),
    ],
)
def test_argument_kinds(sampler, kwargs, message):
    with pytest.raises(TypeError) as err:
        rv.sparse_det_bym(np.eye(2), **kwargs)
    if message:
        assert str(err.value) == message
    assert sampler.calls == []
