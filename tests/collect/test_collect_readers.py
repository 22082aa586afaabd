"""The byte, vector, text, string and picture readers of velmor.collect."""

import io
import os
import struct

import numpy as np
import pytest

import velmor.collect as collect
from results_writer import f64_counted, f64_plain


@pytest.fixture
def write(tmp_path):
    def write(data, name="f.dat"):
        path = tmp_path / name
        path.write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))
        return str(path)

    return write


class ReadOnly:
    """A stream with nothing but read(), which records every size it is asked for."""

    def __init__(self, data):
        self._buf = io.BytesIO(data)
        self.requests = []

    def read(self, n=-1):
        self.requests.append(n)
        return self._buf.read(n)


# --- exact stream reads ---------------------------------------------------------------------

def test_stream_values_are_little_endian_views():
    f = io.BytesIO(b"\x01\x00\x00\x00\xff\xff\xff\xff" + struct.pack("<d", 1.0) + b"tail")
    ints = collect._read_int32s(f, 2)
    assert ints.tolist() == [1, -1] and ints.dtype == np.int32 and not ints.flags.writeable
    assert collect._read_float64s(f, 1).tolist() == [1.0] and f.tell() == 16
    assert collect._read_bytes(f, 0) == b"" and f.tell() == 16
    assert collect._read_float64s(f, 2.9 - 2.0).size == 0  # 0.9 truncates to 0: nothing read
    assert f.tell() == 16


@pytest.mark.parametrize("reader, dtype", [(collect._read_int32s, np.int32), (collect._read_float64s, np.float64)])
@pytest.mark.parametrize("count", [0, -5])
def test_no_count_reads_nothing(reader, dtype, count):
    f = ReadOnly(b"12345678")
    out = reader(f, count)
    assert out.size == 0 and out.dtype == dtype and out.flags.writeable and f.requests == []


@pytest.mark.parametrize(
    "call",
    [
        lambda f: collect._read_int32s(f, 3),       # 12 bytes wanted, 10 left
        lambda f: collect._read_bytes(f, -1),       # a negative size is never met
        lambda f: collect._read_int32s(f, 2**40),   # a count from a hostile file
        lambda f: collect._read_float64s(f, 2**62),
        lambda f: collect._read_bytes(f, 10**30),   # beyond any machine integer
    ],
)
def test_short_streams_end_in_eof_at_the_end(tmp_path, call):
    path = tmp_path / "short"
    path.write_bytes(b"0123456789")
    for opener in (lambda: open(path, "rb"), lambda: io.BytesIO(path.read_bytes())):
        with opener() as f:
            with pytest.raises(EOFError, match="^Unexpected EOF$"):
                call(f)
            assert f.read() == b""


def test_huge_count_on_a_stream_that_cannot_tell_its_size():
    f = ReadOnly(b"x" * 100)
    with pytest.raises(EOFError, match="Unexpected EOF"):
        collect._read_float64s(f, 2**50)
    # Read in bounded pieces instead of asking for 8 PiB at once.
    assert max(f.requests) <= 1 << 22
    f = ReadOnly(b"abcd")
    assert collect._read_bytes(f, 4) == b"abcd" and f.requests == [4]


@pytest.mark.parametrize("buffering", [-1, 0])
def test_large_reads_from_files(tmp_path, buffering):
    data = np.random.default_rng(0).bytes(3 << 20)
    path = tmp_path / "large"
    path.write_bytes(data)
    with open(path, "rb", buffering=buffering) as f:
        assert collect._read_bytes(f, 3) == data[:3]  # leaves bytes in the reader's buffer
        got = collect._read_bytes(f, (2 << 20) + 5)
        assert type(got) is bytes and got == data[3:(2 << 20) + 8] and f.tell() == (2 << 20) + 8
        values = collect._read_float64s(f, 1000)
        assert values.tobytes() == data[(2 << 20) + 8:(2 << 20) + 8008]


def test_read_bytes_refuses_text_and_bad_counts():
    with pytest.raises(TypeError):
        collect._read_bytes(io.StringIO("abcd"), 4)
    with pytest.raises(TypeError, match=r"Argument 'count' has incorrect type \(expected int, got str\)"):
        collect._read_float64s(io.BytesIO(b""), "2")
    with pytest.raises(TypeError, match=r"Argument 'nbytes' has incorrect type"):
        collect._read_bytes(io.BytesIO(b""), None)


# --- float64 vector files -------------------------------------------------------------------

