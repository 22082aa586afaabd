"""The model registry: lookups, properties as copies, and hyperparameter overrides."""
import importlib
import math

import numpy as np
import pytest

from velmor.models import KELDModels

TABLES = ("multidim", "autoregressive", "spde", "copy")
# Every likelihood that the input checks, the family aliases and the driver name.
LIKELIHOODS = ["gaussian", "stdgaussian", "bcgaussian", "exppower", "poisson", "binomial", "xbinomial", "nbinomial",
               "nbinomial2", "betabinomial", "beta", "logistic", "loglogistic", "loglogisticsurv", "weibull",
               "weibullsurv", "exponential", "exponentialsurv", "lognormal", "lognormalsurv", "sn", "t", "gamma",
               "gammasurv", "coxph"]
OWN_LATENT = ["iid", "linear", "z", "generic", "rw1", "rw2", "besag", "besagproper", "besagproper2", "besag2", "bym",
              "bym2", "seasonal"]
# The models the bundled engine fits, with the one hyperparameter each has.
ENGINE_MODELS = [("latent", m) for m in ("iid", "rw1", "rw2", "besag", "generic")] + [("likelihood", "gaussian")]


@pytest.fixture(scope="module")
def registry():
    return KELDModels()


def table(module):
    return importlib.import_module(f"velmor.model_defs.latent.{module}").MODELS


def table_models():
    return [(module, name) for module in TABLES for name in table(module)]


@pytest.mark.parametrize("module, name", table_models())
def test_table_models_are_served_as_stored(registry, module, name):
    stored = table(module)[name]
    props = registry.get_model_properties(name, "latent", stop_on_error=False)
    assert props == stored and props is not stored
    assert list(props) == list(stored)
    for key, record in props["hyper"].items():
        assert record == stored["hyper"][key] and record is not stored["hyper"][key]
        assert list(record) == list(stored["hyper"][key])


def test_properties_are_copies_that_callers_may_change(registry):
    props = registry.get_model_properties("iid3d", "latent")
    props["hyper"]["theta1"]["param"].append(99)
    props["hyper"]["theta2"]["initial"] = -7
    props["aug_constr"].append(4)
    props["augmented"] = False
    del props["hyper"]["theta3"]

    again = registry.get_model_properties("iid3d", "latent")
    assert again == table("multidim")["iid3d"]
    assert again["hyper"]["theta1"]["param"] == [7, 1, 1, 1, 0, 0, 0]
    assert again["aug_constr"] == [1, 2, 3] and again["augmented"] is True


@pytest.mark.parametrize("section, names", [("likelihood", LIKELIHOODS), ("latent", OWN_LATENT)])
def test_registry_knows_its_own_models(registry, section, names):
    for name in names:
        props = registry.get_model_properties(name, section)
        assert props and isinstance(props["hyper"], dict), name
    assert set(names) <= set(registry.model_names(section))


def test_latent_names_cover_own_models_and_every_table(registry):
    expected = OWN_LATENT + [name for module in TABLES for name in table(module)]
    assert registry.model_names("latent") == expected


@pytest.mark.parametrize(
    "name, section",
    [("gaussian", "latent"), ("iid", "likelihood"), ("IID", "latent"), ("nope", "latent"), ("iid", "prior"),
     (None, "latent"), (["iid"], "latent"), ("iid", None), ("", "likelihood")],
)
def test_unknown_model_or_section_answers_none_or_raises_on_request(registry, name, section):
    assert registry.get_model_properties(name, section, stop_on_error=False) is None
    assert registry.get_model_properties(name, section) is None
    with pytest.raises(ValueError, match="unknown"):
        registry.get_model_properties(name, section, stop_on_error=True)
    with pytest.raises(ValueError, match="unknown"):
        registry.set_hyper(model=name, section=section)


def test_latent_properties_carry_the_augmentation_fields(registry):
    for name in registry.model_names("latent"):
        props = registry.get_model_properties(name, "latent")
        assert isinstance(props["augmented"], bool) and type(props["aug_factor"]) is int
        assert isinstance(props["constr"], bool)
        aug_constr = props["aug_constr"]
        assert aug_constr is None or (isinstance(aug_constr, list) and all(type(v) is int for v in aug_constr))
        if props["augmented"] and props["aug_factor"] > 1:
            assert 1 <= aug_constr[0] <= props["aug_factor"], name
    bym2 = registry.get_model_properties("bym2", "latent")
    assert (bym2["augmented"], bym2["aug_factor"], bym2["aug_constr"], bym2["constr"]) == (True, 2, [2], True)
    iid = registry.get_model_properties("iid", "latent")
    assert (iid["augmented"], iid["aug_factor"], iid["aug_constr"], iid["constr"]) == (False, 1, None, False)


def test_hyperids_are_unique_over_the_registry(registry):
    ids = [record["hyperid"]
           for section in ("latent", "likelihood")
           for name in registry.model_names(section)
           for record in registry.get_model_properties(name, section)["hyper"].values()]
    assert len(ids) == len(set(ids))
    assert 53001 not in ids  # the driver's own predictor hyperparameter


@pytest.mark.parametrize("section, name", ENGINE_MODELS)
def test_engine_models_have_a_log_precision_with_the_usual_prior(registry, section, name):
    (key, record), = registry.get_model_properties(name, section)["hyper"].items()
    assert key == "theta"
    assert (record["name"], record["short_name"], record["initial"], record["fixed"]) == \
        ("log precision", "prec", 4, False)
    assert record["prior"] == "loggamma" and record["param"] == [1, 5e-05]
    assert record["to_theta"](math.exp(4)) == pytest.approx(4) and record["from_theta"](0.0) == 1.0


