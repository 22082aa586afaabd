"""The copy models, their stored transform texts and the bounded coefficient transforms."""
import math

import numpy as np
import pytest

from latent_records import TEXT_ORDER, check_layout, check_records
from velmor.model_defs.latent import copy as copy_module
from velmor.model_defs.latent.copy import copy_clinear_from_theta, copy_clinear_to_theta

MODELS = copy_module.MODELS
INF = math.inf
NAN = math.nan

TO_THETA_TEXT = (
    "function (x, REPLACE.ME.low, REPLACE.ME.high) <<NEWLINE>>{<<NEWLINE>>    if (all(is.infinite(c(low, high)))"
    " || low == high) {<<NEWLINE>>        stopifnot(low < high)<<NEWLINE>>        return(x)<<NEWLINE>>    }"
    "<<NEWLINE>>    else if (all(is.finite(c(low, high)))) {<<NEWLINE>>        stopifnot(low < high)<<NEWLINE>>"
    "        return(log(-(low - x)/(high - x)))<<NEWLINE>>    }<<NEWLINE>>    else if (is.finite(low) && "
    "is.infinite(high) && high > low) {<<NEWLINE>>        return(log(x - low))<<NEWLINE>>    }<<NEWLINE>>    else"
    " {<<NEWLINE>>        stop(\"Condition not yet implemented\")<<NEWLINE>>    }<<NEWLINE>>}"
)
FROM_THETA_TEXT = (
    TO_THETA_TEXT.replace("return(log(-(low - x)/(high - x)))", "return(low + exp(x)/(1 + exp(x)) * (high - low))")
    .replace("return(log(x - low))", "return(low + exp(x))")
)


def test_transform_texts_are_stored_verbatim():
    assert copy_module._COPY_TO_THETA == TO_THETA_TEXT
    assert copy_module._COPY_FROM_THETA == FROM_THETA_TEXT
    for text, length in ((copy_module._COPY_TO_THETA, 609), (copy_module._COPY_FROM_THETA, 623)):
        assert type(text) is str and len(text) == length
        assert text.count("<<NEWLINE>>") == 16 and "\n" not in text


SCOPY = [
    ("theta1", 36101, "mean", "mean", 1.0, False, "normal", [1, 10], "x"),
    ("theta2", 36102, "slope", "slope", 0, False, "normal", [0, 10], "x"),
    ("theta3", 36103, "spline.theta1", "spline", 0, False, "laplace", [0, 10], "x"),
] + [(f"theta{i + 2}", 36102 + i, f"spline.theta{i}", f"spline{i}", 0, False, "none", [], "x") for i in range(2, 14)]


@pytest.mark.parametrize(
    "model, layout, rows, order",
    [
        ("copy", ("Create a copy of a model component", "copy"),
         [("theta", 36001, "beta", "b", 0.0, True, "normal", [1, 10], None)], TEXT_ORDER),
        ("scopy", ("Create a scaled copy of a model component", "scopy"), SCOPY, None),
        ("clinear", ("Constrained linear effect", "clinear"),
         [("theta", 37001, "beta", "b", 1, False, "normal", [1, 10], None)], TEXT_ORDER),
    ],
)
def test_entries(model, layout, rows, order):
    doc, pdf = layout
    check_layout(MODELS[model], doc, False, False, False, 1, None, None, False, False, pdf)
    check_records(MODELS[model], rows, **({"order": order} if order else {}))
    if order is TEXT_ORDER:
        record = MODELS[model]["hyper"]["theta"]
        assert record["to.theta"] is copy_module._COPY_TO_THETA
        assert record["from.theta"] is copy_module._COPY_FROM_THETA


EPS = 1e-15


