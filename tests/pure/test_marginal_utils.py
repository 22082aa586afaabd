import numpy as np
import pandas as pd
import pytest
from scipy import stats

import velmor.pure.marginal_utils as mu

MEAN, SD = 1.5, 2.0


def normal_points(mean=MEAN, sd=SD, n=61, width=6.0):
    x = mean + sd * np.linspace(-width, width, n)
    return x, 3.0 * stats.norm.pdf(x, mean, sd)  # tables need not be normalised


def as_form(x, y, form):
    if form == "array":
        return np.column_stack([x, y])
    if form == "dict":
        return {"x": x, "y": y}
    if form == "list":
        return [list(p) for p in zip(x, y)]
    return pd.DataFrame({"x": x, "y": y})


FORMS = ["array", "dict", "list", "frame"]


@pytest.fixture
def normal():
    return as_form(*normal_points(), "array")


@pytest.fixture
def gamma():
    # Gamma(shape 5, rate 2) over [0.05, 12]: mode 2, and almost all of its mass.
    x = np.linspace(0.05, 12, 240)
    return np.column_stack([x, stats.gamma.pdf(x, 5, scale=0.5)])


@pytest.mark.parametrize("form", FORMS)
def test_normal_table_gives_its_summary(form):
    z = mu.keld_zmarginal(as_form(*normal_points(), form))
    assert list(z) == ["mean", "sd", "quant0.025", "quant0.25", "quant0.5", "quant0.75", "quant0.975", "mode"]
    expected = [MEAN, SD, *stats.norm.ppf([0.025, 0.25, 0.5, 0.75, 0.975], MEAN, SD), MEAN]
    np.testing.assert_allclose(list(z.values()), expected, atol=1e-4)


@pytest.mark.parametrize(
    "fn, points, expected",
    [
        (mu.keld_dmarginal, [[0.0, 1.5], [3.0, -20.0]], lambda q: np.where(np.abs(q) < 20, stats.norm.pdf(q, MEAN, SD), 0)),
        (mu.keld_pmarginal, [-2.0, 0.0, 4.0, 50.0, -50.0], lambda q: np.clip(stats.norm.cdf(q, MEAN, SD), 0, 1) * (q < 50) + (q >= 50)),
        (mu.keld_qmarginal, [0.001, 0.1, 0.5, 0.9, 0.999], lambda p: stats.norm.ppf(p, MEAN, SD)),
    ],
)
def test_density_distribution_and_quantiles_of_a_normal_table(normal, fn, points, expected):
    q = np.array(points)
    got = fn(q, normal)
    assert got.shape == q.shape
    np.testing.assert_allclose(got, expected(q), atol=1e-5)
    assert isinstance(fn(points[0][0] if q.ndim == 2 else points[0], normal), float)


def test_end_points_and_nan(normal):
    lo, hi = normal[0, 0], normal[-1, 0]
    assert mu.keld_qmarginal([0.0, 1.0], normal).tolist() == [lo, hi]
    assert np.isnan(mu.keld_pmarginal(np.nan, normal)) and np.isnan(mu.keld_qmarginal(np.nan, normal))
    assert mu.keld_dmarginal(hi + 1, normal, log=True) == -np.inf
    np.testing.assert_allclose(mu.keld_dmarginal(0.3, normal, log=True), stats.norm.logpdf(0.3, MEAN, SD), atol=1e-6)


def test_quantile_inverts_the_distribution_function_of_a_skewed_table(gamma):
    p = np.array([1e-6, 0.01, 0.3, 0.5, 0.8, 0.999])
    np.testing.assert_allclose(mu.keld_pmarginal(mu.keld_qmarginal(p, gamma), gamma), p, rtol=1e-10)
    p = np.array([0.01, 0.3, 0.5, 0.8, 0.99])
    np.testing.assert_allclose(mu.keld_qmarginal(p, gamma), stats.gamma.ppf(p, 5, scale=0.5), atol=1e-4)
    assert mu.keld_mmarginal(gamma) == pytest.approx(2.0, abs=1e-5)


def test_hpd_of_a_symmetric_density_is_the_central_interval(normal):
    p = np.array([0.5, 0.9, 0.95])
    got = mu.keld_hpdmarginal(p, normal)
    assert got.shape == (3, 2)
    np.testing.assert_allclose(got, np.column_stack(stats.norm.interval(p, MEAN, SD)), atol=1e-4)
    assert mu.keld_hpdmarginal(1.0, normal).tolist() == [normal[0, 0], normal[-1, 0]]


def test_hpd_of_a_skewed_density_is_shorter_than_the_central_interval(gamma):
    low, high = mu.keld_hpdmarginal(0.9, gamma)
    assert stats.gamma.cdf(high, 5, scale=0.5) - stats.gamma.cdf(low, 5, scale=0.5) == pytest.approx(0.9, abs=1e-4)
    # At the ends of the highest-density interval the density is the same.
    assert stats.gamma.pdf(low, 5, scale=0.5) == pytest.approx(stats.gamma.pdf(high, 5, scale=0.5), rel=1e-3)
    central = stats.gamma.interval(0.9, 5, scale=0.5)
    assert high - low < central[1] - central[0]


