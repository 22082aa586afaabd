"""The control tree: the user's control merged section by section over the defaults."""

import copy
import os
from collections import OrderedDict

import numpy as np
import pytest

import velmor.control_defaults as D
from control_support import call_keeping_inputs, registry  # noqa: F401 (fixture)
from velmor.models import KELDModels

SECTIONS = ["compute", "predictor", "family", "keld", "fixed", "mode", "expert", "hazard", "lp_scale", "pardiso",
            "stiles", "taucs", "numa"]
TREE_KEYS = SECTIONS + ["lincomb", "update", "debug", "only_hyperparam"]


def defaults(section):
    return getattr(D, f"control_{section}")()


def tree_of(api, control, **kwargs):
    return call_keeping_inputs(api._apply_control_defaults, control, **kwargs)


@pytest.mark.parametrize("control", [None, {}])
def test_no_control_gives_every_section_its_defaults(api, control):
    tree = tree_of(api, control)
    assert list(tree) == TREE_KEYS
    for section in SECTIONS:
        assert tree[section] == {**defaults(section), "__control__": section, "__user_keys__": ()}
    assert (tree["lincomb"], tree["update"], tree["debug"], tree["only_hyperparam"]) == ({}, {}, False, False)
    assert tree == api._apply_control_defaults(None)


@pytest.mark.parametrize(
    "control, section, expected",
    [
        ({"compute": {"dic": True, "cpo": False}}, "compute", {"dic": True, "cpo": False, "__user_keys__": ("cpo", "dic")}),
        ({"fixed": {"prec.intercept": 2}}, "fixed", {"prec_intercept": 2, "__user_keys__": ("prec_intercept",)}),
        ({"fixed": {"prec.intercept": 2, "prec_intercept": 3}}, "fixed",
         {"prec_intercept": 3, "__user_keys__": ("prec_intercept",)}),
        ({"fixed": {"prec_intercept": 3, "prec.intercept": 2}}, "fixed",
         {"prec_intercept": 2, "__user_keys__": ("prec_intercept",)}),
        ({"lp.scale": {"my.key": 1}}, "lp_scale", {"my_key": 1, "__user_keys__": ("my_key",)}),
        ({"keld": {"__control__": "x", "tolerance": 1e-3}}, "keld",
         {"__control__": "keld", "tolerance": 1e-3, "__user_keys__": ("tolerance",)}),
        ({"mode": None}, "mode", {"__user_keys__": ()}),
        ({"mode": [1, 2]}, "mode", {"__user_keys__": ()}),
        ({"mode": "fast"}, "mode", {"__user_keys__": ()}),
        ({"family": ({"link": "log"}, {"link": "logit"})}, "family", {"__user_keys__": ()}),
        # A nested dictionary that meets no default dictionary keeps its keys as written.
        ({"compute": {"control.gcpo": {"enable": True, "group.selection": "g"}}}, "compute",
         {"control_gcpo": {"enable": True, "group.selection": "g"}, "__user_keys__": ("control_gcpo",)}),
        ({"keld": {"control.vb": {"iter.max": 3}}}, "keld",
         {"control_vb": {"enable": False, "strategy": "mean", "iter_max": 3}, "__user_keys__": ("control_vb",)}),
    ],
)
def test_sections_are_merged_over_their_defaults(api, control, section, expected):
    merged = tree_of(api, control)[section]
    assert merged == {**defaults(section), "__control__": section, **expected}
    assert list(merged)[-2:] == ["__control__", "__user_keys__"]


def test_tree_keys_keep_the_users_order(api):
    control = {"my.flag": 1, "keld": {"b": 2, "a": 1}, "compute": {}, "lincomb": None, "debug": 1, "__control__": 0}
    tree = tree_of(api, control)
    assert list(tree)[:5] == ["my_flag", "keld", "compute", "lincomb", "debug"]
    assert list(tree)[5:] == [k for k in TREE_KEYS if k not in ("keld", "compute", "lincomb", "debug")]
    assert tree["my_flag"] == 1 and tree["lincomb"] is None and tree["debug"] == 1
    assert list(tree["keld"])[-4:] == ["b", "a", "__control__", "__user_keys__"]


