"""velmor.utils: generalised inverse, generalised determinant and positive-definite repair."""

import math

import numpy as np
import pytest

import velmor.utils as u

TOL = 1.4901161193847656e-08


@pytest.mark.parametrize(
    "x, kwargs, expected",
    [
        ([[2, 0], [0, 0]], {}, [[0.5, 0], [0, 0]]),
        ([[2, 0], [0, 0]], {"rankdef": 1}, [[0.5, 0], [0, 0]]),
        ([[2, 0], [0, 0]], {"rankdef": 2}, [[0, 0], [0, 0]]),
        ([[2, 0], [0, 0]], {"rankdef": 0}, [[0.5, 0], [0, 0]]),
        ([[2, 0], [0, 0]], {"rankdef": -1}, [[0.5, 0], [0, 0]]),
        ([[2, 0], [0, 1e-12]], {"rankdef": 1.7}, [[0.5, 0], [0, 0]]),
        (np.zeros((2, 3)), {}, np.zeros((3, 2))),
        ([[4, 1], [2, 3]], {}, np.linalg.inv([[4, 1], [2, 3]])),
    ],
)
def test_ginv(x, kwargs, expected):
    g = u.keld_ginv(x, **kwargs)
    assert g.dtype == np.float64
    np.testing.assert_allclose(g, expected, atol=1e-14)


def test_ginv_matches_numpy_pinv_on_rank_deficient_matrices():
    rng = np.random.default_rng(4)
    for shape, rank in [((6, 4), 2), ((3, 7), 3), ((5, 5), 1)]:
        x = rng.normal(size=(shape[0], rank)) @ rng.normal(size=(rank, shape[1]))
        np.testing.assert_allclose(u.keld_ginv(x), np.linalg.pinv(x, rcond=TOL), atol=1e-10)


def test_ginv_keeps_tiny_values_that_rankdef_does_not_drop():
    g = u.keld_ginv([[1, 0, 0], [0, 1e-20, 0], [0, 0, 0]], rankdef=1)
    assert g[1, 1] == pytest.approx(1e20)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: u.keld_ginv([[2, 0], [0, 0]], rankdef=3), ValueError, "rankdef out of range"),
        (lambda: u.keld_ginv([[1]], rankdef="1"), TypeError,
         "Argument 'rankdef' has incorrect type (expected int, got str)"),
        (lambda: u.keld_gdet([[1]], rankdef=[1]), TypeError,
         "Argument 'rankdef' has incorrect type (expected int, got list)"),
        (lambda: u.keld_ginv([1.0, 2.0]), np.linalg.LinAlgError,
         "1-dimensional array given. Array must be at least two-dimensional"),
        (lambda: u.keld_ginv([[np.nan]]), np.linalg.LinAlgError, "SVD did not converge"),
        (lambda: u.keld_gdet([[np.inf]]), np.linalg.LinAlgError, "Array must not contain infs or NaNs"),
        (lambda: u.keld_gdet(np.ones((2, 3))), np.linalg.LinAlgError, "Last 2 dimensions of the array must be square"),
        (lambda: u.keld_gdet(np.zeros((0, 0))), ValueError,
         "zero-size array to reduction operation maximum which has no identity"),
        (lambda: u.keld_ensure_spd(np.zeros((0, 0))), ValueError,
         "zero-size array to reduction operation maximum which has no identity"),
        (lambda: u.keld_ensure_spd(np.ones((2, 2, 2))), ValueError, "A must be a 2-D matrix"),
    ],
)
def test_linear_algebra_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "x, kwargs, expected",
    [
        ([[2, 0], [0, 0]], {}, math.log(2)),
        ([[2, 0], [0, 0]], {"log": False}, 2.0),
        ([[2, 0], [0, 0]], {"rankdef": 1}, math.log(2)),
        ([[2, 0], [0, 0]], {"rankdef": -1}, math.log(2)),
        ([[2, 0], [0, 0]], {"rankdef": 2}, 0.0),
        ([[2, 0], [0, 0]], {"rankdef": 2, "log": False}, 1.0),
        ([[0, 1], [-1, 0]], {}, 0.0),
        ([[0, 1], [-1, 0]], {"log": None}, 1.0),
        ([[3, 1], [1, 3]], {}, math.log(8)),
    ],
)
def test_gdet(x, kwargs, expected):
    d = u.keld_gdet(x, **kwargs)
    assert type(d) is float
    assert d == pytest.approx(expected, abs=1e-15)


def test_gdet_of_retained_zero_and_negative_values_warns_like_numpy():
    with pytest.warns(RuntimeWarning, match="divide by zero encountered in log"):
        assert u.keld_gdet([[1, 0], [0, 0]], rankdef=-2) == -math.inf
    with pytest.warns(RuntimeWarning, match="invalid value encountered in log"):
        assert math.isnan(u.keld_gdet([[1, 0], [0, -1]], rankdef=-2))


@pytest.mark.parametrize(
    "a, expected",
    [
        ([[1, 0], [0, -1]], [[1, 0], [0, TOL]]),
        ([[1, 5], [0, 1]], [[1, 0], [0, 1]]),
        ([[2, 1], [1, 2]], [[2, 1], [1, 2]]),
    ],
)
def test_ensure_spd_reads_the_lower_triangle_and_lifts_small_eigenvalues(a, expected):
    np.testing.assert_allclose(u.keld_ensure_spd(a), expected, atol=1e-15)
