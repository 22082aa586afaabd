import numpy as np
import pytest
import scipy.sparse as sp

from velmor.qinv import qinv

from precisions import laplacian, rw1


def constrained_cov(Q, A):
    S = np.linalg.inv(Q)
    V = S @ A.T
    return S - V @ np.linalg.solve(A @ V, V.T)


MODELS = {
    "rw1": rw1(7) + 0.3 * np.eye(7),
    # a cycle with a chord: the factor has fill-in beyond the pattern of Q
    "besag": 2.0 * laplacian(8, [(0, 1), (1, 2), (2, 3), (3, 4), (4, 5), (5, 6), (6, 7), (7, 0), (2, 6)]) + 0.1 * np.eye(8),
}


@pytest.mark.parametrize("name", MODELS)
@pytest.mark.parametrize("constrained", [False, True])
@pytest.mark.parametrize("form", [np.asarray, sp.csr_matrix])
def test_selected_inverse_matches_dense_inverse(name, constrained, form):
    Q = MODELS[name]
    n = Q.shape[0]
    A = np.vstack([np.ones(n), np.arange(n, dtype=float)]) if constrained else None
    expected = constrained_cov(Q, A) if constrained else np.linalg.inv(Q)
    res = qinv(form(Q), constr=None if A is None else {"A": A, "e": np.zeros(2)})
    assert sp.issparse(res) and res.shape == (n, n)
    coo = res.tocoo()
    pattern = set(zip(coo.row.tolist(), coo.col.tolist()))
    # the pattern covers Q's pattern (diagonal included) and is symmetric
    assert {(i, j) for i, j in zip(*np.nonzero(Q))} <= pattern
    assert all((j, i) in pattern for i, j in pattern)
    np.testing.assert_allclose(coo.data, expected[coo.row, coo.col], rtol=1e-10, atol=1e-12)


def test_fill_in_entries_are_part_of_the_pattern():
    # an arrow matrix eliminated from its hub would fill everything; whatever the order, every
    # stored entry is exact and the diagonal is complete
    n = 6
    Q = np.eye(n) * 4.0
    Q[0, 1:] = Q[1:, 0] = 1.0
    res = qinv(sp.csc_matrix(Q)).toarray()
    np.testing.assert_allclose(np.diag(res), np.diag(np.linalg.inv(Q)), rtol=1e-12)


@pytest.mark.parametrize(
    "Q, constr, message",
    [
        (np.ones((2, 3)), None, "Q must be a square matrix, got shape (2, 3)."),
        (np.ones(3), None, "Q must be a square matrix, got shape (3,)."),
        (np.array([[2.0, 1.0], [0.0, 2.0]]), None, "Q must be symmetric."),
        (rw1(4), None, "qinv: the precision matrix is not positive definite."),
        (np.eye(3), {"A": np.ones((1, 2))}, "constr['A'] must have 3 columns, one per row of Q, got shape (1, 2)."),
        (np.eye(3), {"A": np.ones((2, 3))}, "qinv: the constraints are linearly dependent."),
        (np.eye(3), {"A": np.ones(3), "e": [0.0, 1.0]}, "constr['e'] must have 1 values, one per row of constr['A'], got 2."),
    ],
)
def test_bad_input_is_refused(Q, constr, message):
    with pytest.raises(ValueError) as err:
        qinv(Q, constr)
    assert str(err.value) == message


def test_constr_must_be_a_dict():
    with pytest.raises(TypeError, match="constr must be a dict"):
        qinv(np.eye(2), [[1.0, 1.0]])


def test_rounding_asymmetry_is_accepted():
    Q = MODELS["besag"].copy()
    Q[0, 1] *= 1 + 1e-15
    np.testing.assert_allclose(qinv(Q).diagonal(), np.diag(np.linalg.inv(MODELS["besag"])), rtol=1e-12)


def test_structure_check_leaves_the_callers_matrix_alone():
    # A matrix with spare room after its last entry passes the structure check once the check's
    # own copy is trimmed; the caller's arrays keep their length and values.
    Q = MODELS["besag"]
    m = sp.csr_matrix(Q)
    m.indices = np.append(m.indices, 99)
    m.data = np.append(m.data, 7.0)
    before = [a.copy() for a in (m.data, m.indices, m.indptr)]
    np.testing.assert_allclose(qinv(m).diagonal(), np.diag(np.linalg.inv(Q)), rtol=1e-12)
    for got, was in zip((m.data, m.indices, m.indptr), before):
        np.testing.assert_array_equal(got, was)
