"""velmor.utils: evaluation of texts, and functions to and from one-line source texts."""

import pytest

import velmor.utils as u


def twice(x):
    return 2 * x


@pytest.mark.parametrize("text, env, expected", [("1 + 2", None, 3), ("x * 2", {"x": 4}, 8), ("  7", None, 7)])
def test_eval_of_expressions(text, env, expected):
    assert u.keld_eval(text, env) == expected


def test_eval_of_statements_binds_in_the_callers_namespace():
    env = {}
    assert u.keld_eval("x = 5", env) is None
    assert env["x"] == 5 and "__builtins__" in env
    assert u.keld_eval("import math", env) is None
    assert env["math"].pi > 3


def test_eval_runs_a_text_once_even_when_its_code_raises_a_syntax_error():
    calls = []

    def noisy():
        calls.append(1)
        raise SyntaxError("raised by the code, not by the text")

    with pytest.raises(SyntaxError, match="raised by the code"):
        u.keld_eval("noisy()", {"noisy": noisy})
    assert calls == [1]


@pytest.mark.parametrize(
    "args, error",
    [(("undefined_name",), NameError), (("x", type("D", (dict,), {})()), TypeError), ((b"1",), TypeError),
     (("1 +",), SyntaxError)],
)
def test_eval_errors(args, error):
    with pytest.raises(error):
        u.keld_eval(*args)


@pytest.mark.parametrize(
    "source, name, argument, result",
    [
        ("def f(x):<<NEWLINE>>    return 2 * x", "f", 3, 6),
        ("def f(x):<<NEWLINE>>    return x<<NEWLINE>>def g(x):<<NEWLINE>>    return -x", "g", 3, -3),
        ("from math import sqrt<<NEWLINE>>def f(x):<<NEWLINE>>    return sqrt(x)", "f", 9, 3.0),
        ("def f(x):<<NEWLINE>>    return x<<NEWLINE>>from math import sqrt", "sqrt", 9, 3.0),
        ("h = lambda x: x + 1", "<lambda>", 1, 2),
    ],
)
def test_source2function_returns_the_last_callable(source, name, argument, result):
    f = u.keld_source2function(source)
    assert f.__name__ == name and f(argument) == result


def test_source2function_of_null_is_the_identity():
    with pytest.warns(UserWarning, match=r"^'the.source' is NULL, use identity mapping$"):
        f = u.keld_source2function("(null)")
    assert f.__name__ == "_tmp" and f("same") == "same"


@pytest.mark.parametrize(
    "args, error, message",
    [(("x = 1",), ValueError, "No function defined in source."), (("def f(:",), SyntaxError, None),
     (("def f(x): return x", ""), ValueError, "empty separator"), ((None,), TypeError, None)],
)
def test_source2function_errors(args, error, message):
    with pytest.raises(error) as info:
        u.keld_source2function(*args)
    if message:
        assert str(info.value) == message


def test_function2source_round_trip():
    text = u.keld_function2source(twice)
    assert text == "def twice(x):<<NEWLINE>>    return 2 * x"
    assert u.keld_source2function(text)(21) == 42
    assert u.keld_function2source(twice, "|") == "def twice(x):|    return 2 * x"
    with pytest.raises(TypeError):
        u.keld_function2source(len)
