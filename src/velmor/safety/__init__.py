"""Input safety checks of velmor.

Every model fit passes through these checks before anything is prepared or written. A check
takes the dictionary of the fit's keywords (`kwargs`, exactly a dict: a subclass is refused
with a type error) and, where marked [families], the keyword-only `families`: the requested
likelihood names as `enforce_allowed_family` returns them (None: derived from kwargs["family"]).
It returns None when the input passes and raises SafetyError, whose message begins
"velmor safety check: " and names the offending argument, when it does not. Checks only read
their arguments. Offending values are listed in input order, at most five of them. In the
response checks NaN marks a missing observation and passes.

The gate's 33 checks, in the order in which the entry object runs them:

 1. enforce_untested_arguments: accepts every call. Its name does not say which arguments count
    as untested, and the fit itself refuses keywords it does not know.
 2. enforce_allowed_family: returns the requested likelihood names (trimmed, lower-cased, the
    aliases normal, stdnormal, bcnormal, gennormal and gengaussian read as gaussian, stdgaussian,
    bcgaussian and exppower; "gaussian" when none is named) and refuses a `family` that is not a
    name or a list of names, and names outside the likelihoods of the model registry: bcgaussian,
    beta, betabinomial, binomial, coxph, exponential, exponentialsurv, exppower, gamma, gammasurv,
    gaussian, logistic, loglogistic, loglogisticsurv, lognormal, lognormalsurv, nbinomial,
    nbinomial2, poisson, sn, stdgaussian, t, weibull, weibullsurv, xbinomial.
 3-4, 6-10. enforce_{gaussian,gamma,logistic,loglogistic,sn,t,beta}_hyperstructure [families]: when
    that likelihood is requested, the `hyper` block of its family control (control['family'], or
    its own entry of the per-likelihood list) must hold one dict of settings per hyperparameter:
    every value of a dict block, every item of a list block. Other forms of `hyper` are judged by
    check 17.
 5. enforce_gamma_support [families]: a gamma response must be finite and greater than 0.
11. enforce_scale_usage [families]: `scale` only for gaussian, nbinomial, xbinomial, gamma, beta,
    logistic or t; finite and greater than 0 when gaussian, logistic, t or nbinomial is requested,
    else finite and at least 0, and for xbinomial at most 1.
12. enforce_compute_section: control['compute'], when given, must be a dict.
13. enforce_exposure_usage [families]: `E` only for poisson or nbinomial.
14-15. enforce_poisson_exposure, enforce_nbinomial_exposure [families]: `E` not empty, every value
    finite and greater than 0, one per observation when their number is known.
16. enforce_binomial_trials [families]: `Ntrials` only for binomial, xbinomial, betabinomial or
    nbinomial2; not empty, finite whole numbers greater than 0, one per observation; without it
    such a likelihood needs a response of 0s and 1s.
17. enforce_binomial_quillon [families]: control['family'] holds only keys, a variant, a hyper
    block, a beta censoring value and a link that the requested likelihoods accept.
18. enforce_multiple_likelihood_response [families]: with several likelihoods the response must be
    a list or tuple holding one response per likelihood.
19. enforce_beta_support [families]: a beta response must lie strictly between 0 and 1.
20. enforce_survival_response [families]: a survival likelihood (a name ending in "surv") needs a
    survival response record, and such a record needs a survival likelihood (or coxph).
21. enforce_control_structure [families]: `control`, when given, must be a dict, and each of its
    sections compute, predictor, keld, fixed, mode, expert, hazard, lp_scale, pardiso, stiles,
    taucs and numa, when given, a dict (keys may be written with dots).
22. enforce_random_structure: model['random'], when given, must be one component dict or a list
    of component dicts.
23-24. enforce_poisson_support, enforce_nbinomial_support [families]: counts: whole numbers of at
    least 0.
25. enforce_binomial_support [families]: whole numbers of at least 0, and none above its trial
    number when `Ntrials` gives one per response value.
26. enforce_exponential_support [families]: finite and at least 0.
27. enforce_lognormal_support [families]: finite and greater than 0.
28-29. enforce_weibull_support, enforce_loglogistic_support [families]: finite and at least 0.
30-33. enforce_{gaussian,logistic,t,sn}_support [families]: finite.

The response checks (5, 19, 20, 23-33) read the response of each likelihood of that family:
model['response'] (or formula['response']) as values or as a column of `data`; a list or tuple
with one entry per likelihood is read entry by entry. They pass when the response cannot be
found; the fit reports that itself.

Beside the gate: enforce_offset_values(kwargs) (`offset` finite), enforce_weights_values(kwargs)
(`weights` finite and greater than 0) and enforce_random_weights_values(weights_vec, label) (no
infinite weight in a random component), which the model driver runs per random component.
"""

