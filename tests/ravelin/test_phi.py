import subprocess
import sys

import numpy as np
import pytest
import scipy.interpolate

import dense_bym
import velmor.ravelin as rv
import velmor.sampling
from precisions import with_islands


def lattice(k):
    n = k * k
    W = np.zeros((n, n))
    for a in range(k):
        for b in range(k):
            i = a * k + b
            if b + 1 < k:
                W[i, i + 1] = W[i + 1, i] = 1
            if a + 1 < k:
                W[i, i + k] = W[i + k, i] = 1
    return W


def trapezoid(table):
    return float(np.trapezoid(np.exp(table["logprior"]), table["theta"]))


def expit(x):
    return 1.0 / (1.0 + np.exp(-x))


GRAPH_X = np.concatenate([-15 + 15 * np.arange(40) / 39, np.arange(1, 13)])
EIGEN_X = -15 + 27 * np.arange(1000) / 999


def reference_distance(Q, phi):
    """d(phi) of the BYM2 model with structure Q, by dense numpy linear algebra."""
    n = len(Q)
    S = np.linalg.pinv(Q)
    factor = np.exp(np.mean(np.log(np.diag(S))))
    lam = np.linalg.eigvalsh(Q * factor)
    lam = lam[lam > 1e-9 * lam.max()]
    k = n - len(lam)
    f = np.mean(np.diag(S)) / factor - 1
    bb = k * np.log1p(-phi) + np.sum(np.log1p(phi * (1 / lam - 1)))
    return np.sqrt(n * phi * f - bb)


def test_graph_path_distances_and_debug_lines(capsys):
    W = lattice(4)
    table = rv.ravelin_phi(graph=W, alpha=0.5, return_as_table=True, debug=True)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 53
    assert lines[0].startswith("[ravelin_phi] n=16 rankdef=1 f=")
    f = float(lines[0].split(" f=")[1])
    Q = rv.ravelin_Q(W)
    S = np.linalg.pinv(Q)
    assert f == pytest.approx(np.mean(np.diag(S)) / np.exp(np.mean(np.log(np.diag(S)))) - 1, rel=1e-5)
    phis = [float(line.split()[0][4:]) for line in lines[1:]]
    np.testing.assert_allclose(phis, np.round(expit(GRAPH_X), 4))
    assert lines[1].startswith("phi=0.0000 aa=") and lines[-1].startswith("phi=1.0000 aa=")
    for line, phi in zip(lines[1:], expit(GRAPH_X)):
        if phi > 0.01:
            d = float(line.split("d=")[1])
            assert d == pytest.approx(reference_distance(Q, phi), rel=1e-4)
    # all 52 distances finite: the six smallest phi are dropped
    assert table["theta"][0] == pytest.approx(np.log(expit(GRAPH_X[6]) / (1 - expit(GRAPH_X[6]))))
    assert table["theta"][-1] == pytest.approx(12.0)


def ring(n):
    W = np.zeros((n, n))
    for i in range(n):
        W[i, (i + 1) % n] = W[(i + 1) % n, i] = 1
    return W


