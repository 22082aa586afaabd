"""velmor.utils: the lines file, the state file and the Matrix Market writer."""

import os
import struct

import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp

import velmor.utils as u

HEADER = "%%MatrixMarket matrix coordinate real symmetric\n"


def write_bytes(path, *parts):
    path.write_bytes(b"".join(parts))
    return str(path)


# --- lines file ----------------------------------------------------------------------------


def test_write_lines_writes_count_lengths_and_utf8(tmp_path):
    name = str(tmp_path / "lines.bin")
    assert u.keld_writeLines(name, ["a", "\u00e9"]) is name
    assert open(name, "rb").read() == struct.pack("=ii", 2, 1) + b"a" + struct.pack("=i", 2) + "\u00e9".encode()


@pytest.mark.parametrize(
    "lines",
    [[], ["one"], ["", "two\nlines", "\u00e9t\u00e9 \u2603", "\r\n"], ("a", "b"), "abc"],
)
def test_lines_read_back_unchanged(tmp_path, lines):
    name = u.keld_writeLines(str(tmp_path / "f"), lines)
    assert u.keld_readLines(name) == list(lines)


@pytest.mark.parametrize(
    "lines, error",
    [(None, TypeError), (5, TypeError), (["ok", 3], AttributeError), (["ok", b"x"], AttributeError),
     (["ok", "\ud800"], UnicodeEncodeError)],
)
def test_write_lines_checks_every_line_before_touching_the_file(tmp_path, lines, error):
    path = tmp_path / "keep.bin"
    path.write_bytes(b"precious")
    with pytest.raises(error):
        u.keld_writeLines(str(path), lines)
    assert path.read_bytes() == b"precious"
    assert os.listdir(tmp_path) == ["keep.bin"]


def test_write_lines_keeps_the_mode_of_a_replaced_file(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"")
    path.chmod(0o640)
    u.keld_writeLines(str(path), ["x"])
    assert path.stat().st_mode & 0o777 == 0o640


@pytest.mark.parametrize(
    "content, expected",
    [
        (b"", []),
        (b"\x01\x00\x00", []),
        (struct.pack("=i", 0) + b"junk", []),
        (struct.pack("=i", -2) + b"junk", []),
        (struct.pack("=ii", 1, 2) + b"ok" + b"trailing bytes", ["ok"]),
        (struct.pack("=ii", 1, 9) + b"cut", ["cut"]),
        (struct.pack("=ii", 1, -1) + b"rest of it", ["rest of it"]),
    ],
)
def test_read_lines_of_short_and_odd_files(tmp_path, content, expected):
    assert u.keld_readLines(write_bytes(tmp_path / "f", content)) == expected


@pytest.mark.parametrize(
    "content, error, message",
    [
        (struct.pack("=ii", 3, 1) + b"a", struct.error, "unpack requires a buffer of 4 bytes"),
        (struct.pack("=iiii", 2147483647, 0, 0, 0) + b"\x00", struct.error, "unpack requires a buffer of 4 bytes"),
        (struct.pack("=ii", 1, 1) + b"\xff", UnicodeDecodeError, None),
        (struct.pack("=ii", 1, 1) + "\u00e9".encode(), UnicodeDecodeError, None),
    ],
)
def test_read_lines_errors(tmp_path, content, error, message):
    with pytest.raises(error) as info:
        u.keld_readLines(write_bytes(tmp_path / "f", content))
    if message:
        assert str(info.value) == message


def test_read_lines_of_nothing_and_of_a_directory(tmp_path):
    assert u.keld_readLines(str(tmp_path / "missing")) is None
    os.symlink(tmp_path / "missing", tmp_path / "dangling")
    assert u.keld_readLines(str(tmp_path / "dangling")) is None
    with pytest.raises(IsADirectoryError) as info:
        u.keld_readLines(str(tmp_path))
    assert info.value.filename == str(tmp_path)


