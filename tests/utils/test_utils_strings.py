"""velmor.utils: text normalisation, comparison, text builders and number formatting."""

import numpy as np
import pytest

import velmor.utils as u


class StrSub(str):
    pass


def type_error(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


@pytest.mark.parametrize(
    "value, expected",
    [("  a b\t", "a b"), ("a \n", "a\n"), ("a\t\r", "a\t\r"), ("   ", ""), ("", ""), ([], []),
     (("x ", [" y", "z "]), ["x", ["y", "z"]]), (StrSub(" s "), "s")],
)
def test_trim(value, expected):
    assert u.keld_trim(value) == expected


@pytest.mark.parametrize("value", [5, None, ["a", 5], b"ab"])
def test_trim_refuses_what_is_neither_text_nor_iterable(value):
    with pytest.raises(TypeError):
        u.keld_trim(value)


@pytest.mark.parametrize(
    "fn, value, expected",
    [
        (u.keld_namefix, " a$b$ ", "a|S|b|S|"),
        (u.keld_namefix, "$$", "|S||S|"),
        (u.keld_namefix, " plain ", "plain"),
        (u.keld_nameunfix, "a|S|b", "a|S|b"),
        (u.keld_trim_family, "Zero_Inflated.Poisson 1", "zeroinflatedpoisson1"),
        (u.keld_trim_family, "a : b", "a:"),
        (u.keld_trim_family, "T:extra_part", "t:"),
        (u.keld_trim_family, "", ""),
        (u.keld_formula2character, "y ~ f()", "y ~ f"),
        (u.keld_formula2character, "f()()", "f()"),
        (u.keld_formula2character, "f() ", "f() "),
        (u.keld_formula2character, None, "None"),
        (u.keld_formula2character, 42, "42"),
        (u.keld_anyMultibyteUTF8Characters, "abc", False),
        (u.keld_anyMultibyteUTF8Characters, "", False),
        (u.keld_anyMultibyteUTF8Characters, "a\x7f", False),
        (u.keld_anyMultibyteUTF8Characters, "a\x80", True),
        (u.keld_anyMultibyteUTF8Characters, "caf\u00e9\ud800", True),
    ],
)
def test_text_normalisation(fn, value, expected):
    assert fn(value) == expected


def test_nameunfix_returns_its_argument():
    s = "a|S|b"
    assert u.keld_nameunfix(s) is s


@pytest.mark.parametrize(
    "call, name",
    [(lambda: u.keld_nameunfix(None), "string"), (lambda: u.keld_namefix(StrSub("x")), "string"),
     (lambda: u.keld_one_of(None, []), "family"), (lambda: u.keld_one_of("x", ["x", 3]), "family"),
     (lambda: u.keld_anyMultibyteUTF8Characters(b"x"), "string"), (lambda: u.keld_strcmp("abc", None), "ss"),
     (lambda: u.keld_strcmp(1, None), "s"), (lambda: u.keld_paste([1, 2], sep=None), "sep"),
     (lambda: u.keld_tictac("3"), "num"), (lambda: u.keld_tictac(1, None), "elms")],
)
def test_declared_text_arguments(call, name):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type"):
        call()


def test_lone_surrogate_before_any_multibyte_character():
    with pytest.raises(UnicodeEncodeError):
        u.keld_anyMultibyteUTF8Characters("a\ud800\u00e9")


@pytest.mark.parametrize(
    "family, candidates, expected",
    [("Gaussian", ["gaussian", "T"], True), ("zero_inflated", ("ZeroInflated",), True), ("gaussian", None, False),
     ("gaussian", [], False), ("g", "gaussian", True), ("gaussian", "gaussian", False), ("poisson", ["gaussian"], False)],
)
def test_one_of(family, candidates, expected):
    assert u.keld_one_of(family, candidates) is expected


@pytest.mark.parametrize(
    "fn, s, ss, expected",
    [
        (u.keld_strcmp, "abc", "abc", True),
        (u.keld_strcmp, "abc", "ABC", False),
        (u.keld_strcasecmp, "AbC", "aBc", True),
        (u.keld_strcasecmp, "stra\u00dfe", "STRASSE", False),
        (u.keld_strncmp, "gaussian", "gau", True),
        (u.keld_strncmp, "gau", "gaussian", False),
        (u.keld_strncmp, "abc", "", True),
        (u.keld_strncmp, "", "", True),
        (u.keld_strncmp, "abc", ("a", "ab", "abcd", "b"), [True, True, False, False]),
        (u.keld_strncmp, ["poisson", "gaussian"], "poi", True),
        (u.keld_strncmp, ["gaussian", "poisson"], "poi", False),
        (u.keld_strncmp, "abc", [], []),
        (u.keld_strncasecmp, "Gaussian", "GAU", True),
        (u.keld_strncasecmp, "GAUSSIAN", ["gau", "Poi"], [True, False]),
        (u.keld_strncasecmp, "Ab", "aBC", False),
    ],
)
def test_string_comparison(fn, s, ss, expected):
    assert fn(s, ss) == expected


@pytest.mark.parametrize(
    "s, ss, error",
    [(["a"], ["a"], ValueError), (("a", "b"), [], ValueError), ([], "a", IndexError), ("abc", 5, TypeError)],
)
def test_prefix_comparison_errors(s, ss, error):
    with pytest.raises(error) as info:
        u.keld_strncmp(s, ss)
    if error is ValueError:
        assert str(info.value) == "length(s) > 1 && length(ss) > 1: not allowed."


@pytest.mark.parametrize(
    "x, expected",
    [
        ("1, 2,3", "c(1,2,3)"), ("  C ( a  b )  ", "c(a,b)"), ("c(x,y)", "c(x,y)"), ("", "c()"), ("   ", "c()"),
        ("c()", "c()"), ("a,,b", "c(a,b)"), (",a", "c(,a)"), ("a,", "c(a,)"), ("c(1,\n2)", "c(c(1,2))"),
        ("c(a", "c(c(a)"), ([1, 2.5, "a"], "c(1,2.5,a)"), ((1, 2.5, "a"), "c(1,2.5,a)"), ([], "c()"),
        ([[1, 2], 3], "c([1, 2],3)"), (5, "c(5)"), (True, "c(True)"), ({"a": 1}, "c({'a': 1})"),
        (np.array([[1, 2], [3, 4]]), "c([1 2],[3 4])"),
    ],
)
def test_2list(x, expected):
    assert u.keld_2list(x) == expected


def test_2list_of_nothing():
    assert u.keld_2list() is None and u.keld_2list(None) is None


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [((["a", 1, None],), {}, "a 1 None"), (([1, 2],), {"sep": "<|>"}, "1<|>2"), (([],), {}, ""),
     (("abc",), {}, "a b c")],
)
def test_paste(args, kwargs, expected):
    assert u.keld_paste(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "args, expected",
    [((0,), "|"), ((1,), "/"), ((2,), "-"), ((3,), "\\"), ((8,), "|"), ((-1,), "\\"), ((2.9,), "-"), ((True,), "/"),
     ((5, "ab"), "b")],
)
def test_tictac(args, expected):
    assert u.keld_tictac(*args) == expected


