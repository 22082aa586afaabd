import numpy as np
import pytest

import velmor.ravelin as rv


class Capture:
    def __init__(self):
        self.kwargs = None

    def __call__(self, *args, **kwargs):
        assert args == ()
        self.kwargs = kwargs
        return "result"


@pytest.fixture
def capture(monkeypatch):
    c = Capture()
    monkeypatch.setattr(rv, "ravelin_phi", c)
    return c


def fft_eigenvalues(r, c):
    """Eigenvalues of the RW2 precision of the r x c torus from numpy's 2-D FFT, scaled with
    only the null eigenvalue left out."""
    stencil = np.zeros((r, c))
    stencil[0, 0] = 4.0
    stencil[0, 1] = stencil[1, 0] = stencil[r - 1, 0] = stencil[0, c - 1] = -1.0
    eig = np.real(np.fft.fft2(stencil)) ** 2
    inv = np.zeros_like(eig)
    keep = np.ones_like(eig, dtype=bool)
    keep[0, 0] = False
    inv[keep] = 1.0 / eig[keep]
    return np.maximum(0.0, eig * inv.mean()).ravel()


@pytest.mark.parametrize(
    "size, grid",
    [
        (1, (8, 8)),
        (5, (8, 8)),
        (6, (9, 9)),
        (11, (18, 18)),
        ((5, 100), (8, 160)),
        (2.9, (8, 8)),
        (0, (8, 8)),
        (-4, (8, 8)),
        ((10, 20, 30), (15, 32)),
        (np.array([20, 11]), (32, 18)),
        # one side for both, as int() reads it
        (np.array(5), (8, 8)),
        (np.array(11.9), (18, 18)),
        ("6", (9, 9)),
    ],
)
def test_periodic_grid_and_eigenvalues(capture, size, grid):
    assert rv.pc_rw2diid_phi(size, 0.5) == "result"
    ev = capture.kwargs["eigenvalues"]
    assert ev.shape == (grid[0] * grid[1],)
    np.testing.assert_allclose(ev, fft_eigenvalues(*grid), rtol=1e-9, atol=1e-12)
    # unit generalised variance: the reciprocals of all but the null eigenvalue average to 1
    assert ev[0] == 0.0
    assert np.sum(1.0 / ev[1:]) / ev.size == pytest.approx(1.0, rel=1e-12)


def test_arguments_passed_to_the_eigenvalue_path(capture):
    rv.pc_rw2diid_phi(4, 1, u=0.25, lambda_=2, return_as_table="yes", debug=[])
    kw = capture.kwargs
    assert list(kw) == ["eigenvalues", "marginal_variances", "rankdef", "alpha", "u", "lambda_", "return_as_table", "debug"]
    assert kw["marginal_variances"] == 1.0 and kw["rankdef"] == 1
    assert kw["alpha"] == 1.0 and type(kw["alpha"]) is float and kw["u"] == 0.25
    assert kw["lambda_"] == 2.0 and type(kw["lambda_"]) is float
    assert kw["return_as_table"] is True and kw["debug"] is False


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((3000, 0.5), {}, ValueError,
         "size must be at most 2642 in each dimension (the periodic grid has at most 4096 cells per side), got 3000."),
        (((10, 2643), 0.5), {}, ValueError,
         "size must be at most 2642 in each dimension (the periodic grid has at most 4096 cells per side), got 2643."),
        (((10,), 0.5), {}, IndexError, "size must hold two entries (rows, columns), got 1."),
        ((None, 0.5), {}, TypeError, "size must be a number or a pair of numbers (rows, columns), not NoneType."),
        (("many", 0.5), {}, TypeError, "size must be a number or a pair of numbers (rows, columns), not str."),
        ((np.array(None), 0.5), {}, TypeError, "size must be a number or a pair of numbers (rows, columns), not ndarray."),
        ((10, 0.5), {"lambda_": -2}, ValueError, "lambda_ must be a finite number above 0, got -2.0."),
        ((10, 0.5), {"lambda_": "2"}, TypeError, "Argument 'lambda_' has incorrect type (expected float, got str)"),
        ((10, 0.5), {"u": 1.0}, ValueError, "alpha in (0,1) and u in (0,1) are required."),
        ((10,), {}, TypeError, None),
    ],
)
def test_refused_arguments(capture, args, kwargs, error, message):
    with pytest.raises(error) as err:
        rv.pc_rw2diid_phi(*args, **kwargs)
    if message is not None:
        assert str(err.value) == message
    assert capture.kwargs is None


def test_prior_on_a_grid():
    table = rv.pc_rw2diid_phi((25, 40), 0.5, u=0.5, return_as_table=True)
    assert np.trapezoid(np.exp(table["logprior"]), table["theta"]) == pytest.approx(1.0, abs=1e-9)
    assert table["theta"][-1] == pytest.approx(12.0)
    prior_phi = rv.pc_rw2diid_phi(12, 0.5)
    assert np.isfinite(prior_phi([0.1, 0.5, 0.9])).all()
