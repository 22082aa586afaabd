"""The entry object: announcement, alias folding, the gate and the hand-over to _run_impl."""

import pytest

from api_tables import GATE_ORDER, FAMILY_CHECKS


@pytest.fixture
def gate(api, monkeypatch):
    """Replaces the 33 checks and _run_impl by recorders; returns the log of calls."""
    log = []

    def recorder(name):
        def check(kwargs, **kw):
            log.append((name, kwargs, kw))
            if name == "enforce_allowed_family":
                return ["poisson"]

        return check

    for name in GATE_ORDER:
        monkeypatch.setattr(api, name, recorder(name))

    def run_impl(**kw):
        log.append(("_run_impl", kw, None))
        return "result"

    monkeypatch.setattr(api, "_run_impl", run_impl)
    monkeypatch.setattr(api, "_ANNOUNCED", True)
    return log


def test_gate_runs_the_checks_in_order_then_hands_over(api, gate):
    assert api.velmor(model={"response": "y"}, family="poisson") == "result"
    assert [name for name, _, _ in gate] == [*GATE_ORDER, "_run_impl"]
    keywords = gate[0][1]
    for name, kwargs, kw in gate[:-1]:
        assert kwargs is keywords
        assert kw == ({"families": ["poisson"]} if name in FAMILY_CHECKS else {})
    handed = gate[-1][1]
    assert list(handed) == ["_safety_token", "model", "family"]
    assert handed["_safety_token"] == api._SAFETY_GATE_TOKEN


def test_safety_error_becomes_velmor_error_and_stops_the_gate(api, gate, monkeypatch):
    def refuse(kwargs, families=None):
        raise api.SafetyError("velmor safety check: no")

    monkeypatch.setattr(api, "enforce_binomial_trials", refuse)
    with pytest.raises(api.VelmorError) as info:
        api.velmor(model={})
    assert str(info.value) == "velmor safety check: no"
    assert type(info.value.__cause__) is api.SafetyError
    called = [name for name, _, _ in gate]
    assert called == GATE_ORDER[: GATE_ORDER.index("enforce_binomial_trials")]


def test_other_errors_of_a_check_pass_unchanged(api, gate, monkeypatch):
    def broken(kwargs):
        raise ValueError("bad")

    monkeypatch.setattr(api, "enforce_compute_section", broken)
    with pytest.raises(ValueError, match="^bad$"):
        api.velmor(model={})


@pytest.mark.parametrize("call", ["call", "run"])
def test_caller_cannot_supply_the_gate_token(api, gate, call):
    entry = api.velmor if call == "call" else api.velmor.run
    with pytest.raises(TypeError, match="_safety_token"):
        entry(model={}, _safety_token=api._SAFETY_GATE_TOKEN)
    assert "_run_impl" not in [name for name, _, _ in gate]


def test_announcement_once_per_process(api, gate, monkeypatch, capsys):
    monkeypatch.setattr(api, "_ANNOUNCED", False)
    with pytest.raises(TypeError):
        api.velmor({"model": {}})  # positional: refused before anything is printed
    assert capsys.readouterr().out == "" and api._ANNOUNCED is False
    with pytest.raises(api.VelmorError):
        api.velmor.run(model={}, control_family="x")  # fails in the folding, after the notice
    api.velmor(model={})
    assert capsys.readouterr().out == "[Velmor] Running via Python interface (safety gate enabled).\n"
    assert api._ANNOUNCED is True


def handed_control(gate):
    return gate[-1][1].get("control", "absent")


def test_folding_copies_the_callers_control(api, gate):
    keld = {"strategy": "laplace"}
    family = {"variant": 0, "link": "logit"}
    control = {"family": family, "keld": keld}
    api.velmor(model={}, control=control, control_family={"variant": 1}, control_fixed={"prec": 2.0})
    seen = handed_control(gate)
    assert seen == {"family": {"variant": 1, "link": "logit"}, "keld": keld, "fixed": {"prec": 2.0}}
    assert seen["keld"] is keld
    assert control == {"family": {"variant": 0, "link": "logit"}, "keld": {"strategy": "laplace"}}
    assert "control_family" not in gate[-1][1] and "control_fixed" not in gate[-1][1]
    assert gate[0][1] is not None and "control_fixed" not in gate[0][1]


@pytest.mark.parametrize(
    "kwargs, control",
    [
        ({"control_family": None}, "absent"),
        ({"control_family": {}}, {"family": {}}),
        ({"control_fixed": {"prec.intercept": 1.0}, "control": {"fixed": None}}, {"fixed": {"prec.intercept": 1.0}}),
    ],
)
def test_folding_results(api, gate, kwargs, control):
    api.velmor(model={}, **kwargs)
    assert handed_control(gate) == control


