"""Family names, their check against the registry, and one control per likelihood."""

import copy

import numpy as np
import pytest

import velmor.control_defaults as D
from control_support import call_keeping_inputs, registry  # noqa: F401 (fixture)
from velmor.models import KELDModels

UNKNOWN = "'. Use names(keld.models()$likelihood) in R-KELD or the Python registry to list available families."


class Names(list):
    pass


@pytest.mark.parametrize(
    "x, expected",
    [("gaussian", ["gaussian"]), (("a", "b"), [("a", "b")]), (None, []), ({"a": 1}, [{"a": 1}]), (3, [3])],
)
def test_as_list(api, x, expected):
    assert call_keeping_inputs(api._as_list, x) == expected


def test_as_list_hands_a_list_back_and_refuses_a_list_subclass(api):
    names = ["a"]
    assert api._as_list(names) is names
    assert api._as_list(None) is not api._as_list(None)
    with pytest.raises(TypeError, match=r"'x' has incorrect type \(expected list, got Names\)"):
        api._as_list(Names(["a"]))


@pytest.mark.parametrize(
    "fam, expected",
    [
        ("  Normal\t", ["gaussian"]),
        (["GenGaussian", "poisson", "normal"], ["exppower", "poisson", "gaussian"]),
        (["StdNormal", "BCNORMAL", "gennormal", " Weibull "], ["stdgaussian", "bcgaussian", "exppower", "weibull"]),
        (["gaussian", "gaussian"], ["gaussian", "gaussian"]),
        (None, []),
        ([], []),
        ("", [""]),
    ],
)
def test_normalize_family(api, fam, expected):
    out = call_keeping_inputs(api._normalize_family, fam)
    assert out == expected and out is not fam


@pytest.mark.parametrize("fam", [("gaussian", "poisson"), ["gaussian", None], 1])
def test_family_items_must_be_texts(api, fam):
    with pytest.raises(AttributeError, match="strip"):
        api._normalize_family(fam)


@pytest.mark.parametrize(
    "fams, unknown",
    [(["gaussian", "nope", "worse"], "nope"), ([""], ""), (["poisson", "Gaussian"], "Gaussian"), ([None], "None"),
     (["gau\udcffssian"], "gau\udcffssian")],
)
def test_validate_reports_the_first_unknown_family(api, fams, unknown):
    with pytest.raises(api.VelmorError) as raised:
        call_keeping_inputs(api._validate_families, fams)
    assert str(raised.value) == "Unknown family '" + unknown + UNKNOWN


def test_validate_accepts_known_families_and_the_empty_list(api):
    assert api._validate_families(["gaussian", "poisson", "binomial"]) is None
    assert api._validate_families([]) is None


def test_validate_counts_a_registry_error_as_unknown_but_lets_a_truth_error_through(api, registry):
    registry(fail="properties")
    with pytest.raises(api.VelmorError, match="Unknown family 'gaussian'"):
        api._validate_families(["gaussian"])
    registry(answer=np.array([1, 2]))
    with pytest.raises(ValueError):
        api._validate_families(["gaussian"])


# --- one control per likelihood --------------------------------------------------------------


def records(name, **settings):
    values = KELDModels().set_hyper(model=name, section="likelihood", **settings).values()
    return [{k: v for k, v in r.items() if not callable(v)} for r in values]


def plain(family_controls):
    """The controls without the records' transform functions, for comparison."""
    out = copy.deepcopy(family_controls)
    for ctrl in out:
        if isinstance(ctrl.get("hyper"), list):
            ctrl["hyper"] = [{k: v for k, v in r.items() if not callable(v)} for r in ctrl["hyper"]]
    return out


def finalize(api, fams, control):
    others = {k: v for k, v in control.items() if k != "family"}
    result = api._finalize_and_validate_families(fams, control)
    assert result[0] is fams and result[1] is control and result[2] == len(fams)
    assert {k: v for k, v in control.items() if k != "family"} == others
    return control["family"]


