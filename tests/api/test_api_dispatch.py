"""_run_impl (token, model/formula, reference model, hand-over) and the crash retry _core_safe."""

import os

import pytest

from driver_support import make_fake_engine


@pytest.fixture
def driver(api, monkeypatch):
    """Replaces _core by a recorder; returns the list of keyword dictionaries it received."""
    calls = []

    def core(**kw):
        calls.append(kw)
        return "result"

    monkeypatch.setattr(api, "_core", core)
    monkeypatch.delenv("VELMOR_REFERENCE_MODEL", raising=False)
    return calls


def run(api, **kw):
    return api._run_impl(_safety_token=api._SAFETY_GATE_TOKEN, **kw)


def test_hand_over_to_the_driver(api, driver):
    quantiles = [0.1, 0.9]
    assert run(api, formula={"response": "y"}, quantiles=quantiles, collect=0, verbose="yes", safe=False) == "result"
    (kw,) = driver
    assert list(kw) == [
        "model", "family", "data", "quantiles", "E", "offset", "scale", "weights", "Ntrials", "strata", "lp_scale",
        "link_covariates", "verbose", "lincomb", "selection", "control", "keld_call", "keld_arg", "num_threads",
        "keep", "working_directory", "silent", "keld_mode", "debug", "reuse_filenames_from", "dry_run",
        "collect_results",
    ]
    assert kw["model"] == {"response": "y"} and kw["family"] == "gaussian"
    assert kw["quantiles"] == quantiles and kw["quantiles"] is not quantiles
    assert kw["collect_results"] is False and kw["verbose"] is True and kw["keep"] is False
    assert kw["num_threads"] == "0:1" and kw["keld_mode"] == "compact" and kw["silent"] == 0


def test_default_quantiles_are_never_handed_on(api, driver):
    run(api, model={}, safe=False)
    run(api, model={}, safe=False)
    first, second = driver
    assert first["quantiles"] == [0.025, 0.5, 0.975]
    assert first["quantiles"] is not second["quantiles"]


GATE_MESSAGE = ("Velmor safety gate violation: direct calls to internal implementation are not allowed. "
                "Use velmor(...) which enforces validation checks.")


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({}, TypeError, "Argument 'token' has incorrect type"),  # before the missing-model error
        ({"_safety_token": "0" * 64, "model": {}}, "VelmorError", GATE_MESSAGE),
        ({"_safety_token": 1}, TypeError, "'_safety_token'"),
    ],
)
def test_token_refusals(api, driver, kwargs, error, message):
    with pytest.raises(api.VelmorError if error == "VelmorError" else error) as info:
        api._run_impl(**kwargs)
    assert message in str(info.value)
    assert driver == []


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"model": {}, "formula": {}}, "VelmorError", "Provide exactly one of 'model' or 'formula', not both."),
        ({}, "VelmorError", "Missing model specification: provide 'model={...}' or 'formula={...}'."),
        ({"model": {}, "quantiles": (0.5,)}, TypeError, "'quantiles'"),
        ({"model": {}, "quantiles": None}, TypeError, "'quantiles'"),
        ({"model": {}, "keld_mode": None}, TypeError, "'keld_mode'"),
        ({"model": [], "formula": {}}, TypeError, "'model'"),
        ({"model": {}, "collect_results": True}, TypeError, "'collect_results'"),
    ],
)
def test_refusals_behind_the_token(api, driver, kwargs, error, message):
    with pytest.raises(api.VelmorError if error == "VelmorError" else error) as info:
        run(api, **kwargs)
    assert message in str(info.value)
    assert driver == []


@pytest.mark.parametrize(
    "environment, given, expected",
    [("/ref/Model.ini", None, "/ref/Model.ini"), ("", None, ""), (None, None, None), ("/ref", "", ""),
     ("/ref", "/mine", "/mine")],
)
def test_reference_model_from_the_environment(api, driver, monkeypatch, environment, given, expected):
    if environment is not None:
        monkeypatch.setenv("VELMOR_REFERENCE_MODEL", environment)
    run(api, model={}, reuse_filenames_from=given)
    assert driver[0]["reuse_filenames_from"] == expected


@pytest.fixture
def crashing(api, monkeypatch):
    """A driver whose first run crashes; returns the list of controls it was called with."""
    controls = []

    def core(**kw):
        controls.append(kw["control"])
        if len(controls) == 1:
            raise api.VelmorCrashError("crash 1")
        return "second"

    monkeypatch.setattr(api, "_core", core)
    return controls


KELD_RETRY = {"strategy": "gaussian", "int_strategy": "eb", "compute_initial_values": True, "force_diagonal": True,
              "optimise_strategy": "plain", "tolerance": 0.01}
COMPUTE_RETRY = dict.fromkeys(["return_marginals", "return_marginals_predictor", "dic", "cpo", "po", "waic",
                               "residuals", "config", "q", "graph"], False)


def test_retry_control_from_nothing(api, crashing):
    with pytest.warns(RuntimeWarning):
        assert api._core_safe(model={}, control=None) == "second"
    assert crashing[1] == {"keld": KELD_RETRY, "compute": COMPUTE_RETRY, "predictor": {"compute": False}}


