"""Precision-matrix pictures, the graph file and the model matrix."""

import os

import numpy as np
import pytest

import velmor.collect as collect
from results_writer import Results, f64_counted, f64_plain, pbm, trellan_bytes

PICTURES = ["precision-matrix.pbm", "precision-matrix-reordered.pbm", "precision-matrix_L.pbm"]


@pytest.fixture
def res(tmp_path):
    return Results(tmp_path)


def same(a, b):
    np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


# --- pictures --------------------------------------------------------------------------------

@pytest.mark.parametrize("plain", [False, True])
def test_pictures(res, plain):
    rows = [[1, 0, 1], [0, 0, 1]]
    for name in PICTURES:
        res.write("Q/" + name, pbm(rows, plain=plain))
    out = collect._collect_q(res.path)
    assert list(out) == ["Q", "Q.reorder", "L"]
    for key in out:
        assert out[key].dtype == np.bool_
        same(out[key], [[False, True, False], [True, True, False]])  # true for white


def test_pictures_missing_or_unreadable(res):
    assert collect._collect_q(res.path) is None
    os.makedirs(res.join("Q"))
    assert collect._collect_q(res.path) is None
    res.write("Q/precision-matrix.pbm", b"no picture")
    assert collect._collect_q(res.path) is None
    res.write("Q/precision-matrix_L.pbm", pbm([[1]]))
    out = collect._collect_q(res.path)
    assert out["Q"] is None and out["Q.reorder"] is None
    same(out["L"], [[False]])


def test_pictures_are_only_read_as_bitmaps(res):
    # Content of another picture kind under the picture's name is no picture: nothing else
    # is asked to make sense of it.
    res.write("Q/precision-matrix.pbm", b"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 1 1\nshowpage\n")
    res.write("Q/precision-matrix-reordered.pbm", b"P5\n2 1\n255\n\x00\xff")
    res.write("Q/precision-matrix_L.pbm", b"\x89PNG\r\n\x1a\n" + bytes(30))
    assert collect._collect_q(res.path) is None


def test_pictures_need_the_picture_flag(res, monkeypatch):
    res.write("Q/precision-matrix.pbm", pbm([[1]]))
    monkeypatch.setattr(collect, "_HAS_PIL", False)
    assert collect._collect_q(res.path) is None


def test_plain_file_named_q(res):
    res.write("Q", pbm([[1]]))
    assert collect._collect_q(res.path) is None


# --- graph -----------------------------------------------------------------------------------

@pytest.mark.parametrize("content, graph", [
    (b"", []),
    (b"ab\r\nc\n", ["ab", "c"]),
    (b"1\r2\r3", ["1", "2", "3"]),
    (b"\n\n", ["", ""]),
    (b"3\t1 2\n", ["3\t1 2"]),
    (b"abcd\0efg\n", ["abcd\0efg"]),
    (b"\0" * 16 + b"\xff\x01", ["\0" * 16 + "\ufffd\x01"]),
    (b"0123456789abcdef\xff", ["0123456789abcdef\ufffd"]),
])
def test_graph_as_text(res, content, graph):
    res.write("graph.dat", content)
    assert collect._collect_graph(res.path) == {"graph": graph}


@pytest.mark.parametrize("content", [b"ab\x7fc\n", b"\x01rest", b"\x80abc", b"abc\xff"])
def test_graph_as_bytes(res, content):
    res.write("graph.dat", content)
    assert collect._collect_graph(res.path) == {"graph": content}


def test_graph_absent(res):
    assert collect._collect_graph(res.path) == {"graph": None}
    os.makedirs(res.join("graph.dat"))
    assert collect._collect_graph(res.path) == {"graph": None}


# --- model matrix ----------------------------------------------------------------------------

def vectors(res, i=(0, 2), j=(1, 0), v=(5.5, 7.0), dim=None, writer=f64_plain):
    for name, values in (("i", i), ("j", j), ("v", v), ("dim", dim)):
        if values is not None:
            res.write(f"model.matrix/{name}.dat", writer(values))


def test_model_matrix_absent(res):
    assert collect._collect_model_matrix(res.path) == {"model.matrix": None}
    res.write("model.matrix", b"")
    assert collect._collect_model_matrix(res.path) == {"model.matrix": None}


