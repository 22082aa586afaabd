"""Survival builders on 10^6 events: velmor.surv beside the same work in plain numpy.

Prints, per task, the best of several runs for velmor and for numpy, and their ratio
(velmor / numpy; below 1 means velmor is faster).
"""

import warnings

import numpy as np

from velmor import surv
from timing import best_of

N = 1_000_000
REPEATS = 5


def best(fn):
    return best_of(fn, REPEATS)


def numpy_single_event(t, event, time2, truncation):
    t = np.asarray(t, dtype=np.float64)
    n = t.size
    idx = np.isnan(t)
    if idx.any():
        event = np.array(event, dtype=np.float64)
        event[idx] = 1
        time2 = np.array(time2, dtype=np.float64)
        time2[idx] = 0.0
        truncation = np.array(truncation, dtype=np.float64)
        truncation[idx] = 0.0
    if np.any(t[~np.isnan(t)] < 0):
        raise ValueError("Negative times are not allowed")
    t2 = np.asarray(time2, dtype=np.float64)
    if np.any(t2[~np.isnan(t2)] < 0):
        raise ValueError("Negative times2 are not allowed")
    tr = np.asarray(truncation, dtype=np.float64)
    if np.isnan(tr).any() or (tr < 0).any():
        raise ValueError("truncation")
    ev = np.asarray(event, dtype=np.float64)
    nan_ev = np.isnan(ev)
    if nan_ev.any():
        ev = ev.copy()
        ev[nan_ev] = 1
    ev = ev.astype(int)
    if not np.isin(ev, [0, 1, 2, 3, 4]).all():
        raise ValueError("Invalid value for event")
    out_time, out_lower, out_upper = np.zeros(n), np.zeros(n), np.zeros(n)
    observed, right, left = ev == 1, ev == 0, ev == 2
    interval, ininterval = ev == 3, ev == 4
    out_time[observed] = t[observed]
    out_lower[right] = t[right]
    out_upper[left] = t[left]
    out_lower[interval] = t[interval]
    out_upper[interval] = t2[interval]
    out_time[ininterval] = t[ininterval]
    out_lower[ininterval] = tr[ininterval]
    out_upper[ininterval] = t2[ininterval]
    tr = tr.copy()
    tr[ininterval] = 0.0
    return {"time": out_time, "lower": out_lower, "upper": out_upper, "event": ev, "truncation": tr}


def numpy_per_subject(t, event, subject):
    t = np.asarray(t, dtype=np.float64)
    if np.any(t[~np.isnan(t)] < 0):
        raise ValueError("Negative times are not allowed")
    ev = np.asarray(event, dtype=np.float64).astype(int)
    if not np.isin(ev, [0, 1, 2, 3, 4]).all():
        raise ValueError("Invalid value for event")
    n = t.size
    return {"time": t.copy(), "lower": np.zeros(n), "upper": np.zeros(n), "event": ev,
            "truncation": np.zeros(n), "subject": np.asarray(subject, dtype=int)}


def numpy_strata(values):
    levels, inverse = np.unique(values, return_inverse=True)
    return {"strata": inverse + 1, "coding": levels.tolist()}


def main():
    rng = np.random.default_rng(1)
    t = rng.exponential(5.0, N)
    event = rng.integers(0, 5, N).astype(np.float64)
    time2 = t + rng.exponential(1.0, N)
    truncation = rng.uniform(0.0, 1.0, N) * t
    t_missing = t.copy()
    t_missing[rng.integers(0, N, N // 100)] = np.nan
    detected = rng.integers(0, 3, N).astype(np.float64)
    subject = rng.integers(1, 10_000, N)
    strata_ints = rng.integers(0, 1_000, N)
    strata_reals = rng.integers(0, 1_000, N) / 8.0
    strata_distinct = rng.permutation(N) / 3.0

    # both sides must agree before they are timed
    ours = surv.keld_surv(t_missing, event, time2, truncation)
    theirs = numpy_single_event(t_missing, event, time2, truncation)
    for key, values in theirs.items():
        np.testing.assert_array_equal(ours[key], values)
    for values in (strata_ints, strata_reals, strata_distinct):
        assert surv.keld_strata(values)["strata"].tolist() == numpy_strata(values)["strata"].tolist()

    tasks = [
        ("single-event, codes 0-4", lambda: surv.keld_surv(t, event, time2, truncation),
         lambda: numpy_single_event(t, event, time2, truncation)),
        ("single-event, 1% missing times", lambda: surv.keld_surv(t_missing, event, time2, truncation),
         lambda: numpy_single_event(t_missing, event, time2, truncation)),
        ("per-subject", lambda: surv.keld_surv(t, detected, subject=subject),
         lambda: numpy_per_subject(t, detected, subject)),
        ("strata, 1000 integer levels", lambda: surv.keld_strata(strata_ints), lambda: numpy_strata(strata_ints)),
        ("strata, 1000 real levels", lambda: surv.keld_strata(strata_reals), lambda: numpy_strata(strata_reals)),
        ("strata, every value distinct", lambda: surv.keld_strata(strata_distinct),
         lambda: numpy_strata(strata_distinct)),
    ]
    print(f"{N:,} events, best of {REPEATS}")
    print(f"{'task':34} {'velmor':>10} {'numpy':>10} {'ratio':>7}")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, ours_fn, numpy_fn in tasks:
            a, b = best(ours_fn), best(numpy_fn)
            print(f"{name:34} {a * 1e3:8.1f}ms {b * 1e3:8.1f}ms {a / b:7.2f}")


if __name__ == "__main__":
    main()