def test_own_transforms_invert_each_other(registry):
    for section in ("latent", "likelihood"):
        for name in registry.model_names(section):
            for key, record in registry.get_model_properties(name, section)["hyper"].items():
                if "to_theta" not in record:
                    continue
                user = record["from_theta"](float(record["initial"]))
                assert record["to_theta"](user) == pytest.approx(record["initial"], abs=1e-9), (name, key)


@pytest.mark.parametrize("section, name", [("likelihood", "poisson"), ("likelihood", "binomial"), ("latent", "linear")])
def test_model_without_hyperparameters_gives_an_empty_mapping(registry, section, name):
    assert registry.set_hyper(model=name, section=section, hyper=None, initial=None, fixed=None, prior=None,
                              param=None) == {}


def test_override_changes_that_call_only(registry):
    override = {"theta1": {"initial": 2, "fixed": True}, "prec2": {"prior": "pc.prec", "param": [1, 0.01]}}
    first = registry.set_hyper(model="iid3d", section="latent", hyper=override, initial=None, fixed=None,
                               prior=None, param=None)
    assert list(first) == ["theta1", "theta2", "theta3", "theta4", "theta5", "theta6"]
    assert (first["theta1"]["initial"], first["theta1"]["fixed"]) == (2, True)
    assert (first["theta2"]["prior"], first["theta2"]["param"]) == ("pc.prec", [1, 0.01])
    assert first["theta1"]["param"] == [7, 1, 1, 1, 0, 0, 0]
    first["theta3"]["param"].append(5)

    second = registry.set_hyper(model="iid3d", section="latent", hyper=None)
    assert second == table("multidim")["iid3d"]["hyper"]
    assert table("multidim")["iid3d"]["hyper"]["theta1"]["initial"] == 4
    assert table("multidim")["iid3d"]["hyper"]["theta3"]["param"] == []


@pytest.mark.parametrize("model, section", [("iid1d", "latent"), ("copy", "latent"), ("clinear", "latent"),
                                            ("iid", "latent"), ("gaussian", "likelihood")])
@pytest.mark.parametrize("key", ["theta", "theta1"])
def test_single_record_is_reached_by_theta_and_theta1(registry, model, section, key):
    records = registry.set_hyper(model=model, section=section, hyper={key: {"initial": -3, "fixed": 1}})
    (record,) = records.values()
    assert list(records) == ["theta"]
    assert record["initial"] == -3 and record["fixed"] is True


def test_override_by_record_name_and_unknown_key_warns(registry):
    with pytest.warns(UserWarning, match="'ar1' has no hyperparameter 'theta9'"):
        records = registry.set_hyper(model="ar1", section="latent",
                                     hyper={"logit lag one correlation": {"initial": 1}, "theta9": {"initial": 0}})
    assert records["theta2"]["initial"] == 1
    assert [r["initial"] for r in records.values()] == [4, 1, 0]
    assert list(records["theta1"]) == list(table("autoregressive")["ar1"]["hyper"]["theta1"])


def test_top_level_settings_fill_records_in_theta_order(registry):
    records = registry.set_hyper(model="bym", section="latent", initial=np.array([1.5, 2.5]), fixed=[None, True],
                                 prior="pc.prec", param=[1, 0.02, 2, 0.5])
    first, second = records.values()
    assert (first["initial"], second["initial"]) == (1.5, 2.5) and type(first["initial"]) is float
    assert (first["fixed"], second["fixed"]) == (False, True)
    assert (first["prior"], second["prior"]) == ("pc.prec", "loggamma")
    assert (first["param"], second["param"]) == ([1, 0.02], [2, 0.5])

    # The per-key override wins over the top-level setting.
    records = registry.set_hyper(model="iid", section="latent", initial=1, param=[2, 0.1],
                                 hyper={"prec": {"initial": 3}})
    assert records["theta"]["initial"] == 3 and records["theta"]["param"] == [2, 0.1]


def test_extra_top_level_values_warn(registry):
    with pytest.warns(UserWarning, match="extra value"):
        records = registry.set_hyper(model="iid", section="latent", initial=[1, 2])
    assert records["theta"]["initial"] == 1


def test_none_settings_leave_records_unchanged(registry):
    records = registry.set_hyper(model="ou", section="latent",
                                 hyper={"theta2": {"initial": None, "fixed": None, "prior": None, "param": None}})
    assert records == table("autoregressive")["ou"]["hyper"]


@pytest.mark.parametrize("hyper", ["theta1", [{"initial": 1}], 3])
def test_hyper_that_is_not_a_mapping_is_a_type_error(registry, hyper):
    with pytest.raises(TypeError, match="hyper must be a dict"):
        registry.set_hyper(model="iid", section="latent", hyper=hyper)


def test_a_table_that_fails_to_load_fails_the_registry(monkeypatch):
    import velmor.models as models

    real_import = importlib.import_module

    def failing_import(name, *args):
        if name.endswith(".spde"):
            raise ImportError("spde table is broken")
        return real_import(name, *args)

    monkeypatch.setattr(models, "_catalogue", None)
    monkeypatch.setattr(importlib, "import_module", failing_import)
    with pytest.raises(ImportError, match="spde table is broken"):
        KELDModels()