def counted(n, nvalues):
    return struct.pack("<i", n) + np.arange(1, nvalues + 1, dtype="<f8").tobytes()


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"", "empty"),
        (struct.pack("<i", 7) + b"\x00" * 4, "plain"),      # 8 bytes: one plain value whatever the word
        (struct.pack("<i", 0), None),                       # 4 bytes: never a counted file
        (counted(1, 1), [1.0]),
        (counted(2, 1), None),                              # 12 bytes whose word is not 1
        (counted(2, 2), [1.0, 2.0]),
        (counted(3, 2), None),
        (counted(1, 2), None),
        (counted(0, 2), None),
        (counted(-1, 2), None),
        (counted(1, 1) + b"\x00" * 4, "plain"),             # 16 bytes: the header never matches
        (counted(2, 2) + b"\x01\x02\x03\x04", "plain"),     # counted plus 4 bytes: n + 1 plain values
        (counted(2, 2) + b"\x00" * 8, None),                # counted plus 8 bytes
        *[(b"\x00" * n, None) for n in (1, 3, 7, 9, 11)],
        (f64_counted([np.nan, np.inf, -0.0]), [np.nan, np.inf, -0.0]),
    ],
)
def test_float64_vector_file_forms(write, data, expected):
    got = collect._read_float64_auto(write(data))
    if expected is None:
        assert got is None
        return
    if expected == "empty":
        assert got.shape == (0,) and got.dtype == np.float64 and got.flags.writeable
        return
    if expected == "plain":
        expected = np.frombuffer(data, "<f8")
    assert got.dtype == np.float64 and got.ndim == 1
    np.testing.assert_array_equal(got, expected)
    assert not got.flags.writeable


def test_float64_vector_file_absent_and_unopenable(tmp_path, write):
    assert collect._read_float64_auto(str(tmp_path / "nothing")) is None
    os.symlink(tmp_path / "nothing", tmp_path / "dangling")
    assert collect._read_float64_auto(str(tmp_path / "dangling")) is None
    with pytest.raises(IsADirectoryError):
        collect._read_float64_auto(str(tmp_path))
    if os.geteuid() != 0:
        path = write(f64_plain([1.0]))
        os.chmod(path, 0)
        with pytest.raises(PermissionError):
            collect._read_float64_auto(path)
        os.chmod(path, 0o600)
        empty = write(b"", "empty")
        os.chmod(empty, 0)
        assert collect._read_float64_auto(empty).size == 0  # an empty file is never opened
    with pytest.raises(TypeError, match=r"Argument 'path' has incorrect type \(expected str, got NoneType\)"):
        collect._read_float64_auto(None)


# --- text files -----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "data, lines",
    [
        (b"", []),
        (b"a\nb\n", ["a", "b"]),
        (b"a\nb", ["a", "b"]),
        (b"a\n\n", ["a", ""]),
        (b"\n", [""]),
        (b"a\r\nb\rc\n", ["a", "b", "c"]),
        (b"a  \x0cb\x0bc\xc2\x85d\xe2\x80\xa8e\t\n", ["a  \x0cb\x0bc\x85d\u2028e\t"]),
        (b"a\xffb\n", ["a\ufffdb"]),
        (b"\xef\xbb\xbfa\n", ["\ufeffa"]),
        (b"x\xe2\x82", ["x\ufffd"]),
    ],
)
def test_read_lines(write, data, lines):
    assert collect._read_lines(write(data)) == lines


def test_read_lines_absent_and_directory(tmp_path):
    assert collect._read_lines(str(tmp_path / "nothing")) is None
    with pytest.raises(IsADirectoryError):
        collect._read_lines(str(tmp_path))


@pytest.mark.parametrize(
    "data, expected",
    [
        ("1 2.5\n-3e2 nan inf\n", [1, 2.5, -300, np.nan, np.inf]),
        ("1_000 +.5 -Infinity 5.", [1000, 0.5, -np.inf, 5.0]),
        ("1,5 2.00", "fallback"),       # a decimal comma: the whole file is binary
        ("0x10 1e5", "fallback"),
        ("\ufeff1.0 2.0000000", "fallback"),   # a byte-order mark stuck to the first number
        (b"", []),
        (b"  \n\t ", None),             # blanks only: the float64 reading of 4 bytes is absent
        (b"\x00" * 16, [0.0, 0.0]),     # well-formed UTF-8, but no numbers
        (f64_plain([1.5, -2.0]), [1.5, -2.0]),
        (f64_counted([3.25]), [3.25]),
    ],
)
def test_numeric_text_or_binary(write, data, expected):
    got = collect._read_numeric_text_or_binary(write(data))
    if expected is None:
        assert got is None
        return
    if expected == "fallback":
        expected = np.frombuffer(data.encode("utf-8"), "<f8")
    assert got.dtype == np.float64 and got.ndim == 1
    np.testing.assert_array_equal(got, expected)


