"""Extra constraints stacked block by block."""

import numpy as np
import pytest
import scipy.sparse as sp


def test_first_blocks(api):
    A, e = api._stack_extra_constraints(None, [1, 1, 1], 0, 3)
    assert A.dtype == np.float64 and A.tolist() == [[1.0, 1.0, 1.0]] and e.tolist() == [0.0]
    A, e = api._stack_extra_constraints(None, [[1, 0, 0], [0, 1, 1]], [[0], [1]], 3)
    assert A.shape == (2, 3) and e.tolist() == [0.0, 1.0]
    A, e = api._stack_extra_constraints(None, sp.csr_matrix(np.eye(2, 3)), [0, 0], 3)
    assert isinstance(A, np.ndarray) and A.tolist() == np.eye(2, 3).tolist()


def test_stacking_keeps_order_and_copies(api):
    first = (np.array([[1.0, 1, 1]]), np.array([9.0]))
    block, rhs = np.array([[1.0, 0, 0], [0, 1, 0]]), np.array([1.0, 2.0])
    A, e = api._stack_extra_constraints(first, block, rhs, 3)
    assert A.tolist() == [[1, 1, 1], [1, 0, 0], [0, 1, 0]] and e.tolist() == [9, 1, 2]
    A2, e2 = api._stack_extra_constraints((np.zeros((0, 3)), np.zeros(0)), block, rhs, 3)
    block[0, 0] = 5.0
    rhs[0] = 7.0
    assert A2[0, 0] == 1.0 and e2[0] == 1.0 and first[0].shape == (1, 3)


def test_nothing_to_add(api):
    pair = (np.zeros((1, 3)), np.zeros(1))
    assert api._stack_extra_constraints(pair, None, "ignored", 3) is pair
    assert api._stack_extra_constraints(None, None, None, 3) is None


@pytest.mark.parametrize("existing, A, e, message", [
    (None, np.ones((2, 4)), [0, 0], "extraconstr has 4 columns; expected 3."),
    (None, np.ones((2, 4)), [0], "extraconstr has 4 columns; expected 3."),
    (None, np.ones((2, 3)), [0], "extraconstr rows must match length of 'e'."),
    (None, 1.0, [0], "extraconstr$A must be a 1D or 2D array-like object."),
    ((np.ones((1, 4)), np.zeros(1)), np.ones((1, 3)), [0], "Existing extraconstr has incompatible column dimension."),
])
def test_refused_blocks(api, existing, A, e, message):
    with pytest.raises(api.VelmorError) as err:
        api._stack_extra_constraints(existing, A, e, 3)
    assert str(err.value) == message


def test_argument_kinds(api):
    with pytest.raises(TypeError, match="existing"):
        api._stack_extra_constraints([np.ones((1, 3)), np.zeros(1)], [1, 1, 1], 0, 3)
    with pytest.raises(TypeError, match="expected_cols"):
        api._stack_extra_constraints(None, [1, 1, 1], 0, "3")
    with pytest.raises(ValueError, match="unpack"):
        api._stack_extra_constraints((np.ones((1, 3)),), [1, 1, 1], 0, 3)
