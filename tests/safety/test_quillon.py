"""Family-control checks: admitted keys, variant, hyper block, beta censoring and links."""

import collections
import math

import pytest

from velmor.safety import SafetyError
from velmor.safety import quillon

P = "velmor safety check: "
BINOMIAL_LINKS = (
    "['cauchit', 'ccloglog', 'cgevit', 'cloglog', 'default', 'gevit', 'log', 'loga', 'logit', 'logitoffset', "
    "'loglog', 'powerlogit', 'pquantile', 'probit', 'quantile', 'robit', 'sn', 'sslogit']"
)
POISSON_LINKS = "['default', 'log', 'logoffset', 'quantile']"


def check(block, families):
    return quillon.enforce_binomial_quillon({"control": {"family": block}}, families=families)


def refusal(fn, *args, **kwargs):
    with pytest.raises(SafetyError) as info:
        fn(*args, **kwargs)
    return info.value


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"control": None},
        {"control": {}},
        {"control": {"family": None}},
        {"control": [{"variant": 9}]},  # not a dict: judged elsewhere
        {"control": "text"},
        {"control": {"family": {"variant": 9, "anything": 1}}, "family": "stdgaussian"},
    ],
)
def test_nothing_to_judge_passes(kwargs):
    assert quillon.enforce_binomial_quillon(kwargs) is None


@pytest.mark.parametrize(
    "block, families",
    [
        ({"variant": 2}, ["nbinomial"]),
        ({"variant": True}, ["binomial"]),
        ({"variant": " 1 "}, ["binomial"]),
        ({"variant": 1.9}, ["binomial"]),
        ({"hyper": None}, ["nbinomial2"]),
        ({"hyper": [1, 2]}, ["gaussian"]),
        ({"hyper": {"prec": {"initial": 1}}, "control.link": {"model": "x"}}, ["gamma"]),
        ({"beta.censor.value": 0}, ["beta"]),
        ({"beta.censor.value": 0.49}, ["beta"]),
        ({"beta.censor.value": "0.2"}, ["beta"]),
        ({"beta.censor.value": None}, ["beta"]),
        ({"link": "identity"}, ["gaussian"]),
        ({"link": " Logit "}, ["gaussian", "binomial"]),
        ({"link": "default"}, ["poisson", "beta", "gammasurv"]),
        ({"link": "anything"}, ["nbinomial2"]),
        ({"link": None}, ["poisson"]),
        ({"link": "   "}, ["poisson"]),
    ],
)
def test_single_form_passes(block, families):
    assert check(block, families) is None


@pytest.mark.parametrize(
    "block, families, message",
    [
        (({"variant": 1},), ["binomial"], "control['family'] must be a dict (or list of dicts for multiple families)."),
        ("x", ["binomial"], "control['family'] must be a dict (or list of dicts for multiple families)."),
        ({"variant": 1}, ["gaussian"], "control['family'] only accepts hyper, link for these likelihoods: gaussian."),
        ({"beta_censor_value": 0.1}, ["beta", "poisson"],
         "control['family'] only accepts beta.censor.value, hyper, link for these likelihoods: beta, poisson."),
        ({"control.link": 1}, ["binomial", "nbinomial2"],
         "control['family'] only accepts hyper, link, variant for these likelihoods: binomial, nbinomial2."),
        ({"variant": 2}, ["nbinomial", "nbinomial2"],
         "control['family']['variant'] must be one of [0] for the requested family."),
        ({"variant": 1}, ["nbinomial", "nbinomial2"],
         "control['family']['variant'] must be one of [0] for the requested family."),
        ({"variant": 2}, ["binomial"], "control['family']['variant'] must be one of [0, 1] for the requested family."),
        ({"variant": 3}, ["nbinomial", "binomial"],
         "control['family']['variant'] must be one of [0, 1, 2] for the requested family."),
        ({"hyper": {}}, ["nbinomial2"],
         "control['family']['hyper'] is only allowed for gaussian/gamma/gammasurv/exponentialsurv/nbinomial/"
         "betabinomial/beta/logistic/lognormal/lognormalsurv/weibull/weibullsurv/loglogistic/loglogisticsurv/sn/t."),
        ({"hyper": "prec"}, ["gaussian"], "control['family']['hyper'] must be a dict or list of dicts."),
        ({"hyper": (1,)}, ["t"], "control['family']['hyper'] must be a dict or list of dicts."),
        ({"beta.censor.value": 0.5}, ["beta"], "control['family']['beta.censor.value'] must be in [0, 0.5); got 0.5."),
        ({"beta.censor.value": -0.1}, ["beta"], "control['family']['beta.censor.value'] must be in [0, 0.5); got -0.1."),
        ({"beta.censor.value": math.nan}, ["beta"], "control['family']['beta.censor.value'] must be in [0, 0.5); got nan."),
        ({"beta.censor.value": 1e20}, ["beta"], "control['family']['beta.censor.value'] must be in [0, 0.5); got 1e+20."),
        ({"link": "identity"}, ["gaussian", "poisson"],
         f"control['family']['link'] for poisson must be one of {POISSON_LINKS}; got 'identity'."),
        ({"link": "IDENTITY "}, ["poisson"],
         f"control['family']['link'] for poisson must be one of {POISSON_LINKS}; got 'IDENTITY '."),
        ({"link": "probit"}, ["binomial", "gaussian"],
         "control['family']['link'] for gaussian must be one of ['cauchit', 'default', 'identity', 'log', 'loga', "
         "'logit', 'logoffset']; got 'probit'."),
        ({"link": "identity"}, ["xbinomial"],
         f"control['family']['link'] for binomial must be one of {BINOMIAL_LINKS}; got 'identity'."),
        ({"link": 5}, ["loglogistic"],
         "control['family']['link'] for loglogistic must be one of ['default', 'log', 'neglog']; got '5'."),
        ({"link": "\udcff"}, ["poisson"], f"control['family']['link'] for poisson must be one of {POISSON_LINKS}; got '\udcff'."),
        ({"bad": 1}, ["gaussian", "\udcff"], "control['family'] only accepts hyper, link for these likelihoods: gaussian, \udcff."),
    ],
)
def test_single_form_refusals(block, families, message):
    assert str(refusal(check, block, families)) == P + message


