"""velmor.utils: worker processes, engine-run messages and the pause prompt."""

import io
import multiprocessing
import os
import sys
import types

import pytest

import velmor.utils as u


class RecordingPool:
    """Stands in for multiprocessing.Pool: records its size and how it was left."""

    sizes, exits = [], []

    def __init__(self, processes):
        RecordingPool.sizes.append(processes)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        RecordingPool.exits.append(kind)
        return False

    def map(self, func, items):
        return [func(x) for x in items]


@pytest.fixture
def pool(monkeypatch):
    RecordingPool.sizes, RecordingPool.exits = [], []
    monkeypatch.setattr(multiprocessing, "Pool", RecordingPool)
    return RecordingPool


@pytest.mark.parametrize("parallel", [True, False])
@pytest.mark.parametrize(
    "func, items, expected",
    [(abs, [-1, 2, -3], [1, 2, 3]), (abs, [], []), (u.keld_numlen, [[1, 22], [333], 4], [2, 3, 1])],
)
def test_mclapply_maps_in_order(parallel, func, items, expected):
    assert u.keld_mclapply(func, items, mc_cores=2, parallel=parallel) == expected


def test_mclapply_reraises_a_workers_error():
    with pytest.raises(ValueError, match="invalid literal"):
        u.keld_mclapply(int, ["1", "x"], mc_cores=2)


@pytest.mark.parametrize("mc_cores, size", [(2.9, 2), (True, 1), (None, max(1, os.cpu_count() or 1))])
def test_mclapply_pool_size(pool, mc_cores, size):
    assert u.keld_mclapply(abs, [-1], mc_cores=mc_cores) == [1]
    assert pool.sizes == [size] and pool.exits == [None]


def test_mclapply_serial_paths_start_no_pool(pool, monkeypatch):
    assert u.keld_mclapply(abs, [-2], mc_cores=0, parallel=False) == [2]
    monkeypatch.setattr(u, "os", types.SimpleNamespace(name="nt"))
    assert u.keld_mclapply(abs, [-2]) == [2]
    assert pool.sizes == []


def test_mclapply_leaves_the_pool_on_failure(pool):
    with pytest.raises(ZeroDivisionError):
        u.keld_mclapply(lambda x: 1 / x, [1, 0])
    assert pool.exits == [ZeroDivisionError]


def test_mclapply_refuses_a_text_core_count():
    with pytest.raises(TypeError, match=r"^Argument 'mc_cores' has incorrect type \(expected int, got str\)$"):
        u.keld_mclapply(abs, [1], mc_cores="2", parallel=False)


@pytest.mark.parametrize("used, limit", [(10, 10), (100, 0), (100, -5), (float("nan"), 1), (5, float("nan"))])
def test_timeout_within_the_limit(used, limit):
    assert u.keld_keldprogram_timeout(used, limit) is None


@pytest.mark.parametrize(
    "used, limit, message",
    [(10.04, 10, "*** Interrupted after 10.0 seconds due to timeout = 10.0 seconds"),
     (12.345, 10, "*** Interrupted after 12.3 seconds due to timeout = 10.0 seconds")],
)
def test_timeout_exceeded(used, limit, message):
    with pytest.raises(TimeoutError) as info:
        u.keld_keldprogram_timeout(used, limit)
    assert str(info.value) == message


def test_timeout_wants_numbers():
    with pytest.raises(TypeError):
        u.keld_keldprogram_timeout("1", 0)


def test_has_crashed():
    with pytest.raises(RuntimeError, match=r"^The keld-program exited with an error\..*<[^<>@]+@[^<>]+>\.$"):
        u.keld_keldprogram_has_crashed()
    with pytest.raises(TypeError):
        u.keld_keldprogram_has_crashed(1)


@pytest.mark.parametrize("msg, printed", [("go on?", "go on?\n"), (None, ""), ("", "")])
def test_pause_prints_and_reads_a_line(monkeypatch, capsys, msg, printed):
    stdin = io.StringIO("answer\nrest\n")
    monkeypatch.setattr(sys, "stdin", stdin)
    assert u.keld_pause(msg) is None
    assert capsys.readouterr().out == printed
    assert stdin.read() == "rest\n"


def test_pause_at_the_end_of_input(monkeypatch):
    monkeypatch.setattr(sys, "stdin", io.StringIO(""))
    assert u.keld_pause() is None
    with pytest.raises(TypeError, match=r"^Argument 'msg' has incorrect type \(expected str, got int\)$"):
        u.keld_pause(5)