@pytest.mark.parametrize("W, at", [(ring(8), [3]), (lattice(3), [0, 5])], ids=["ring", "lattice"])
@pytest.mark.parametrize("given", ["graph", "Q"])
def test_isolated_nodes_change_neither_f_nor_the_distance_nor_the_prior(W, at, given, capsys):
    # An island's BYM2 effect is iid noise of unit variance whatever phi is: it adds nothing to
    # the distance. (With the island counted, the ring's f was 877782 and d(0.5) 1987.)
    def run(graph):
        arg = {"graph": graph} if given == "graph" else {"Q": rv.ravelin_Q(graph)}
        table = rv.ravelin_phi(**arg, alpha=0.5, return_as_table=True, debug=True)
        return table, capsys.readouterr().out

    table, lines = run(W)
    table_i, lines_i = run(with_islands(W, at))
    assert lines_i == lines
    np.testing.assert_allclose(table_i["logprior"], table["logprior"], rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(table_i["theta"], table["theta"])
    half = [line for line in lines.splitlines() if line.startswith("phi=0.5000 ")][0]
    assert float(half.split("d=")[1]) == pytest.approx(reference_distance(rv.ravelin_Q(W), 0.5), rel=1e-4)


def half_distance(lines):
    half = [line for line in lines.splitlines() if line.startswith("phi=0.5000 ")][0]
    return float(half.split("d=")[1])


@pytest.mark.parametrize("at", [[3], [0, 3, 5, 9]], ids=["one island", "four islands"])
def test_scaled_precision_with_islands_gives_the_prior_of_its_graph(at, capsys):
    # The scaling gave the unit-variance islands of the scaled matrix a share of the ring's
    # sum-to-zero row while the determinants gave them none: d(0.5) was 0.916 or 0.9998.
    W = with_islands(ring(8), at)
    Q = rv.scale_model_bym(rv.ravelin_Q(W))
    from_graph = rv.ravelin_phi(graph=W, alpha=0.5, return_as_table=True, debug=True)
    graph_lines = capsys.readouterr().out
    from_Q = rv.ravelin_phi(Q=Q, alpha=0.5, return_as_table=True, debug=True)
    Q_lines = capsys.readouterr().out
    np.testing.assert_array_equal(from_Q["theta"], from_graph["theta"])
    # the islands add log-determinant terms that cancel up to the engine's rounding, which the
    # smallest phi feel most (about 5e-4 at the first grid point)
    np.testing.assert_allclose(from_Q["logprior"], from_graph["logprior"], atol=2e-3)
    assert half_distance(Q_lines) == pytest.approx(reference_distance(Q, 0.5), rel=1e-6)
    assert half_distance(graph_lines) == pytest.approx(reference_distance(rv.ravelin_Q(ring(8)), 0.5), rel=1e-6)


def block_diagonal(*blocks):
    n = sum(len(b) for b in blocks)
    out, at = np.zeros((n, n)), 0
    for b in blocks:
        out[at:at + len(b), at:at + len(b)] = b
        at += len(b)
    return out


def distances(lines):
    """The grid points' d from ravelin_phi's debug lines."""
    return np.array([float(line.split(" d=")[1]) for line in lines.splitlines()[1:]])


@pytest.mark.parametrize(
    "Q",
    [
        block_diagonal(rv.ravelin_Q(ring(6)), [[2.0, -1.0], [-1.0, 2.0]]),
        block_diagonal(rv.ravelin_Q(lattice(3)), np.eye(2)),
        rv.ravelin_Q(lattice(3)) + 0.3 * np.eye(9),
    ],
    ids=["ring and a definite pair", "lattice and unit nodes", "definite lattice"],
)
def test_distance_of_a_precision_with_definite_parts(Q, capsys):
    # Every component of two or more nodes has its sum-to-zero row, in the scaling and in the
    # determinants, whether its precision is singular or not; a node without neighbours has none.
    rv.ravelin_phi(Q=Q, alpha=0.5, return_as_table=True, debug=True)
    lines = capsys.readouterr().out
    assert f" rankdef={len(dense_bym.component_rows(Q))} " in lines.splitlines()[0]
    d = distances(lines)
    use = expit(GRAPH_X) > 0.01
    np.testing.assert_allclose(d[use], dense_bym.distance(Q, expit(GRAPH_X[use])), rtol=1e-4)


@pytest.mark.parametrize("kind", dense_bym.NEARLY_INTRINSIC)
@pytest.mark.parametrize("delta", [0.0, 1e-9, 1e-8, 1e-6, 1e-3])
def test_distance_of_nearly_intrinsic_precisions_does_not_depend_on_eps(kind, delta, capsys):
    # L + delta I was decided definite by a pivot tolerance of 2^-26 and then scaled with a
    # jitter of the same size: d(0.5) moved with eps and jumped between delta 3e-9 and 5e-9.
    # Under one row per component, computed without a jitter, it is the dense distance and the
    # same at every eps.
    Q = dense_bym.nearly_intrinsic(kind, delta)
    use = expit(GRAPH_X) > 0.01
    want = dense_bym.distance(Q, expit(GRAPH_X[use]))
    seen = []
    for eps in [0.0, 2.0**-26, 1e-9, 1e-3]:
        rv.ravelin_phi(Q=Q, alpha=0.5, eps=eps, return_as_table=True, debug=True)
        seen.append(distances(capsys.readouterr().out))
        # the debug lines print d to six digits
        np.testing.assert_allclose(seen[-1][use], want, rtol=5e-6, err_msg=f"eps={eps}")
    for d in seen[1:]:
        np.testing.assert_array_equal(d, seen[0])


NEGATIVE_WEIGHT = dense_bym.weighted_laplacian(6, [(2, 3, -1.0), (3, 4, 3.0), (4, 5, -1.0)])


@pytest.mark.parametrize(
    "given, matrix, message",
    [
        ("Q", with_islands(dense_bym.rw2(10), [0, 3]),
         "`Q` has a component of 10 nodes (the first is node 1) whose precision has 2 null directions, and its "
         "sum-to-zero row leaves 1 of them free, so the scaled model and its log-determinants do not exist, and "
         "neither does the prior of phi."),
        ("Q", dense_bym.rw2(10) + np.ones((10, 10)) / 10,
         "`Q` has a component of 10 nodes (the first is node 0) whose precision has 1 null direction, and its "
         "sum-to-zero row leaves it free, so the scaled model and its log-determinants do not exist, and neither does "
         "the prior of phi."),
        ("graph", np.diag(np.diag(NEGATIVE_WEIGHT)) - NEGATIVE_WEIGHT,
         "`graph` is not positive semi-definite: a component of 4 nodes (the first is node 2) has a negative "
         "eigenvalue beyond rounding, so the scaled model and its log-determinants do not exist, and neither does the "
         "prior of phi."),
        ("graph", np.array([[0.0, 1.0, 0.0], [0.0, 0.0, 1.0], [1.0, 0.0, 0.0]]), "`graph` must be symmetric."),
    ],
    ids=["rw2 after islands", "rw2 plus 11'/n", "graph with a negative weight", "directed graph"],
)
def test_refusal_names_the_argument_and_the_callers_node(given, matrix, message):
    # The refusal named Q when the caller gave graph=, numbered the node after islands were left
    # out, and called a precision with one null direction left free one with two.
    with pytest.raises(ValueError) as err:
        rv.ravelin_phi(**{given: matrix}, alpha=0.5)
    assert str(err.value) == message


def test_graph_without_edges_is_refused():
    with pytest.raises(ValueError, match="^`graph` has no edge: every node is isolated"):
        rv.ravelin_phi(graph=np.zeros((3, 3)), alpha=0.5)


def test_table_and_callable_agree():
    W = lattice(3)
    table = rv.ravelin_phi(graph=W, alpha=0.5, u=0.5, return_as_table=True)
    assert list(table) == ["type", "theta", "logprior"] and table["type"] == "table"
    theta = table["theta"]
    assert len(theta) == 10000 and np.allclose(np.diff(theta), (theta[-1] - theta[0]) / 9999)
    assert trapezoid(table) == pytest.approx(1.0, abs=1e-9)
    prior_phi = rv.ravelin_phi(graph=W, alpha=0.5, u=0.5)
    assert prior_phi.__name__ == "prior_phi"
    phi = expit(theta[::97])
    jac = -np.log(phi) - np.log1p(-phi)
    np.testing.assert_allclose(prior_phi(phi) - jac, table["logprior"][::97], atol=1e-8)


def test_rate_gives_probability_alpha_below_u():
    # The rate puts mass alpha on d < d(u), that is on phi < u; the table keeps the part of the
    # law inside its theta range and is normalised there.
    Q = rv.ravelin_Q(lattice(3))
    table = rv.ravelin_phi(Q=Q, alpha=0.3, u=0.6, return_as_table=True)
    theta, p = table["theta"], np.exp(table["logprior"])
    rate = -np.log(1 - 0.3) / reference_distance(Q, 0.6)
    inside = np.exp(-rate * reference_distance(Q, expit(theta[0]))) - np.exp(-rate * reference_distance(Q, expit(theta[-1])))
    below = theta <= np.log(0.6 / 0.4)
    assert np.trapezoid(p[below], theta[below]) == pytest.approx(0.3 / inside, abs=2e-3)


class SplineRecorder:
    def __init__(self):
        self.first = None

    def __call__(self, x, y, s):
        if self.first is None:
            self.first = (np.array(x), np.array(y))
        return scipy.interpolate.UnivariateSpline(x, y, s=s)


def test_eigenvalue_path_distances(monkeypatch):
    rec = SplineRecorder()
    monkeypatch.setattr(rv, "UnivariateSpline", rec)
    ev = np.array([3.0, 0.5, 2.0, 1e-12, 1.2, 0.8])
    var = np.array([1.1, 0.9, 1.3, 0.8, 1.0, 1.2])
    rv.ravelin_phi(eigenvalues=ev, marginal_variances=var, rankdef=1, alpha=0.5, return_as_table=True)
    phi = expit(EIGEN_X)
    kept = np.sort(ev)[::-1][:5]
    bb = np.log1p(-phi) + np.sum(np.log1p(np.outer(phi, 1 / kept - 1)), axis=1)
    aa = 6 * phi * (var.mean() - 1)
    with np.errstate(invalid="ignore"):
        d = np.sqrt(aa - bb)
    ok = np.isfinite(d)
    theta, log_d = rec.first
    np.testing.assert_allclose(theta, np.log(phi[ok] / (1 - phi[ok]))[6:], rtol=1e-12)
    np.testing.assert_allclose(log_d, np.log(d[ok])[6:], rtol=1e-9)


def test_interpolation_form(monkeypatch):
    spline_table = rv.ravelin_phi(graph=lattice(3), alpha=0.5, return_as_table=True)
    monkeypatch.setattr(rv, "HAVE_SCIPY", False)
    table = rv.ravelin_phi(graph=lattice(3), alpha=0.5, return_as_table=True)
    assert trapezoid(table) == pytest.approx(1.0, abs=1e-9)
    assert not np.allclose(table["logprior"], spline_table["logprior"])
    prior_phi = rv.ravelin_phi(graph=lattice(3), alpha=0.5)
    theta = table["theta"]
    # beyond the grid the log prior of theta holds its end value
    for t, lp in [(theta[0] - 3, table["logprior"][0]), (theta[-1] + 3, table["logprior"][-1])]:
        phi = expit(t)
        assert prior_phi(phi) == pytest.approx(lp - np.log(phi) - np.log1p(-phi), rel=1e-9)


@pytest.mark.parametrize("rate", [1e5, 1e15, 1e17, 1e20, 1e300])
def test_steep_prior_is_normalised_in_log_space(rate):
    # exp(logprior) of a rate of 1e5 underflows everywhere before normalisation; from about
    # 1e15 on, rate * d swamped the trapezoid weights (1e17 integrated to 1.011, 1e20 to 0.0013).
    ev = np.linspace(0.2, 5.0, 50)
    table = rv.ravelin_phi(eigenvalues=ev, marginal_variances=np.full(50, 1.3), rankdef=0, alpha=0.5,
                           lambda_=rate, return_as_table=True)
    assert trapezoid(table) == pytest.approx(1.0, abs=1e-9)
    # the mass sits where the distance is smallest
    phi = expit(table["theta"])
    d = np.sqrt(50 * phi * 0.3 - np.sum(np.log1p(np.outer(phi, 1 / ev - 1)), axis=1))
    assert np.argmax(table["logprior"]) == np.argmin(d)


def test_prior_phi_values():
    prior_phi = rv.ravelin_phi(eigenvalues=np.linspace(0.2, 5.0, 20), marginal_variances=1.2, rankdef=0, alpha=0.5)
    single = prior_phi(0.5)
    assert isinstance(single, np.float64)
    assert prior_phi([0.2, 0.5, 0.7]).shape == (3,)
    assert prior_phi(phi=0.5) == single
    assert np.isnan(prior_phi(np.nan))
    for bad in [0.0, 1.0, [0.3, 1.2]]:
        with pytest.raises(ValueError, match=r"^phi must be in \(0,1\)\.$"):
            prior_phi(bad)


class Boom:
    def __call__(self, *args, **kwargs):
        raise AssertionError("no work may happen")


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"graph": np.eye(2), "Q": np.eye(2), "alpha": 0.5}, ValueError, "Give exactly one of `graph` or `Q` (unless using eigenvalues)."),
        ({"alpha": 0.5}, ValueError, "Give exactly one of `graph` or `Q` (unless using eigenvalues)."),
        ({"eigenvalues": [1.0], "alpha": 0.5}, ValueError, "Give exactly one of `graph` or `Q` (unless using eigenvalues)."),
        ({"eigenvalues": [1.0], "marginal_variances": 1.0, "alpha": 0.5}, ValueError, "`rankdef` is required when providing eigenvalues."),
        ({"eigenvalues": [1.0], "marginal_variances": 1.0, "rankdef": 2, "alpha": 0.5}, ValueError,
         "`rankdef` must be between 0 and the number of eigenvalues (1), got 2."),
        ({"graph": np.eye(2), "alpha": 0.5, "u": 1}, ValueError, "alpha in (0,1) and u in (0,1) are required."),
        ({"graph": np.eye(2), "alpha": np.nan}, ValueError, "alpha in (0,1) and u in (0,1) are required."),
        ({"graph": np.eye(2), "alpha": 0.5, "rankdef": "2"}, TypeError, "Argument 'rankdef' has incorrect type (expected int, got str)"),
        ({"graph": np.eye(2), "alpha": 0.5, "lambda_": "1"}, TypeError, "Argument 'lambda_' has incorrect type (expected float, got str)"),
        ({"graph": np.eye(2), "alpha": 0.5, "lambda_": -1}, ValueError, "lambda_ must be a finite number above 0, got -1.0."),
        ({"graph": np.eye(2), "alpha": 0.5, "lambda_": 0}, ValueError, "lambda_ must be a finite number above 0, got 0.0."),
        ({"graph": np.eye(2), "alpha": 0.5, "lambda_": np.nan}, ValueError, "lambda_ must be a finite number above 0, got nan."),
        ({"graph": np.eye(2), "alpha": 0.5, "rankdef": 2**64}, OverflowError, "rankdef is too large: it must fit in a 64-bit integer."),
        ({"eigenvalues": [1.0], "marginal_variances": 1.0, "rankdef": -2**70, "alpha": 0.5}, OverflowError,
         "rankdef is too large: it must fit in a 64-bit integer."),
        ({"graph": np.eye(2), "alpha": 0.5, "scale_model": False}, AssertionError,
         "scale_model must stay True: the prior of phi is defined for the scaled model."),
        ({"graph": np.eye(2), "alpha": 0.5, "adjust_for_con_comp": 0}, AssertionError,
         "adjust_for_con_comp must stay True: the constraints and the scaling follow the connected components of the graph."),
        ({"graph": np.eye(2)}, TypeError, "ravelin_phi() needs keyword-only argument alpha"),
        # conversions belong to binding and come before the checks of the flags
        ({"graph": np.eye(2), "alpha": 0.5, "lambda_": "2", "scale_model": False}, TypeError,
         "Argument 'lambda_' has incorrect type (expected float, got str)"),
        ({"graph": np.eye(2), "alpha": 0.5, "rankdef": 2**64, "adjust_for_con_comp": False}, OverflowError,
         "rankdef is too large: it must fit in a 64-bit integer."),
    ],
)
def test_argument_errors_come_before_any_work(monkeypatch, kwargs, error, message):
    for name in ["ravelin_Q", "_to_dense", "bym_constr_internal", "scale_model_bym_internal", "sparse_det_bym"]:
        monkeypatch.setattr(rv, name, Boom())
    with pytest.raises(error) as err:
        rv.ravelin_phi(**kwargs)
    assert str(err.value) == message


