"""Hyperparameter overrides and the registry's hyperparameter records."""

import copy
from collections import OrderedDict

import numpy as np
import pytest

from control_support import call_keeping_inputs, registry  # noqa: F401 (fixture)
from velmor.models import KELDModels

# --- normalising an override ----------------------------------------------------------------


@pytest.mark.parametrize(
    "spec, expected",
    [
        (None, None),
        ({}, None),
        ([], None),
        ((), None),
        ("", None),
        (0, None),
        ("theta1", None),
        (5, None),
        ({"initial"}, None),
        ({"theta1": {"initial": 2, "fixed": True, "extra": 1}, "theta2": 5, "prec": {"other": 1}},
         {"theta1": {"initial": 2, "fixed": True}}),
        # Keys with one text form are one key: the later record, in the earlier one's place.
        ({1: {"initial": 1}, "x": {"prior": "flat"}, "1": {"initial": 2}},
         {"1": {"initial": 2}, "x": {"prior": "flat"}}),
        # An empty record does not replace a stored one.
        ({1: {"initial": 1}, "1": {"other": 2}}, {"1": {"initial": 1}}),
        ([{"theta": 2, "param": [1, 2]}, "x", {"name": "prec", "initial": 3}, {"fixed": True}],
         {"theta2": {"param": [1, 2]}, "prec": {"initial": 3}, "theta4": {"fixed": True}}),
        # A tuple is numbered like a list: the second item's own number is 2 as well.
        (({"theta": 2, "param": [1, 2]}, {"fixed": True}), {"theta2": {"fixed": True}}),
        ([{"theta": "a", "id": 0, "key": "k", "initial": 1}], {"k": {"initial": 1}}),
        ([{"theta": 1.9, "initial": 1}], {"theta1": {"initial": 1}}),
        ([{"theta": True, "initial": 1}], {"theta1": {"initial": 1}}),
        ([{"theta": " 3 ", "initial": 1}], {"theta3": {"initial": 1}}),
        ([{"theta": float("nan"), "short_name": "prec", "initial": 1}], {"prec": {"initial": 1}}),
        ([{"theta": None, "id": 7, "initial": 1}], {"7": {"initial": 1}}),
        ([{"theta": 1, "initial": 1}, {"name": "b", "prior": "x"}, {"theta": 1, "initial": 2}],
         {"theta1": {"initial": 2}, "b": {"prior": "x"}}),
        ([{"other": 1}, {"name": "x"}], None),
        ([{"initial": None}], {"theta1": {"initial": None}}),
    ],
)
def test_override_normalisation(api, spec, expected):
    result = call_keeping_inputs(api._normalize_family_hyper_override, spec)
    assert result == expected
    if result is not None:
        assert list(result) == list(expected)


def test_override_of_an_array_that_has_no_truth_value_raises(api):
    with pytest.raises(ValueError):
        api._normalize_family_hyper_override(np.array([1.0, 2.0]))


@pytest.mark.parametrize(
    "entry, expected",
    [({"initial": 1, "x": 2, "param": [1]}, {"initial": 1, "param": [1]}), ({"x": 1}, {}), ({}, {})],
)
def test_filter_keeps_the_four_fields(api, entry, expected):
    assert call_keeping_inputs(api._filter_values, entry) == expected
    assert api._filter_values(entry) is not entry


@pytest.mark.parametrize("fn, args", [
    ("_filter_values", (OrderedDict(initial=1),)),
    ("_merge_family_hyper_defaults", (OrderedDict(), "gaussian")),
    ("_merge_family_hyper_defaults", ({}, 5)),
    ("_merge_random_hyper_defaults", (OrderedDict(model="iid"),)),
    ("_merge_random_hyper_defaults", ([],)),
])
def test_argument_kinds(api, fn, args):
    with pytest.raises(TypeError, match="has incorrect type"):
        getattr(api, fn)(*args)


# --- merging a likelihood's defaults --------------------------------------------------------


def registry_records(model, section, **settings):
    return list(KELDModels().set_hyper(model=model, section=section, **settings).values())


def test_family_merge_puts_the_registry_records_with_the_user_settings(api):
    ctrl = {"hyper": {"prec": {"initial": 2.5, "other": 1}}, "link": "default", "param": [2, 0.1]}
    nested = ctrl["hyper"]
    api._merge_family_hyper_defaults(ctrl, "gaussian")
    expected = registry_records("gaussian", "likelihood", hyper={"prec": {"initial": 2.5}}, param=[2, 0.1])
    strip = lambda records: [{k: v for k, v in r.items() if not callable(v)} for r in records]  # noqa: E731
    assert strip(ctrl["hyper"]) == strip(expected)
    assert ctrl["hyper"][0]["initial"] == 2.5 and ctrl["hyper"][0]["param"] == [2, 0.1]
    assert list(ctrl) == ["hyper", "link", "param"] and ctrl["param"] == [2, 0.1]
    assert nested == {"prec": {"initial": 2.5, "other": 1}}


