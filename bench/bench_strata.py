"""A stratified Cox model with one stratum per matched set of 4 subjects (250, 1000 and 2000
strata) beside the same posterior written as a Poisson model: the exposures, the hazard
replicated by stratum, the intercept and the covariates as fixed effects, and the strata's
levels 2..K as an iid of fixed precision 0.001 (the fixed effects' prior, which the Cox model
gives its strata's levels). Each form runs in a process of its own; the time is the best of five
fits (the two forms write the same model, so their ratio is 1 up to what the best of five leaves
of a shared machine's noise), the memory the peak of what Python and numpy hold during a fit
(traced) and the engine's peak resident size (from /usr/bin/time around the engine). At one
engine thread and at the default (one per core). Last, where the time of a fit goes at 1000
strata: the files and sections written, the engine's fit and its results, their collection and
the removal of the run directory. The last column, x: cox - iid, is the difference of the
covariate's posterior means in sds of the Poisson form's."""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
import tracemalloc

import numpy as np
import pandas as pd

CODING = "baseline.hazard.strata.coding"
SUBJECTS_PER_SET = 4
STEPS = 10


def matched_sets(strata, seed=1):
    """Subjects in matched sets, each set with its own baseline level, followed over the hazard's
    steps: one row per subject and step at risk, the time at risk as exposure."""
    rng = np.random.default_rng(seed)
    n = strata * SUBJECTS_PER_SET
    stratum = np.repeat(np.arange(1, strata + 1), SUBJECTS_PER_SET)
    x = rng.normal(size=n)
    z = rng.binomial(1, 0.5, n).astype(float)
    level = rng.normal(0.0, 0.7, strata)[stratum - 1]
    failure = rng.exponential(1 / np.exp(0.5 * x - 0.3 * z + level))
    time_ = np.minimum(failure, rng.exponential(2.0, n))
    event = failure <= time_
    cuts = np.r_[0.0, np.quantile(time_, np.linspace(0, 1, STEPS + 1)[1:-1]), np.inf]
    start = cuts[:-1][None, :]
    end = cuts[1:][None, :]
    at_risk = time_[:, None] > start
    subject, step = np.nonzero(at_risk)
    exposure = np.minimum(time_[subject], end[0, step]) - start[0, step]
    y = (event[subject] & (time_[subject] <= end[0, step])).astype(int)
    return pd.DataFrame({"y": y, "E..coxph": exposure, "baseline.hazard": step + 1, "x": x[subject],
                         "z": z[subject], CODING: stratum[subject]})


def fit(form, table, threads, parent, keld_call=None):
    import velmor

    num_threads = "1:1" if threads == 1 else "0:1"
    model = {"response": "y", "fixed": ["x", "z"]}
    if form == "cox":
        return velmor.velmor(model=model, family="coxph", data=table, num_threads=num_threads,
                             working_directory=parent, keld_call=keld_call)
    levels = table[CODING].to_numpy()
    written = table.assign(level=np.where(levels > 1, levels, np.nan))
    hazard = {"id": "baseline.hazard", "model": "rw1", "constr": True, "replicate": CODING}
    level = {"id": "level", "model": "iid", "hyper": {"prec": {"initial": np.log(0.001), "fixed": True}}}
    return velmor.velmor(model=dict(model, random=[hazard, level]), family="poisson", E=table["E..coxph"],
                         data=written, num_threads=num_threads, working_directory=parent, keld_call=keld_call)


def one(form, strata, threads):
    """Runs in its own process: five fits, their best time and the peak memories."""
    import velmor

    table = matched_sets(strata)
    engine = os.path.join(os.path.dirname(velmor.__file__), "bin", "keld")
    with tempfile.TemporaryDirectory() as parent:
        peaks = os.path.join(parent, "engine-peaks")
        keld_call = f"/usr/bin/time -f %M -a -o {peaks} {engine}"
        times = []
        for _ in range(5):
            t = time.perf_counter()
            result = fit(form, table, threads, parent)
            times.append(time.perf_counter() - t)
        tracemalloc.start()
        fit(form, table, threads, parent, keld_call=keld_call)
        traced = tracemalloc.get_traced_memory()[1] / 2**20
        tracemalloc.stop()
        engine_mb = max(float(line) for line in open(peaks) if line.strip()) / 1024
    summary = result.summary_fixed
    out = {"rows": len(table), "time": min(times), "python_mb": traced, "engine_mb": engine_mb,
           "x": [summary.loc["x", "mean"], summary.loc["x", "sd"]]}
    print(json.dumps(out))