@pytest.mark.parametrize("fn", [u.keld_writeLines, u.keld_readLines, u.keld_read_state])
def test_file_functions_want_a_plain_string_name(fn):
    args = (b"name", []) if fn is u.keld_writeLines else (b"name",)
    with pytest.raises(TypeError, match=r"^Argument 'filename' has incorrect type \(expected str, got bytes\)$"):
        fn(*args)


def test_write_lines_into_a_missing_directory(tmp_path):
    name = str(tmp_path / "no" / "f")
    with pytest.raises(FileNotFoundError) as info:
        u.keld_writeLines(name, ["x"])
    assert info.value.filename == name


# --- state file ----------------------------------------------------------------------------


def state(fval, nfun, theta, x, ntheta=None, nx=None):
    ntheta = len(theta) if ntheta is None else ntheta
    nx = len(x) if nx is None else nx
    return (struct.pack("=dii", fval, nfun, ntheta) + struct.pack(f"={len(theta)}d", *theta)
            + struct.pack("=i", nx) + struct.pack(f"={len(x)}d", *x))


def test_read_state_of_a_full_file(tmp_path):
    content = state(1.5, 7, [0.25, -0.5], [1.0, 2.0, 3.0])
    assert len(content) == 60
    s = u.keld_read_state(write_bytes(tmp_path / "s", content))
    assert list(s) == ["fval", "nfun", "mode"] and list(s["mode"]) == ["theta", "x"]
    assert type(s["fval"]) is float and type(s["nfun"]) is int
    assert (s["fval"], s["nfun"]) == (1.5, 7)
    assert s["mode"]["theta"].dtype == np.float64
    assert s["mode"]["theta"].tolist() == [0.25, -0.5] and s["mode"]["x"].tolist() == [1.0, 2.0, 3.0]


@pytest.mark.parametrize(
    "content, theta, x",
    [
        (state(0, 0, [], []), None, None),
        (state(0, 0, [], [], ntheta=-3, nx=-1), None, None),
        (state(0, 0, [1.0], [5.0, 6.0])[:-3], [1.0], [5.0]),
        (state(0, 0, [1.0], [5.0], nx=2)[:-8], [1.0], []),
    ],
)
def test_read_state_counts_and_short_value_blocks(tmp_path, content, theta, x):
    s = u.keld_read_state(write_bytes(tmp_path / "s", content))
    for got, want in ((s["mode"]["theta"], theta), (s["mode"]["x"], x)):
        assert (got is None) if want is None else (got.tolist() == want)


@pytest.mark.parametrize(
    "content, message",
    [(b"\x00" * 7, "unpack requires a buffer of 8 bytes"), (b"\x00" * 14, "unpack requires a buffer of 4 bytes"),
     (state(0, 0, [1.0, 2.0], [])[:-13], "unpack requires a buffer of 4 bytes")],
)
def test_read_state_of_cut_files(tmp_path, content, message):
    with pytest.raises(struct.error) as info:
        u.keld_read_state(write_bytes(tmp_path / "s", content))
    assert str(info.value) == message


def test_read_state_of_a_missing_file_names_the_absolute_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError) as info:
        u.keld_read_state("missing.state")
    assert info.value.args == (str(tmp_path / "missing.state"),)


# --- Matrix Market -------------------------------------------------------------------------

TRIDIAGONAL = HEADER + "2 2 3\n1 1 2\n2 2 2\n2 1 -1\n"


@pytest.mark.parametrize(
    "q",
    [
        [[2, -1], [-1, 2]],
        sp.coo_matrix(([2.0, -1.0, 2.0], ([0, 0, 1], [0, 1, 1])), shape=(2, 2)),
        sp.csr_matrix([[2.0, -1.0], [-1.0, 2.0]]),
        sp.csc_matrix([[2.0, 0.0], [-1.0, 2.0]]),
    ],
)
def test_mtx_writes_the_diagonal_then_the_lower_triangle(tmp_path, q):
    name = str(tmp_path / "q.mtx")
    assert u.keld_sparse_write_mtx(q, name) is name
    assert open(name).read() == TRIDIAGONAL


