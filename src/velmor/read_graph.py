"""Graphs of the latent models on a graph (besag, bym, bym2, ...).

`keld_read_graph` makes a `KeldGraph` from a graph file in the usual text form (the node count,
then one line per node: its number, its neighbour count and its neighbours, nodes numbered from
1), from a symmetric matrix (numpy array or scipy.sparse matrix; its non-zero off-diagonal
entries are the edges), or from an existing graph. Parsing, the symmetry check and the connected
components run in C++ (`velmor.sections._native`); components take time linear in the size of
the graph.
"""

import os

from velmor.sections import _native

__all__ = ["KeldGraph", "keld_read_graph"]


class KeldGraph:
    """An undirected graph with nodes numbered from 1 to `n`.

    `nnbs[i - 1]` is the neighbour count of node i and `nbs[i - 1]` its neighbours (an increasing
    int array of node numbers). `cc` is None until `with_cc()` fills it with the connected
    components: {"n": their count, "id": the component (from 1) of each node, "nodes": one
    increasing int array of node numbers per component}, components ordered by their smallest node.
    """

    __slots__ = ("_n", "_offsets", "_neighbours", "_cc")

    def __init__(self, n, offsets, neighbours, *, _checked=False):
        if not _checked:
            n, offsets, neighbours = _native.check_graph(n, offsets, neighbours)
        self._n = int(n)
        self._offsets = offsets
        self._neighbours = neighbours
        self._cc = None

    @property
    def n(self):
        return self._n

    @property
    def nnbs(self):
        import numpy as np

        return np.diff(self._offsets)

    @property
    def nbs(self):
        return [self._neighbours[self._offsets[i] : self._offsets[i + 1]] + 1 for i in range(self._n)]

    @property
    def cc(self):
        return self._cc

    def with_cc(self):
        """A copy of this graph with its connected components in `cc`."""
        count, label, offsets, nodes = _native.components(self._n, self._offsets, self._neighbours)
        g = KeldGraph(self._n, self._offsets, self._neighbours, _checked=True)
        g._cc = {
            "n": int(count),
            "id": label + 1,
            "nodes": [nodes[offsets[c] : offsets[c + 1]] + 1 for c in range(count)],
        }
        return g

    def to_text(self):
        """The graph in the text form."""
        return _native.graph_text(self._n, self._offsets, self._neighbours)

    def write(self, path):
        """Write the graph to `path` in the text form."""
        with open(path, "w", encoding="ascii", newline="\n") as fh:
            fh.write(self.to_text())

    def __repr__(self):
        return f"KeldGraph(n={self._n}, edges={len(self._neighbours) // 2})"


def keld_read_graph(graph):
    """The graph described by `graph`: a file path, a symmetric square matrix or a KeldGraph.

    Raises FileNotFoundError for a missing file, ValueError naming the fault for a file that is
    not a graph or a matrix that is not square and symmetric, TypeError for anything else.
    """
    if isinstance(graph, KeldGraph):
        return graph
    if isinstance(graph, (str, os.PathLike)):
        with open(graph, "rb", opener=_native.open_regular_file) as fh:
            text = fh.read()
        n, offsets, neighbours = _native.parse_graph(text)
        return KeldGraph(n, offsets, neighbours, _checked=True)
    if hasattr(graph, "tocoo") and hasattr(graph, "nnz"):
        coo = graph.tocoo()
        keep = coo.data != 0
        return _from_pattern(coo.shape, coo.data[keep], coo.row[keep], coo.col[keep])
    if type(graph).__module__ == "numpy" and getattr(graph, "ndim", None) == 2:
        import numpy as np

        rows, cols = np.nonzero(graph)
        return _from_pattern(graph.shape, graph[rows, cols], rows, cols)
    raise TypeError(
        f"keld_read_graph: cannot make a graph of a {type(graph).__name__}; "
        "give a graph file, a symmetric matrix or a KeldGraph"
    )


def _from_pattern(shape, values, rows, cols):
    import numpy as np

    if len(shape) != 2 or shape[0] != shape[1]:
        raise ValueError(f"a graph matrix must be square, got shape {tuple(shape)}")
    values = np.asarray(values)
    if values.dtype.kind == "f" and np.isnan(values).any():
        raise ValueError("a graph matrix may not hold NaN")
    n, offsets, neighbours = _native.graph_from_pattern(shape[0], rows, cols)
    return KeldGraph(n, offsets, neighbours, _checked=True)