def test_expectation_of_functions(normal):
    assert mu.keld_emarginal(lambda t: t, normal) == pytest.approx(MEAN, abs=1e-6)
    moments = mu.keld_emarginal(lambda t, k, shift=0: np.stack([(t - shift) ** j for j in range(1, k + 1)], axis=1),
                                normal, 2, shift=MEAN)
    np.testing.assert_allclose(moments, [0.0, SD**2], atol=1e-4)
    assert mu.keld_emarginal(lambda t: 7.0, normal) == 7.0


def test_draws_follow_the_marginal_and_the_seed(normal):
    draws = mu.keld_rmarginal(20000, normal, rng=42)
    assert draws.shape == (20000,)
    assert stats.kstest(draws, stats.norm(MEAN, SD).cdf).pvalue > 1e-3
    assert np.array_equal(draws, mu.keld_rmarginal(20000, normal, rng=42))
    gen = np.random.default_rng(7)
    first, second = mu.keld_rmarginal(5, normal, rng=gen), mu.keld_rmarginal(5, normal, rng=gen)
    assert not np.array_equal(first, second)
    assert mu.keld_rmarginal(0, normal).shape == (0,)


LOG_SD = 0.25


@pytest.mark.parametrize("method", ["quantile", "linear"])
@pytest.mark.parametrize("form", ["dict", "frame"])
def test_exp_of_a_normal_gives_the_log_normal(method, form):
    table = mu.keld_tmarginal(np.exp, as_form(*normal_points(0.0, LOG_SD), form), method=method)
    assert isinstance(table, dict if form == "dict" else pd.DataFrame)
    lognormal = stats.lognorm(LOG_SD)
    z = mu.keld_zmarginal(table)
    np.testing.assert_allclose([z["mean"], z["sd"], z["quant0.5"]], [lognormal.mean(), lognormal.std(), 1.0], atol=1e-4)
    np.testing.assert_allclose(np.asarray(table["y"]), lognormal.pdf(np.asarray(table["x"])), atol=1e-4)


def test_decreasing_transform_mirrors_the_table(normal):
    table = mu.keld_tmarginal(lambda t: -t, normal, n=50)
    assert np.all(np.diff(table[:, 0]) > 0)
    np.testing.assert_allclose(table[:, 1], stats.norm.pdf(table[:, 0], -MEAN, SD), atol=1e-6)


@pytest.mark.parametrize("jacobian", [None, np.exp])
def test_transform_at_the_tables_own_points(jacobian):
    x, y = normal_points(0.0, LOG_SD, n=41)
    table = mu.keld_marginal_transform(np.exp, {"x": x, "y": y}, jacobian=jacobian)
    np.testing.assert_allclose(table["x"], np.exp(x))
    np.testing.assert_allclose(table["y"], stats.lognorm(LOG_SD).pdf(np.exp(x)), rtol=1e-5, atol=1e-12)


def test_smoothed_tables_agree_with_the_density(normal):
    fine = mu.keld_sfmarginal(normal, n=101)
    assert fine.shape == (101, 2)
    np.testing.assert_allclose(np.diff(fine[:, 0]), fine[1, 0] - fine[0, 0])
    np.testing.assert_allclose(fine[:, 1], stats.norm.pdf(fine[:, 0], MEAN, SD), atol=1e-6)
    smooth = mu.keld_smarginal(normal, factor=3)
    assert smooth.shape == (3 * (len(normal) - 1) + 1, 2)
    np.testing.assert_array_equal(smooth[::3, 0], normal[:, 0])
    np.testing.assert_allclose(smooth[:, 1], mu.keld_dmarginal(smooth[:, 0], normal))
    logs = mu.keld_smarginal(normal, log=True, factor=3)
    np.testing.assert_allclose(logs[:, 1], np.log(smooth[:, 1]))


def test_extrapolated_table_reaches_further_and_stays_normalised(normal):
    lo, hi = normal[0, 0], normal[-1, 0]
    wide = mu.keld_smarginal(normal, extrapolate=0.5)
    assert wide[0, 0] == pytest.approx(lo - 0.5 * (hi - lo)) and wide[-1, 0] == pytest.approx(hi + 0.5 * (hi - lo))
    assert np.trapezoid(wide[:, 1], wide[:, 0]) == pytest.approx(1.0, abs=1e-4)


def test_log_density_spline_and_its_derivatives(normal):
    x = np.array([-3.0, 0.0, 2.0, 5.0])
    np.testing.assert_allclose(mu.keld_spline(x, normal), stats.norm.logpdf(x, MEAN, SD), atol=1e-6)
    np.testing.assert_allclose(mu.keld_spline(x, normal, deriv=1), -(x - MEAN) / SD**2, atol=1e-6)
    np.testing.assert_allclose(mu.keld_spline(x, normal, deriv=2), -1 / SD**2, atol=1e-6)
    # Beyond the table: the tangent at the end.
    hi = normal[-1, 0]
    slope = mu.keld_spline(hi, normal, deriv=1)
    assert mu.keld_spline(hi + 2, normal) == pytest.approx(mu.keld_spline(hi, normal) + 2 * slope)


