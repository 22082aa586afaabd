"""velmor.utils: option matching, keyword collection, class checks and list and dictionary helpers."""

import collections

import numpy as np
import pandas as pd
import pytest

import velmor.utils as u


@pytest.mark.parametrize(
    "args, expected",
    [
        ((None, ["a", "b"]), ["a"]),
        ((None, ["a", "b"], 3), ["a", "a", "a"]),
        ((["b"], ["a", "b"], 3), ["b", "b", "b"]),
        ((["a", "b"], ["a", "b"], 3), ["a", "b", "a"]),
        ((["a", "b"], ["a", "b"], 5), ["a", "b", "a", "b", "a"]),
        (([], ["a"], 2), []),
        ((["a"], ["a"], 2.7), ["a", "a"]),
        ((["b"], "abc"), ["b"]),
    ],
)
def test_match_arg_vector(args, expected):
    assert u.match_arg_vector(*args) == expected


def test_match_arg_vector_returns_the_callers_list_at_its_length():
    arg = ["a", "b"]
    assert u.match_arg_vector(arg, ["a", "b"]) is arg


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((["a", "b"], ["a", "b"], 1), ValueError, "Option list too long."),
        ((["a"], ["a"], 0), ValueError, "Option list too long."),
        ((None, ["a"], 0), ValueError, "Option list too long."),
        ((["a", "z", "y"], ["a", "b"], 1), ValueError, "Invalid option 'z'. Must be one of ['a', 'b']"),
        ((("a",), ["a"]), TypeError, "Argument 'arg' has incorrect type (expected list, got tuple)"),
        ((("a",), ["a"], "2"), TypeError, "Argument 'length' has incorrect type (expected int, got str)"),
        ((None, []), IndexError, "list index out of range"),
    ],
)
def test_match_arg_vector_errors(args, error, message):
    with pytest.raises(error) as info:
        u.match_arg_vector(*args)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [((), {"a": 1, "b": 2}, {"a": 1, "b": 2}), ((), {}, {}), ((False, ["a"]), {"a": 1}, {"a": 1}),
     ((), {"allowed_names": "ab", "a": 1, "b": 2}, {"a": 1, "b": 2}), ((), {"allowed_names": [[1]]}, {})],
)
def test_eval_dots(args, kwargs, expected):
    r = u.keld_eval_dots(*args, **kwargs)
    assert r == expected and list(r) == list(expected)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {"allowed_names": ["a"], "a": 1, "c": 3, "d": 4}, ValueError, "This argument is not allowed: c"),
        ((), {"allowed_names": [], "a": 1}, ValueError, "This argument is not allowed: a"),
        ((1, 2, 3), {}, TypeError, "keld_eval_dots() takes at most 2 positional arguments (3 given)"),
        ((np.array([1, 2]),), {}, ValueError, None),
    ],
)
def test_eval_dots_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        u.keld_eval_dots(*args, **kwargs)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "args, message",
    [
        ((5, str, "Q"), "Q must inherit from class str."),
        ((5, (str,)), "Object must inherit from class str."),
        ((5, (str, list)), "Object must inherit from class str, or list."),
        ((5, (str, list, dict)), "Object must inherit from class str, list, or dict."),
        ((5, str, None), "Argument 'name' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_require_inherits(args, message):
    assert u.keld_require_inherits(5, int) is None
    assert u.keld_require_inherits(True, int) is None
    with pytest.raises(TypeError) as info:
        u.keld_require_inherits(*args)
    assert str(info.value) == message


def test_replicate_list_holds_the_same_object():
    inner = [1]
    r = u.keld_replicate_list(inner, 3)
    r[0].append(2)
    assert r == [[1, 2]] * 3 and all(x is inner for x in r)
    assert u.keld_replicate_list("x", 2.9) == ["x", "x"]
    assert u.keld_replicate_list("x", True) == ["x"]


@pytest.mark.parametrize("nrep, error", [(0, ValueError), (-1, ValueError), (0.5, ValueError), ("2", TypeError)])
def test_replicate_list_errors(nrep, error):
    with pytest.raises(error) as info:
        u.keld_replicate_list("x", nrep)
    if error is ValueError:
        assert str(info.value) == "nrep must be > 0"


def test_ifelse():
    yes, no = object(), object()
    assert u.keld_ifelse(0, yes, no) is no
    assert u.keld_ifelse([0], yes, no) is yes
    assert u.keld_ifelse(None, yes, no) is no
    with pytest.raises(ValueError):
        u.keld_ifelse(np.array([1, 2]), yes, no)


def test_remove_from_dictionaries_frames_and_objects():
    d = {"a": 1, "b": 2}
    assert u.keld_remove(["a", "z"], d) is d and d == {"b": 2}
    od = collections.OrderedDict(a=1, b=2)
    assert u.keld_remove(["a"], od) == {"b": 2}
    frame = pd.DataFrame({"a": [1], "b": [2], "c": [3]})
    out = u.keld_remove(["b"], frame)
    assert list(out.columns) == ["a", "c"] and list(frame.columns) == ["a", "b", "c"]
    assert list(u.keld_remove(["z"], frame).columns) == ["a", "b", "c"]

    class Thing:
        pass

    t = Thing()
    t.x = 1
    assert u.keld_remove(["x", "y"], t) is t and not hasattr(t, "x")
    with pytest.raises(TypeError):
        u.keld_remove([5], t)


@pytest.mark.parametrize(
    "value, expected",
    [(1, True), (None, False), ([], False), ({}, False), (np.array([]), False), (float("nan"), False),
     (np.float64("nan"), False), (np.array([np.nan]), False), ("", True), (0, True), (False, True),
     (np.array([np.nan, np.nan]), True), (["x"], True), (np.array(["s"]), True)],
)
def test_is_element_and_get_element(value, expected):
    alist = {"a": value}
    assert u.keld_is_element("a", alist) is expected
    got = u.keld_get_element("a", alist)
    assert got is (value if expected else None)


def test_element_lookups_of_missing_names_and_wrong_kinds():
    assert u.keld_is_element("b", {"a": 1}) is False
    assert u.keld_get_element("b", {"a": 1}) is None
    with pytest.raises(TypeError, match=r"^Argument 'alist' has incorrect type \(expected dict, got collections.OrderedDict\)"):
        u.keld_is_element("a", collections.OrderedDict(a=1))
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got int\)$"):
        u.keld_is_element(1, {1: 2})
    with pytest.raises(TypeError):
        u.keld_is_element("a", {"a": np.array(1.0)})


def test_get_var():
    assert u.keld_get_var("x", {"x": 5}) == 5
    assert u.keld_get_var("y", {"x": 5}) is None
    assert u.keld_get_var("keld_ifelse") is u.keld_ifelse
    assert u.keld_get_var("np") is np
    assert u.keld_get_var("no_such_name") is None
    with pytest.raises(TypeError, match=r"^Argument 'data' has incorrect type \(expected dict, got list\)$"):
        u.keld_get_var("x", [])