class Passing:
    """A function of the package that records the keywords of each call and then runs it."""

    def __init__(self, function):
        self.function, self.calls = function, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        result = self.function(*args, **kwargs)
        self.results.append(result)
        return result

    @property
    def results(self):
        return self.__dict__.setdefault("_results", [])


def test_graph_path_takes_each_log_determinant_from_one_sampler_run(monkeypatch):
    # The scaled precision first, then Qs + c I for each of the 52 grid points in order; each
    # through sparse_det_bym, which runs keld_qsample once on the matrix as it is.
    det = Passing(rv.sparse_det_bym)
    sampler = Passing(velmor.sampling.keld_qsample)
    monkeypatch.setattr(rv, "sparse_det_bym", det)
    monkeypatch.setattr(velmor.sampling, "keld_qsample", sampler)
    W = with_islands(lattice(3), [4])
    rv.ravelin_phi(graph=W, alpha=0.5, eps=1e-3)
    assert len(det.calls) == len(sampler.calls) == 53
    scaled = det.calls[0][0][0]
    rows = np.ones((1, 9))
    for k, ((args, kwargs), (_, run)) in enumerate(zip(det.calls, sampler.calls)):
        assert list(kwargs) == ["adjust_for_con_comp", "constr", "rankdef"] and kwargs["rankdef"] == 1
        np.testing.assert_array_equal(kwargs["constr"]["A"], rows)
        c = 0.0 if k == 0 else expit(GRAPH_X[k - 1]) / (1 - expit(GRAPH_X[k - 1]))
        np.testing.assert_allclose(args[0], scaled + c * np.eye(9), rtol=4 * np.finfo(float).eps, atol=0)
        np.testing.assert_array_equal(run["Q"], args[0])
        assert run["constr"] is kwargs["constr"] and run["num_threads"] == "1:1"