def test_numeric_text_or_binary_absent(tmp_path):
    assert collect._read_numeric_text_or_binary(str(tmp_path / "nothing")) is None


# --- the readers that read a whole file themselves ------------------------------------------

READ_AS_WRITTEN = ["_read_float64_auto", "_read_lines", "_read_numeric_text_or_binary"]
FILE_IMAGES = [
    b"", struct.pack("<i", 0), counted(1, 1), counted(2, 1), counted(2, 2) + b"\x01\x02\x03\x04", b"\x00" * 9,
    f64_counted([np.nan, -0.0]), b"a\r\nb\rc\n", b"a\xffb\n", b"x\xe2\x82", b"1 2.5\n-3e2 nan inf\r\n",
    "1,5 2.00".encode(), b"  \n\t ", "directory", "fifo", "missing",
]


def outcome(read, path):
    try:
        got = read(path)
    except Exception as exc:  # noqa: BLE001 - the error is the outcome
        return ("raises", type(exc), str(exc))
    if isinstance(got, np.ndarray):
        return ("array", got.dtype, got.shape, got.flags.writeable, got.tobytes())
    return ("value", got)


@pytest.mark.parametrize("data", FILE_IMAGES, ids=range(len(FILE_IMAGES)))
@pytest.mark.parametrize("reader", READ_AS_WRITTEN)
def test_readers_read_as_their_written_steps_do(tmp_path, write, monkeypatch, reader, data):
    # While open, os.path and the stream readers are the module's own, these readers do their
    # work in one read; once one is replaced, they call them as written. Both give the same.
    if data == "directory":
        path = str(tmp_path)
    elif data == "fifo":
        path = str(tmp_path / "fifo")
        os.mkfifo(path)
    elif data == "missing":
        path = str(tmp_path / "nothing")
    else:
        path = write(data)
    direct = outcome(getattr(collect, reader), path)
    monkeypatch.setattr(collect, "open", lambda *args, **kwargs: open(*args, **kwargs), raising=False)
    assert outcome(getattr(collect, reader), path) == direct


# --- length-prefixed strings ----------------------------------------------------------------

@pytest.mark.parametrize(
    "data, text, position",
    [
        (b"\x03\x00\x00\x00abcXYZ", "abc", 7),
        (b"\x00\x00\x00\x00abc", "", 4),
        (b"\xff\xff\xff\xffabc", "", 4),
        (b"\x02\x00", "", 2),
        (b"", "", 0),
        (b"\x03\x00\x00\x00a\xffb", "a\ufffdb", 7),
        (b"\x02\x00\x00\x00\xe2\x82", "\ufffd", 6),
        (b"\x03\x00\x00\x00a\x00b", "a\x00b", 7),
    ],
)
def test_read_r_string(data, text, position):
    f = io.BytesIO(data)
    assert collect._read_r_string(f) == text and f.tell() == position


def test_read_r_string_short_text_raises():
    f = io.BytesIO(b"\x0a\x00\x00\x00abc")
    with pytest.raises(EOFError, match="Unexpected EOF"):
        collect._read_r_string(f)


# --- pictures -------------------------------------------------------------------------------

PBM_3x2 = b"P4\n3 2\n" + bytes([0b10100000, 0b01000000])


def test_read_pbm_pixels(write, tmp_path, monkeypatch):
    pixels = collect._read_pbm_pixels(write(PBM_3x2, "q.pbm"))
    assert pixels.dtype == bool
    np.testing.assert_array_equal(pixels, [[False, True, False], [True, False, True]])
    assert collect._read_pbm_pixels(str(tmp_path / "nothing")) is None
    assert collect._read_pbm_pixels(write("not a picture\n", "t.pbm")) is None
    assert collect._read_pbm_pixels(write(PBM_3x2[:-1], "cut.pbm")) is None
    assert collect._read_pbm_pixels(str(tmp_path)) is None
    monkeypatch.setattr(collect, "_HAS_PIL", False)
    assert collect._read_pbm_pixels(write(PBM_3x2, "q.pbm")) is None


def test_read_pbm_pixels_opens_only_portable_bitmaps(write):
    from PIL import Image

    png = io.BytesIO()
    Image.new("1", (3, 2)).save(png, format="PNG")
    eps = b"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 3 2\nshowpage\n"
    for data, name in [(png.getvalue(), "png.pbm"), (eps, "eps.pbm")]:
        assert collect._read_pbm_pixels(write(data, name)) is None
    grey = b"P5\n2 1\n255\n" + bytes([0, 255])
    np.testing.assert_array_equal(collect._read_pbm_pixels(write(grey, "grey.pgm")), [[0, 255]])
