"""The autoregressive models: ar1, ar1c, ar and ou, value by value."""
import math

import pytest

from latent_records import PRIOR_FIRST_ORDER, check_layout, check_records
from velmor.model_defs.latent import autoregressive

MODELS = autoregressive.MODELS

PACF_SCALES = [0.5, 0.4, 0.3, 0.2, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1]

RECORDS = {
    "ar1": [
        ("theta1", 14001, "log precision", "prec", 4, False, "loggamma", [1, 5e-05], "log"),
        ("theta2", 14002, "logit lag one correlation", "rho", 2, False, "normal", [0, 0.15], "corr"),
        ("theta3", 14003, "mean", "mean", 0, True, "normal", [0, 1], "x"),
    ],
    "ar1c": [
        ("theta1", 14101, "log precision", "prec", 4, False, "pc.prec", [1, 0.01], "log"),
        ("theta2", 14102, "logit lag one correlation", "rho", 2, False, "pc.cor0", [0.5, 0.5], "corr"),
    ],
    "ar": [("theta1", 15001, "log precision", "prec", 4, False, "pc.prec", [3, 0.01], "log")]
    + [(f"theta{j + 1}", 15001 + j, f"pacf{j}", f"pacf{j}", 1 if j == 1 else 0, False, "pc.cor0",
        [0.5, PACF_SCALES[j - 1]], "corr") for j in range(1, 11)],
    "ou": [
        ("theta1", 16001, "log precision", "prec", 4, False, "loggamma", [1, 5e-05], "log"),
        ("theta2", 16002, "log phi", "phi", -1, False, "normal", [0, 0.2], "log"),
    ],
}

LAYOUTS = {
    "ar1": ("Auto-regressive model of order 1 (AR(1))", False, False, False, 1, None, None, False, False, "ar1"),
    "ar1c": ("Auto-regressive model of order 1 w/covariates", False, False, False, 1, None, None, False, True,
             "ar1c"),
    "ar": ("Auto-regressive model of order p (AR(p))", False, False, False, 1, None, None, False, False, "ar"),
    "ou": ("The Ornstein-Uhlenbeck process", False, False, False, 1, None, None, False, False, "ou"),
}


@pytest.mark.parametrize("model", list(LAYOUTS))
def test_entry_layout(model):
    check_layout(MODELS[model], *LAYOUTS[model])


@pytest.mark.parametrize("model", list(RECORDS))
def test_entry_records(model):
    kwargs = {} if model == "ar" else {"order": PRIOR_FIRST_ORDER}
    check_records(MODELS[model], RECORDS[model], **kwargs)


def test_pacf_scales_are_the_decimal_constants():
    assert MODELS["ar"]["hyper"]["theta4"]["param"][1] == 0.3 != 0.5 - 0.1 - 0.1


@pytest.mark.parametrize(
    "model, key, expected",
    [("ar1", "theta1", math.exp(4)), ("ar1", "theta2", math.tanh(1)), ("ou", "theta2", math.exp(-1)),
     ("ar", "theta2", math.tanh(0.5)), ("ar", "theta3", 0.0)],
)
def test_initial_values_on_the_user_scale(model, key, expected):
    record = MODELS[model]["hyper"][key]
    assert record["from_theta"](record["initial"]) == pytest.approx(expected, rel=1e-15, abs=1e-15)
