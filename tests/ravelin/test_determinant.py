import math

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
    with pytest.raises(ValueError, match=rf"but Q has {count} components whose precision is singular .*"
                                         r"use adjust_for_con_comp=True \(one row per component\)\.$"):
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


RW2 = np.diff(np.eye(10), 2, axis=0).T @ np.diff(np.eye(10), 2, axis=0)
RW2_MEAN_DIAGONAL = float(np.mean(np.diag(RW2)))


@pytest.mark.parametrize("adjust", [True, False])
@pytest.mark.parametrize("Q, first", [(RW2, 0), (with_islands(RW2, [0]), 1)], ids=["rw2", "rw2 after an island"])
def test_component_with_two_null_directions_is_refused(Q, first, adjust):
    # The constant and the linear trend: one sum-to-zero row leaves the trend free, and the result
    # was log(jitter) plus the rest (-14.3, -5.5 or 1.49 as eps varied).
    with pytest.raises(ValueError, match=rf"^Q has a component of 10 nodes \(the first is node {first}\) whose "
                                         r"precision has 2 null directions, and a sum-to-zero row removes only one "
                                         r"of them, so the log-determinant on the free subspace is not finite; give "
                                         r"constraints that span the null space as constr\.$"):
        rv.sparse_det_bym(Q, adjust_for_con_comp=adjust)


@pytest.mark.parametrize("factor", [0.5, 2.0, 1e5])
def test_null_directions_are_those_within_the_default_jitter(factor):
    # RW2 + delta I has the eigenvalue delta twice. Below the scaling's default jitter
    # (2^-26 times the mean diagonal) a constrained variance would only reflect the jitter, and
    # the direction counts as null; above it the determinant is the dense one of the jittered
    # matrix that the function defines.
    delta = factor * 2.0**-26 * RW2_MEAN_DIAGONAL
    Q = RW2 + delta * np.eye(10)
    if factor < 1:
        with pytest.raises(ValueError, match="has 2 null directions"):
            rv.sparse_det_bym(Q)
        return
    jittered = Q + 0.01 * 2.0**-26 * np.mean(np.diag(Q)) * np.eye(10)
    assert rv.sparse_det_bym(Q) == pytest.approx(dense_bym.log_det(jittered, np.ones(10)), abs=1e-6)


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


class FakeSampler:
    def __init__(self, logdens=-3.0):
        self.logdens, self.calls = logdens, []

    def __call__(self, *args, **kwargs):
        assert args == ()
        self.calls.append(kwargs)
        return {"logdens": np.array([self.logdens])}


@pytest.fixture
def sampler(monkeypatch):
    fake = FakeSampler()
    monkeypatch.setattr(velmor.sampling, "keld_qsample", fake)
    return fake


def test_engine_call_and_formula(sampler):
    Q = laplacian(4, [(0, 1), (1, 2), (2, 3)])
    before = Q.copy()
    got = rv.sparse_det_bym(Q, eps=0.5)
    (call,) = sampler.calls
    assert list(call) == ["Q", "sample", "constr", "num_threads"]
    np.testing.assert_array_equal(call["Q"], before + 0.5 * np.mean(np.diag(before)) * np.eye(4))
    np.testing.assert_array_equal(call["sample"], np.zeros((4, 1)))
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
def test_rank_deficiency(sampler, kwargs, rankdef):
    Q = laplacian(4, [(0, 1), (2, 3)])
    got = rv.sparse_det_bym(Q, **kwargs)
    assert got == pytest.approx(2.0 * (-3.0 + (4 - rankdef) / 2.0 * LOG2PI), abs=1e-14)


def test_given_one_row_over_several_components_stays_the_callers(sampler):
    constr = {"A": np.ones((1, 7)), "e": np.zeros(1)}
    rv.sparse_det_bym(TWO_COMPONENTS, adjust_for_con_comp=False, constr=constr)
    (call,) = sampler.calls
    assert call["constr"] is constr


def test_zero_mean_diagonal_gets_no_jitter_and_log_false_overflows(sampler):
    Q = np.array([[1.0, 2.0], [2.0, -1.0]])
    rv.sparse_det_bym(Q)
    np.testing.assert_array_equal(sampler.calls[0]["Q"], Q)
    sampler.logdens = 400.0
    with pytest.raises(OverflowError):
        rv.sparse_det_bym(np.eye(2), log=False)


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


def test_missing_sampling_module_is_an_import_error(monkeypatch):
    monkeypatch.delattr(velmor.sampling, "keld_qsample")
    with pytest.raises(ImportError, match="cannot import name 'keld_qsample'"):
        rv.sparse_det_bym(np.eye(2))