def test_retry_keeps_user_values_and_leaves_the_callers_control_alone(api, crashing):
    hyper = {"theta": {"initial": 1}}
    control = {"keld": {"strategy": "laplace", "compute_initial_values": False, "int.strategy": "ccd",
                        "compute.initial.values": False},
               "compute": {"dic": True}, "family": hyper}
    snapshot = {"keld": dict(control["keld"]), "compute": dict(control["compute"])}
    with pytest.warns(RuntimeWarning):
        api._core_safe(model={}, control=control)
    rerun = crashing[1]
    assert rerun["keld"] == {"strategy": "laplace", "compute_initial_values": True, "int.strategy": "ccd",
                             "force_diagonal": True, "optimise_strategy": "plain", "tolerance": 0.01}
    assert rerun["compute"] == COMPUTE_RETRY
    assert rerun["family"] is hyper
    assert crashing[0] is control
    assert control["keld"] == snapshot["keld"] and control["compute"] == snapshot["compute"]


def test_the_rerun_is_announced_with_what_it_changed(api, crashing, recwarn):
    control = {"keld": {"strategy": "laplace", "compute.initial.values": True, "tolerance": 1e-4},
               "compute": {"dic": True, "cpo": False, "waic": [1]}, "predictor": {"compute": True}}
    api._core_safe(model={}, control=control)
    (warning,) = recwarn.list
    assert warning.category is RuntimeWarning and warning.filename == __file__
    assert str(warning.message) == (
        "The KELD run failed and was repeated once with conservative settings (keld.int_strategy='eb', "
        "keld.force_diagonal=True, keld.optimise_strategy='plain', compute.return_marginals=False, "
        "compute.return_marginals_predictor=False, compute.dic=False, compute.po=False, compute.waic=False, "
        "compute.residuals=False, compute.config=False, compute.q=False, compute.graph=False, "
        "predictor.compute=False); this result comes from the second run. First failure: crash 1")


def test_a_run_that_did_not_crash_says_nothing(api, monkeypatch, recwarn):
    monkeypatch.setattr(api, "_core", lambda **kw: "first")
    assert api._core_safe(model={}) == "first"
    assert recwarn.list == []


def test_a_crash_retried_through_a_fit(api, monkeypatch, tmp_path):
    engine = make_fake_engine(str(tmp_path))
    crash_once = tmp_path / "crash-once"
    crash_once.write_text(f'#!/bin/sh\nif [ ! -e "{tmp_path}/crashed" ]; then : > "{tmp_path}/crashed"; '
                          f'echo "engine fell over"; exit 3; fi\nexec "{engine}" "$@"\n')
    crash_once.chmod(0o755)
    monkeypatch.setenv("FAKE_KELD_RECORD", str(tmp_path / "argv.txt"))
    monkeypatch.setattr(api, "_ANNOUNCED", True)
    control = {"compute": {"dic": True, "waic": True}}
    with pytest.warns(RuntimeWarning) as record:
        fit = api.velmor(model={"response": "y"}, data={"y": [0.5, 1.0, 2.0]}, control=control,
                         keld_call=str(crash_once), working_directory=str(tmp_path / "runs"))
    (warning,) = record.list
    message = str(warning.message)
    assert "compute.dic=False" in message and "compute.waic=False" in message
    assert message.endswith("First failure: The KELD program exited with non-zero status.\n\n"
                            "=== KELD Output (last 100 lines) ===\nengine fell over\n")
    assert fit.args["control"]["compute"]["dic"] is False and fit.args["control"]["compute"]["waic"] is False
    assert control == {"compute": {"dic": True, "waic": True}}
    # The crashed run's directory is gone; the rerun's stays (the fake engine wrote no results).
    assert os.listdir(tmp_path / "runs") == [os.path.basename(fit.keld_dir)]


def test_no_retry_for_other_errors(api, monkeypatch):
    calls = []

    def core(**kw):
        calls.append(kw)
        raise api.VelmorError("bad input")

    monkeypatch.setattr(api, "_core", core)
    with pytest.raises(api.VelmorError, match="bad input"):
        api._core_safe(model={})
    assert len(calls) == 1


def test_no_retry_when_not_safe(api, monkeypatch):
    calls = []

    def core(**kw):
        calls.append(kw)
        raise api.VelmorCrashError("crash")

    monkeypatch.setattr(api, "_core", core)
    with pytest.raises(api.VelmorCrashError):
        run(api, model={}, safe=False)
    assert len(calls) == 1


def test_second_crash_has_the_first_as_context(api, monkeypatch):
    crashes = []

    def core(**kw):
        crashes.append(api.VelmorCrashError(f"crash {len(crashes) + 1}"))
        raise crashes[-1]

    monkeypatch.setattr(api, "_core", core)
    with pytest.raises(api.VelmorCrashError) as info:
        run(api, model={})
    assert info.value is crashes[1]
    assert info.value.__context__ is crashes[0]


def test_a_retry_control_that_cannot_be_built_has_the_crash_as_context(api, crashing):
    with pytest.raises(TypeError) as info:
        api._core_safe(model={}, control={"keld": 3})
    assert isinstance(info.value.__context__, api.VelmorCrashError)
