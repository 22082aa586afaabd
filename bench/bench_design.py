"""The fixed-effect design matrix and the offset file, beside plain pandas/numpy baselines.

10^6 rows, 10 numeric columns and 2 factors of 50 levels: the design matrix against pandas
get_dummies plus np.column_stack of the same columns, and the offset file against np.tofile of
the same table (the raw write floor); the matrix-file writer alone is shown beside it, on the
column-major table the offset file is built as, since it sets the floor of the offset file.
"""

import os
import tempfile

import numpy as np
import pandas as pd

from velmor import _api
from timing import best_of_each

ROWS, NUMERIC, LEVELS = 1_000_000, 10, 50


def row(what, ours, base, base_name):
    print(f"{what:<34} {ours * 1e3:9.1f} ms   {base_name:<26} {base * 1e3:9.1f} ms   ratio {ours / base:6.2f}")


def pandas_design(df, numeric, factors):
    parts = [np.ones(len(df))]
    parts += [df[c].to_numpy(dtype=float) for c in numeric]
    for f in factors:
        dummies = pd.get_dummies(df[f], prefix=f, prefix_sep="", dtype=float)
        parts.append(dummies.to_numpy()[:, 1:])
    return np.column_stack(parts)


def main():
    rng = np.random.default_rng(7)
    numeric = [f"x{k}" for k in range(NUMERIC)]
    factors = ["f1", "f2"]
    df = pd.DataFrame({c: rng.normal(size=ROWS) for c in numeric})
    for f in factors:
        df[f] = pd.Series(rng.integers(0, LEVELS, ROWS)).map(lambda k: f"L{k:02d}")
    terms = ["1", *numeric, *factors]

    X, names = _api._expand_fixed_matrix(df, terms, ROWS)
    base = pandas_design(df, numeric, factors)
    assert X.shape == base.shape and np.array_equal(X, base), "design matrices differ"
    ours, theirs = best_of_each([lambda: _api._expand_fixed_matrix(df, terms, ROWS),
                                 lambda: pandas_design(df, numeric, factors)], repeat=3)
    row(f"design matrix {X.shape[0]}x{X.shape[1]}", ours, theirs, "get_dummies + column_stack")
    del X, base

    formula = rng.normal(size=ROWS)
    with tempfile.TemporaryDirectory() as d:
        raw = os.path.join(d, "raw.dat")
        table = np.column_stack([np.arange(ROWS, dtype=float), formula])
        writer = os.path.join(d, "w.dat")
        column_major = np.asfortranarray(table)  # the order the offset file is built in
        ours, floor, alone = best_of_each([
            lambda: _api._write_offset_file(formula, None, None, n=ROWS, m=0, data_dir=d, preferred_name="o.dat"),
            lambda: table.tofile(raw),
            lambda: _api.write_trellan_file(column_major, writer)], repeat=5)
        row(f"offset file of {ROWS} rows", ours, floor, "np.tofile (raw write)")
        row("  of which the matrix-file writer", alone, floor, "np.tofile (raw write)")


if __name__ == "__main__":
    main()
