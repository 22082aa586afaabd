"""The SPDE and Matern models, value by value."""
import math

import pytest

from latent_records import check_layout, check_records
from velmor.model_defs.latent import spde

MODELS = spde.MODELS


def block_rows(base):
    return [("theta1", base + 1, "theta1", "t1", 0, False, "mvnorm", [1, 1], "x")] + [
        (f"theta{i}", base + i, f"theta{i}", f"t{i}", 0, False, "none", [], "x") for i in range(2, 101)]


RECORDS = {
    "spde": [
        ("theta1", 22001, "theta.T", "T", 2, False, "normal", [0, 1], "x"),
        ("theta2", 22002, "theta.K", "K", -2, False, "normal", [0, 1], "x"),
        ("theta3", 22003, "theta.KT", "KT", 0, False, "normal", [0, 1], "x"),
        ("theta4", 22004, "theta.OC", "OC", -20, True, "normal", [0, 0.2], "logit"),
    ],
    "spde2": block_rows(23000),
    "spde3": block_rows(24000),
    "matern2d": [
        ("theta1", 35001, "log precision", "prec", 4, False, "loggamma", [1, 5e-05], "log"),
        ("theta2", 35002, "log range", "range", 2, False, "loggamma", [1, 0.01], "log"),
    ],
    "dmatern": [
        ("theta1", 35101, "log precision", "prec", 3, False, "pc.prec", [1, 0.01], "log"),
        ("theta2", 35102, "log range", "range", 0, False, "pc.range", [1, 0.5], "log"),
        ("theta3", 35103, "log nu", "nu", -0.6931471805599453, True, "loggamma", [0.5, 1], "log"),
    ],
}

LAYOUTS = {
    "spde": ("A SPDE model", False, False, False, 1, None, None, True, True, "spde"),
    "spde2": ("A SPDE2 model", False, False, False, 1, None, None, True, True, "spde2"),
    "spde3": ("A SPDE3 model", False, False, False, 1, None, None, True, True, "spde3"),
    "matern2d": ("Matern covariance function on a regular grid", False, True, False, 1, None, None, False, True,
                 "matern2d"),
    "dmatern": ("Dense Matern field", False, False, False, 1, None, None, True, True, "dmatern"),
}


@pytest.mark.parametrize("model", list(LAYOUTS))
def test_entry_layout(model):
    check_layout(MODELS[model], *LAYOUTS[model])


@pytest.mark.parametrize("model", list(RECORDS))
def test_entry_records(model):
    check_records(MODELS[model], RECORDS[model])


@pytest.mark.parametrize(
    "model, key, expected",
    [("spde", "theta4", 2.0611536181902033e-09), ("matern2d", "theta1", 54.598150033144236),
     ("matern2d", "theta2", 7.38905609893065), ("dmatern", "theta3", 0.5)],
)
def test_initial_values_on_the_user_scale(model, key, expected):
    record = MODELS[model]["hyper"][key]
    assert record["from_theta"](record["initial"]) == pytest.approx(expected, rel=1e-14)


def test_logit_round_trip():
    record = MODELS["spde"]["hyper"]["theta4"]
    assert record["from_theta"](record["to_theta"](0.25)) == pytest.approx(0.25, abs=1e-15)
    assert math.isclose(record["to_theta"](0.5), 0.0, abs_tol=0.0)
