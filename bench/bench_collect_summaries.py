"""Collecting a random-effect block and a linear predictor of 10^6 elements each with
velmor.collect, beside np.fromfile of the same files.

Each block holds summary.dat (ID, mean, sd triples), quantiles.dat (three probabilities),
mode.dat and symmetric-kld.dat; the predictor also a size.dat. The collectors' numeric path
(reading the files through the module's readers and assembling the summary matrix in C++) is
aimed at 3 times the raw read. Where the time goes is printed by stage: the module's helpers
are looked up when called, so the bench wraps them with timers. Per-element Python objects
(the predictor's row names: "Predictor." + _keld_num(k), and its pandas index) come on top.

Marginal densities are timed apart, on 10^5 elements: each element becomes its own pandas
data frame, a cost per element that no reading of the bytes can remove.
"""

import functools
import os
import sys
import tempfile
import time

import numpy as np

import velmor.collect as collect

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from results_writer import Results, element_block  # noqa: E402

N = 10**6
N_MARGINALS = 10**5
STAGES = {
    "readers": ["keld_read_binary_file", "_read_quantcdf_block", "_read_mode_block", "_read_kld_column",
                "_reshape_matrix_rowwise", "keld_interpret_vector_list", "_collect_size", "_read_lines"],
    "column order": ["_ensure_quant_mode_columns"],
    "row names (_keld_num)": ["_keld_num"],
    "marginal tables (_to_xy_df)": ["_to_xy_df"],
}


def best_of(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


class StageTimer:
    """Wraps the module's helpers so that one call of a collector reports its time per stage."""

    def __init__(self):
        self.spent = dict.fromkeys(STAGES, 0.0)
        self.saved = {}
        self.depth = 0  # helpers call helpers: only the outermost call is timed

    def __enter__(self):
        for stage, names in STAGES.items():
            for name in names:
                original = getattr(collect, name)
                self.saved[name] = original
                setattr(collect, name, self._timed(stage, original))
        return self

    def _timed(self, stage, fn):
        @functools.wraps(fn)
        def wrapper(*args, **kwargs):
            t = time.perf_counter()
            self.depth += 1
            try:
                return fn(*args, **kwargs)
            finally:
                self.depth -= 1
                if self.depth == 0:
                    self.spent[stage] += time.perf_counter() - t
        return wrapper

    def __exit__(self, *exc):
        for name, fn in self.saved.items():
            setattr(collect, name, fn)


def write_block(res, name, n, rng, size=None, densities=False):
    means = rng.standard_normal(n)
    sds = rng.uniform(0.5, 1.5, n)
    element_block(res, name, means=means, sds=sds, tag=name, model="iid",
                  quantiles=([0.025, 0.5, 0.975], np.column_stack([means - 2 * sds, means, means + 2 * sds])),
                  modes=means, kld=np.full(n, 1e-3), size=size,
                  densities=[np.array([[m - 1, 0.2], [m, 0.4], [m + 1, 0.2]]) for m in means] if densities else None)


def raw_read(block_dir):
    files = [os.path.join(block_dir, f) for f in sorted(os.listdir(block_dir)) if f.endswith(".dat")]
    return lambda: [np.fromfile(f, dtype="<f8") for f in files]


def report_block(label, collect_fn, block_dir):
    base = best_of(raw_read(block_dir))
    ours = best_of(collect_fn)
    with StageTimer() as stages:
        t = time.perf_counter()
        collect_fn()
        total = time.perf_counter() - t
    named = sum(stages.spent[s] for s in ("row names (_keld_num)", "marginal tables (_to_xy_df)"))
    numeric = min(ours, total) - named  # still holds prefixing the names and the frame's index
    print(f"{label}: {N:,} elements")
    print(f"  np.fromfile of the block's files   {base * 1e3:9.1f} ms")
    print(f"  collector, whole call              {ours * 1e3:9.1f} ms   ratio {ours / base:6.2f}")
    print(f"  collector, numeric path            {numeric * 1e3:9.1f} ms   ratio {numeric / base:6.2f}")
    for stage, spent in stages.spent.items():
        if spent:
            print(f"    {stage:<32} {spent * 1e3:9.1f} ms")
    rest = total - sum(stages.spent.values())
    print(f"    {'the rest (C++ assembly, labels)':<32} {rest * 1e3:9.1f} ms")


def main():
    rng = np.random.default_rng(1)
    with tempfile.TemporaryDirectory() as d:
        res = Results(d)
        write_block(res, "random.effect0000000001", N, rng)
        write_block(res, "predictor", N, rng, size=(N, N, N, 1, 1))
        got = collect._collect_random(res.path)["summary.random"]["random.effect0000000001"]
        assert got.shape == (N, 8) and list(got.columns[3:6]) == ["0.025quant", "0.5quant", "0.975quant"]

        report_block("random effect", lambda: collect._collect_random(res.path), res.join("random.effect0000000001"))
        report_block("linear predictor", lambda: collect._collect_predictor(res.path), res.join("predictor"))

    with tempfile.TemporaryDirectory() as d:
        res = Results(d)
        write_block(res, "random.effect0000000001", N_MARGINALS, rng, densities=True)
        with StageTimer() as stages:
            t = time.perf_counter()
            collect._collect_random(res.path)
            total = time.perf_counter() - t
        per = stages.spent["marginal tables (_to_xy_df)"] / N_MARGINALS
        print(f"marginal densities: {N_MARGINALS:,} elements, whole call {total:.2f} s, of which "
              f"{per * 1e6:.1f} us per element in its data frame (_to_xy_df); "
              f"for {N:,} elements about {per * N:.0f} s")


if __name__ == "__main__":
    main()
