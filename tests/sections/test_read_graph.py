"""keld_read_graph: graphs from files, dense and sparse matrices and graph objects, and their components."""

import numpy as np
import pytest
import scipy.sparse as sp

from velmor.read_graph import KeldGraph, keld_read_graph

# Nodes 1-2-3 on a path, 4 isolated, 5-6 an edge.
TEXT = "6\n1 1 2\n2 2 1 3\n3 1 2\n4 0\n5 1 6\n6 1 5\n"
DENSE = np.zeros((6, 6))
for a, b in [(0, 1), (1, 2), (4, 5)]:
    DENSE[a, b] = DENSE[b, a] = -1.0
np.fill_diagonal(DENSE, 3.0)


def from_file(tmp_path):
    path = tmp_path / "g.graph"
    path.write_text("6\n3 1 2\n1 1 2\n2 2 3 1\n4 0\n6 1 5\n5 1 6\n")  # records and neighbours in any order
    return keld_read_graph(str(path))


@pytest.mark.parametrize(
    "make",
    [
        from_file,
        lambda tmp: keld_read_graph(DENSE),
        lambda tmp: keld_read_graph(sp.csr_matrix(DENSE)),
        lambda tmp: keld_read_graph(sp.coo_matrix(DENSE)),
        lambda tmp: keld_read_graph(keld_read_graph(DENSE != 0)),
    ],
    ids=["file", "dense", "csr", "coo", "graph"],
)
def test_sources_give_the_same_graph(tmp_path, make):
    g = make(tmp_path)
    assert g.n == 6 and g.cc is None
    assert [list(nb) for nb in g.nbs] == [[2], [1, 3], [2], [], [6], [5]]
    assert g.nnbs.tolist() == [1, 2, 1, 0, 1, 1]
    assert g.to_text() == TEXT


def test_components_with_isolated_nodes():
    g = keld_read_graph(DENSE)
    h = g.with_cc()
    assert g.cc is None and h is not g and h.n == 6
    assert h.cc["n"] == 3
    assert [list(c) for c in h.cc["nodes"]] == [[1, 2, 3], [4], [5, 6]]
    assert h.cc["id"].tolist() == [1, 1, 1, 2, 3, 3]
    assert keld_read_graph(np.zeros((3, 3))).with_cc().cc["n"] == 3


def test_an_existing_graph_is_returned_as_it_is():
    g = keld_read_graph(DENSE).with_cc()
    assert keld_read_graph(g) is g


@pytest.mark.parametrize(
    "text, message",
    [
        ("2\n1 1 2\n2 0\n", "not symmetric: node 1 lists 2, but node 2 does not list 1"),
        ("3\n1 0\n2 0\n", "announced"),
        ("2\n1 0\n1 0\n", "node 1 has a second record"),
        ("2\n1 1 1\n2 0\n", "lists itself"),
        ("2\n1 1 3\n2 0\n", "neighbour 3 outside 1..2"),
        ("two\n", "'two' is not an integer"),
        ("", "no node count"),
    ],
)
def test_malformed_files(tmp_path, text, message):
    path = tmp_path / "bad.graph"
    path.write_text(text)
    with pytest.raises(ValueError, match=message):
        keld_read_graph(path)


@pytest.mark.parametrize(
    "graph, error, message",
    [
        (np.triu(DENSE), ValueError, r"not symmetric: entry \(1, 2\) is non-zero but entry \(2, 1\) is zero"),
        (sp.csr_matrix(np.triu(DENSE)), ValueError, "not symmetric"),
        (np.ones((2, 3)), ValueError, "must be square"),
        (np.array([[0, np.nan], [np.nan, 0]]), ValueError, "NaN"),
        ([[0, 1], [1, 0]], TypeError, "cannot make a graph of a list"),
        (3, TypeError, "cannot make a graph of a int"),
    ],
)
def test_bad_matrices_and_kinds(graph, error, message):
    with pytest.raises(error, match=message):
        keld_read_graph(graph)


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        keld_read_graph(tmp_path / "none.graph")


def test_hand_made_adjacency_is_checked():
    assert KeldGraph(2, np.array([0, 1, 2]), np.array([1, 0])).n == 2
    with pytest.raises(ValueError):
        KeldGraph(2, np.array([0, 1, 1]), np.array([1]))
    with pytest.raises(ValueError):
        KeldGraph(2, np.array([0, 1, 2]), np.array([2**32 + 1, 0]))


def test_write_reads_back(tmp_path):
    g = keld_read_graph(DENSE)
    g.write(tmp_path / "out.graph")
    assert (tmp_path / "out.graph").read_text() == TEXT
    assert keld_read_graph(tmp_path / "out.graph").to_text() == TEXT