def test_mtx_keeps_a_symmetric_pair_stored_in_either_triangle(tmp_path):
    # (1,0) is stored below the diagonal, (2,1) only above it as (1,2).
    q = sp.coo_matrix(([4.0, 5.0, 4.0, 4.0, 7.0], ([0, 1, 1, 2, 1], [0, 0, 1, 2, 2])), shape=(3, 3))
    name = u.keld_sparse_write_mtx(q, str(tmp_path / "q.mtx"))
    assert open(name).read() == HEADER + "3 3 5\n1 1 4\n2 2 4\n3 3 4\n2 1 5\n3 2 7\n"
    full = q.toarray() + np.triu(q.toarray(), 1).T + np.tril(q.toarray(), -1).T
    np.testing.assert_array_equal(scipy.io.mmread(name, spmatrix=False).toarray(), full)


@pytest.mark.parametrize("shape", [(1, 1), (30, 30)])
def test_mtx_round_trip_through_scipy(tmp_path, shape):
    rng = np.random.default_rng(7)
    a = sp.random(*shape, density=0.3, random_state=rng) * 1e3
    q = (a + a.T + sp.eye(shape[0])).tocsr()
    name = u.keld_sparse_write_mtx(q, str(tmp_path / "q.mtx"))
    # Sixteen significant digits: equal up to the last bit of a double.
    np.testing.assert_allclose(scipy.io.mmread(name, spmatrix=False).toarray(), q.toarray(), rtol=1e-15, atol=0)
    rw = u.keld_rw(shape[0] + 2, order=1)
    name = u.keld_sparse_write_mtx(rw, str(tmp_path / "rw.mtx"))
    np.testing.assert_array_equal(scipy.io.mmread(name, spmatrix=False).toarray(), rw.toarray())


@pytest.mark.parametrize(
    "value",
    [0.1, 100.0, 1e-5, 1e16, 123456789.123456789, -0.0, 2.0 ** -1074, 1.7976931348623157e308, np.float32(0.1),
     np.nan, np.inf, -np.inf, True, 3],
)
def test_mtx_values_read_as_the_interpreters_16_digit_form(tmp_path, value):
    name = u.keld_sparse_write_mtx(sp.coo_matrix(([value], ([0], [0])), shape=(1, 1)), str(tmp_path / "v.mtx"))
    assert open(name).read().splitlines()[2] == "1 1 " + format(float(value), ".16g")


def test_mtx_of_special_storage(tmp_path):
    dup = sp.coo_matrix(([1.0, 2.0, 0.0], ([1, 1, 0], [0, 0, 0])), shape=(2, 2))
    assert open(u.keld_sparse_write_mtx(dup, str(tmp_path / "d"))).read() == HEADER + "2 2 3\n1 1 0\n2 1 1\n2 1 2\n"
    empty = sp.coo_matrix((3, 3))
    assert open(u.keld_sparse_write_mtx(empty, str(tmp_path / "e"))).read() == HEADER + "3 3 0\n"
    dense_nan = [[np.nan, 0], [0, 1]]
    assert open(u.keld_sparse_write_mtx(dense_nan, str(tmp_path / "n"))).read() == HEADER + "2 2 2\n1 1 nan\n2 2 1\n"


def test_mtx_default_name_and_errors(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert u.keld_sparse_write_mtx([[1]]) == "sparse.matrix.mtx"
    assert (tmp_path / "sparse.matrix.mtx").read_text() == HEADER + "1 1 1\n1 1 1\n"
    with pytest.raises(TypeError, match=r"^Argument 'filename' has incorrect type \(expected str, got NoneType\)$"):
        u.keld_sparse_write_mtx([[1]], None)
    with pytest.raises(FileNotFoundError):
        u.keld_sparse_write_mtx([[1]], str(tmp_path / "no" / "q.mtx"))
    monkeypatch.setattr(u, "sp", None)
    with pytest.raises(ImportError, match="^SciPy is required"):
        u.keld_sparse_write_mtx([[1]], "other.mtx")
    assert not (tmp_path / "other.mtx").exists()