def test_model_matrix_candidates_in_order(res):
    res.write("model.matrix/matrix.dat", trellan_bytes([1.0, 2.0], 2, 1))
    res.write("model.matrix/X.dat", trellan_bytes([9.0], 1, 1))
    vectors(res)
    same(collect._collect_model_matrix(res.path)["model.matrix"], [[1.0], [2.0]])

    res.write("model.matrix/matrix.dat", trellan_bytes([1.0], 1, 1, header_words=[0, 1, 1, 1, 0]))  # H = 5
    os.remove(res.join("model.matrix/X.dat"))
    res.write("model.matrix/A.dat", trellan_bytes([3.0], 2, 2, sparse=([1], [0])))
    m = collect._collect_model_matrix(res.path)["model.matrix"]
    same(m.toarray(), [[0, 0], [3, 0]])


def test_model_matrix_empty_candidate_stands(res):
    res.write("model.matrix/matrix.dat", trellan_bytes([], 2, 2, sparse=([], [])))
    res.write("model.matrix/model-matrix.dat", trellan_bytes([1.0], 2, 2, sparse=([0], [0])))
    assert collect._collect_model_matrix(res.path)["model.matrix"].nnz == 0


@pytest.mark.parametrize("kw, shape", [
    ({}, (3, 2)),
    ({"dim": (4, 4, 9)}, (4, 4)),
    ({"dim": (4,)}, (3, 2)),
    ({"i": (0, 2.9)}, (3, 2)),
])
def test_model_matrix_from_vectors(res, kw, shape):
    vectors(res, **kw)
    m = collect._collect_model_matrix(res.path)["model.matrix"]
    assert m.shape == shape
    assert list(zip(m.row.tolist(), m.col.tolist(), m.data.tolist())) == [(0, 1, 5.5), (2, 0, 7.0)]


def test_model_matrix_vector_forms_mix(res):
    vectors(res, dim=(3, 2))
    res.write("model.matrix/i.dat", f64_counted([0, 2]))
    assert collect._collect_model_matrix(res.path)["model.matrix"].shape == (3, 2)


@pytest.mark.parametrize("kw", [{"v": None}, {"j": (1,)}])
def test_model_matrix_incomplete_vectors(res, kw):
    vectors(res, **kw)
    assert collect._collect_model_matrix(res.path) == {"model.matrix": None}


def test_model_matrix_empty_vectors(res):
    for name in ("i", "j", "v"):
        res.write(f"model.matrix/{name}.dat", b"")
    with pytest.raises(ValueError, match="model.matrix"):
        collect._collect_model_matrix(res.path)
    res.write("model.matrix/dim.dat", f64_plain([3, 2]))
    m = collect._collect_model_matrix(res.path)["model.matrix"]
    assert m.shape == (3, 2) and m.nnz == 0


def test_model_matrix_duplicates_kept(res):
    vectors(res, i=(0, 0), j=(0, 0), v=(1.0, 2.0))
    m = collect._collect_model_matrix(res.path)["model.matrix"]
    assert m.nnz == 2 and m.toarray()[0, 0] == 3.0


@pytest.mark.parametrize("kw, error", [({"dim": (2, 2), "i": (0, 5)}, ValueError),
                                       ({"dim": (float("nan"), 2)}, ValueError),
                                       ({"i": (0, float("inf"))}, OverflowError)])
def test_model_matrix_unusable_content_reaches_the_caller(res, kw, error):
    vectors(res, **kw)
    with pytest.raises(error):
        collect._collect_model_matrix(res.path)


def test_model_matrix_without_scipy(res, monkeypatch):
    monkeypatch.setattr(collect, "_HAS_SCIPY", False)
    vectors(res, dim=(2, 2), i=(0, 5))
    m = collect._collect_model_matrix(res.path)["model.matrix"]
    assert list(m) == ["rows", "cols", "data", "shape"]
    assert m["rows"].dtype == np.int32 and m["data"].dtype == np.float64
    same(m["rows"], [0, 5])
    assert m["shape"] == (2, 2)