import sys

import numpy as np

from velmor.safety import _native
from velmor.safety.errors import SafetyError
from velmor.safety.exposure import (
    enforce_binomial_trials,
    enforce_exposure_usage,
    enforce_nbinomial_exposure,
    enforce_offset_values,
    enforce_poisson_exposure,
    enforce_random_weights_values,
    enforce_scale_usage,
    enforce_weights_values,
)
from velmor.safety.family import _normalize_family_spec
from velmor.safety.quillon import enforce_binomial_quillon
from velmor.safety.response import _as_values, _is_surv, _model_spec, _response_entries

_PREFIX = "velmor safety check: "

# The likelihoods of the package's model registry.
_SUPPORTED_FAMILIES = frozenset({
    "bcgaussian", "beta", "betabinomial", "binomial", "coxph", "exponential", "exponentialsurv",
    "exppower", "gamma", "gammasurv", "gaussian", "logistic", "loglogistic", "loglogisticsurv",
    "lognormal", "lognormalsurv", "nbinomial", "nbinomial2", "poisson", "sn", "stdgaussian", "t",
    "weibull", "weibullsurv", "xbinomial",
})

# Control sections whose value the control merge drops without a word unless it is a dict.
_DICT_SECTIONS = (
    "compute", "predictor", "keld", "fixed", "mode", "expert", "hazard", "lp_scale", "pardiso",
    "stiles", "taucs", "numa",
)


def _refuse(message, cause=None):
    error = SafetyError(_PREFIX + message)
    if cause is not None:
        raise error from cause
    raise error


def _type_name(value):
    return type(value).__name__


def _gate_check(families=True):
    """Binds the decorated body as a gate check of this package, with the gate's calling
    convention: (kwargs, *, families=None), or (kwargs) when `families` is false."""

    def bind(body):
        return _native.gate_check(sys.modules[__name__], body.__name__, body, body.__doc__, families=families)

    return bind


def _requested(kwargs, families):
    if families is None:
        families = _normalize_family_spec(kwargs.get("family"))
    return list(families)


# ---------------------------------------------------------------------------------------------
# Arguments and likelihoods


@_gate_check(families=False)
def enforce_untested_arguments(kwargs):
    """Accepts every call: the name does not say which arguments count as untested."""
    return None


@_gate_check(families=False)
def enforce_allowed_family(kwargs):
    """Return the requested likelihood names; refuse a name outside the supported likelihoods."""
    names = _normalize_family_spec(kwargs.get("family"))
    for name in names:
        if name not in _SUPPORTED_FAMILIES:
            _refuse(
                f"'family' names an unsupported likelihood '{name}'; supported likelihoods: "
                f"{', '.join(sorted(_SUPPORTED_FAMILIES))}."
            )
    return names


# ---------------------------------------------------------------------------------------------
# Hyperparameter blocks