def test_fix_cleans_and_normalises_in_the_given_form():
    x, y = normal_points(n=31)
    rows = np.column_stack([x, y])[::-1]
    rows = np.vstack([rows, [[np.nan, 1.0], [0.0, np.inf], [1.0, -1.0], [x[3], y[3]], [100.0, 0.0]]])
    fixed = mu.keld_marginal_fix(rows)
    np.testing.assert_array_equal(fixed[:, 0], x)
    np.testing.assert_allclose(fixed[:, 1], stats.norm.pdf(x, MEAN, SD), rtol=1e-5)
    frame = mu.keld_marginal_fix(pd.DataFrame({"x": rows[:, 0], "y": rows[:, 1]}))
    assert list(frame.columns) == ["x", "y"]
    np.testing.assert_array_equal(frame.to_numpy(), fixed)


@pytest.mark.parametrize(
    "marginal, error, message",
    [
        (np.zeros((3, 3)), ValueError, r"marginal must be an \(n, 2\) array .* got an array of shape \(3, 3\)"),
        ([1.0, 2.0, 3.0, 4.0], ValueError, r"got an array of shape \(4,\)"),
        ({"x": [1.0, 2.0]}, ValueError, "marginal is a mapping without the keys 'x' and 'y'"),
        ({"x": [0, 1, 2], "y": [1, 1]}, ValueError, r"^marginal: x and y differ in length \(3 and 2\)$"),
        ({"x": [[0, 1]], "y": [[1, 1]]}, ValueError, r"marginal\['x'\] must be one-dimensional, got shape \(1, 2\)"),
        ([[0, 1], [np.nan, 1], [2, 1]], ValueError, r"^marginal: x holds a non-finite value \(nan\) at row 1$"),
        ([[0, 1], [1, -0.5], [2, 1]], ValueError, r"^marginal: y holds a negative density \(-0.5\) at row 1$"),
        ([[0, 0], [1, 0], [2, 0]], ValueError, "at least 2 distinct points of positive density, got 0"),
        ([["a", "b"]], TypeError, "marginal must hold numbers"),
        (None, TypeError, r"marginal must be a table of \(x, y\) points, got None"),
    ],
)
def test_bad_tables_are_refused(marginal, error, message):
    with pytest.raises(error, match=message):
        mu.keld_zmarginal(marginal)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m: mu.keld_qmarginal([0.5, 1.5], m), ValueError, r"p must lie in \[0, 1\], got 1.5"),
        (lambda m: mu.keld_hpdmarginal(0.0, m), ValueError, r"p must lie in \(0, 1\], got 0.0"),
        (lambda m: mu.keld_rmarginal(-1, m), ValueError, "n must not be negative, got -1"),
        (lambda m: mu.keld_spline(0.0, m, deriv=3), ValueError, "deriv must be 0, 1 or 2, got 3"),
        (lambda m: mu.keld_smarginal(m, factor=0), ValueError, "factor must be at least 1, got 0"),
        (lambda m: mu.keld_sfmarginal(m, n=1), ValueError, "n must be at least 2, got 1"),
        (lambda m: mu.keld_tmarginal(np.exp, m, method="cubic"), ValueError, "method must be 'quantile' or 'linear', got 'cubic'"),
        (lambda m: mu.keld_tmarginal(np.exp, m, method="\udcff"), ValueError,
         r"method must be 'quantile' or 'linear', got '\\udcff'"),
        (lambda m: mu.keld_tmarginal(np.exp, m, h_diff=0.0), ValueError, r"h_diff must lie in \(0, 1\), got 0.0"),
        (lambda m: mu.keld_tmarginal(np.square, m), ValueError, "fun is not strictly monotone: its derivative changes sign"),
        (lambda m: mu.keld_marginal_transform(lambda t: np.where(t < 3, t, np.inf), m), ValueError,
         r"fun gives a non-finite value \(inf\) at x = 3.1"),
        (lambda m: mu.keld_tmarginal(lambda t: t[:3], m), ValueError, "fun must map an array of 1024 points to as many values, got shape"),
        (lambda m: mu.keld_emarginal(3, m), TypeError, "fun must be callable, got int"),
        (lambda m: mu.keld_emarginal(lambda t: t[1:], m), ValueError, "fun must return one value .* per point"),
        (lambda m: mu.keld_marginal_transform(np.exp, m, jacobian="d"), TypeError, "jacobian must be callable, got str"),
        (lambda m: mu.keld_dmarginal("a", m), TypeError, "x must hold numbers"),
    ],
)
def test_bad_arguments_are_named(normal, call, error, message):
    with pytest.raises(error, match=message):
        call(normal)