@pytest.mark.parametrize(
    "x, low, high, forward",
    [
        (0.5, 0.0, 1.0, 0.0),
        (0.0, 0.0, 1.0, math.log(EPS / (1 + EPS))),
        (1.0, 0.0, 1.0, -math.log(EPS / (1 + EPS))),
        (1.0, 0.0, INF, math.log(1.0 + EPS)),
        (0.25, INF, 1.0, math.log(1.0 - 0.25 + EPS)),  # an infinite lower bound counts as "no lower bound"
        (3.0, 0.0, -INF, math.log(3.0 + EPS)),  # and an infinite upper bound as "no upper bound"
        (-2.0, -INF, 1.0, math.log(3.0 + EPS)),
    ],
)
def test_to_theta_cases(x, low, high, forward):
    assert copy_clinear_to_theta(x, low, high) == pytest.approx(forward, rel=1e-15, abs=1e-30)


@pytest.mark.parametrize(
    "z, low, high, back",
    [
        (0.0, 0.0, 1.0, 0.5),
        (math.log(3.0), -1.0, 3.0, 2.0),
        (0.0, 0.0, INF, 1.0),
        (0.0, -INF, 1.0, 0.0),
        (0.0, INF, 1.0, 0.0),
        (1.0, 0.0, -INF, math.e),
    ],
)
def test_from_theta_cases(z, low, high, back):
    assert copy_clinear_from_theta(z, low, high) == pytest.approx(back, rel=1e-15, abs=1e-15)


def test_round_trip_is_exact_only_up_to_eps():
    forward = copy_clinear_to_theta(1.0, 0.0, INF)
    assert forward == pytest.approx(1.110223024625156e-15, rel=1e-12)
    assert copy_clinear_from_theta(forward, 0.0, INF) == 1.000000000000001
    x = np.linspace(0.05, 0.95, 7)
    np.testing.assert_allclose(copy_clinear_from_theta(copy_clinear_to_theta(x, -1.0, 2.0), -1.0, 2.0), x, atol=1e-14)


@pytest.mark.parametrize("low, high", [(-INF, INF), (INF, -INF), (2.0, 2.0), (1.0, 1)])
@pytest.mark.parametrize("function", [copy_clinear_to_theta, copy_clinear_from_theta])
def test_identity_bounds_return_the_argument_itself(function, low, high):
    for value in (np.array([0.3, 7.0]), 4, "anything"):
        assert function(value, low, high) is value


@pytest.mark.parametrize(
    "low, high, error, message",
    [
        (1.0, 0.0, ValueError, "^low must be less than high$"),
        (NAN, 1.0, NotImplementedError, "^Unhandled bound configuration$"),
        (0.0, NAN, NotImplementedError, "^Unhandled bound configuration$"),
        (NAN, NAN, NotImplementedError, "^Unhandled bound configuration$"),
        (np.array([0.0, 1.0]), 2.0, ValueError, "truth value of an array"),
        ("0", 1.0, TypeError, "isinf"),
    ],
)
@pytest.mark.parametrize("function", [copy_clinear_to_theta, copy_clinear_from_theta])
def test_bound_errors(function, low, high, error, message):
    with pytest.raises(error, match=message):
        function(0.5, low, high)


def test_values_outside_the_bounds_give_nan_element_by_element():
    with np.errstate(invalid="ignore"):
        got = copy_clinear_to_theta(np.array([-0.5, 0.5, 1.5]), 0.0, 1.0)
    assert math.isnan(got[0]) and got[1] == 0.0 and math.isnan(got[2])


@pytest.mark.parametrize(
    "call",
    [lambda: copy_clinear_to_theta(0.5, 0.0), lambda: copy_clinear_to_theta(0.5, 0.0, 1.0, 2.0),
     lambda: copy_clinear_from_theta(x=0.0, low=0.0, high=1.0)],
)
def test_argument_errors_name_the_function(call):
    with pytest.raises(TypeError, match=r"copy_clinear_(to|from)_theta\(\)"):
        call()


def test_functions_by_keyword_and_their_docs():
    assert copy_clinear_to_theta(high=1.0, low=0.0, x=0.5) == 0.0
    assert copy_clinear_from_theta(z=0.0, low=0.0, high=1.0) == 0.5
    assert copy_clinear_to_theta.__doc__ == "Transform for 'copy'/'clinear' betas with optional bounds."
    assert copy_clinear_from_theta.__doc__ == "Inverse transform for 'copy'/'clinear' betas with optional bounds."
