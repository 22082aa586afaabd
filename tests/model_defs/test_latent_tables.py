"""What every latent model table module shares: its surface, record shapes, ownership of
lists and functions, and the behaviour of the transform formulas at their edges."""
import importlib
import math
import types

import numpy as np
import pytest

from latent_records import COMMON_ORDER, DEFINITION_KEYS, PRIOR_FIRST_ORDER, TEXT_ORDER

MODULES = {
    "multidim": (["np", "_SPECIAL_NUMBER", "MODELS"],
                 ["iid1d", "iid2d", "iid3d", "iid4d", "iid5d", "iidkd", "2diid"],
                 "Multivariate IID models: iid1d, iid2d, iid3d, iid4d, iid5d, iidkd, 2diid",
                 "Multivariate Gaussian random effects with Wishart priors."),
    "autoregressive": (["np", "MODELS"], ["ar1", "ar1c", "ar", "ou"],
                       "Autoregressive models: ar1, ar1c, ar, ou",
                       "Time series models with autoregressive structure."),
    "spde": (["np", "MODELS"], ["spde", "spde2", "spde3", "matern2d", "dmatern"],
             "SPDE models: spde, spde2, spde3, matern2d, dmatern",
             "Stochastic Partial Differential Equation models for spatial/spatio-temporal data."),
    "copy": (["np", "_COPY_TO_THETA", "_COPY_FROM_THETA", "MODELS", "copy_clinear_to_theta",
              "copy_clinear_from_theta"],
             ["copy", "scopy", "clinear"],
             "Copy models: copy, scopy, clinear",
             "Models for copying or scaling other model components."),
}
STANDARD_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def load(name):
    return importlib.import_module(f"velmor.model_defs.latent.{name}")


def all_definitions():
    for module_name in MODULES:
        for model, definition in load(module_name).MODELS.items():
            yield model, definition


def all_records():
    for model, definition in all_definitions():
        for key, record in definition["hyper"].items():
            yield model, key, record


@pytest.mark.parametrize("module_name", MODULES)
def test_module_surface_models_and_doc(module_name):
    names, models, first, second = MODULES[module_name]
    module = load(module_name)
    assert [n for n in vars(module) if n not in STANDARD_ATTRIBUTES] == names
    assert module.np is np
    assert type(module.MODELS) is dict and list(module.MODELS) == models
    assert module.__doc__ == f"\n{first}\n\n{second}\n"


def test_every_definition_and_record_has_its_keys_in_order():
    names = []
    for model, definition in all_definitions():
        names.append(model)
        assert list(definition) == DEFINITION_KEYS, model
        keys = list(definition["hyper"])
        assert keys == (["theta"] if len(keys) == 1 else [f"theta{i}" for i in range(1, len(keys) + 1)]), model
        order = {"ar1": PRIOR_FIRST_ORDER, "ar1c": PRIOR_FIRST_ORDER, "ou": PRIOR_FIRST_ORDER,
                 "copy": TEXT_ORDER, "clinear": TEXT_ORDER}.get(model, COMMON_ORDER)
        for key, record in definition["hyper"].items():
            assert list(record) == order, (model, key)
    assert len(names) == len(set(names)) == 19
    assert all(name == name.lower() for name in names)


def test_hyperids_are_unique_and_rise_with_the_theta_index():
    seen = set()
    for model, definition in all_definitions():
        ids = [record["hyperid"] for record in definition["hyper"].values()]
        assert ids == sorted(ids) and len(set(ids)) == len(ids), model
        assert not seen & set(ids), model
        seen |= set(ids)
    assert min(seen) == 14001 and max(seen) == 37001


def test_every_record_owns_its_lists_dicts_and_functions():
    owned = []
    for model, definition in all_definitions():
        owned.append(definition["hyper"])
        if isinstance(definition["aug_constr"], list):
            owned.append(definition["aug_constr"])
        for key, record in definition["hyper"].items():
            owned.append(record)
            owned.append(record["param"])
            for name in ("to_theta", "from_theta"):
                if name in record:
                    assert callable(record[name])
                    owned.append(record[name])
    assert len({id(obj) for obj in owned}) == len(owned)

    scopy = load("copy").MODELS["scopy"]["hyper"]
    scopy["theta4"]["param"].append(1)
    try:
        assert all(scopy[f"theta{i}"]["param"] == [] for i in range(5, 16))
    finally:
        scopy["theta4"]["param"].pop()


# --- the transform functions -------------------------------------------------------------

