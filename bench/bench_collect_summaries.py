"""Collecting a random-effect block and a linear predictor of 10^6 elements each with
velmor.collect, beside np.fromfile of the same files.

Each block holds summary.dat (ID, mean, sd triples), quantiles.dat (three probabilities),
mode.dat and symmetric-kld.dat; the predictor also a size.dat. The collectors are aimed at 3
times the raw read. Where the time goes is printed by stage: the module's readers are looked up
when called, so the bench wraps them with timers; the rest is the C++ assembly of the summary
matrix and the data frame, and for the predictor its 10^6 row names ("Predictor." + _keld_num(k))
and their index. The collector writes those names in bulk while the module's _keld_num is its
own (a wrapper would turn that off), so their cost cannot be timed inside the call; it is shown
apart in two ways: the same texts cut from one prepared string by str.split, the interpreter's
own bulk maker of strings, created and freed with no reading and no numbering (about the least
that an object index of 10^6 names costs), and the numbers made by _keld_num.

Marginal densities are timed apart, on 10^5 elements: each element becomes its own pandas
data frame, a cost per element that no reading of the bytes can remove. Its floor is printed
beside it: pandas' constructor called on each of the same tables, ready in memory, with one
column index shared by all. The collector is aimed at 1.5 times that floor. It is shown for the
collector's own tables and for tables made through a replaced _to_xy_df, one call per element.
"""

import functools
import os
import sys
import tempfile
import time

import numpy as np
import pandas as pd

import velmor.collect as collect
from timing import best_of, best_of_each

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from results_writer import Results, element_block  # noqa: E402

N = 10**6
N_MARGINALS = 10**5
READERS = ["keld_read_binary_file", "_read_quantcdf_block", "_read_mode_block", "_read_kld_column",
           "_reshape_matrix_rowwise", "keld_interpret_vector_list", "_collect_size", "_read_lines",
           "_ensure_quant_mode_columns"]


class ReaderTimer:
    """Wraps the module's readers so that one call of a collector reports the time spent in them."""

    def __init__(self):
        self.spent = 0.0
        self.saved = {}
        self.depth = 0  # readers call readers: only the outermost call is timed

    def __enter__(self):
        for name in READERS:
            original = getattr(collect, name)
            self.saved[name] = original
            setattr(collect, name, self._timed(original))
        return self

    def _timed(self, fn):
        @functools.wraps(fn)
        def wrapper(*args, **kwargs):
            t = time.perf_counter()
            self.depth += 1
            try:
                return fn(*args, **kwargs)
            finally:
                self.depth -= 1
                if self.depth == 0:
                    self.spent += time.perf_counter() - t
        return wrapper

    def __exit__(self, *exc):
        for name, fn in self.saved.items():
            setattr(collect, name, fn)


def write_block(res, name, n, rng, size=None, densities=False):
    """Writes the block; returns its marginal densities (when it has them)."""
    means = rng.standard_normal(n)
    sds = rng.uniform(0.5, 1.5, n)
    tables = [np.array([[m - 1, 0.2], [m, 0.4], [m + 1, 0.2]]) for m in means] if densities else None
    element_block(res, name, means=means, sds=sds, tag=name, model="iid",
                  quantiles=([0.025, 0.5, 0.975], np.column_stack([means - 2 * sds, means, means + 2 * sds])),
                  modes=means, kld=np.full(n, 1e-3), size=size, densities=tables)
    return tables


