"""The multivariate iid models: iid1d to iid5d, iidkd and 2diid, value by value."""
import numpy as np
import pytest

from latent_records import check_layout, check_records, typed
from velmor.model_defs.latent import multidim

MODELS = multidim.MODELS
SPECIAL = 1048576.0


def wishart_rows(k, base, pairs, wishart_param, single_correlation=False):
    """The rows of the Wishart model of dimension k as its table lists them."""
    rows = []
    for i in range(1, k + 1):
        prior, param = ("wishart%dd" % k, wishart_param) if i == 1 else ("none", [])
        rows.append((f"theta{i}", base + i, f"log precision{i}", f"prec{i}", 4, False, prior, param, "log"))
    for n, pair in enumerate(pairs, start=k + 1):
        if single_correlation:
            rows.append((f"theta{n}", base + n, "logit correlation", "cor", 4, False, "none", [], "corr"))
        else:
            rows.append((f"theta{n}", base + n, f"logit correlation{pair}", f"cor{pair}", 0, False, "none", [], "corr"))
    return rows


RECORDS = {
    "iid1d": [("theta", 25001, "precision", "prec", 4, False, "wishart1d", [2.0, 0.0001], "log")],
    "iid2d": wishart_rows(2, 26000, ["12"], [4, 1, 1, 0], single_correlation=True),
    "iid3d": wishart_rows(3, 27000, ["12", "13", "23"], [7, 1, 1, 1, 0, 0, 0]),
    "iid4d": wishart_rows(4, 28000, ["12", "13", "14", "23", "24", "34"], [11] + [1] * 4 + [0] * 6),
    "iid5d": wishart_rows(5, 29000, ["12", "13", "14", "15", "23", "24", "25", "34", "35", "45"],
                          [16] + [1] * 5 + [0] * 10),
    "2diid": [
        ("theta1", 30001, "log precision1", "prec1", 4, False, "loggamma", [1, 5e-05], "log"),
        ("theta2", 30002, "log precision2", "prec2", 4, False, "loggamma", [1, 5e-05], "log"),
        ("theta3", 30003, "correlation", "cor", 4, False, "normal", [0, 0.15], "corr"),
    ],
    "iidkd": [("theta1", 29101, "theta1", "theta1", SPECIAL, False, "wishartkd", [30] + [SPECIAL] * 300, "x")]
    + [(f"theta{i}", 29100 + i, f"theta{i}", f"theta{i}", SPECIAL, False, "none", [], "x") for i in range(2, 301)],
}

LAYOUTS = {
    # doc, constr, nrow_ncol, augmented, aug_factor, aug_constr, n_div_by, n_required, set_default_values, pdf
    "iid1d": ("Gaussian random effect in dim=1 with Wishart prior", False, False, False, 1, None, None, False, True,
              "iid123d"),
    "iid2d": ("Gaussian random effect in dim=2 with Wishart prior", False, False, True, 1, [1, 2], 2, True, True,
              "iid123d"),
    "iid3d": ("Gaussian random effect in dim=3 with Wishart prior", False, False, True, 1, [1, 2, 3], 3, True, True,
              "iid123d"),
    "iid4d": ("Gaussian random effect in dim=4 with Wishart prior", False, False, True, 1, [1, 2, 3, 4], 4, True,
              True, "iid123d"),
    "iid5d": ("Gaussian random effect in dim=5 with Wishart prior", False, False, True, 1, [1, 2, 3, 4, 5], 5, True,
              True, "iid123d"),
    "iidkd": ("Gaussian random effect in dim=k with Wishart prior", False, False, True, 1, list(range(1, 25)), -1,
              True, True, "iidkd"),
    "2diid": ("(This model is obsolete)", False, False, False, 1, [1, 2], 2, True, True, "iid123d"),
}


@pytest.mark.parametrize("model", list(LAYOUTS))
def test_entry_layout(model):
    check_layout(MODELS[model], *LAYOUTS[model])


@pytest.mark.parametrize("model", list(RECORDS))
def test_entry_records(model):
    check_records(MODELS[model], RECORDS[model])


def test_special_number_is_the_float_two_to_the_twentieth():
    assert typed(multidim._SPECIAL_NUMBER) == ["float", 2.0 ** 20]
    assert "theta301" not in MODELS["iidkd"]["hyper"]


@pytest.mark.parametrize("model, x, expected", [("iid2d", 4, np.tanh(2.0)), ("iid3d", 0, 0.0), ("2diid", 4, np.tanh(2.0))])
def test_initial_correlations_on_the_user_scale(model, x, expected):
    record = list(MODELS[model]["hyper"].values())[-1]
    assert record["initial"] == x
    assert record["from_theta"](record["initial"]) == pytest.approx(expected, abs=1e-15)
