import numpy as np
import pytest

import velmor.ravelin as rv


def adjacency(n, edges):
    W = np.zeros((n, n))
    for i, j in edges:
        W[i, j] = W[j, i] = 1.0
    return W


@pytest.mark.parametrize(
    "graph, expected",
    [
        ([[0, 1, 0], [1, 0, 1], [0, 1, 0]], [[1, -1, 0], [-1, 2, -1], [0, -1, 1]]),
        ([[5, 1], [1, 0]], [[1, -1], [-1, 1]]),
        ([[0, 2], [2, 0]], [[2, -2], [-2, 2]]),
        ([[0, 1], [0, 0]], [[1, -1], [0, 0]]),
        ([[0, -1.5], [-1.5, 0]], [[-1.5, 1.5], [1.5, -1.5]]),
        (np.array([[False, True], [True, False]]), [[1, -1], [-1, 1]]),
        (np.zeros((0, 0)), np.zeros((0, 0))),
    ],
)
def test_laplacian(graph, expected):
    Q = rv.ravelin_Q(graph)
    assert Q.dtype == np.float64
    np.testing.assert_array_equal(Q, np.asarray(expected, dtype=float))
    np.testing.assert_array_equal(Q, np.diag(np.sum(np.asarray(graph, float) * (1 - np.eye(len(Q))), 1)) - np.asarray(graph, float) * (1 - np.eye(len(Q))))


def test_laplacian_leaves_the_input_alone_and_propagates_nan():
    g = np.array([[5.0, 1.0], [1.0, 0.0]])
    rv.ravelin_Q(g)
    assert g[0, 0] == 5.0
    Q = rv.ravelin_Q([[0, np.nan], [1, 0]])
    assert np.isnan(Q[0, 0]) and Q[1, 1] == 1.0


@pytest.mark.parametrize("bad", [3.0, [1.0, 2.0], np.ones((2, 3))])
def test_laplacian_needs_a_square_matrix(bad):
    with pytest.raises(ValueError):
        rv.ravelin_Q(bad)


@pytest.mark.parametrize(
    "n, entries, expected",
    [
        (6, [(0, 4), (4, 0), (4, 2), (2, 4), (1, 5), (5, 1)], [[0, 2, 4], [1, 5], [3]]),
        (5, [(0, 4), (4, 0), (4, 1), (1, 4)], [[0, 1, 4], [2], [3]]),
        (2, [(1, 0)], [[0], [1]]),  # rows are followed, not columns
        (2, [(0, 1)], [[0, 1]]),
        (0, [], []),
    ],
)
def test_components_follow_rows_in_order(n, entries, expected):
    Q = np.zeros((n, n))
    for i, j in entries:
        Q[i, j] = -1.0  # negative entries are edges too
    comps = rv._connected_components_from_Q(Q)
    assert [c.tolist() for c in comps] == expected
    assert all(c.dtype == np.int64 for c in comps)


def test_component_edge_rules():
    Q = np.array([[7.0, np.nan, 0.0], [np.nan, 0.0, np.inf], [0.0, 1.0, -3.0]])
    # NaN is no edge, infinity is one, the diagonal never is
    assert [c.tolist() for c in rv._connected_components_from_Q(Q)] == [[0], [1, 2]]


def test_component_search_handles_a_long_chain():
    n = 3000
    Q = np.zeros((n, n), dtype=np.float32)
    idx = np.arange(n - 1)
    Q[idx, idx + 1] = Q[idx + 1, idx] = 1
    (comp,) = rv._connected_components_from_Q(Q)
    assert comp.tolist() == list(range(n))


@pytest.mark.parametrize(
    "f, x, expected",
    [
        (rv._logit, 0.5, 0.0),
        (rv._logit, 0.0, -np.inf),
        (rv._logit, 1.0, np.inf),
        (rv._logit, 1.5, np.nan),
        (rv._expit, 0.0, 0.5),
        (rv._expit, -1000.0, 0.0),
        (rv._expit, 40.0, 1.0),
        (rv._expit, np.nan, np.nan),
    ],
)
def test_logit_and_expit(f, x, expected):
    with np.errstate(all="ignore"):
        got = f(x)
    assert isinstance(got, np.float64)
    np.testing.assert_equal(got, expected)


def test_logit_keeps_array_shapes_and_refuses_lists():
    p = np.array([[0.2, 0.5], [0.9, 0.7]])
    np.testing.assert_allclose(rv._logit(p), np.log(p / (1 - p)), rtol=1e-15)
    np.testing.assert_allclose(rv._expit(rv._logit(p)), p, rtol=1e-15)
    with pytest.raises(TypeError):
        rv._logit([0.5])
    with pytest.raises(TypeError):
        rv._expit([0.5])


@pytest.mark.parametrize(
    "A, columns",
    [(np.zeros((0, 3)), 3), (np.eye(3), 0), (np.array([[1.0, 1.0]]), 1), (np.array([[1.0, 2.0, 3.0], [2.0, 4.0, 6.0]]), 2)],
)
def test_nullspace_is_an_orthonormal_basis(A, columns):
    N = rv._nullspace(A)
    assert N.shape == (A.shape[1], columns)
    np.testing.assert_allclose(N.T @ N, np.eye(columns), atol=1e-12)
    if A.shape[0]:
        np.testing.assert_allclose(A @ N, 0.0, atol=1e-12)