def _family_controls(kwargs, names, family):
    """(where, control) for each family control that applies to a requested `family`."""
    control = kwargs.get("control")
    if not isinstance(control, dict):
        return []
    block = control.get("family")
    if isinstance(block, dict):
        return [("control['family']", block)] if family in names else []
    if isinstance(block, list) and len(block) == len(names):
        return [
            (f"control['family'][{i}]", entry)
            for i, (name, entry) in enumerate(zip(names, block))
            if name == family and isinstance(entry, dict)
        ]
    return []


def _check_hyperstructure(kwargs, families, family):
    for where, control in _family_controls(kwargs, _requested(kwargs, families), family):
        hyper = control.get("hyper")
        if isinstance(hyper, dict):
            records = [(repr(key), record) for key, record in hyper.items()]
        elif isinstance(hyper, list):
            records = list(enumerate(hyper))
        else:
            continue
        for label, record in records:
            if not isinstance(record, dict):
                _refuse(
                    f"{where}['hyper'][{label}] for {family} must be a dict of hyperparameter settings "
                    f"(initial, fixed, prior, param); got {_type_name(record)}."
                )


@_gate_check()
def enforce_gaussian_hyperstructure(kwargs, families=None):
    """A gaussian likelihood's hyper block holds one dict of settings per hyperparameter."""
    _check_hyperstructure(kwargs, families, "gaussian")


@_gate_check()
def enforce_gamma_hyperstructure(kwargs, families=None):
    """A gamma likelihood's hyper block holds one dict of settings per hyperparameter."""
    _check_hyperstructure(kwargs, families, "gamma")


@_gate_check()
def enforce_logistic_hyperstructure(kwargs, families=None):
    """A logistic likelihood's hyper block holds one dict of settings per hyperparameter."""
    _check_hyperstructure(kwargs, families, "logistic")


@_gate_check()
def enforce_loglogistic_hyperstructure(kwargs, families=None):
    """A loglogistic likelihood's hyper block holds one dict of settings per hyperparameter."""
    _check_hyperstructure(kwargs, families, "loglogistic")


@_gate_check()
def enforce_sn_hyperstructure(kwargs, families=None):
    """An sn likelihood's hyper block holds one dict of settings per hyperparameter."""
    _check_hyperstructure(kwargs, families, "sn")


@_gate_check()
def enforce_t_hyperstructure(kwargs, families=None):
    """A t likelihood's hyper block holds one dict of settings per hyperparameter."""
    _check_hyperstructure(kwargs, families, "t")


@_gate_check()
def enforce_beta_hyperstructure(kwargs, families=None):
    """A beta likelihood's hyper block holds one dict of settings per hyperparameter."""
    _check_hyperstructure(kwargs, families, "beta")


# ---------------------------------------------------------------------------------------------
# Control and model structure


@_gate_check(families=False)
def enforce_compute_section(kwargs):
    """control['compute'], when given, is a dict."""
    control = kwargs.get("control")
    if not isinstance(control, dict):
        return
    compute = control.get("compute")
    if compute is not None and not isinstance(compute, dict):
        _refuse(f"control['compute'] must be a dict of compute settings; got {_type_name(compute)}.")


@_gate_check()
def enforce_control_structure(kwargs, families=None):
    """`control`, when given, is a dict, and so is each of its known sections other than family."""
    control = kwargs.get("control")
    if control is None:
        return
    if not isinstance(control, dict):
        _refuse(f"'control' must be a dict of control sections; got {_type_name(control)}.")
    for key, section in control.items():
        name = key.replace(".", "_") if isinstance(key, str) else key
        if name in _DICT_SECTIONS and section is not None and not isinstance(section, dict):
            _refuse(f"control[{key!r}] must be a dict; got {_type_name(section)}.")