def parts(form, strata):
    """Runs in its own process: where a fit's time goes, from a kept run (one engine thread)."""
    import re
    import shutil

    from velmor.collect import collect_keld_results

    table = matched_sets(strata)
    with tempfile.TemporaryDirectory() as parent:
        fit(form, table, 1, parent)
        kept = fit_kept(form, table, parent)
        log = open(os.path.join(kept.keld_dir, "Logfile.txt"), encoding="utf-8").read()
        t = time.perf_counter()
        collect_keld_results(kept.keld_dir)
        collect = time.perf_counter() - t
        t = time.perf_counter()
        shutil.rmtree(kept.keld_dir)
        remove = time.perf_counter() - t
    print(json.dumps({"written": kept.cpu_used["Pre"], "engine": kept.cpu_used["Running"],
                      "engine fit": float(re.search(r"fitted in ([0-9.]+) s", log).group(1)),
                      "engine results": float(re.search(r"wrote .* in ([0-9.]+) s", log).group(1)),
                      "collected": collect, "run directory removed": remove}))


def fit_kept(form, table, parent):
    import velmor

    model = {"response": "y", "fixed": ["x", "z"]}
    if form == "cox":
        return velmor.velmor(model=model, family="coxph", data=table, num_threads="1:1", working_directory=parent,
                             keep=True)
    levels = table[CODING].to_numpy()
    hazard = {"id": "baseline.hazard", "model": "rw1", "constr": True, "replicate": CODING}
    level = {"id": "level", "model": "iid", "hyper": {"prec": {"initial": np.log(0.001), "fixed": True}}}
    return velmor.velmor(model=dict(model, random=[hazard, level]), family="poisson", E=table["E..coxph"],
                         data=table.assign(level=np.where(levels > 1, levels, np.nan)), num_threads="1:1",
                         working_directory=parent, keep=True)


def measure(form, strata, threads, what="--one"):
    run = subprocess.run([sys.executable, __file__, what, form, str(strata), str(threads)], check=True,
                         capture_output=True, text=True, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    return json.loads(run.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--one", nargs=3)
    parser.add_argument("--parts", nargs=3)
    args = parser.parse_args()
    if args.one:
        one(args.one[0], int(args.one[1]), int(args.one[2]))
        return
    if args.parts:
        parts(args.parts[0], int(args.parts[1]))
        return
    print(f"{'strata':>7} {'rows':>7} {'threads':>8} {'cox s':>8} {'iid s':>8} {'time':>6}   "
          f"{'cox MB py, engine':>18} {'iid MB py, engine':>18} {'memory':>6}   x: cox - iid (in sd)")
    for strata in (250, 1000, 2000):
        for threads in (1, 0):
            cox = measure("cox", strata, threads)
            iid = measure("iid", strata, threads)
            cox_mb, iid_mb = cox["python_mb"] + cox["engine_mb"], iid["python_mb"] + iid["engine_mb"]
            gap = (cox["x"][0] - iid["x"][0]) / iid["x"][1]
            print(f"{strata:>7} {cox['rows']:>7} {'1' if threads == 1 else 'default':>8} {cox['time']:>8.2f} "
                  f"{iid['time']:>8.2f} {cox['time'] / iid['time']:>6.2f}   "
                  f"{cox['python_mb']:>8.1f} {cox['engine_mb']:>8.1f}  {iid['python_mb']:>8.1f} {iid['engine_mb']:>8.1f} "
                  f"{cox_mb / iid_mb:>6.2f}   {gap:.1e}")

    # Where the time goes at 1000 strata: the strata's levels are one component in either form,
    # with one section, one file of ids and one directory of results.
    print("\nwhere a fit's time goes at 1000 strata, one engine thread (seconds, cox / iid):")
    cox, iid = measure("cox", 1000, 1, "--parts"), measure("iid", 1000, 1, "--parts")
    for key in cox:
        print(f"  {key:<24} {cox[key]:6.3f} / {iid[key]:6.3f}")


if __name__ == "__main__":
    main()