def names_text(prefix, n):
    """prefix + _keld_num(k) for k = 1..n, blank-separated in one string, made without creating
    any string per name (that would leave the interpreter's small-object memory in another state)."""
    width = len(collect._keld_num(np.array([n]))[0])
    k = np.arange(1, n + 1)
    table = np.empty((n, len(prefix) + width + 1), dtype=np.uint8)
    table[:, :len(prefix)] = np.frombuffer(prefix.encode(), dtype=np.uint8)
    for place in range(width):
        table[:, len(prefix) + place] = ord("0") + (k // 10 ** (width - 1 - place)) % 10
    table[:, -1] = ord(" ")
    return table.tobytes()[:-1].decode("ascii")


def raw_read(block_dir):
    files = [os.path.join(block_dir, f) for f in sorted(os.listdir(block_dir)) if f.endswith(".dat")]
    return lambda: [np.fromfile(f, dtype="<f8") for f in files]


def report_block(label, collect_fn, base, names=None, names_floor=None):
    ours = best_of(collect_fn)
    readers = []
    for _ in range(3):
        with ReaderTimer() as timer:
            collect_fn()
        readers.append(timer.spent)
    spent = min(readers)
    print(f"{label}: {N:,} elements")
    print(f"  np.fromfile of the block's files   {base * 1e3:9.1f} ms")
    print(f"  collector, whole call              {ours * 1e3:9.1f} ms   ratio {ours / base:6.2f}")
    print(f"    readers                          {spent * 1e3:9.1f} ms")
    rest = ours - spent
    if names is None:
        print(f"    the rest (C++ assembly, frame)   {rest * 1e3:9.1f} ms")
        return
    print(f"    the rest                         {rest * 1e3:9.1f} ms")
    print(f"  the row names alone by str.split   {names_floor * 1e3:9.1f} ms   ratio {names_floor / base:6.2f}"
          f"   (made and freed, nothing read)")
    print(f"  the row names through _keld_num    {names * 1e3:9.1f} ms   ratio {names / base:6.2f}")


def frames_floor(densities):
    """What the data frames alone cost: pandas' constructor called on each table, ready in memory,
    with one column index given to all of them (pandas infers nothing from the labels then)."""
    tables = [np.array(d) for d in densities]
    xy = pd.Index(["x", "y"])
    return lambda: [pd.DataFrame(t, columns=xy) for t in tables]


def report_marginals(res, densities):
    def call():
        collect._collect_random(res.path)

    # Timed in turn, so that both meet the machine in the same state.
    floor, bulk = best_of_each([frames_floor(densities), call], repeat=3)
    own = collect._to_xy_df
    collect._to_xy_df = lambda a: own(a)  # a replacement: called once per element
    try:
        single = best_of(call, repeat=1)
    finally:
        collect._to_xy_df = own
    per = 1e6 / N_MARGINALS
    print(f"marginal densities: {N_MARGINALS:,} elements of {len(densities[0])} points, one data frame each")
    print(f"  the frames alone, pd.DataFrame of each table   {floor:6.2f} s   ({floor * per:5.1f} us per element)")
    print(f"  collector, whole call                         {bulk:6.2f} s   ({bulk * per:5.1f} us per element)"
          f"   ratio {bulk / floor:5.2f}")
    print(f"  through a replaced _to_xy_df                  {single:6.2f} s   ({single * per:5.1f} us per element)"
          f"   ratio {single / floor:5.2f}")


def main():
    rng = np.random.default_rng(1)
    with tempfile.TemporaryDirectory() as d:
        res = Results(d)
        write_block(res, "random.effect0000000001", N, rng)
        write_block(res, "predictor", N, rng, size=(N, N, N, 1, 1))
        # The raw reads first: what a large read costs depends on how much of the memory it
        # fills is fresh, and collecting first would leave the process's heap in another state.
        random_base = best_of(raw_read(res.join("random.effect0000000001")))
        predictor_base = best_of(raw_read(res.join("predictor")))
        got = collect._collect_random(res.path)["summary.random"]["random.effect0000000001"]
        assert got.shape == (N, 8) and list(got.columns[3:6]) == ["0.025quant", "0.5quant", "0.975quant"]
        got = collect._collect_predictor(res.path)["summary.linear.predictor"]
        assert got.shape == (N, 7) and got.index[-1] == f"Predictor.{N}"

        report_block("random effect", lambda: collect._collect_random(res.path), random_base)
        numbers = np.arange(1, N + 1)
        names = best_of(lambda: collect._keld_num(numbers))
        text = names_text("Predictor.", N)
        assert text.split(" ")[-1] == got.index[-1]
        names_floor = best_of(lambda: text.split(" "))
        report_block("linear predictor", lambda: collect._collect_predictor(res.path), predictor_base, names=names,
                     names_floor=names_floor)

    with tempfile.TemporaryDirectory() as d:
        res = Results(d)
        densities = write_block(res, "random.effect0000000001", N_MARGINALS, rng, densities=True)
        report_marginals(res, densities)


if __name__ == "__main__":
    main()