def test_values_are_the_users_and_the_defaults_own_objects(api, monkeypatch):
    made = []

    def factory():
        made.append(D.control_keld())
        return made[-1]

    monkeypatch.setattr(api, "control_keld_default", factory)
    theta = [1.0, 2.0]
    user_vb = {"enable": True}
    control = {"keld": {"theta": theta, "control_vb": user_vb}, "update": {"x": []}}
    tree = tree_of(api, control)
    assert tree["keld"]["theta"] is theta and tree["update"] is control["update"]
    assert tree["keld"]["control_vb"] is not user_vb and tree["keld"]["control_vb"]["enable"] is True
    assert tree["keld"]["control_vb"] is not made[0]["control_vb"]
    assert tree["keld"]["tolerance"] == made[0]["tolerance"] and len(made) == 1


def test_a_per_family_list_is_kept_as_given(api, registry, monkeypatch):
    fake = registry()
    monkeypatch.setattr(api, "control_family_default", lambda: pytest.fail("family defaults made for a kept list"))
    per_family = [{"link": "log"}, {"control.link": {"model": "logit"}}]
    tree = tree_of(api, {"family": per_family}, primary_family="gaussian")
    assert tree["family"] is per_family and per_family[1] == {"control.link": {"model": "logit"}}
    assert fake.asked == []


@pytest.mark.parametrize(
    "fixed, derived",
    [({"correlation_matrix": True}, True), ({"correlation.matrix": 1}, True), ({"correlation_matrix": 0}, False),
     ({}, False), ({"correlation_matrix": np.array([1, 1])}, False)],
)
def test_the_correlation_matrix_flag(api, fixed, derived):
    tree = api._apply_control_defaults({"fixed": fixed, "keld": {"lincomb.derived.correlation.matrix": "user"}})
    expected = True if derived else "user"
    assert tree["keld"]["lincomb_derived_correlation_matrix"] == expected


@pytest.mark.parametrize(
    "user, expected",
    [
        ({"x": {"q.r": 3}}, {"p": 1, "q": 2, "q_r": 3}),
        ({"x": {"q": {"deep.er": 1}}}, {"p": 1, "q": {"deep.er": 1}}),
        ({"x": 5}, 5),
    ],
)
def test_nested_dictionaries_merge_only_where_both_sides_are_dictionaries(api, monkeypatch, user, expected):
    monkeypatch.setattr(api, "control_mode_default", lambda: {"x": {"p": 1, "q": 2}, "y": 1})
    mode = tree_of(api, {"mode": user})["mode"]
    assert mode["x"] == expected and mode["y"] == 1


def test_a_user_dictionary_meeting_a_plain_default_is_stored_as_given(api, monkeypatch):
    monkeypatch.setattr(api, "control_mode_default", lambda: {"y": 1})
    y = {"a.b": 1}
    assert tree_of(api, {"mode": {"y": y}})["mode"]["y"] is y


def test_a_factory_may_name_its_section(api, monkeypatch):
    monkeypatch.setattr(api, "control_numa_default", lambda: {"__control__": "memory", "enable": False})
    assert tree_of(api, {"numa": {"__control__": "user"}})["numa"] == {
        "__control__": "memory", "enable": False, "__user_keys__": ()}


def test_a_family_section_gets_the_registry_records_of_the_primary_family(api):
    tree = tree_of(api, {"family": {"hyper": {"prec": {"initial": 1.0}}}}, primary_family="gaussian")
    expected = KELDModels().set_hyper(model="gaussian", section="likelihood", hyper={"prec": {"initial": 1.0}})
    assert [(r["hyperid"], r["initial"]) for r in tree["family"]["hyper"]] == [
        (r["hyperid"], r["initial"]) for r in expected.values()]
    assert tree_of(api, {"family": {"hyper": None}})["family"]["hyper"] is None


