import numpy as np
import pytest
import scipy.sparse as sp

from velmor.scale_model import scale_model, scale_model_internal

from precisions import laplacian, rw1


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