@_gate_check(families=False)
def enforce_random_structure(kwargs):
    """model['random'], when given, is one component dict or a list of component dicts."""
    key, spec = _model_spec(kwargs)
    if not isinstance(spec, dict):
        return
    random = spec.get("random")
    if random is None or isinstance(random, dict):
        return
    if not isinstance(random, list):
        _refuse(f"{key}['random'] must be a component dict or a list of component dicts; got {_type_name(random)}.")
    for i, component in enumerate(random):
        if not isinstance(component, dict):
            _refuse(f"{key}['random'][{i}] must be a dict; got {_type_name(component)}.")


# ---------------------------------------------------------------------------------------------
# Responses


@_gate_check()
def enforce_multiple_likelihood_response(kwargs, families=None):
    """With several likelihoods the response is a list or tuple with one response per likelihood."""
    names = _requested(kwargs, families)
    if len(names) < 2:
        return
    key, spec = _model_spec(kwargs)
    response = spec.get("response") if isinstance(spec, dict) else None
    if response is None:
        return
    if isinstance(response, (list, tuple)):
        if len(response) == len(names):
            return
        got = f"{len(response)} entries"
    else:
        got = f"a single {_type_name(response)}"
    _refuse(
        f"with {len(names)} likelihoods, {key}['response'] must be a list or tuple holding one response "
        f"per likelihood; got {got}."
    )


@_gate_check()
def enforce_survival_response(kwargs, families=None):
    """A survival likelihood needs a survival response record, and such a record a survival likelihood."""
    names = _requested(kwargs, families)
    key, entries, _ = _response_entries(kwargs, len(names))
    if entries is None:
        return
    for name, value in zip(names, entries):
        if value is None:
            continue
        if isinstance(name, str) and name.endswith("surv"):
            if not _is_surv(value):
                _refuse(f"{key}['response'] for {name} must be a survival response record; got {_type_name(value)}.")
        elif _is_surv(value) and name != "coxph":
            _refuse(f"a survival response record in {key}['response'] needs a survival likelihood; got '{name}'.")


def _responses_of(kwargs, families, family):
    """(key, values) for each distinct response of a requested `family`, as float arrays."""
    names = _requested(kwargs, families)
    if family not in names:
        return
    key, entries, _ = _response_entries(kwargs, len(names))
    if entries is None:
        return
    seen = set()
    for name, value in zip(names, entries):
        if name != family or value is None or _is_surv(value) or id(value) in seen:
            continue
        seen.add(id(value))
        try:
            values = np.asarray(_as_values(value), dtype=np.float64).reshape(-1)
        except (TypeError, ValueError) as exc:
            _refuse(f"could not interpret {key}['response'] for {family} as numeric values.", exc)
        yield key, values


def _check_support(kwargs, families, family, rule, **support):
    for key, values in _responses_of(kwargs, families, family):
        bad = _native.outside_support(values, **support)
        if bad:
            _refuse(f"{key}['response'] for {family} must be {rule}; found invalid values (showing up to 5): {bad!r}")


_COUNTS = {"lower": 0.0, "integer": True}
_POSITIVE = {"lower": 0.0, "lower_open": True}
_NON_NEGATIVE = {"lower": 0.0}
_FINITE = {}


@_gate_check()
def enforce_gamma_support(kwargs, families=None):
    """A gamma response is finite and greater than 0."""
    _check_support(kwargs, families, "gamma", "finite and greater than 0", **_POSITIVE)


@_gate_check()
def enforce_beta_support(kwargs, families=None):
    """A beta response lies strictly between 0 and 1."""
    _check_support(kwargs, families, "beta", "strictly between 0 and 1", lower=0.0, upper=1.0,
                   lower_open=True, upper_open=True)


@_gate_check()
def enforce_poisson_support(kwargs, families=None):
    """A poisson response holds whole numbers of at least 0."""
    _check_support(kwargs, families, "poisson", "whole numbers of at least 0", **_COUNTS)


@_gate_check()
def enforce_nbinomial_support(kwargs, families=None):
    """An nbinomial response holds whole numbers of at least 0."""
    _check_support(kwargs, families, "nbinomial", "whole numbers of at least 0", **_COUNTS)