def test_tictac_needs_characters():
    with pytest.raises(ValueError, match="^elms must be a non-empty string$"):
        u.keld_tictac(5, "")


@pytest.mark.parametrize(
    "x, expected",
    [(0, 1), (0.99, 1), (-7, 1), ([], 1), (999.9, 3), (1000, 4), ([-12.5, 3], 2), ([[1, 20], [300, 4]], 3),
     (999999999999999, 16)],
)
def test_numlen(x, expected):
    assert u.keld_numlen(x) == expected


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((7,), {}, "0000000007"), ((3.14159,), {}, "0003.14159"), ((1e10,), {}, "000001e+10"), (([7],), {}, "0000000007"),
        (([1, 10, 100],), {}, ["001", "010", "100"]), (([1, 2, 3],), {}, ["1", "2", "3"]),
        (([0.5, 0.25],), {}, ["0.5", "0.25"]), (([123456.7, 1],), {}, ["123457", "000001"]),
        ((12345678901,), {}, "1.23456789e+10"), ((-5,), {"width": 4}, "00-5"), ((-0.0,), {}, "00000000-0"),
        ((2.5,), {"width": 3.9}, "2.5"), ((1,), {"digits": 2, "width": 5}, "00001"), ((1234,), {"digits": 2}, "0001.2e+03"),
        ((float("nan"),), {}, "0000000nan"),
    ],
)
def test_num(args, kwargs, expected):
    assert u.keld_num(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "args, kwargs, error",
    [((1,), {"width": "3"}, TypeError), (([float("nan"), 1],), {}, ValueError), (([],), {}, IndexError),
     ((1,), {"digits": -1}, ValueError)],
)
def test_num_errors(args, kwargs, error):
    with pytest.raises(error):
        u.keld_num(*args, **kwargs)


@pytest.mark.parametrize(
    "fn, n, expected",
    [
        (u.keld_even, 4, True), (u.keld_even, 3, False), (u.keld_odd, 3, True), (u.keld_odd, -3, True),
        (u.keld_even, -4, True), (u.keld_even, 0, True), (u.keld_even, 4.0, True), (u.keld_even, 2.5, False),
        (u.keld_odd, 2.5, True), (u.keld_odd, float("nan"), True), (u.keld_even, float("nan"), False),
        (u.keld_even, np.int64(4), True),
    ],
)
def test_even_and_odd_of_scalars_are_bools(fn, n, expected):
    assert fn(n) is expected


@pytest.mark.parametrize(
    "fn, n, expected",
    [(u.keld_even, [1, 2, 3], [False, True, False]), (u.keld_odd, [1, 2, 3], [True, False, True]),
     (u.keld_even, np.array(4), [True]), (u.keld_even, [], []), (u.keld_even, [[1, 2], [4, 5]], [[False, True], [True, False]])],
)
def test_even_and_odd_of_arrays(fn, n, expected):
    r = fn(n)
    assert isinstance(r, np.ndarray) and r.dtype == bool and r.tolist() == expected


@pytest.mark.parametrize(
    "n, by, expected",
    [(9, 3, True), (9, -3, False), (10, -3, True), (6, 1.5, True), (7, 2.9, False), (5, 0, True), (5, 0.7, True),
     ("text", 0, True)],
)
def test_divisible(n, by, expected):
    assert u.keld_divisible(n, by=by) is expected


def test_divisible_by_zero_of_an_array_and_a_text_divisor():
    assert u.keld_divisible([5, 6], by=0).tolist() == [True, True]
    with pytest.raises(TypeError, match=r"^Argument 'by' has incorrect type \(expected int, got str\)$"):
        u.keld_divisible(4, by="2")