@pytest.mark.parametrize(
    "control, kwargs, error",
    [
        (OrderedDict(), {}, TypeError),
        ([], {}, TypeError),
        ({}, {"primary_family": 1}, TypeError),
        ({"fixed": OrderedDict(a=1)}, {}, TypeError),
        ({"keld": {"control_vb": OrderedDict(enable=True)}}, {}, TypeError),
    ],
)
def test_refused_controls(api, control, kwargs, error):
    before = copy.deepcopy(control)
    with pytest.raises(error):
        api._apply_control_defaults(control, **kwargs)
    assert control == before


@pytest.mark.parametrize(
    "control, message",
    [
        ({None: {"dic": True}}, "control keys must be texts (str), not NoneType: None"),
        ({1: {}}, "control keys must be texts (str), not int: 1"),
        ({"fixed": {1: 2}}, "control keys must be texts (str), not int: 1"),
        ({"keld": {"control_vb": {b"enable": True}}}, "control keys must be texts (str), not bytes: b'enable'"),
    ],
)
def test_control_keys_must_be_texts(api, control, message):
    before = copy.deepcopy(control)
    with pytest.raises(AttributeError) as info:
        api._apply_control_defaults(control)
    assert str(info.value) == message
    assert control == before


def test_a_control_key_that_is_not_a_text_through_a_fit(api, monkeypatch, tmp_path):
    monkeypatch.setattr(api, "_ANNOUNCED", True)
    with pytest.raises(AttributeError, match=r"^control keys must be texts \(str\), not NoneType: None$"):
        api.velmor(model={"response": "y"}, data={"y": [0.5, 1.0]}, control={None: {"dic": True}},
                   working_directory=str(tmp_path), dry_run=True)
    assert os.listdir(tmp_path) == []


def test_factory_results_must_be_plain_dictionaries_and_their_errors_pass(api, monkeypatch):
    monkeypatch.setattr(api, "control_taucs_default", lambda: [])
    with pytest.raises(TypeError, match="default"):
        api._apply_control_defaults(None)
    monkeypatch.setattr(api, "control_taucs_default", lambda: {"x": OrderedDict()})
    with pytest.raises(TypeError):
        api._apply_control_defaults({"taucs": {"x": {}}})

    def broken():
        raise RuntimeError("no defaults")

    monkeypatch.setattr(api, "control_taucs_default", broken)
    with pytest.raises(RuntimeError, match="no defaults"):
        api._apply_control_defaults(None)


# --- the two dictionary helpers --------------------------------------------------------------


def test_normalize_keys(api):
    nested = {"a.b": 1}
    d = {"x.y.z": nested, "__control__": 1, "k": 2, "x_y.z": 3}
    out = call_keeping_inputs(api._normalize_keys, d)
    assert out == {"x_y_z": 3, "k": 2} and list(out) == ["x_y_z", "k"]
    d = {"k.v": nested}
    assert api._normalize_keys(d)["k_v"] is nested


@pytest.mark.parametrize(
    "default, user, expected",
    [
        ({"a": 1, "b": {"c": 1}}, {"b": {"d.e": 2}, "z": 3}, {"a": 1, "b": {"c": 1, "d_e": 2}, "z": 3}),
        ({"a": 1}, {"__control__": 1, "a": None}, {"a": None}),
        ({"a": {"b": 1}}, {"a": [1]}, {"a": [1]}),
        # Top-level user keys are taken as they stand: the caller normalises them.
        ({"a_b": 1}, {"a.b": 2}, {"a_b": 1, "a.b": 2}),
    ],
)
def test_recursive_merge(api, default, user, expected):
    out = call_keeping_inputs(api._recursive_merge, default, user)
    assert out == expected and list(out) == list(expected)
    assert out is not default


@pytest.mark.parametrize("args", [(OrderedDict(), {}), ({}, OrderedDict()), ({"a": OrderedDict()}, {"a": {}})])
def test_recursive_merge_refuses_dictionary_subclasses(api, args):
    with pytest.raises(TypeError, match="has incorrect type"):
        api._recursive_merge(*args)
