"""The safety package as the entry object's gate uses it: its names, call forms, the checks it
defines itself and the helper contracts the checks rely on."""

import collections
import inspect
import math
import pickle

import numpy as np
import pandas as pd
import pytest

import velmor.safety as safety
from velmor.safety import SafetyError
from velmor.safety.family import _normalize_family_spec, _normalize_link_value
from velmor.safety.response import _extract_response_array
from velmor.safety.utils import _as_float_list, _infer_observation_count

from gate_order import GATE_ORDER as GATE

P = "velmor safety check: "
nan, inf = math.nan, math.inf

WITHOUT_FAMILIES = {"enforce_untested_arguments", "enforce_allowed_family", "enforce_compute_section",
                    "enforce_random_structure", "enforce_offset_values", "enforce_weights_values"}
DICT_CHECKS = GATE + ["enforce_offset_values", "enforce_weights_values"]


def outcome(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except SafetyError as err:
        return str(err)
    return None


# ---------------------------------------------------------------------------------------------
# Names and call forms


def test_safety_error():
    from velmor.safety import errors

    assert errors.SafetyError is SafetyError and issubclass(SafetyError, RuntimeError)
    assert SafetyError.__doc__ == "Raised when user input violates the temporary safety restrictions."
    assert errors.__doc__ == "Safety error class for velmor."
    assert str(SafetyError("text")) == "text" and SafetyError("text").args == ("text",)


@pytest.mark.parametrize("name", DICT_CHECKS)
def test_call_forms(name):
    check = getattr(safety, name)
    params = inspect.signature(check).parameters
    if name in WITHOUT_FAMILIES:
        assert list(params) == ["kwargs"]
    else:
        assert list(params) == ["kwargs", "families"]
        assert params["families"].kind is inspect.Parameter.KEYWORD_ONLY and params["families"].default is None
    assert check.__name__ == name
    assert pickle.loads(pickle.dumps(check)) is check
    with pytest.raises(TypeError) as info:
        check(collections.OrderedDict())
    assert str(info.value) == "Argument 'kwargs' has incorrect type (expected dict, got collections.OrderedDict)"
    with pytest.raises(TypeError, match="takes exactly 1 positional argument \\(2 given\\)"):
        check({}, ["gaussian"])
    with pytest.raises(TypeError, match="unexpected keyword argument 'family'"):
        check({}, family=["gaussian"])
    with pytest.raises(TypeError, match="incorrect type \\(expected dict, got NoneType\\)"):
        check(None)


def test_every_gate_check_passes_a_plain_fit():
    kwargs = {"model": {"response": "y"}, "data": pd.DataFrame({"y": [0.5, 1.5]}), "family": "gaussian"}
    families = safety.enforce_allowed_family(kwargs)
    for name in GATE:
        check = getattr(safety, name)
        result = check(kwargs) if name in WITHOUT_FAMILIES else check(kwargs, families=families)
        assert result == (families if name == "enforce_allowed_family" else None)
    assert set(GATE) <= set(safety.__all__)


def test_random_weights_check_form():
    with pytest.raises(TypeError, match="Argument 'label' has incorrect type \\(expected str, got list\\)"):
        safety.enforce_random_weights_values([1.0], [1, 2])

    class Label(str):
        pass

    with pytest.raises(TypeError, match="expected str, got Label"):
        safety.enforce_random_weights_values([1.0], Label("x"))


# ---------------------------------------------------------------------------------------------
# Likelihood names


@pytest.mark.parametrize(
    "family, names",
    [
        (None, ["gaussian"]),
        ([], ["gaussian"]),
        (" Normal ", ["gaussian"]),
        (["POISSON", "binomial", "coxph"], ["poisson", "binomial", "coxph"]),
        (["GenGaussian", "stdnormal"], ["exppower", "stdgaussian"]),
    ],
)
def test_allowed_family_returns_the_names(family, names):
    kwargs = {} if family is None else {"family": family}
    assert safety.enforce_allowed_family(kwargs) == names


def test_allowed_families_are_the_registry_likelihoods():
    from velmor.models import KELDModels

    for name in KELDModels().model_names("likelihood"):
        assert safety.enforce_allowed_family({"family": name}) == [name]


@pytest.mark.parametrize(
    "family, message",
    [
        ("normals", "'family' names an unsupported likelihood 'normals'; supported likelihoods: bcgaussian, beta, "
         "betabinomial, binomial, coxph, exponential, exponentialsurv, exppower, gamma, gammasurv, gaussian, "
         "logistic, loglogistic, loglogisticsurv, lognormal, lognormalsurv, nbinomial, nbinomial2, poisson, sn, "
         "stdgaussian, t, weibull, weibullsurv, xbinomial."),
        (("gaussian", "poisson"), "'family' must be a likelihood name or a list of likelihood names; got tuple."),
        (["gaussian", 3], "'family' entries must be likelihood names; got 3."),
    ],
)
def test_allowed_family_refusals(family, message):
    assert outcome(safety.enforce_allowed_family, {"family": family}) == P + message


# ---------------------------------------------------------------------------------------------
# Control and model structure


@pytest.mark.parametrize(
    "check, family, block, expected",
    [
        ("enforce_gaussian_hyperstructure", ["gaussian"], {"hyper": {"prec": {"initial": 1}}}, None),
        ("enforce_gaussian_hyperstructure", ["gaussian"], {"hyper": {"prec": 1.0}},
         "control['family']['hyper']['prec'] for gaussian must be a dict of hyperparameter settings "
         "(initial, fixed, prior, param); got float."),
        ("enforce_t_hyperstructure", ["t"], {"hyper": [{"initial": 1}, "dof"]},
         "control['family']['hyper'][1] for t must be a dict of hyperparameter settings "
         "(initial, fixed, prior, param); got str."),
        ("enforce_beta_hyperstructure", ["poisson", "beta"], [{}, {"hyper": {1: None}}],
         "control['family'][1]['hyper'][1] for beta must be a dict of hyperparameter settings "
         "(initial, fixed, prior, param); got NoneType."),
        # Only the entries of that likelihood, and only block forms this check can read.
        ("enforce_gamma_hyperstructure", ["gaussian", "gamma"], [{"hyper": {"prec": 1}}, {}], None),
        ("enforce_sn_hyperstructure", ["sn"], {"hyper": "text"}, None),
        ("enforce_logistic_hyperstructure", ["gaussian"], {"hyper": {"prec": 1}}, None),
        ("enforce_loglogistic_hyperstructure", ["loglogistic"], [{"hyper": {"a": 1}}, {}], None),
    ],
)
def test_hyperstructure(check, family, block, expected):
    got = outcome(getattr(safety, check), {"control": {"family": block}}, families=family)
    assert got == (None if expected is None else P + expected)


@pytest.mark.parametrize(
    "check, kwargs, expected",
    [
        ("enforce_compute_section", {"control": {"compute": {"dic": True}}}, None),
        ("enforce_compute_section", {"control": {"compute": ["dic"]}},
         "control['compute'] must be a dict of compute settings; got list."),
        ("enforce_compute_section", {"control": "x"}, None),
        ("enforce_control_structure", {"control": None}, None),
        ("enforce_control_structure", {"control": [{}]}, "'control' must be a dict of control sections; got list."),
        ("enforce_control_structure", {"control": {"lp.scale": 2, "family": [{}], "lincomb": [1], "x": 1}},
         "control['lp.scale'] must be a dict; got int."),
        ("enforce_control_structure", {"control": {"keld": None, "fixed": {}, "debug": True}}, None),
        ("enforce_random_structure", {"model": {"random": {"id": "i", "model": "iid"}}}, None),
        ("enforce_random_structure", {"model": {"random": [{"id": "i"}, {"id": "j"}]}}, None),
        ("enforce_random_structure", {"formula": {"random": ({"id": "i"},)}},
         "formula['random'] must be a component dict or a list of component dicts; got tuple."),
        ("enforce_random_structure", {"model": {"random": [{"id": "i"}, "j"]}},
         "model['random'][1] must be a dict; got str."),
    ],
)
def test_structure_checks(check, kwargs, expected):
    fn = getattr(safety, check)
    got = outcome(fn, kwargs) if check in WITHOUT_FAMILIES else outcome(fn, kwargs, families=["gaussian"])
    assert got == (None if expected is None else P + expected)


# ---------------------------------------------------------------------------------------------
# Responses

SURV = {"_class": "keld.surv", "time": [1.0, 2.0], "event": [1, 0]}


def support_message(key, family, rule, shown):
    return P + f"{key}['response'] for {family} must be {rule}; found invalid values (showing up to 5): {shown}"


@pytest.mark.parametrize(
    "check, family, response, shown, rule",
    [
        ("enforce_poisson_support", "poisson", [0, 3, nan, 1.5, -1, inf], "[1.5, -1.0, inf]",
         "whole numbers of at least 0"),
        ("enforce_nbinomial_support", "nbinomial", [2.0, -2.0], "[-2.0]", "whole numbers of at least 0"),
        ("enforce_binomial_support", "binomial", [0, 1, 0.5], "[0.5]", "whole numbers of at least 0"),
        ("enforce_beta_support", "beta", [0.5, 0.0, 1.0, nan, 1e-9], "[0.0, 1.0]", "strictly between 0 and 1"),
        ("enforce_gamma_support", "gamma", [1.0, 0.0, -1.0], "[0.0, -1.0]", "finite and greater than 0"),
        ("enforce_lognormal_support", "lognormal", [0.0], "[0.0]", "finite and greater than 0"),
        ("enforce_exponential_support", "exponential", [0.0, -0.5, inf], "[-0.5, inf]", "finite and at least 0"),
        ("enforce_weibull_support", "weibull", [0.0, -1.0], "[-1.0]", "finite and at least 0"),
        ("enforce_loglogistic_support", "loglogistic", [-1.0], "[-1.0]", "finite and at least 0"),
        ("enforce_gaussian_support", "gaussian", [-1e300, nan, inf, -inf], "[inf, -inf]", "finite"),
        ("enforce_logistic_support", "logistic", [inf], "[inf]", "finite"),
        ("enforce_t_support", "t", list(range(3)) + [inf] * 7, "[inf, inf, inf, inf, inf]", "finite"),
        ("enforce_sn_support", "sn", [-inf], "[-inf]", "finite"),
    ],
)
def test_response_support(check, family, response, shown, rule):
    fn = getattr(safety, check)
    assert outcome(fn, {"model": {"response": response}}, families=[family]) == support_message(
        "model", family, rule, shown)
    # Another likelihood's response is not judged by this check.
    assert outcome(fn, {"model": {"response": response}}, families=["bcgaussian"]) is None


def test_support_reads_columns_per_likelihood():
    data = pd.DataFrame({"counts": pd.array([0, 2, None], dtype="Int64"), "level": [-1.5, 0.0, 2.0]})
    kwargs = {"formula": {"response": ["level", "counts"]}, "data": data}
    assert outcome(safety.enforce_poisson_support, kwargs, families=["gaussian", "poisson"]) is None
    assert outcome(safety.enforce_poisson_support, kwargs, families=["poisson", "gaussian"]) == support_message(
        "formula", "poisson", "whole numbers of at least 0", "[-1.5]")
    # A missing column or no response at all is left to the fit.
    assert outcome(safety.enforce_gamma_support, {"model": {"response": "nope"}, "data": data}, families=["gamma"]) is None
    assert outcome(safety.enforce_gamma_support, {"model": {}}, families=["gamma"]) is None
    err = pytest.raises(SafetyError, safety.enforce_gaussian_support, {"model": {"response": ["a", "b"]}},
                        families=["gaussian"]).value
    assert str(err) == P + "could not interpret model['response'] for gaussian as numeric values."


def test_binomial_response_within_its_trials():
    kwargs = {"model": {"response": [0, 3, 2]}, "Ntrials": [1, 2, 2]}
    assert outcome(safety.enforce_binomial_support, kwargs, families=["binomial"]) == (
        P + "model['response'] for binomial must not exceed 'Ntrials'; found values above their trial numbers "
        "(showing up to 5): [3.0]")
    kwargs["Ntrials"] = [5, 5]  # not one per response value: nothing to pair
    assert outcome(safety.enforce_binomial_support, kwargs, families=["binomial"]) is None


@pytest.mark.parametrize(
    "families, response, expected",
    [
        (["gaussian"], [1.0, 2.0], None),
        (["gaussian", "poisson"], [[1.0, nan], [nan, 2]], None),
        (["gaussian", "poisson"], ("y1", "y2"), None),
        (["gaussian", "poisson"], "y", "with 2 likelihoods, model['response'] must be a list or tuple holding one "
         "response per likelihood; got a single str."),
        (["gaussian", "poisson", "t"], [[1.0], [2.0]], "with 3 likelihoods, model['response'] must be a list or "
         "tuple holding one response per likelihood; got 2 entries."),
    ],
)
def test_multiple_likelihood_response(families, response, expected):
    got = outcome(safety.enforce_multiple_likelihood_response, {"model": {"response": response}}, families=families)
    assert got == (None if expected is None else P + expected)


@pytest.mark.parametrize(
    "families, response, expected",
    [
        (["weibullsurv"], SURV, None),
        (["coxph"], SURV, None),
        (["poisson", "gammasurv"], [[0, 1], SURV], None),
        (["weibullsurv"], [1.0, 2.0], "model['response'] for weibullsurv must be a survival response record; "
         "got list."),
        (["poisson"], SURV, "a survival response record in model['response'] needs a survival likelihood; "
         "got 'poisson'."),
        (["gammasurv", "poisson"], [SURV, SURV], "a survival response record in model['response'] needs a "
         "survival likelihood; got 'poisson'."),
    ],
)
def test_survival_response(families, response, expected):
    got = outcome(safety.enforce_survival_response, {"model": {"response": response}}, families=families)
    assert got == (None if expected is None else P + expected)


# ---------------------------------------------------------------------------------------------
# Helper contracts


def test_link_names():
    assert _normalize_link_value(" LogIt ") == "logit"
    assert _normalize_link_value("  ") is None and _normalize_link_value(None) is None
    assert _normalize_link_value(3) == "3"


def test_float_lists_and_observation_counts():
    assert _as_float_list("E", [[1, 2], [3, None]]).tolist()[:3] == [1.0, 2.0, 3.0]
    assert _as_float_list("E", 4).tolist() == [4.0]
    assert _as_float_list("E", pd.Series([1, None], dtype="Int64")).tolist()[0] == 1.0
    err = pytest.raises(SafetyError, _as_float_list, "Ntrials", {"a": 1}).value
    assert str(err) == P + "could not interpret 'Ntrials' as numeric values."

    df = pd.DataFrame({"y": range(7)})
    assert _infer_observation_count({"model": {"response": "y"}, "data": df}) == 7
    assert _infer_observation_count({"model": {"response": "y"}, "data": {"y": [1, 2]}}) == 2
    assert _infer_observation_count({"model": {"response": np.zeros((4, 2))}}) == 4
    assert _infer_observation_count({"model": {"response": SURV}, "family": "weibullsurv"}) == 2
    assert _infer_observation_count({"model": {"response": 5}}) == 1
    assert _infer_observation_count({"model": {"response": "y"}}) is None
    assert _infer_observation_count({"model": {"response": [[1], [2]]}, "family": ["gaussian", "t"]}) is None


def test_response_for_trials_likelihoods():
    assert _extract_response_array({}) is None
    assert _extract_response_array({"model": {"response": SURV}}) is None
    kwargs = {"model": {"response": [[5.0, 6.0], [0, 1], [1, 0]]}, "family": ["gaussian", "binomial", "xbinomial"]}
    assert list(_extract_response_array(kwargs)) == [0, 1, 1, 0]
    assert _extract_response_array({**kwargs, "family": ["gaussian", "binomial", "poisson"]}) == [0, 1]
