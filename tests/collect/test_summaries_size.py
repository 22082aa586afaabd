"""Block size records read from size.dat."""

import math

import pytest

import velmor.collect as collect
from results_writer import f64_counted, f64_plain

NAN = math.nan
INF = math.inf
ZERO = {"n": 0, "N": 0, "Ntotal": 0, "ngroup": 0, "nrep": 0}


def record(n, N, Ntotal, ngroup, nrep):
    return {"n": n, "N": N, "Ntotal": Ntotal, "ngroup": ngroup, "nrep": nrep}


@pytest.fixture
def block(tmp_path):
    def block(data):
        if data is not None:
            (tmp_path / "size.dat").write_bytes(data)
        return str(tmp_path)

    return block


@pytest.mark.parametrize(
    "values, expected",
    [
        ([10, 0, 0, 0, 0], record(10, 10, 10, 1, 1)),
        ([10, 20, NAN, 2, 3], record(10, 20, 20, 2, 3)),  # a missing Ntotal takes N, not n
        ([10, NAN, NAN, NAN, NAN], record(10, 10, 10, 1, 1)),
        ([10, -1, -5, -2, -7], record(10, 10, 10, 1, 1)),
        ([0, 0, 0, 0, 0], record(0, 0, 0, 1, 1)),  # a zero n is valid and differs from no record
        ([7.9, 8.5, 9.99, 1.5, 2.7], record(7, 8, 9, 1, 2)),
        ([3, 0.5, 0, 0.25, 1], record(3, 0, 0, 0, 1)),
        ([10, -INF, 0, 1, -INF], record(10, 10, 10, 1, 1)),
    ],
)
def test_repaired_and_truncated(block, values, expected):
    got = collect._collect_size(block(f64_plain(values)))
    assert got == expected and list(got) == ["n", "N", "Ntotal", "ngroup", "nrep"]
    assert all(type(v) is int for v in got.values())
    assert collect._collect_size(dirpath=block(f64_counted(values))) == expected


@pytest.mark.parametrize("data", [None, b"", f64_plain([1, 2, 3, 4]), f64_plain([1, 2, 3, 4, 5, 6]), b"\0" * 44])
def test_no_usable_file_is_the_zero_record(block, data):
    assert collect._collect_size(block(data)) == ZERO


def test_missing_directory_is_the_zero_record(tmp_path):
    assert collect._collect_size(str(tmp_path / "nowhere")) == ZERO


@pytest.mark.parametrize("n", [-1, -0.5, NAN, -INF])
def test_unusable_length_raises(block, n):
    with pytest.raises(RuntimeError, match=r"^Invalid size\.dat$"):
        collect._collect_size(block(f64_plain([n, 5, 5, 1, 1])))


@pytest.mark.parametrize(
    "values, key",
    [([INF, 1, 1, 1, 1], "n"), ([10, 1e300, 1, 1, 1], "N"), ([10, 0, 2**31, 1, 1], "Ntotal"), ([10, 1, 1, 1, INF], "nrep")],
)
def test_counts_beyond_the_engines_limit_are_refused(block, values, key):
    # The engine numbers elements with int32: larger counts cannot come from it, and would
    # otherwise size the allocations of the collectors that read the record.
    with pytest.raises(RuntimeError, match=rf"^Invalid size\.dat: {key} is .*2147483647 elements"):
        collect._collect_size(block(f64_plain(values)))
    assert collect._collect_size(block(f64_plain([2**31 - 1, 0, 0, 1, 1])))["Ntotal"] == 2**31 - 1


def test_argument_must_be_a_string():
    with pytest.raises(TypeError, match="dirpath"):
        collect._collect_size(None)
