"""Prior aliases in the family controls and the predictor's compute flag."""

import copy
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

from control_support import call_keeping_inputs

NAN = float("nan")


@pytest.mark.parametrize(
    "name, expected",
    [
        ("pc.mgamma", "pcmgamma"),
        (" PC.DOF ", "pcdof"),
        ("\tpc.alphaw\n", "pcalphaw"),
        ("pcmgamma", "pcmgamma"),
        ("loggamma", "loggamma"),
        (" LogGamma ", " LogGamma "),
        ("pc.prec", "pc.prec"),
    ],
)
def test_prior_names(api, name, expected):
    assert api._normalize_prior_name(name) == expected


@pytest.mark.parametrize("name", [None, 1, {"pc.dof": 1}, len])
def test_prior_values_that_are_not_text_come_back_unchanged(api, name):
    assert api._normalize_prior_name(name) is name


def family_with(*hypers):
    return [{"hyper": h} for h in hypers]


@pytest.mark.parametrize(
    "family, expected",
    [
        ({"hyper": [{"prior": "PC.DOF"}, {"prior": None}, "x", {"param": 1}]},
         {"hyper": [{"prior": "pcdof"}, {"prior": None}, "x", {"param": 1}]}),
        ({"hyper": {"theta1": {"prior": " pc.alphaw "}, "theta2": 3, "theta3": {"prior": 1.5}}},
         {"hyper": {"theta1": {"prior": "pcalphaw"}, "theta2": 3, "theta3": {"prior": 1.5}}}),
        ([{"hyper": [{"prior": "pc.mgamma"}]}, None, {"hyper": {"a": {"prior": " Flat "}}}, {"hyper": "pc.dof"}],
         [{"hyper": [{"prior": "pcmgamma"}]}, None, {"hyper": {"a": {"prior": " Flat "}}}, {"hyper": "pc.dof"}]),
        (({"hyper": [{"prior": "pc.dof"}]},), ({"hyper": [{"prior": "pc.dof"}]},)),
        ({"hyper": ({"prior": "pc.dof"},)}, {"hyper": ({"prior": "pc.dof"},)}),
        (None, None),
    ],
)
def test_prior_aliases_in_the_family_section(api, family, expected):
    control = {"family": family, "compute": {"dic": True}}
    assert api._normalize_control_priors(control) is None
    assert control == {"family": expected, "compute": {"dic": True}}
    # The records themselves are rewritten: the section is the very object it was.
    assert control["family"] is family and family == expected


def test_a_control_without_family_is_left_alone(api):
    control = {"compute": {}}
    call_keeping_inputs(api._normalize_control_priors, control)


@pytest.mark.parametrize("fn", ["_normalize_control_priors", "_ensure_predictor_compute"])
def test_the_control_must_be_a_plain_dictionary(api, fn):
    with pytest.raises(TypeError, match=r"'control' has incorrect type \(expected dict, got (collections\.)?OrderedDict\)"):
        getattr(api, fn)(OrderedDict(family={}))


@pytest.mark.parametrize(
    "value, expected",
    [(True, True), (False, False), (1, False), ("true", False), ("TRUE", False), ([True], False),
     (np.bool_(True), False), (None, False)],
)
def test_is_true(api, value, expected):
    assert api._is_true(value) is expected


@pytest.mark.parametrize(
    "link, expected",
    [
        (None, False),
        ([], False),
        ([None, NAN], False),
        ((None, np.float32("nan")), False),
        ({None}, False),
        ([None, 1], True),
        ([NAN, "a"], True),
        (frozenset({None}), True),
        (1, True),
        ("", True),
        ({}, True),
        (np.full(5, NAN), False),
        (np.array(NAN), False),
        (np.full((3, 4), NAN, dtype=np.float32)[:, ::2], False),
        (np.array([NAN, 2.0]).astype(">f8"), True),
        (np.array([[NAN], [np.inf]]), True),
        (np.array([], dtype=float), False),
        (np.array([0]), True),
        (np.array([], dtype=int), False),
        (np.array([False]), True),
        (np.array([complex(NAN, 0)]), True),
        (np.array([None, NAN], dtype=object), False),
        (np.array([None, 3], dtype=object), True),
        (np.array(["NaT"], dtype="datetime64[D]"), False),
        (pd.Series([NAN, NAN]), True),
    ],
)
def test_link_assignments(api, link, expected):
    assert api._link_has_assignments(link) is expected


def test_a_long_link_vector_is_read_from_its_buffer(api):
    link = np.full(2_000_000, NAN)
    assert api._link_has_assignments(link) is False
    link[-1] = 1.0
    assert api._link_has_assignments(link) is True
    assert api._link_has_assignments(link[::-1]) is True


# --- the predictor's compute flag ------------------------------------------------------------


def no_trigger():
    return {"compute": {"cpo": False, "dic": False, "po": False, "waic": False, "control_gcpo": {"enable": False}},
            "predictor": {"compute": False, "link": None},
            "keld": {"control_vb": {"enable": False}}}


@pytest.mark.parametrize(
    "section, key, value, sets",
    [
        ("compute", "dic", True, True),
        ("compute", "waic", True, True),
        ("compute", "dic", 1, False),
        ("compute", "cpo", "true", False),
        ("compute", "control_gcpo", {"enable": True}, True),
        ("compute", "control_gcpo", {"enable": 1}, False),
        ("compute", "control_gcpo", True, False),
        ("predictor", "link", [None, NAN], False),
        ("predictor", "link", [None, 1], True),
        ("predictor", "link", 1, True),
        ("predictor", "link", np.full(3, NAN), False),
        ("predictor", "link", pd.Series([NAN]), True),
        ("keld", "control_vb", {"enable": "false"}, True),
        ("keld", "control_vb", {"enable": "auto"}, True),
        ("keld", "control_vb", {"enable": False}, False),
        ("keld", "control_vb", {"enable": 1}, False),
        ("keld", "control_vb", True, True),
        ("keld", "control_vb", "yes", True),
        ("keld", "control_vb", [True], False),
    ],
)
def test_compute_flag_triggers(api, section, key, value, sets):
    control = no_trigger()
    control[section][key] = value
    predictor = control["predictor"]
    api._ensure_predictor_compute(control)
    assert control["predictor"]["compute"] is sets
    assert control["predictor"] is predictor


def test_without_a_trigger_nothing_changes(api):
    for control in (no_trigger(), {}, {"predictor": None, "compute": {}, "keld": 0}):
        call_keeping_inputs(api._ensure_predictor_compute, control)


@pytest.mark.parametrize("predictor", [None, {}, "missing"])
def test_a_trigger_creates_the_predictor_section(api, predictor):
    control = {"compute": {"po": True}}
    if predictor != "missing":
        control["predictor"] = predictor
    api._ensure_predictor_compute(control)
    assert control == {"compute": {"po": True}, "predictor": {"compute": True}}


def test_the_tests_run_in_order_and_stop_at_the_first_hit(api, monkeypatch):
    calls = []
    monkeypatch.setattr(api, "_link_has_assignments", lambda link: calls.append(link) or False)
    control = {"compute": {"cpo": True}, "predictor": {"link": [1]}}
    api._ensure_predictor_compute(control)
    assert calls == []
    control = copy.deepcopy(no_trigger())
    api._ensure_predictor_compute(control)
    assert calls == [None]


def test_a_section_that_is_not_a_dictionary_fails_with_the_attribute_error(api):
    with pytest.raises(AttributeError, match="get"):
        api._ensure_predictor_compute({"compute": [1]})