def test_positional_arguments_are_refused():
    with pytest.raises(TypeError, match="positional"):
        rv.ravelin_phi(np.eye(2), alpha=0.5)


def eigen_inputs_with_finite_distances(k):
    """Eigenvalues whose distance is finite at exactly the k largest grid points of phi.

    With one null eigenvalue, one kept eigenvalue ev = 1 / (g + 1) and f = 0, the distance is
    sqrt(-log((1 + phi g)(1 - phi))), finite where phi >= 1 - 1/g: g puts that bound halfway
    (in logit) between two grid points."""
    t = expit((EIGEN_X[999 - k] + EIGEN_X[1000 - k]) / 2 if k else EIGEN_X[-1] + 1.0)
    g = 1.0 / (1.0 - t)
    return {"eigenvalues": [1.0 / (g + 1.0), 0.0], "marginal_variances": 1.0, "rankdef": 1}


@pytest.mark.parametrize("scipy", [True, False])
@pytest.mark.parametrize("k, first", [(4, 0), (6, 0), (7, 3), (8, 4), (9, 5), (10, 6), (12, 6)])
def test_few_finite_distances_keep_enough_points_for_the_fit(monkeypatch, scipy, k, first):
    # Up to six of the smallest phi are dropped, never so many that fewer than four points
    # remain for the fit (7 to 9 points used to leave 1 to 3 and fail in the spline library).
    monkeypatch.setattr(rv, "HAVE_SCIPY", scipy)
    table = rv.ravelin_phi(**eigen_inputs_with_finite_distances(k), alpha=0.5, lambda_=1.0, return_as_table=True)
    assert table["theta"][0] == pytest.approx(EIGEN_X[1000 - k + first], abs=1e-6)
    assert table["theta"][-1] == pytest.approx(12.0, abs=1e-6)
    assert trapezoid(table) == pytest.approx(1.0, abs=1e-9)