def test_nullspace_of_a_row_of_ones():
    N = rv._nullspace(np.array([[1.0, 1.0]]))
    np.testing.assert_allclose(np.abs(N[:, 0]), [2**-0.5, 2**-0.5], rtol=1e-12)
    assert N[0, 0] * N[1, 0] < 0
    with pytest.raises(AttributeError):
        rv._nullspace([[1.0, 1.0]])


# Six nodes: the path 0-1-2, node 3 alone, the pair 4-5.
PATH_ISLAND_PAIR = adjacency(6, [(0, 1), (1, 2), (4, 5)])


@pytest.mark.parametrize(
    "Q, adjust, A, rankdef, cc_n",
    [
        (adjacency(4, [(0, 1), (1, 2), (2, 3)]), True, [[1, 1, 1, 1]], 1, [4]),
        (adjacency(4, [(0, 1), (1, 2), (2, 3)]), False, [[1, 1, 1, 1]], 1, [4]),
        (PATH_ISLAND_PAIR, True, [[1, 1, 1, 0, 0, 0], [0, 0, 0, 0, 1, 1]], 2, [3, 1, 2]),
        (PATH_ISLAND_PAIR, False, [[1, 1, 1, 1, 1, 1]], 2, [3, 1, 2]),
        (np.diag([2.0, 0.0, -1.0]), True, np.zeros((0, 3)), 0, [1, 1, 1]),
        (np.diag([2.0, 0.0, -1.0]), False, [[1, 1, 1]], 4, [1, 1, 1]),
        (np.zeros((0, 0)), True, np.zeros((0, 0)), 0, []),
        (np.zeros((0, 0)), False, np.zeros((1, 0)), 1, []),
    ],
)
def test_component_constraints(Q, adjust, A, rankdef, cc_n):
    res = rv.bym_constr_internal(Q, adjust_for_con_comp=adjust)
    assert list(res) == ["rankdef", "constr", "cc_n", "cc_n1", "cc_n2"]
    assert list(res["constr"]) == ["A", "e"]
    A = np.asarray(A, dtype=float)
    assert res["constr"]["A"].shape == A.shape
    np.testing.assert_array_equal(res["constr"]["A"], A)
    np.testing.assert_array_equal(res["constr"]["e"], np.zeros(A.shape[0]))
    assert res["rankdef"] == rankdef and type(res["rankdef"]) is int
    assert res["cc_n"].tolist() == cc_n
    assert res["cc_n1"] == cc_n.count(1) and res["cc_n2"] == sum(s >= 2 for s in cc_n)


def test_constraints_of_a_laplacian_equal_those_of_its_adjacency():
    a = rv.bym_constr_internal(PATH_ISLAND_PAIR)
    b = rv.bym_constr_internal(rv.ravelin_Q(PATH_ISLAND_PAIR))
    np.testing.assert_array_equal(a["constr"]["A"], b["constr"]["A"])


def test_module_frame():
    assert rv.HAVE_SCIPY is True
    import scipy.interpolate

    assert rv.UnivariateSpline is scipy.interpolate.UnivariateSpline
    from velmor.scale_model import scale_model_internal

    assert rv.scale_model_internal is scale_model_internal
    names = [n for n in vars(rv) if callable(getattr(rv, n)) and getattr(getattr(rv, n), "__module__", None) == "velmor.ravelin"]
    assert names == [
        "_to_dense", "_connected_components_from_Q", "_nullspace", "_logit", "_expit", "bym_constr_internal",
        "sparse_det_bym", "scale_model_bym_internal", "scale_model_bym", "ravelin_Q", "ravelin_phi", "pc_rw2diid_phi",
    ]
    assert rv.sparse_det_bym.__defaults__ == (None, True, True, None, 1.4901161193847657e-10)
    assert rv.scale_model_bym_internal.__defaults__ == (1.4901161193847656e-08, True)


def test_to_dense_returns_float64_arrays_itself():
    a = np.ones((2, 2))
    assert rv._to_dense(a) is a
    assert rv._to_dense([[1, 2], [3, 4]]).dtype == np.float64


def test_load_without_the_linear_algebra_library():
    # a failed scipy.linalg import alone counts as a missing spline library
    import subprocess
    import sys

    code = (
        "import sys; sys.modules['scipy.linalg'] = None\n"
        "import numpy as np, velmor.ravelin as rv\n"
        "print(rv.HAVE_SCIPY, rv.UnivariateSpline, rv.la)\n"
        "t = rv.ravelin_phi(eigenvalues=np.linspace(0.2, 5, 20), marginal_variances=1.2, rankdef=0, alpha=0.5, return_as_table=True)\n"
        "print(round(float(np.trapezoid(np.exp(t['logprior']), t['theta'])), 9))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    assert out == ["False", "None", "None", "1.0"]
