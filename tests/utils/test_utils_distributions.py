"""velmor.utils: the Matérn correlation and the skew-normal conversions."""

import math
import warnings

import numpy as np
import pytest
import scipy.special

import velmor.utils as u


def matern(r, rng, nu):
    """The Matérn correlation written out independently."""
    x = math.sqrt(8 * nu) / rng * r
    return x**nu * scipy.special.kv(nu, x) / (2 ** (nu - 1) * math.gamma(nu))


@pytest.mark.parametrize(
    "dist, kwargs, expected",
    [
        (0.0, {}, 1.0),
        (0.0, {"range": -3.0, "nu": 7.0}, 1.0),
        (1.0, {}, math.exp(-2)),
        (1.0, {"nu": 1.5}, (1 + math.sqrt(12)) * math.exp(-math.sqrt(12))),
        (2.5, {"range": 3.0, "nu": 2.2}, matern(2.5, 3.0, 2.2)),
    ],
)
def test_matern_cf(dist, kwargs, expected):
    c = u.keld_matern_cf(dist, **kwargs)
    assert isinstance(c, np.ndarray) and c.shape == () and c.dtype == np.float64
    assert float(c) == pytest.approx(expected, rel=1e-13)


def test_matern_cf_of_an_array_keeps_its_shape():
    np.testing.assert_allclose(u.keld_matern_cf([0.0, 0.5, 1.0]), [1.0, math.exp(-1), math.exp(-2)], rtol=1e-14)
    assert u.keld_matern_cf(np.ones((2, 3))).shape == (2, 3)


def test_matern_cf_without_the_bessel_function(monkeypatch):
    monkeypatch.setattr(u, "bessel_k", None)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert float(u.keld_matern_cf(1.0)) == pytest.approx(math.exp(-2), rel=1e-14)
    with pytest.warns(UserWarning, match="scipy.special is unavailable"):
        assert float(u.keld_matern_cf(1.0, nu=1.5)) == pytest.approx(0.1084302369474, rel=1e-11)


@pytest.mark.parametrize(
    "dist, kwargs, error",
    [(1.0, {"range": 0.0}, ZeroDivisionError), (1.0, {"nu": -1.0}, ValueError), (0.0, {"nu": 0.0}, ValueError),
     (1.0, {"nu": "x"}, TypeError)],
)
def test_matern_cf_errors(dist, kwargs, error):
    with pytest.raises(error):
        u.keld_matern_cf(dist, **kwargs)


def moments_of(xi, omega, alpha):
    delta = alpha / math.sqrt(1 + alpha * alpha)
    b = delta * math.sqrt(2 / math.pi)
    return xi + omega * b, omega**2 * (1 - b * b), (4 - math.pi) / 2 * b**3 / (1 - b * b) ** 1.5


def test_sn_par_inverts_the_moment_relations():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        p = u.keld_sn_par([0.0, 1.0, -2.0], [1.0, 4.0, 0.5], [0.0, 0.5, -0.9])
    assert list(p) == ["xi", "omega", "alpha"]
    for k in range(3):
        m, v, g = moments_of(p["xi"][k], p["omega"][k], p["alpha"][k])
        assert (m, v, g) == pytest.approx(([0.0, 1.0, -2.0][k], [1.0, 4.0, 0.5][k], [0.0, 0.5, -0.9][k]), abs=1e-12)


def test_sn_par_of_scalars_gives_numpy_scalars_and_nan_skewness_counts_as_zero():
    p = u.keld_sn_par(3.0, 4.0, float("nan"))
    assert all(type(v) is np.float64 for v in p.values())
    assert (p["xi"], p["omega"], p["alpha"]) == pytest.approx((3.0, 2.0, 0.0))
    assert u.keld_sn_par(0.0, 1.0, 0.99)["alpha"] == pytest.approx(27.8546478745)


def test_sn_par_clips_large_skewness_with_one_warning():
    with pytest.warns(UserWarning) as record:
        p = u.keld_sn_par(0.0, 1.0, [0.5, 0.99, 1.5, -3.0, np.inf])
    assert [str(w.message) for w in record] == ["One or more abs(skewness) are too high. Coerced to be 0.99"]
    assert p["alpha"][2] == p["alpha"][1] == -p["alpha"][3] == p["alpha"][4]


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"moments": [0, 1, 0]}, {"xi": 0.0, "omega": 1.0, "alpha": 0.0}),
        ({"moments": [0, 1, 0, 99]}, {"xi": 0.0, "omega": 1.0, "alpha": 0.0}),
        ({"param": [0, 1, 0]}, {"mean": 0.0, "variance": 1.0, "skewness": 0.0}),
        ({"moments": [0, 1, 0.5]}, {"xi": -1.0522094342, "omega": 1.4516007349, "alpha": 2.1737577942}),
        ({"moments": ("1", 4, -0.5)}, {"xi": 3.1044188685, "omega": 2.9032014698, "alpha": -2.1737577942}),
        ({"param": [0, 1, 1]}, {"mean": 0.5641895835477563, "variance": 0.6816901138162094, "skewness": 0.1369487673}),
    ],
)
def test_sn_reparam(kwargs, expected):
    r = u.keld_sn_reparam(**kwargs)
    assert list(r) == list(expected)
    assert all(type(v) is float for v in r.values())
    assert r == pytest.approx(expected, abs=1e-10)


def test_sn_reparam_round_trip():
    p = u.keld_sn_reparam(moments=[0, 1, 0.5])
    back = u.keld_sn_reparam(param=[p["xi"], p["omega"], p["alpha"]])
    assert back == pytest.approx({"mean": 0, "variance": 1, "skewness": 0.5}, abs=1e-12)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({}, ValueError, "Provide exactly one of 'moments' or 'param'."),
        ({"moments": [0, 1, 0], "param": [0, 1, 0]}, ValueError, "Provide exactly one of 'moments' or 'param'."),
        ({"moments": [0, 1, 0.996]}, ValueError, "math domain error"),
        ({"moments": [0, -1, 0.1]}, ValueError, "math domain error"),
        ({"moments": [0, 1]}, IndexError, "list index out of range"),
    ],
)
def test_sn_reparam_errors(kwargs, error, message):
    with pytest.raises(error) as info:
        u.keld_sn_reparam(**kwargs)
    assert str(info.value) == message