@pytest.mark.parametrize("k", [0, 1, 3])
def test_too_few_finite_distances_say_so(k):
    with pytest.raises(ValueError, match=rf"^`eigenvalues` gives a usable distance of phi \(finite and above 0\) at "
                                         rf"only {k} of the 1000 grid points, and the prior needs 4\. "):
        rv.ravelin_phi(**eigen_inputs_with_finite_distances(k), alpha=0.5)


@pytest.mark.parametrize(
    "kwargs, given, points",
    [
        ({"eigenvalues": [], "marginal_variances": 1.0, "rankdef": 0}, "eigenvalues", 1000),
        ({"eigenvalues": np.ones(5), "marginal_variances": 1.0, "rankdef": 0}, "eigenvalues", 1000),
        ({"Q": np.eye(4)}, "Q", 52),
    ],
    ids=["no eigenvalue", "unit eigenvalues", "identity"],
)
@pytest.mark.parametrize("return_as_table", [True, False])
def test_distance_zero_everywhere_is_refused(kwargs, given, points, return_as_table):
    # The structured effect equals iid noise: d = 0 at every grid point, and log d = -inf made
    # the table and the callable NaN everywhere.
    if "eigenvalues" in kwargs:
        phi = expit(EIGEN_X)
        ev = np.asarray(kwargs["eigenvalues"], dtype=float)
        bb = np.sum(np.log1p(np.outer(phi, 1 / ev - 1)), axis=1)
        np.testing.assert_array_equal(bb, 0.0)  # with f = 0: aa = bb = 0
    with pytest.raises(ValueError, match=rf"^`{given}` gives a usable distance of phi \(finite and above 0\) at only "
                                         rf"0 of the {points} grid points"):
        rv.ravelin_phi(**kwargs, alpha=0.5, return_as_table=return_as_table)