@pytest.mark.parametrize(
    "value, cause, message",
    [
        ("1.5", ValueError, "control['family']['variant'] must be an integer (0 or 1)."),
        (None, TypeError, "control['family']['variant'] must be an integer (0 or 1)."),
        (math.inf, OverflowError, "control['family']['variant'] must be an integer (0 or 1)."),
    ],
)
def test_unconvertible_variant_is_chained(value, cause, message):
    err = refusal(check, {"variant": value}, ["binomial"])
    assert str(err) == P + message and isinstance(err.__cause__, cause)


def test_censoring_value_errors():
    err = refusal(check, {"beta.censor.value": "abc"}, ["beta"])
    assert str(err) == P + "control['family']['beta.censor.value'] must be a number."
    assert isinstance(err.__cause__, ValueError)
    # A number too large for a double is not a kind error: it passes through unchanged.
    with pytest.raises(OverflowError):
        check({"beta.censor.value": 10**400}, ["beta"])


def test_families_derived_from_the_family_keyword(monkeypatch):
    seen = []

    def spec(value):
        seen.append(value)
        return ["poisson"]

    monkeypatch.setattr(quillon, "_normalize_family_spec", spec)
    err = refusal(quillon.enforce_binomial_quillon, {"control": {"family": {"variant": 1}}})
    assert seen == [None]
    assert str(err) == P + "control['family'] only accepts link for these likelihoods: poisson."
    # Given families are used unchanged; the helper is not asked.
    assert check({"link": "log"}, ("poisson",)) is None and seen == [None]


@pytest.mark.parametrize(
    "block, families, message",
    [
        ([{}, 5], ["poisson", "gaussian", "t"], "control['family'][1] must be a dict."),
        ([{}], ["poisson", "gaussian"], "control['family'] has 1 entries but there are 2 families."),
        ([{"variant": 1}], ["binomial", "poisson"], "control['family'] has 1 entries but there are 2 families."),
        ([{}, {"variant": 1, "control.link": "x"}], ["poisson", "gaussian"],
         "control['family'][1] only accepts {hyper, link} for 'gaussian' likelihood; got invalid keys: "
         "{control.link, variant}."),
        ([{"variant": 2}], ["binomial"], "control['family'][0]['variant'] must be one of [0, 1] for 'binomial'."),
    ],
)
def test_list_form_refusals(block, families, message):
    assert str(refusal(check, block, families)) == P + message


@pytest.mark.parametrize(
    "block, families",
    [
        ([], []),
        ([{"link": "nonsense"}], ["poisson"]),  # the list form checks no link
        ([{}, {"hyper": {"prec": {}}}], ["foo", "gaussian"]),  # empty entries are skipped
    ],
)
def test_list_form_passes(block, families):
    assert check(block, families) is None