FIXED_KEYS = "['mean', 'mean.intercept', 'mean_intercept', 'prec', 'prec.intercept', 'prec_intercept']"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"control_family": "x"}, "control_family must be a dict (e.g., {'variant': 1})."),
        ({"control_fixed": [1]}, "control_fixed must be a dict (e.g., {'prec.intercept': 1.0})."),
        (
            {"control_fixed": {"prec": 1.0, "foo": 1, "bar": 2}},
            f"control_fixed currently supports only {FIXED_KEYS} fields; found unsupported key(s): bar, foo.",
        ),
        (  # a key read from a name on disk that is not UTF-8
            {"control_fixed": {"prec": 1.0, "\udcff": 1}},
            f"control_fixed currently supports only {FIXED_KEYS} fields; found unsupported key(s): \udcff.",
        ),
        (
            {"control_fixed": {"foo": 1}, "control": "text"},
            f"control_fixed currently supports only {FIXED_KEYS} fields; found unsupported key(s): foo.",
        ),
        (
            {"control_fixed": {"prec.intercept": 1.0}, "control": "text"},
            "'control' must be a dict when used with control_fixed.",
        ),
        ({"control_family": {}, "control": ["x"]}, "'control' must be a dict when used with control_family."),
        (
            {"control_family": {"variant": 1}, "control": {"family": [{"variant": 0}, {}]}},
            "control_family cannot be merged into control['family'], which is a list; give these settings "
            "either in control_family or in control['family'], not both.",
        ),
    ],
)
def test_folding_messages(api, gate, kwargs, message):
    with pytest.raises(api.VelmorError) as info:
        api.velmor(model={}, **kwargs)
    assert str(info.value) == message
    assert gate == []  # no check has run


FORWARDERS = [
    ("qinv", "_qinv"), ("rw1", "_rw1"), ("rw2", "_rw2"), ("scale_model", "_scale_model"),
    ("read_trellan_file", "_read_trellan_file"), ("dmarginal", "_dmarginal"), ("emarginal", "_emarginal"),
    ("hpdmarginal", "_hpdmarginal"), ("mmarginal", "_mmarginal"), ("marginal_fix", "_marginal_fix"),
    ("marginal_transform", "_marginal_transform"), ("pmarginal", "_pmarginal"), ("qmarginal", "_qmarginal"),
    ("rmarginal", "_rmarginal"), ("smarginal", "_smarginal"), ("sfmarginal", "_sfmarginal"),
    ("spline", "_spline"), ("tmarginal", "_tmarginal"), ("zmarginal", "_zmarginal"),
]


@pytest.mark.parametrize("method, target", FORWARDERS)
def test_forwarders_look_up_their_target_at_call_time(api, monkeypatch, method, target):
    result = object()
    seen = []

    def fake(*args, **kwargs):
        seen.append((args, kwargs))
        return result

    monkeypatch.setattr(api, target, fake)
    options = {"b": 2}
    assert getattr(api.velmor, method)(1, "x", **options) is result
    assert seen == [((1, "x"), {"b": 2})]


def test_rw2_forwards_to_the_utilities(api):
    import numpy as np
    from velmor.utils import keld_rw2

    def dense(m):
        return m.toarray() if hasattr(m, "toarray") else np.asarray(m)

    np.testing.assert_array_equal(dense(api.velmor.rw2(10)), dense(keld_rw2(10)))


def test_forwarded_errors_pass_unchanged(api, monkeypatch):
    error = ValueError("x")

    def fail(*args, **kwargs):
        raise error

    monkeypatch.setattr(api, "_qinv", fail)
    with pytest.raises(ValueError) as info:
        api.velmor.qinv(None)
    assert info.value is error


def test_a_call_through_the_real_gate_reaches_the_driver(api, monkeypatch):
    seen = []
    monkeypatch.setattr(api, "_core", lambda **kw: seen.append(kw) or "fit")
    monkeypatch.setattr(api, "_ANNOUNCED", True)
    data = {"y": [0.0, 1.0, 3.0]}
    assert api.velmor(model={"response": "y"}, family="poisson", data=data, control_fixed={"prec": 1.0}) == "fit"
    (kw,) = seen
    assert kw["data"] is data and kw["family"] == "poisson" and kw["control"] == {"fixed": {"prec": 1.0}}

    with pytest.raises(api.VelmorError) as info:
        api.velmor(model={"response": "y"}, family="poisson", data={"y": [1.5]})
    assert str(info.value).startswith("velmor safety check: ")
    assert type(info.value.__cause__) is api.SafetyError
    assert len(seen) == 1


def test_a_refusal_that_quotes_an_unencodable_text(api, monkeypatch):
    monkeypatch.setattr(api, "_ANNOUNCED", True)
    with pytest.raises(api.VelmorError) as info:
        api.velmor(model={"response": "y"}, family="gau\udcffssian", data={"y": [0.5, 1.0]})
    assert type(info.value.__cause__) is api.SafetyError
    assert str(info.value) == str(info.value.__cause__) and "gau\udcffssian" in str(info.value)
