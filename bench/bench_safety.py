"""The vector safety checks on 10^7 observations beside plain numpy implementations of the same
rules, measured in the same run. Every vector passes, so each check reads all of it.

Run: .venv/bin/python bench/bench_safety.py [n]
"""

import sys

import numpy as np

import velmor.safety as safety
from timing import best_of

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
REPEATS = 7


def best(fn):
    return best_of(fn, REPEATS)


def flat(x):
    return np.asarray(x, dtype=np.float64).reshape(-1)


# Plain numpy forms of each rule: the same refusals, the first five offenders.

def numpy_scale(kwargs):
    v = flat(kwargs["scale"])
    bad = v[~((v > 0) & (v < np.inf))][:5]
    assert bad.size == 0


def numpy_exposure(kwargs):
    e = flat(kwargs["E"])
    assert e.size
    bad = e[~((e > 0) & (e < np.inf))][:5]
    assert bad.size == 0 and e.size == len(kwargs["model"]["response"])


def numpy_trials(kwargs):
    t = flat(kwargs["Ntrials"])
    assert t.size
    non_positive = t[t <= 0][:5]
    non_integer = t[~np.isfinite(t) | (t != np.floor(t))][:5]
    assert non_positive.size == 0 and non_integer.size == 0 and t.size == len(kwargs["model"]["response"])


def numpy_offset(kwargs):
    o = flat(kwargs["offset"])
    assert o[~np.isfinite(o)][:5].size == 0


def numpy_weights(kwargs):
    w = flat(kwargs["weights"])
    assert w[~(np.isfinite(w) & (w > 0))][:5].size == 0


def numpy_random_weights(w):
    r = flat(w)
    assert r[np.isinf(r)][:5].size == 0


def main():
    rng = np.random.default_rng(1)
    positive = rng.uniform(0.5, 2.0, N)
    counts = rng.integers(0, 20, N).astype(np.float64)
    trials = counts + rng.integers(1, 5, N)
    offsets = rng.normal(size=N)
    with_missing = positive.copy()
    with_missing[::1000] = np.nan
    model = {"response": counts}

    cases = [
        ("scale (gaussian)", lambda: safety.enforce_scale_usage({"scale": positive}, families=["gaussian"]),
         lambda: numpy_scale({"scale": positive})),
        ("E (poisson)",
         lambda: safety.enforce_poisson_exposure({"E": positive, "model": model}, families=["poisson"]),
         lambda: numpy_exposure({"E": positive, "model": model})),
        ("Ntrials (binomial)",
         lambda: safety.enforce_binomial_trials({"Ntrials": trials, "model": model}, families=["binomial"]),
         lambda: numpy_trials({"Ntrials": trials, "model": model})),
        ("offset", lambda: safety.enforce_offset_values({"offset": offsets}),
         lambda: numpy_offset({"offset": offsets})),
        ("weights", lambda: safety.enforce_weights_values({"weights": positive}),
         lambda: numpy_weights({"weights": positive})),
        ("random weights (NaN allowed)", lambda: safety.enforce_random_weights_values(with_missing, "idx"),
         lambda: numpy_random_weights(with_missing)),
    ]

    print(f"vector safety checks, n = {N:,} float64 values, best of {REPEATS}")
    print(f"{'check':<30}{'velmor ms':>12}{'numpy ms':>12}{'numpy/velmor':>15}")
    for name, ours, baseline in cases:
        assert ours() is None
        baseline()
        t_ours, t_numpy = best(ours), best(baseline)
        print(f"{name:<30}{t_ours * 1e3:>12.2f}{t_numpy * 1e3:>12.2f}{t_numpy / t_ours:>14.1f}x")


if __name__ == "__main__":
    main()