def transform(module_name, model, key, direction):
    return load(module_name).MODELS[model]["hyper"][key][direction]


CORRELATION = ("multidim", "iid2d", "theta3")
LAG_ONE = ("autoregressive", "ar1", "theta2")
PACF = ("autoregressive", "ar", "theta2")
PRECISION = ("multidim", "iid3d", "theta1")
LOGIT = ("spde", "spde", "theta4")


@pytest.mark.parametrize(
    "source, direction, x, expected",
    [
        (CORRELATION, "to_theta", 0, 0.0),
        (CORRELATION, "to_theta", 0.5, math.log(3.0)),
        (CORRELATION, "to_theta", -1, -math.inf),
        (CORRELATION, "to_theta", 2, math.nan),
        (LAG_ONE, "to_theta", np.float64(1.0), math.inf),
        (PACF, "to_theta", np.array([1.0, 0.0]), np.array([math.inf, 0.0])),
        (CORRELATION, "from_theta", 0, 0.0),
        (CORRELATION, "from_theta", 4, math.tanh(2.0)),
        (LAG_ONE, "from_theta", 2, 0.7615941559557649),
        (PACF, "from_theta", 1, 0.46211715726000974),
        (LAG_ONE, "from_theta", 37.5, 1.0),
        (LAG_ONE, "from_theta", -40.0, -1.0),
        (LAG_ONE, "from_theta", 709.5, math.inf),  # 2*exp(x) overflows first
        (CORRELATION, "from_theta", 710.0, math.nan),  # inf / inf
        (PRECISION, "to_theta", 1, 0.0),
        (PRECISION, "to_theta", 0, -math.inf),
        (PRECISION, "to_theta", -1.0, math.nan),
        (PRECISION, "from_theta", 4, 54.598150033144236),
        (LOGIT, "to_theta", 0.5, 0.0),
        (LOGIT, "to_theta", 0.25, -1.0986122886681098),
        (LOGIT, "to_theta", np.array([1.0]), np.array([math.inf])),
        (LOGIT, "from_theta", -20, 2.0611536181902033e-09),
    ],
)
def test_transform_values_and_domain_edges(source, direction, x, expected):
    with np.errstate(all="ignore"):
        got = transform(*source, direction)(x)
    if isinstance(expected, np.ndarray):
        assert isinstance(got, np.ndarray) and got is not x
        np.testing.assert_array_equal(got, expected)
    elif math.isnan(expected):
        assert math.isnan(got)
    else:
        assert isinstance(got, float)
        if math.isinf(expected) or expected in (0.0, 1.0, -1.0):
            assert got == expected
        else:
            assert got == pytest.approx(expected, rel=1e-14)


@pytest.mark.parametrize("source", [CORRELATION, LAG_ONE, LOGIT])
@pytest.mark.parametrize("x", [1, 1.0])
def test_plain_number_at_the_pole_raises_division_by_zero(source, x):
    with pytest.raises(ZeroDivisionError):
        transform(*source, "to_theta")(x)


def test_correlation_round_trip_and_array_shape():
    to_theta, from_theta = (transform(*CORRELATION, d) for d in ("to_theta", "from_theta"))
    r = np.array([[-0.9, -0.25], [0.0, 0.75]])
    theta = to_theta(r)
    assert theta.shape == r.shape
    np.testing.assert_allclose(from_theta(theta), r, atol=1e-15)
    np.testing.assert_allclose(theta, 2 * np.arctanh(r), rtol=1e-14)


@pytest.mark.parametrize("call", [lambda f: f(), lambda f: f(1, 2), lambda f: f(y=1), lambda f: f(1, x=1)])
def test_transforms_take_exactly_one_argument_x(call):
    f = transform(*PRECISION, "to_theta")
    assert f(x=1) == 0.0
    with pytest.raises(TypeError, match=r"^to_theta\(\) "):
        call(f)


def test_transforms_look_numpy_up_when_called(monkeypatch):
    module = load("autoregressive")
    calls = []
    fake = types.SimpleNamespace(log=lambda v: calls.append(("log", v)) or "logged",
                                 exp=lambda v: calls.append(("exp", v)) or 1.0)
    monkeypatch.setattr(module, "np", fake)
    assert module.MODELS["ou"]["hyper"]["theta2"]["to_theta"](3) == "logged"
    assert module.MODELS["ar1"]["hyper"]["theta2"]["from_theta"](0) == 0.0  # 2*1/(1+1) - 1
    assert calls == [("log", 3), ("exp", 0), ("exp", 0)]
