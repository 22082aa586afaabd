"""The intercept rule."""

import numpy as np
import pytest

INF, NAN = float("inf"), float("nan")


@pytest.mark.parametrize("terms, spec, expected", [
    (["x"], None, ["1", "x"]),
    (["x"], True, ["1", "x"]),
    (["x", "1"], None, ["x", "1"]),
    ([], None, ["1"]),
    ([], False, []),
    (["x", " -1 "], None, ["x"]),
    (["1", "x", "0"], None, ["x"]),
    (["1", "x", "0"], True, ["x"]),
    (["x", " 1 "], False, ["x"]),
    ([("Intercept ", True), "x"], None, [("Intercept ", True), "x"]),
    ([("intercept", 1), "x"], None, ["1", ("intercept", 1), "x"]),
    ([0, "x"], None, ["1", 0, "x"]),
    # Every spelling of the intercept is the intercept.
    ([("(Intercept)", (1.0, 2.0, 3.0)), "x"], None, [("(Intercept)", (1.0, 2.0, 3.0)), "x"]),
    ([[" (intercept)", True], "x"], True, [[" (intercept)", True], "x"]),
    ([("intercept", True), "x", ("(Intercept)", True)], False, ["x"]),
    ([(" Intercept", True), "x", "-1"], None, ["x"]),
    ([("(Intercept)", (1.0, 2.0, 3.0)), "x"], False, [("(Intercept)", (1.0, 2.0, 3.0)), "x"]),
    ([("intercept", False), "x"], None, ["1", ("intercept", False), "x"]),
    ([("intercept", (1.0, 2.0, 3.0)), "x"], None, ["1", ("intercept", (1.0, 2.0, 3.0)), "x"]),
    (["x\udcff", "1"], None, ["x\udcff", "1"]),
])
def test_tokens(api, terms, spec, expected):
    given = list(terms)
    assert api._apply_intercept_rule(terms, spec, 3) == expected
    assert terms == given


@pytest.mark.parametrize("terms, spec, n, values", [
    (["1", "x"], [2.0, NAN, INF], 3, [2.0, 0.0, 0.0]),
    ([("Intercept", True), "x", ("(intercept)", True)], [1.0, 2.0, 3.0], 3, [1.0, 2.0, 3.0]),
    (["-1", "x"], np.array([[1.0], [2.0], [3.0]]), 3, [1.0, 2.0, 3.0]),
    (["x"], 0, 1, [0.0]),
    (["x"], 2.5, 1, [2.5]),
])
def test_vectors(api, terms, spec, n, values):
    got = api._apply_intercept_rule(terms, spec, n)
    assert got[0][0] == "(Intercept)" and got[1:] == ["x"]
    np.testing.assert_array_equal(got[0][1], values)


@pytest.mark.parametrize("spec, n, message", [
    (1, 3, "Intercept vector length mismatch: expected 3, got 1"),
    ([1.0, 2.0, 3.0, 4.0], 5, "Intercept vector length mismatch: expected 5, got 4"),
    ("yes", 3, "intercept must be False, None/True, or a numeric vector"),
    ({"a": 1}, 3, "intercept must be False, None/True, or a numeric vector"),
])
def test_refused(api, spec, n, message):
    with pytest.raises(api.VelmorError) as err:
        api._apply_intercept_rule(["x"], spec, n)
    assert str(err.value) == message


def test_argument_kinds(api):
    assert api._apply_intercept_rule([], [1.0, 2.0, 3.0], 3.9)[0][1].size == 3
    for args, name in [((("x",), None, 3), "fixed_terms"), ((None, None, 3), "fixed_terms"), (([], None, "3"), "n")]:
        with pytest.raises(TypeError, match=name):
            api._apply_intercept_rule(*args)