def test_lambda_given_skips_the_alpha_check():
    table = rv.ravelin_phi(eigenvalues=np.linspace(0.2, 5.0, 20), marginal_variances=1.2, rankdef=0, alpha=5,
                           lambda_=2, return_as_table=True)
    assert trapezoid(table) == pytest.approx(1.0, abs=1e-9)


def test_flags_are_checked_under_optimisation():
    code = (
        "import velmor.ravelin as rv\n"
        "try:\n    rv.ravelin_phi(graph=[[0.0]], alpha=0.5, scale_model=False)\n"
        "except AssertionError:\n    print('refused')\n"
    )
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "refused"


def test_eigenvalue_path_prints_nothing(capsys):
    rv.ravelin_phi(eigenvalues=np.linspace(0.2, 5.0, 20), marginal_variances=1.2, rankdef=0, alpha=0.5, debug=True)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("weight", [1e-12, 1e-15])
def test_rings_joined_by_a_weak_edge_have_exact_log_determinants_along_the_road(weight, monkeypatch):
    # At 1e-15 the prior was refused ("the constraints fix a node"), and at 1e-12 its scaling and
    # log-determinants were off by 2e-3: the stored diagonal held the weak edge only to its
    # rounding. Each of the 53 log-determinants that ravelin_phi takes is checked against exact
    # fractions of its matrix: the Laplacian of its weights where its diagonal is their sum within
    # rounding (the scaled matrix, and Qs + c I where c is below the rounding of Qs's diagonal,
    # about 1e11 at 1e-12), else Qs + c I as stored.
    det = Passing(rv.sparse_det_bym)
    monkeypatch.setattr(rv, "sparse_det_bym", det)
    W = -dense_bym.weighted_laplacian(16, dense_bym.ring_edges(8) + dense_bym.ring_edges(8, 8) + [(0, 8, weight)])
    np.fill_diagonal(W, 0.0)
    rv.ravelin_phi(graph=W, alpha=0.5)
    assert len(det.calls) == 53
    _, var = dense_bym.exact_sum_to_zero(dense_bym.exact_matrix(rv.ravelin_Q(W), from_weights=True))
    scaled = det.calls[0][0][0]
    assert scaled[1, 2] / -W[1, 2] == pytest.approx(np.exp(np.mean(np.log(var))), rel=1e-12)
    for k in range(0, 53, 4):
        M = det.calls[k][0][0]
        weights = np.all(np.abs(M.sum(axis=1)) <= 4 * np.finfo(float).eps * 3 * np.abs(M).sum(axis=1))
        want, _ = dense_bym.exact_sum_to_zero(dense_bym.exact_matrix(M, from_weights=weights), variances=False)
        assert det.results[k] == pytest.approx(want, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("seed", range(0, 20, 4))
def test_laplacians_kept_in_single_precision_give_the_prior_of_their_weights(seed, monkeypatch):
    # Refused as not positive semi-definite for 8 of 20 such graphs. The prior of the float32
    # Laplacian is that of the Laplacian of its weights, and every log-determinant along the road
    # is the dense one for the weights (the scaled matrix) or for Qs + c I as stored.
    W = dense_bym.delaunay_weights(200, seed)
    for Q in dense_bym.single_precision_laplacians(W).values():
        det = Passing(rv.sparse_det_bym)
        monkeypatch.setattr(rv, "sparse_det_bym", det)
        table = rv.ravelin_phi(Q=Q, alpha=0.5, return_as_table=True)
        L = dense_bym.laplacian_of_weights(Q)
        monkeypatch.setattr(rv, "sparse_det_bym", det.function)
        np.testing.assert_allclose(table["logprior"], rv.ravelin_phi(Q=L, alpha=0.5, return_as_table=True)["logprior"],
                                   rtol=1e-9, atol=1e-9)
        n = len(Q)
        for k in range(0, 53, 13):
            M = dense_bym.laplacian_of_weights(det.calls[k][0][0]) if k == 0 else det.calls[k][0][0]
            # log|V'MV| = log|M + 11'/n| for a Laplacian; log|M| + log(1'M^-1 1 / n) otherwise
            want = (np.linalg.slogdet(M + 1.0 / n)[1] if k == 0 else
                    np.linalg.slogdet(M)[1] + np.log(np.sum(np.linalg.solve(M, np.ones(n))) / n))
            assert det.results[k] == pytest.approx(want, abs=1e-8)



@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
def test_weight_that_is_not_finite_is_named_at_its_entry_of_graph(value):
    # Reported at (4, 4): the Laplacian's degree of row 4, which the weight made NaN, comes first
    # in reading order. A value on the diagonal of graph is no weight and changes nothing.
    W = lattice(3)
    W[4, 5] = W[5, 4] = value
    with pytest.raises(ValueError, match=r"^`graph` holds a value that is not finite at \(4, 5\)\.$"):
        rv.ravelin_phi(graph=W, alpha=0.5)
    W[4, 5] = W[5, 4] = 1.0
    W[4, 4] = value
    assert rv.ravelin_phi(graph=W, alpha=0.5)(0.3) == rv.ravelin_phi(graph=lattice(3), alpha=0.5)(0.3)
