"""A dry run of a large model (10^6 rows, 10 fixed effects, an iid of 10^4 levels and an rw1 of
10^3 values) beside numpy's tofile of the same data files, and where the dry run's time goes."""

import cProfile
import os
import pstats
import tempfile

import numpy as np
import pandas as pd

import velmor
from timing import best_of

N, FIXED, LEVELS, VALUES = 1_000_000, 10, 10_000, 1_000


def make_data(rng):
    data = {f"x{j}": rng.normal(size=N) for j in range(1, FIXED)}
    data["y"] = rng.normal(size=N)
    data["g"] = rng.integers(1, LEVELS + 1, N)
    data["t"] = rng.integers(1, VALUES + 1, N)
    return pd.DataFrame(data)


MODEL = {"response": "y", "fixed": [f"x{j}" for j in range(1, FIXED)],
         "random": [{"id": "g", "model": "iid"}, {"id": "t", "model": "rw1", "constr": True}]}


def dry_run(data, parent, model=MODEL):
    velmor.velmor(model=model, family="gaussian", data=data, dry_run=True, working_directory=parent)


def raw_write(data, directory):
    """The same files with numpy alone: response and its attributes (exposure, trials, scale and
    stratum per row), offsets, one file per design column, and the index and value files of both
    components."""
    rows = np.arange(N, dtype=float)
    np.column_stack([rows, data["y"].to_numpy()]).tofile(os.path.join(directory, "y.dat"))
    np.column_stack([rows, np.ones(N), np.ones(N), np.ones(N), np.ones(N)]).tofile(os.path.join(directory, "attr.dat"))
    np.column_stack([rows, np.zeros(N)]).tofile(os.path.join(directory, "offset.dat"))
    columns = [np.ones(N)] + [data[f"x{j}"].to_numpy() for j in range(1, FIXED)]
    for j, column in enumerate(columns, start=1):
        np.column_stack([rows, column]).tofile(os.path.join(directory, f"fixed-{j}.dat"))
    for k, name in enumerate(["g", "t"], start=1):
        values, positions = np.unique(data[name].to_numpy(), return_inverse=True)
        np.column_stack([np.arange(N), positions]).astype(np.int32).tofile(os.path.join(directory, f"rand-{k}-cov.dat"))
        values.astype(float).tofile(os.path.join(directory, f"rand-{k}-loc.dat"))


def main():
    rng = np.random.default_rng(1)
    data = make_data(rng)
    with tempfile.TemporaryDirectory() as parent, tempfile.TemporaryDirectory() as raw:
        ours = best_of(lambda: dry_run(data, parent), 3)
        base = best_of(lambda: raw_write(data, raw), 3)
        print(f"{'dry run, 1e6 rows, 10 fixed, iid 1e4 + rw1 1e3':<48} {ours * 1e3:9.1f} ms   "
              f"numpy tofile {base * 1e3:9.1f} ms   ratio {ours / base:6.2f}")

        fixed_only = best_of(lambda: dry_run(data, parent, dict(MODEL, random=[])), 3)
        print(f"{'the same dry run without its random components':<48} {fixed_only * 1e3:9.1f} ms   "
              f"(the two random components take {max(ours - fixed_only, 0.0) * 1e3:.1f} ms)")

        profile = cProfile.Profile()
        profile.runcall(dry_run, data, parent)
        stats = pstats.Stats(profile)
        total = sum(entry[2] for entry in stats.stats.values())
        print("\nwhere the dry run's time goes (own time of the Python-level callables it reaches; the\n"
              "driver's own line holds its native stages, the design matrix among them):")
        heaviest = sorted(stats.stats.items(), key=lambda item: item[1][2], reverse=True)[:8]
        for (filename, line, name), (_, calls, own, _cumulative, _) in heaviest:
            where = os.path.basename(filename) if filename != "~" else "native"
            print(f"  {own * 1e3:8.1f} ms  {100 * own / total:5.1f}%  {calls:6d} calls  {name} ({where})")


if __name__ == "__main__":
    main()
