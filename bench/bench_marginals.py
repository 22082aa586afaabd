"""Marginal-density computations: velmor.pure.marginal_utils beside the same work in numpy/scipy.

The baseline is what a user would write: scipy's CubicSpline through the log densities of the
table, the density on a fine grid of the same size as velmor's, a cumulative trapezoid
integral for the distribution function, np.interp for its inverse, sums for the moments, and
a scan over lower-tail probabilities for the shortest 95% interval. Both start from the raw
table on every call. Prints the best of several runs of each, timed in turn in the same run,
and the ratio baseline / velmor (above 1 means velmor is faster).
"""

import numpy as np
from scipy import stats
from scipy.integrate import cumulative_trapezoid
from scipy.interpolate import CubicSpline

import velmor.pure.marginal_utils as mu
from timing import best_of_each

GRID = 4096
QUERIES = 100_000


class Baseline:
    def __init__(self, table):
        x, y = table[:, 0], table[:, 1]
        self.spline = CubicSpline(x, np.log(y))
        self.lo, self.hi = x[0], x[-1]
        self.grid = np.linspace(self.lo, self.hi, GRID)
        dens = np.exp(self.spline(self.grid))
        cdf = cumulative_trapezoid(dens, self.grid, initial=0.0)
        self.norm = cdf[-1]
        self.dens = dens / self.norm
        self.cdf = cdf / self.norm

    def pdf(self, q):
        out = np.exp(self.spline(q)) / self.norm
        out[(q < self.lo) | (q > self.hi)] = 0.0
        return out

    def ppf(self, p):
        return np.interp(p, self.cdf, self.grid)

    def summary(self):
        w = np.gradient(self.cdf)  # mass near each node
        mean = np.sum(w * self.grid)
        sd = np.sqrt(np.sum(w * (self.grid - mean) ** 2))
        return mean, sd, *self.ppf([0.025, 0.25, 0.5, 0.75, 0.975]), self.grid[np.argmax(self.dens)]

    def hpd(self, p):
        a = self.cdf[self.cdf <= 1 - p]
        lengths = self.ppf(a + p) - self.ppf(a)
        k = np.argmin(lengths)
        return self.ppf(a[k]), self.ppf(a[k] + p)


def main():
    x = np.linspace(-6, 6, 75)
    table = np.column_stack([x, stats.norm.pdf(x)])
    rng = np.random.default_rng(1)
    q = rng.normal(size=QUERIES)
    p = rng.random(QUERIES)

    cases = [
        ("density, 1e5 points", lambda: mu.keld_dmarginal(q, table), lambda: Baseline(table).pdf(q)),
        ("cdf, 1e5 points", lambda: mu.keld_pmarginal(q, table), lambda: np.interp(q, (b := Baseline(table)).grid, b.cdf)),
        ("quantiles, 1e5", lambda: mu.keld_qmarginal(p, table), lambda: Baseline(table).ppf(p)),
        ("draws, 1e5", lambda: mu.keld_rmarginal(QUERIES, table, rng=1),
         lambda: Baseline(table).ppf(np.random.default_rng(1).random(QUERIES))),
        ("summary", lambda: mu.keld_zmarginal(table), lambda: Baseline(table).summary()),
        ("95% hpd interval", lambda: mu.keld_hpdmarginal(0.95, table), lambda: Baseline(table).hpd(0.95)),
    ]

    ours, theirs = mu.keld_zmarginal(table), Baseline(table).summary()
    assert np.allclose(list(ours.values()), theirs, atol=5e-3), (ours, theirs)
    assert np.allclose(mu.keld_qmarginal(p[:100], table), Baseline(table).ppf(p[:100]), atol=1e-3)

    print(f"{'case':<22}{'velmor ms':>12}{'scipy ms':>12}{'ratio':>8}")
    for name, velmor_fn, baseline_fn in cases:
        t_ours, t_theirs = best_of_each([velmor_fn, baseline_fn], repeat=15)
        print(f"{name:<22}{t_ours * 1e3:>12.3f}{t_theirs * 1e3:>12.3f}{t_theirs / t_ours:>8.1f}")


if __name__ == "__main__":
    main()