def test_family_merge_passes_the_name_and_settings_as_given(api, registry):
    fake = registry(known={"GaussIan "})
    ctrl = {"hyper": [{"theta": 1, "initial": 3}], "fixed": True, "prior": "flat"}
    api._merge_family_hyper_defaults(ctrl, "GaussIan ")
    assert fake.asked == [("GaussIan ", "likelihood", False)]
    assert fake.set_calls == [dict(model="GaussIan ", section="likelihood", hyper={"theta1": {"initial": 3}},
                                   initial=None, fixed=True, prior="flat", param=None)]
    assert ctrl["hyper"] == [{"hyperid": 1, "initial": 0.0}]


@pytest.mark.parametrize("name", [None, ""])
def test_family_merge_without_a_name_does_not_ask(api, registry, name):
    fake = registry()
    ctrl = {"hyper": {"theta": {"initial": 1}}}
    call_keeping_inputs(api._merge_family_hyper_defaults, ctrl, name)
    assert fake.asked == []


@pytest.mark.parametrize(
    "setup, ctrl",
    [
        (dict(known=()), {"hyper": {"theta": {"initial": 1}}}),
        (dict(fail="properties"), {"hyper": {"theta": {"initial": 1}}}),
        (dict(fail="set_hyper"), {"hyper": {"theta": {"initial": 1}}}),
        (dict(), {"hyper": np.array([1.0, 2.0])}),
    ],
    ids=["unknown", "properties-raise", "set_hyper-raises", "hyper-without-truth-value"],
)
def test_family_merge_failures_leave_the_control_as_it_was(api, registry, setup, ctrl):
    registry(**setup)
    before = copy.deepcopy(ctrl)
    api._merge_family_hyper_defaults(ctrl, "gaussian")
    assert list(ctrl) == ["hyper"] and type(ctrl["hyper"]) is type(before["hyper"])
    np.testing.assert_equal(ctrl["hyper"], before["hyper"])


def test_an_empty_registry_result_gives_an_empty_list(api, registry):
    registry(records={})
    ctrl = {"hyper": {"theta": {"initial": 1}}}
    api._merge_family_hyper_defaults(ctrl, "gaussian")
    assert ctrl == {"hyper": []}


@pytest.mark.parametrize("setup, error", [
    (dict(records=None), AttributeError),               # a result without values
    (dict(answer=np.array([1, 2])), ValueError),        # an answer whose truth cannot be told
])
def test_family_merge_errors_that_reach_the_caller(api, registry, setup, error):
    registry(**setup)
    with pytest.raises(error):
        api._merge_family_hyper_defaults({}, "gaussian")


# --- merging a random component's defaults --------------------------------------------------


def test_random_merge_looks_the_model_up_in_lower_case(api, registry):
    fake = registry(known={"iid"})
    spec = {"model": "IID", "initial": 1.5, "hyper": {"prec": {"fixed": True}}}
    api._merge_random_hyper_defaults(spec)
    assert fake.asked == [("iid", "latent", False)]
    assert fake.set_calls == [dict(model="iid", section="latent", hyper={"prec": {"fixed": True}}, initial=1.5,
                                   fixed=None, prior=None, param=None)]
    assert spec == {"model": "IID", "initial": 1.5, "hyper": [{"hyperid": 1, "initial": 0.0}]}


def test_random_merge_with_the_registry(api):
    spec = {"id": "g", "model": "iid", "hyper": {"prec": {"initial": 1.0, "fixed": True}}}
    api._merge_random_hyper_defaults(spec)
    (record,) = registry_records("iid", "latent", hyper={"prec": {"initial": 1.0, "fixed": True}})
    assert [(r["hyperid"], r["initial"], r["fixed"], r["prior"]) for r in spec["hyper"]] == [
        (record["hyperid"], 1.0, True, record["prior"])]


@pytest.mark.parametrize("spec", [{}, {"model": None}, {"model": ""}, {"model": 0}, {"model": "nomodel"}])
def test_random_merge_without_a_known_model_changes_nothing(api, registry, spec):
    fake = registry(known={"iid"})
    spec = dict(spec, hyper={"theta": {"initial": 1}})
    call_keeping_inputs(api._merge_random_hyper_defaults, spec)
    assert fake.asked == ([] if not spec.get("model") else [(spec["model"], "latent", False)])


def test_random_merge_lets_a_model_without_truth_value_raise(api):
    with pytest.raises(ValueError):
        api._merge_random_hyper_defaults({"model": np.array([1, 2])})