def test_list_entry_of_a_dict_subclass_is_a_type_error():
    with pytest.raises(TypeError, match=r"Argument 'family_block' has incorrect type \(expected dict, got"):
        check([collections.OrderedDict(variant=1)], ["binomial"])


@pytest.mark.parametrize(
    "name, block, idx, message",
    [
        ("foo", {"a": 1}, None, "control['family'] only accepts {} for 'foo' likelihood; got invalid keys: {a}."),
        ("poisson", {1: "x", "b": 2}, 3,
         "control['family'][3] only accepts {link} for 'poisson' likelihood; got invalid keys: {1, b}."),
        ("nbinomial2", {"variant": True}, 0, "control['family'][0]['variant'] must be one of [0] for 'nbinomial2'."),
        ("binomial", {"variant": 2.9}, 0, "control['family'][0]['variant'] must be one of [0, 1] for 'binomial'."),
        ("binomial", {"variant": None}, 0, "control['family'][0]['variant'] must be an integer (0 or 1)."),
        ("nbinomial2", {"hyper": {}}, 2, "control['family'][2]['hyper'] is not valid for 'nbinomial2' likelihood."),
        ("gaussian", {"hyper": 3}, None, "control['family']['hyper'] must be a dict or list of dicts."),
        ("beta", {"beta.censor.value": 0.5}, None, "control['family']['beta.censor.value'] must be in [0, 0.5); got 0.5."),
        ("beta", {"beta.censor.value": "nan"}, 1, "control['family'][1]['beta.censor.value'] must be in [0, 0.5); got nan."),
        ("beta", {"beta.censor.value": [0.1]}, 1, "control['family'][1]['beta.censor.value'] must be a number."),
        # names and keys without a UTF-8 form (lone surrogates) stay as given
        ("t\udcff", {"\udcff": 1}, None, "control['family'] only accepts {} for 't\udcff' likelihood; got invalid keys: {\udcff}."),
    ],
)
def test_single_entry_refusals(name, block, idx, message):
    assert str(refusal(quillon._validate_single_family_control, name, block, idx)) == P + message


@pytest.mark.parametrize(
    "name, block",
    [("nbinomial", {"variant": 2.9}), ("gaussian", {"hyper": None}), ("beta", {"beta.censor.value": "0.25"}),
     ("weibullsurv", {"control.link": 1, "link": "bogus"})],
)
def test_single_entry_passes(name, block):
    assert quillon._validate_single_family_control(name, block) is None


def test_link_check_arguments():
    v = quillon._validate_link_for_family

    class NoTruth:
        def __bool__(self):
            raise ZeroDivisionError

    # The flag's truth value is taken before any argument kind is tested.
    with pytest.raises(ZeroDivisionError):
        v([], 1, NoTruth(), frozenset())
    with pytest.raises(TypeError, match=r"Argument 'family_block' has incorrect type \(expected dict, got list\)"):
        v([], 1, False, frozenset())
    with pytest.raises(TypeError, match=r"Argument 'family_name' has incorrect type \(expected str, got int\)"):
        v({}, 1, False, frozenset())
    with pytest.raises(TypeError, match=r"Argument 'allowed_links' has incorrect type \(expected set, got frozenset\)"):
        v({}, "x", False, frozenset())
    with pytest.raises(TypeError, match="missing|takes"):
        v({}, "x", True)
    assert v({"link": "cube"}, "x", False, set()) is None
    assert v(family_block={"link": "Cube"}, family_name="x", has_family=1, allowed_links={"cube"}) is None
    err = refusal(v, {"link": "Cube"}, "thing", True, {"b", "a"})
    assert str(err) == P + "control['family']['link'] for thing must be one of ['a', 'b']; got 'Cube'."


def test_link_normalisation_is_looked_up_when_called(monkeypatch):
    monkeypatch.setattr(quillon, "_normalize_link_value", lambda value: None)
    assert check({"link": "nonsense"}, ["poisson"]) is None
    monkeypatch.setattr(quillon, "_normalize_link_value", lambda value: {"log"})
    # A set result is compared as the frozen set of its items.
    assert quillon._validate_link_for_family({"link": 1}, "p", True, {frozenset({"log"})}) is None
    monkeypatch.setattr(quillon, "_normalize_link_value", lambda value: ["log"])
    with pytest.raises(TypeError, match="unhashable"):
        check({"link": "log"}, ["poisson"])
