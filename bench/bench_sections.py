"""Graph components, trellan writing and value spelling, beside plain numpy/scipy baselines."""

import os
import tempfile

import numpy as np
import scipy.sparse as sp
from scipy.sparse.csgraph import connected_components

from velmor.read_graph import keld_read_graph
from velmor.sections import _native, keld_write_trellan_file
from timing import best_of


def best(f, repeat=3):
    return best_of(f, repeat)


def row(what, ours, base, base_name):
    print(f"{what:<44} {ours * 1e3:9.1f} ms   {base_name} {base * 1e3:9.1f} ms   ratio {ours / base:6.2f}")


def main():
    rng = np.random.default_rng(1)
    n, m = 1_000_000, 1_500_000
    a, b = rng.integers(0, n, m), rng.integers(0, n, m)
    keep = a != b
    adj = sp.coo_matrix((np.ones(keep.sum()), (a[keep], b[keep])), shape=(n, n))
    adj = (adj + adj.T).tocsr()
    adj.sum_duplicates()

    graph = keld_read_graph(adj)
    row("graph of a 1e6-node matrix + components", best(lambda: keld_read_graph(adj).with_cc()),
        best(lambda: connected_components(adj, directed=False)), "csgraph components")
    row("components of a read graph", best(graph.with_cc), best(lambda: connected_components(adj, directed=False)),
        "csgraph components")

    table = np.column_stack([np.arange(2_000_000, dtype=float), rng.normal(size=2_000_000)])
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "t.dat")
        row("trellan file, 2e6 x 2 float64", best(lambda: keld_write_trellan_file(table, path)),
            best(lambda: np.asfortranarray(table).tofile(path)), "numpy tofile")
        ints = np.column_stack([np.arange(2_000_000), rng.integers(-1, 1000, 2_000_000)])
        row("trellan file, 2e6 x 2 int64 -> int32", best(lambda: keld_write_trellan_file(ints, path)),
            best(lambda: np.asfortranarray(ints.astype(np.int32)).tofile(path)), "numpy astype+tofile")

    values = rng.normal(size=1_000_000)
    row("Model.ini list of 1e6 reals", best(lambda: _native.encode_value(values)),
        best(lambda: " ".join(map(repr, values.tolist()))), "join of repr")


if __name__ == "__main__":
    main()