@_gate_check()
def enforce_binomial_support(kwargs, families=None):
    """A binomial response holds whole numbers of at least 0, none above its trial number."""
    _check_support(kwargs, families, "binomial", "whole numbers of at least 0", **_COUNTS)
    ntrials = kwargs.get("Ntrials")
    if ntrials is None:
        return
    try:
        trials = np.asarray(_as_values(ntrials), dtype=np.float64).reshape(-1)
    except (TypeError, ValueError):
        return  # the trials check judges unreadable trial numbers
    for key, values in _responses_of(kwargs, families, "binomial"):
        if values.size != trials.size:
            continue
        above = _native.above_paired(values, trials)
        if above:
            _refuse(
                f"{key}['response'] for binomial must not exceed 'Ntrials'; found values above their trial "
                f"numbers (showing up to 5): {above!r}"
            )


@_gate_check()
def enforce_exponential_support(kwargs, families=None):
    """An exponential response is finite and at least 0."""
    _check_support(kwargs, families, "exponential", "finite and at least 0", **_NON_NEGATIVE)


@_gate_check()
def enforce_lognormal_support(kwargs, families=None):
    """A lognormal response is finite and greater than 0."""
    _check_support(kwargs, families, "lognormal", "finite and greater than 0", **_POSITIVE)


@_gate_check()
def enforce_weibull_support(kwargs, families=None):
    """A weibull response is finite and at least 0."""
    _check_support(kwargs, families, "weibull", "finite and at least 0", **_NON_NEGATIVE)


@_gate_check()
def enforce_loglogistic_support(kwargs, families=None):
    """A loglogistic response is finite and at least 0."""
    _check_support(kwargs, families, "loglogistic", "finite and at least 0", **_NON_NEGATIVE)


@_gate_check()
def enforce_gaussian_support(kwargs, families=None):
    """A gaussian response is finite."""
    _check_support(kwargs, families, "gaussian", "finite", **_FINITE)


@_gate_check()
def enforce_logistic_support(kwargs, families=None):
    """A logistic response is finite."""
    _check_support(kwargs, families, "logistic", "finite", **_FINITE)


@_gate_check()
def enforce_t_support(kwargs, families=None):
    """A t response is finite."""
    _check_support(kwargs, families, "t", "finite", **_FINITE)


@_gate_check()
def enforce_sn_support(kwargs, families=None):
    """An sn response is finite."""
    _check_support(kwargs, families, "sn", "finite", **_FINITE)


__all__ = [
    "SafetyError",
    "enforce_untested_arguments",
    "enforce_allowed_family",
    "enforce_gaussian_hyperstructure",
    "enforce_gamma_hyperstructure",
    "enforce_gamma_support",
    "enforce_logistic_hyperstructure",
    "enforce_loglogistic_hyperstructure",
    "enforce_sn_hyperstructure",
    "enforce_t_hyperstructure",
    "enforce_beta_hyperstructure",
    "enforce_scale_usage",
    "enforce_compute_section",
    "enforce_exposure_usage",
    "enforce_poisson_exposure",
    "enforce_nbinomial_exposure",
    "enforce_binomial_trials",
    "enforce_binomial_quillon",
    "enforce_multiple_likelihood_response",
    "enforce_beta_support",
    "enforce_survival_response",
    "enforce_control_structure",
    "enforce_random_structure",
    "enforce_poisson_support",
    "enforce_nbinomial_support",
    "enforce_binomial_support",
    "enforce_exponential_support",
    "enforce_lognormal_support",
    "enforce_weibull_support",
    "enforce_loglogistic_support",
    "enforce_gaussian_support",
    "enforce_logistic_support",
    "enforce_t_support",
    "enforce_sn_support",
    "enforce_offset_values",
    "enforce_weights_values",
    "enforce_random_weights_values",
]