def test_one_family_section_is_copied_for_every_likelihood(api):
    tree = api._apply_control_defaults({"family": {"hyper": {"prec": {"initial": 2.0}}, "extra": {"a": [1]}}})
    section = copy.deepcopy(tree["family"])
    with pytest.warns(UserWarning, match="'poisson' has no hyperparameter 'prec'"):
        out = finalize(api, ["gaussian", "poisson", "gaussian"], tree)
    base = {k: v for k, v in section.items() if k != "hyper"}
    assert plain(out) == [{**base, "hyper": records("gaussian", hyper={"prec": {"initial": 2.0}})},
                          {**base, "hyper": []},
                          {**base, "hyper": records("gaussian", hyper={"prec": {"initial": 2.0}})}]
    out[0]["extra"]["a"].append(2)
    assert out[2]["extra"] == {"a": [1]} and len({id(c) for c in out}) == 3


def test_a_per_family_list_gives_each_likelihood_its_own_merged_control(api):
    tree = api._apply_control_defaults({"family": [None, {"hyper": {"prec": {"initial": 2.0}}, "control.link": {
        "model": "identity"}, "__control__": "x"}]})
    user = copy.deepcopy(tree["family"])
    out = finalize(api, ["gaussian", "gaussian"], tree)
    assert plain(out) == [
        {**D.control_family(), "hyper": records("gaussian")},
        {**D.control_family(), "control_link": {"model": "identity"},
         "hyper": records("gaussian", hyper={"prec": {"initial": 2.0}})},
    ]
    assert user == [None, {"hyper": {"prec": {"initial": 2.0}}, "control.link": {"model": "identity"},
                           "__control__": "x"}]


def test_a_missing_family_section_gives_each_likelihood_a_bare_control(api):
    out = finalize(api, ["gaussian", "poisson"], {"compute": {}})
    assert plain(out) == [{"hyper": records("gaussian")}, {"hyper": []}]


@pytest.mark.parametrize("section", [[], {"link": "log"}])
def test_no_likelihoods_give_an_empty_family_list(api, section):
    assert finalize(api, [], {"family": section}) == []


def test_length_mismatch_and_unknown_names(api):
    control = {"family": [{"link": "log"}]}
    with pytest.raises(api.VelmorError) as raised:
        api._finalize_and_validate_families(["gaussian", "poisson"], control)
    assert str(raised.value) == "Argument 'control.family' has length 1 but length(family) = 2. They must match."
    with pytest.raises(api.VelmorError, match="Unknown family 'nope'"):
        api._finalize_and_validate_families(["gaussian", "nope"], control)
    assert control == {"family": [{"link": "log"}]}


def test_a_registry_that_fails_leaves_the_users_hyper(api, registry):
    registry(fail="set_hyper")
    out = finalize(api, ["gaussian"], {"family": [{"hyper": {"prec": {"initial": 1}}}]})
    assert out == [{**D.control_family(), "hyper": {"prec": {"initial": 1}}}]


@pytest.mark.parametrize("fams, control", [(("gaussian",), {}), (Names(["gaussian"]), {}), (["gaussian"], None)])
def test_finalize_argument_kinds(api, fams, control):
    with pytest.raises(TypeError, match="has incorrect type"):
        api._finalize_and_validate_families(fams, control)


def test_a_per_family_dictionary_subclass_is_refused(api):
    from collections import OrderedDict

    with pytest.raises(TypeError, match="has incorrect type"):
        api._finalize_and_validate_families(["gaussian"], {"family": [OrderedDict()]})


# --- per-family values -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, n, expected",
    [
        ([1, 2], 2, [1, 2]),
        (("y",), 1, ["y"]),
        (None, 2, [None, None]),
        (5, 0, []),
        ([1, 2], -1, []),
        ("ab", 2, ["ab", "ab"]),
        ([1, 2], 2.7, [1, 2]),
        ([1, 2], True, [[1, 2]]),
    ],
)
def test_per_family_spec(api, value, n, expected):
    out = call_keeping_inputs(api._normalize_per_family_spec, value, n)
    assert out == expected and out is not value


def test_per_family_spec_shares_values_it_does_not_split(api):
    shared = [1, 2]
    assert all(v is shared for v in api._normalize_per_family_spec(shared, 3))
    arr = np.array([1.0, 2.0])
    out = api._normalize_per_family_spec(arr, 2)
    assert len(out) == 2 and all(v is arr for v in out)
    item = {"y": 1}
    assert api._normalize_per_family_spec([item, 2], n_family=2)[0] is item


def test_per_family_count_must_be_a_number(api):
    with pytest.raises(TypeError, match=r"'n_family' has incorrect type \(expected int, got str\)"):
        api._normalize_per_family_spec([1], "1")
