"""Recognising and converting survival responses, and coding strata."""

import sys
import warnings

import numpy as np
import pandas as pd
import pytest

from velmor import surv


class Tagged(dict):
    pass


@pytest.fixture
def record():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return surv.keld_surv([1.0, 2.0])


def test_exports():
    assert surv.__all__ == ["keld_surv", "is_keld_surv", "as_keld_surv", "plot_keld_surv", "print_keld_surv",
                            "keld_strata"]


@pytest.mark.parametrize(
    "obj, expected",
    [
        ([("_class", "keld.surv")], False),
        ({}, False),
        ({"_class": "other"}, False),
        ({"_class": "keld.surv"}, True),
        (Tagged(_class="keld.surv"), True),
        (None, False),
    ],
)
def test_is_keld_surv(obj, expected):
    assert surv.is_keld_surv(obj=obj) is expected


def test_is_keld_surv_knows_built_records(record):
    assert surv.is_keld_surv(record) is True


def test_as_keld_surv_tags_the_given_objects():
    t, e = [3, 1], np.array([1, 0])
    out = surv.as_keld_surv({"time": t, "event": e})
    assert list(out) == ["time", "event", "_class"] and out["_class"] == "keld.surv"
    assert out["time"] is t and out["event"] is e
    assert surv.as_keld_surv(Tagged()) == {"_class": "keld.surv"}


@pytest.mark.parametrize("key, shown", [("status", "status"), (1, "1"), ("_class", "_class")])
def test_as_keld_surv_refuses_unknown_names(key, shown):
    with pytest.raises(ValueError) as info:
        surv.as_keld_surv({"time": [1], key: [1]})
    assert str(info.value) == "Wrong name: " + shown


def test_as_keld_surv_refuses_a_tagged_record(record):
    with pytest.raises(ValueError, match="^Wrong name: _class$"):
        surv.as_keld_surv(record)


def test_as_keld_surv_from_a_table():
    table = pd.DataFrame({"time": [1.5, 2.0], "event": [1, 0], "subject": [1, 2]})
    out = surv.as_keld_surv(table)
    assert list(out) == ["time", "event", "subject", "_class"]
    assert all(isinstance(out[k], np.ndarray) for k in ("time", "event", "subject"))
    np.testing.assert_array_equal(out["time"], [1.5, 2.0])
    np.testing.assert_array_equal(out["event"], [1, 0])


@pytest.mark.parametrize(
    "obj", [[1, 2], "time", pd.Series([1.0]), pd.DataFrame({"time": [1.0], "status": [1]})], ids=repr
)
def test_as_keld_surv_refuses_other_objects(obj):
    with pytest.raises(TypeError, match=r"^Argument must be a dict or a pandas\.DataFrame$"):
        surv.as_keld_surv(obj)


def test_as_keld_surv_without_pandas(monkeypatch):
    table = pd.DataFrame({"time": [1.0]})
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(TypeError, match="^Argument must be a dict"):
        surv.as_keld_surv(table)
    assert surv.as_keld_surv({"time": [1.0]})["_class"] == "keld.surv"


@pytest.mark.parametrize(
    "values, strata, coding",
    [
        (["b", "a", "b"], [2, 1, 2], ["a", "b"]),
        ([3, 1, 3, 2], [3, 1, 3, 2], [1, 2, 3]),
        (iter("cab"), [3, 1, 2], ["a", "b", "c"]),
        ([2, None, 1], [1, 2, 3], [2, None, 1]),  # cannot be sorted: order of first appearance
        ([frozenset("a"), None, frozenset("a")], [1, 2, 1], [frozenset("a"), None]),
        (["b", 1], [2, 1], ["1", "b"]),  # numbers and texts become texts together
        ([True, False, True], [2, 1, 2], [False, True]),
        (np.array([2**64 - 1, 5], dtype=np.uint64), [2, 1], [5, 2**64 - 1]),
        ([0.5, -0.0, 0.0, -2.0], [3, 2, 2, 1], [-2.0, 0.0, 0.5]),
        ([], [], []),
    ],
)
def test_keld_strata(values, strata, coding):
    out = surv.keld_strata(values)
    assert list(out) == ["strata", "coding"]
    assert out["strata"].dtype == np.dtype(int) and out["strata"].tolist() == strata
    assert out["coding"] == coding
    assert [type(c) for c in out["coding"]] == [type(c) for c in coding]


def test_keld_strata_gives_nan_a_level_of_its_own():
    out = surv.keld_strata([2.0, float("nan"), 1.0, float("nan")])
    assert out["strata"].tolist() == [2, 3, 1, 3]
    assert out["coding"][:2] == [1.0, 2.0] and np.isnan(out["coding"][2]) and len(out["coding"]) == 3


@pytest.mark.parametrize("dtype", [np.int64, np.int8, np.uint16, np.float32, np.float64])
def test_keld_strata_matches_sorted_unique(dtype):
    values = np.random.default_rng(7).integers(-20 if dtype != np.uint16 else 0, 40, size=500).astype(dtype)
    levels, inverse = np.unique(values, return_inverse=True)
    out = surv.keld_strata(values)
    assert out["strata"].tolist() == (inverse + 1).tolist()
    assert out["coding"] == levels.tolist()


def _many_levels(dtype):
    rng = np.random.default_rng(11)
    if dtype == np.float64:
        values = rng.permutation(20000) / 3.0 - 1000.0
        values[rng.integers(0, 20000, 300)] = rng.choice([np.nan, -np.nan, 0.0, -0.0, np.inf, -np.inf], 300)
        return values
    if dtype == np.int64:
        return np.concatenate([rng.permutation(20000) - 10000, [np.iinfo(np.int64).min, np.iinfo(np.int64).max, -1, -1]])
    if dtype == np.uint64:
        return np.concatenate([rng.integers(0, 2**64 - 1, 20000, dtype=np.uint64, endpoint=True), [2**63, 2**63 - 1, 0]])
    return rng.standard_normal(20000).astype(dtype)


# Levels far more numerous than a table of first appearances would hold: the values are sorted.
@pytest.mark.parametrize("dtype", [np.float64, np.int64, np.uint64, np.float32])
def test_keld_strata_of_many_distinct_values_matches_sorted_unique(dtype):
    values = _many_levels(dtype)
    levels, inverse = np.unique(values, return_inverse=True)
    out = surv.keld_strata(values)
    assert out["strata"].tolist() == (inverse + 1).tolist()
    np.testing.assert_array_equal(np.array(out["coding"], dtype=levels.dtype), levels)
    assert {type(c) for c in out["coding"]} == {type(levels.tolist()[0])}
    if dtype == np.float64:
        assert sum(np.isnan(out["coding"])) == 1 and not any(np.signbit(c) for c in out["coding"] if c == 0)


def test_keld_strata_needs_one_value_per_entry():
    with pytest.raises(TypeError, match=r"^strata must be a flat sequence of values, got an array of shape \(2, 2\)$"):
        surv.keld_strata([(1, 2), (3, 4)])
