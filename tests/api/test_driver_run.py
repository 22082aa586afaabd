"""The model driver _core: its interface, the engine command line, crashes, dry runs, the
offset and link tables, and what a failed run leaves behind."""

import inspect
import json
import os
import shlex
import subprocess
import sys
import textwrap
import time
import types

import numpy as np
import pandas as pd
import pytest

import velmor

from driver_support import leftovers, make_fake_engine, run_parent  # noqa: F401

CONTROLLED = ["OMP_NUM_THREADS", "MIMALLOC_PURGE_DELAY", "MALLOC_CONF"]


@pytest.fixture
def table():
    rng = np.random.default_rng(1)
    return pd.DataFrame({"y": rng.normal(size=6), "x": np.arange(6.0)})


@pytest.fixture
def engine(tmp_path, monkeypatch):
    record = tmp_path / "argv.txt"
    monkeypatch.setenv("FAKE_KELD_RECORD", str(record))
    monkeypatch.setenv("OMP_NUM_THREADS", "7")
    path = make_fake_engine(str(tmp_path))

    class Engine:
        call = path

        def argv(self):
            return record.read_text().splitlines()

    return Engine()


@pytest.fixture
def fit(api, table, run_parent, engine):  # noqa: F811
    def run(**kwargs):
        args = dict(model={"response": "y", "fixed": ["x"]}, family="gaussian", data=table,
                    working_directory=str(run_parent), keld_call=engine.call)
        args.update(kwargs)
        return api._core(**args)

    return run


# -- interface -----------------------------------------------------------------------------

def test_interface_is_keyword_only_with_introspectable_defaults(api):
    params = inspect.signature(api._core).parameters
    assert len(params) == 27
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params.values())
    defaults = api._core.__kwdefaults__
    assert "model" not in defaults and "family" not in defaults
    assert defaults["quantiles"] == [0.025, 0.5, 0.975]
    assert (defaults["num_threads"], defaults["silent"], defaults["keld_mode"]) == ("0:1", 0, "compact")
    assert defaults["collect_results"] is True and defaults["dry_run"] is False
    assert api._core.__defaults__ is None


@pytest.mark.parametrize("args, kwargs, message", [
    ((1, 2), {"model": {}}, "_core() takes exactly 0 positional arguments (2 given)"),
    ((), {}, "_core() needs keyword-only argument model"),
    ((), {"model": {}}, "_core() needs keyword-only argument family"),
    ((), {"model": {}, "formula": 1}, "_core() got an unexpected keyword argument 'formula'"),
    ((), {"model": None, "family": "gaussian"}, "Argument 'model' has incorrect type (expected dict, got NoneType)"),
    ((), {"model": {}, "family": "g", "quantiles": (0.5,)},
     "Argument 'quantiles' has incorrect type (expected list, got tuple)"),
    ((), {"model": [], "family": "g", "keld_mode": None}, "Argument 'model' has incorrect type (expected dict, got list)"),
    ((), {"model": {}, "family": "g", "keld_mode": None},
     "Argument 'keld_mode' has incorrect type (expected str, got NoneType)"),
])
def test_binding_errors(api, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        api._core(*args, **kwargs)
    assert str(info.value) == message


# -- the command line ----------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, flags", [
    ({}, ["-v", "-t0:1", "-P", "compact"]),
    ({"silent": 1, "keld_mode": "twostage"}, ["-s", "-v", "-t0:1", "-P", "twostage"]),
    ({"silent": True, "num_threads": 4}, ["-s", "-v", "-t4:1", "-P", "compact"]),
    ({"silent": 2, "keld_mode": "Compact"}, ["-v", "-t0:1", "-P", "compact"]),
    ({"keld_mode": "classic", "verbose": True}, ["-v", "-t0:1", "-P", "classic"]),
    ({"keld_arg": "-b -x"}, ["-b", "-x", "-P", "compact"]),
    ({"keld_arg": "", "silent": 1}, ["-P", "compact"]),
    # Text that fits no thread rule reaches the engine as one argument, never as shell syntax.
    ({"num_threads": "2; touch pwned"}, ["-v", "-t2; touch pwned", "-P", "compact"]),
])
def test_command_line(fit, engine, run_parent, kwargs, flags):
    result = fit(collect_results=False, **kwargs)
    argv = engine.argv()
    assert argv[0] == engine.call
    assert argv[1:-1] == flags
    assert argv[-1] == os.path.join(result.keld_dir, "Model.ini")
    assert not os.path.exists("pwned")


def test_command_line_survives_a_working_directory_with_blanks_and_dollars(fit, engine, run_parent):
    parent = run_parent / "a b$HOME"
    result = fit(working_directory=str(parent), collect_results=False, keep=True)
    assert engine.argv()[-1] == os.path.join(result.keld_dir, "Model.ini")
    assert result.call.endswith(" " + shlex.quote(os.path.join(result.keld_dir, "Model.ini")))


def recording_engine(bin_dir, what, monkeypatch):
    """A program named keld in `bin_dir`, found through KELD_PATH, that writes `what` (shell
    text) to a record file beside its directory; returns the program and the record."""
    bin_dir.mkdir()
    keld = bin_dir / "keld"
    keld.write_text(f'#!/bin/sh\necho "{what}" > "$ENGINE_RECORD"\n')
    keld.chmod(0o755)
    record = bin_dir.parent / "record.txt"
    monkeypatch.setenv("ENGINE_RECORD", str(record))
    monkeypatch.setenv("KELD_PATH", str(bin_dir))
    return keld, record


@pytest.mark.parametrize("how, replaces_the_shell", [
    ("located", True),       # the driver's own command line: the shell hands itself over to it
    ("keld_call", False),    # the caller's command runs as written, the shell around it
    ("keld_arg", False),
])
def test_the_shell_hands_over_only_to_the_drivers_own_command(fit, tmp_path, monkeypatch, how, replaces_the_shell):
    # The engine records its parent process: the interpreter when the shell became the engine,
    # the shell when the shell started it.
    bin_dir = tmp_path / "bin"
    keld, record = recording_engine(bin_dir, "$PPID", monkeypatch)
    monkeypatch.setenv("PATH", str(bin_dir) + os.pathsep + os.environ["PATH"])
    kwargs = {"located": {"keld_call": None}, "keld_call": {"keld_call": str(keld)},
              "keld_arg": {"keld_call": None, "keld_arg": "-v"}}[how]
    result = fit(collect_results=False, **kwargs)
    assert not result.call.startswith("exec")
    assert (int(record.read_text()) == os.getpid()) == replaces_the_shell


def test_a_located_engine_in_a_directory_with_blanks_and_shell_syntax_runs(fit, tmp_path, monkeypatch):
    # The engine's directory comes from KELD_PATH or the package's place on disk, not from the
    # caller's command: it reaches the shell as one word and runs nothing else.
    keld, record = recording_engine(tmp_path / "my engines; touch pwned $(touch pwned2)", "ran", monkeypatch)
    monkeypatch.chdir(tmp_path)
    result = fit(keld_call=None, collect_results=False)
    assert record.read_text() == "ran\n"
    assert result.call.startswith(shlex.quote(str(keld)) + " -v ")
    assert not (tmp_path / "pwned").exists() and not (tmp_path / "pwned2").exists()


def test_log_and_result_without_collection(fit, run_parent):
    result = fit(collect_results=False)
    assert result.logfile == ["line 1\n", "line 2\n", "line 3\n"]
    assert result.results is None and result.collector_error is None and result.summary_fixed is None
    assert list(result.cpu_used) == ["Pre", "Running", "Post", "Total"]
    assert result.cpu_used["Post"] == 0.0
    assert leftovers(run_parent) == []


def test_environment_is_restored_after_a_run(fit):
    before = {k: os.environ.get(k) for k in CONTROLLED}
    fit(collect_results=False)
    assert {k: os.environ.get(k) for k in CONTROLLED} == before


# -- crashes -------------------------------------------------------------------------------

@pytest.mark.parametrize("lines, verbose, tail", [
    (250, False, "".join(f"line {i}\n" for i in range(151, 251))),
    (0, False, None),
    (5, True, None),
])
def test_crash_message(api, fit, monkeypatch, run_parent, lines, verbose, tail):
    monkeypatch.setenv("FAKE_KELD_STATUS", "3")
    monkeypatch.setenv("FAKE_KELD_LINES", str(lines))
    before = {k: os.environ.get(k) for k in CONTROLLED}
    with pytest.raises(api.VelmorCrashError) as info:
        fit(verbose=verbose)
    expected = "The KELD program exited with non-zero status."
    if tail is not None:
        expected += "\n\n=== KELD Output (last 100 lines) ===\n" + tail
    assert str(info.value) == expected
    assert leftovers(run_parent) == []
    assert {k: os.environ.get(k) for k in CONTROLLED} == before


# The log is read as a text file reads it; of a runaway line only the last megabyte is shown.
@pytest.mark.parametrize("body, tail", [
    ("printf 'a\\r\\nb\\rc\\377\\n'", "a\nb\nc\n"),
    ("head -c 3000000 /dev/zero | tr '\\0' x", "[...]" + "x" * (1 << 20)),
])
def test_crash_message_shows_the_end_of_the_log_as_text(api, fit, tmp_path, body, tail):
    engine = tmp_path / "crashing-keld"
    engine.write_text(f"#!/bin/sh\n{body}\nexit 2\n")
    engine.chmod(0o755)
    with pytest.raises(api.VelmorCrashError) as info:
        fit(keld_call=str(engine))
    assert str(info.value) == ("The KELD program exited with non-zero status.\n\n=== KELD Output (last 100 lines) ===\n"
                               + tail)


FLOOD_LINE = "engine output line\n"

CRASH_IN_A_CHILD = textwrap.dedent("""\
    import json, resource, sys
    import pandas as pd
    import velmor
    from velmor import _api
    args = dict(model={"response": "y"}, family="gaussian", data=pd.DataFrame({"y": [1.0, 2.0, 3.0]}),
                working_directory=sys.argv[1])
    velmor.velmor(dry_run=True, **args)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        velmor.velmor(keld_call=sys.argv[2], **args)
    except _api.VelmorCrashError as crash:
        message = str(crash)
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(json.dumps({"grown_kib": grown, "message": message}))
""")


def test_an_engine_that_floods_its_output_costs_a_crash_only_its_message(tmp_path, run_parent):
    # Two million lines (38 MB), twice (the crash is retried): held as lines they would take
    # hundreds of megabytes; the message needs its last hundred.
    engine = tmp_path / "flooding-keld"
    size = len(FLOOD_LINE) * 2_000_000
    engine.write_text(f"#!/bin/sh\nyes '{FLOOD_LINE.strip()}' | head -c {size}\necho 'last line'\nexit 3\n")
    engine.chmod(0o755)
    child = subprocess.run([sys.executable, "-c", CRASH_IN_A_CHILD, str(run_parent), str(engine)],
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout.splitlines()[-1])
    assert report["grown_kib"] < 32 * 1024
    assert report["message"].endswith("===\n" + FLOOD_LINE * 99 + "last line\n")
    assert leftovers(run_parent) == []


def test_crash_keeps_the_run_directory_when_asked(api, fit, monkeypatch, run_parent):
    monkeypatch.setenv("FAKE_KELD_STATUS", "1")
    with pytest.raises(api.VelmorCrashError):
        fit(keep=True)
    assert leftovers(run_parent) == ["keld.model"]
    assert (run_parent / "keld.model" / "Logfile.txt").exists()


def test_crash_is_retried_once_by_the_safe_entry(api, fit, engine, monkeypatch, run_parent, table):
    monkeypatch.setenv("FAKE_KELD_STATUS", "1")
    calls = []
    real = api._core

    def counting(**kwargs):
        calls.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(api, "_core", counting)
    with pytest.raises(api.VelmorCrashError):
        api._core_safe(model={"response": "y"}, family="gaussian", data=table, working_directory=str(run_parent),
                       keld_call=engine.call)
    assert len(calls) == 2
    assert leftovers(run_parent) == []


def test_engine_that_cannot_start(api, fit, monkeypatch, run_parent):
    class Broken:
        def Popen(*args, **kwargs):
            raise OSError("no shell")

    monkeypatch.setattr(api, "subprocess", Broken)
    with pytest.raises(api.VelmorCrashError, match="^The KELD program call crashed.$") as info:
        fit()
    assert isinstance(info.value.__cause__, OSError)
    assert leftovers(run_parent) == []


def test_error_while_waiting_is_a_crash_and_is_retried(api, engine, monkeypatch, run_parent, table):
    started = []

    class WaitFailsOnce(subprocess.Popen):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.failed = False
            started.append(self)

        def wait(self, timeout=None):
            if not self.failed:
                self.failed = True
                raise OSError("lost the child")
            return super().wait(timeout)

    monkeypatch.setattr(api, "subprocess", types.SimpleNamespace(Popen=WaitFailsOnce))
    with pytest.raises(api.VelmorCrashError, match="^The KELD program call crashed.$") as info:
        velmor.velmor(model={"response": "y"}, family="gaussian", data=table, working_directory=str(run_parent),
                      keld_call=engine.call)
    assert isinstance(info.value.__cause__, OSError) and str(info.value.__cause__) == "lost the child"
    assert len(started) == 2 and all(p.returncode is not None for p in started)
    assert leftovers(run_parent) == []


def test_locator_failure_restores_everything(api, fit, monkeypatch, run_parent):
    def missing():
        raise FileNotFoundError("no engine here")

    monkeypatch.setattr(api, "keld_call_builtin", missing)
    before = {k: os.environ.get(k) for k in CONTROLLED}
    with pytest.raises(api.VelmorError, match="KELD binary not found") as info:
        fit(keld_call=None)
    assert isinstance(info.value.__cause__, FileNotFoundError)
    assert {k: os.environ.get(k) for k in CONTROLLED} == before
    assert leftovers(run_parent) == []


# -- collection ----------------------------------------------------------------------------

def test_engine_without_results_keeps_and_names_the_run_directory(fit, run_parent):
    result = fit()
    assert result.results is None
    assert result.collector_error.startswith("The engine exited normally but wrote no results")
    assert result.collector_error.endswith(result.keld_dir)
    assert os.path.isdir(result.keld_dir)


def test_collection_failure_keeps_and_names_the_run_directory(fit, monkeypatch):
    import velmor.collect

    def broken(*args, **kwargs):
        raise ValueError("size.dat is corrupt")

    monkeypatch.setattr(velmor.collect, "collect_keld_results", broken)
    result = fit()
    assert result.collector_error == (
        f"collect_keld_results failed: size.dat is corrupt (the run directory is kept: {result.keld_dir})")
    assert os.path.isdir(result.keld_dir)


def test_copy_of_collected_blocks(fit, monkeypatch):
    import velmor.collect

    collected = {"summary.fixed": "sf", "summary.lincomb.derived": None, "summary.lincomb": "plain",
                 "marginals.lincomb.derived": "derived", "marginals.lincomb": "plain", "mlik": "m", "nhyper": 2.0}
    monkeypatch.setattr(velmor.collect, "collect_keld_results", lambda *a, **k: collected)
    result = fit()
    assert (result.summary_fixed, result.summary_lincomb, result.marginals_lincomb) == ("sf", "plain", "derived")
    assert result.mlik == "m" and result.nhyper == 2 and isinstance(result.nhyper, int)
    assert result.selection is None and result.results["directory"] == result.keld_dir
    assert not os.path.exists(result.keld_dir)


@pytest.mark.parametrize("nhyper, expected", [
    (np.int64(3), 3),
    (None, None),
    ("3", TypeError),
    ("abc", TypeError),
    ([3], TypeError),
])
def test_collected_hyperparameter_count(fit, monkeypatch, nhyper, expected):
    import velmor.collect

    monkeypatch.setattr(velmor.collect, "collect_keld_results", lambda *a, **k: {"nhyper": nhyper})
    if expected is TypeError:
        with pytest.raises(TypeError, match="nhyper"):
            fit()
        return
    result = fit()
    assert result.nhyper == expected and type(result.nhyper) is type(expected)


# -- dry run -------------------------------------------------------------------------------

def test_dry_run(api, fit, monkeypatch, run_parent):
    monkeypatch.setattr(api, "keld_call_builtin", lambda: pytest.fail("the locator was asked"))
    result = fit(keld_call=None, dry_run=True, keep=True, selection={"x": 1})
    assert (result.logfile, result.results, result.collector_error, result.selection, result.mlik) == (None,) * 5
    assert result.call == "(dry run: built Model.ini and data files)"
    assert result.cpu_used["Running"] == 0.0 and result.cpu_used["Pre"] == result.cpu_used["Total"]
    assert list(result.args) == ["model", "family", "control", "data.orig", "file_ini", "keld_dir", "environment_file"]
    assert result.all_hyper.keys() == {"fixed"} and len(result.all_hyper["fixed"]) == 2
    assert result.model_matrix.shape == (6, 2)
    with open(os.path.join(result.keld_dir, "Model.ini")) as f:
        sections = [line.strip().strip("!") for line in f if line.startswith("!")]
    assert sections == ["KELD.Problem", "KELD.Data1", "Predictor", "fixed.effect0000000001", "fixed.effect0000000002",
                        "KELD.Keld", "KELD.Mode", "KELD.Expert", "KELD.Lincomb", "KELD.Update", "KELD.LpScale",
                        "KELD.Pardiso", "KELD.Numa", "KELD.Stiles", "KELD.Taucs"]
    names = os.listdir(os.path.join(result.keld_dir, "data.files"))
    assert {"fixed-1.dat", "fixed-2.dat"} <= set(names)


@pytest.mark.parametrize("model, error, made_directory", [
    ({"response": "y", "fixed": ["\udcff"]}, "Fixed-effect column '\\udcff'", False),
    ({"response": "y", "random": [{"id": "\udcff", "model": "iid"}]}, "Random component 1: id '\\udcff'", True),
    ({"response": "y", "random": [{"id": "g", "model": "iid\udcff"}]}, "Random component 1: model 'iid\\udcff'", True),
])
def test_names_that_model_ini_cannot_hold_are_refused(api, fit, table, run_parent, model, error, made_directory):
    # Names read from disk may hold lone surrogates, which no UTF-8 file can carry.
    data = table.assign(**{"\udcff": table["x"], "g": [1, 2, 3, 1, 2, 3]})
    with pytest.raises(api.VelmorError) as info:
        fit(model=model, data=data, keep=True)
    assert str(info.value) == error + " cannot be written to Model.ini, which holds UTF-8 text; rename it."
    assert leftovers(run_parent) == (["keld.model"] if made_directory else [])


@pytest.mark.parametrize("kwargs, error", [
    ({"offset": "x"}, "offset cannot be read as numbers (could not convert string to float: 'x'). It takes the "
                      "values, one per observation, not a column name."),
    ({"model": {"response": "y", "offset_obs": ["a"] * 6}},
     "model['offset_obs'] cannot be read as numbers (could not convert string to float: 'a')."),
    ({"model": {"response": "y", "offset": [object()] * 6}}, "model['offset'] cannot be read as numbers ("),
])
def test_offsets_that_are_no_numbers_name_their_setting(fit, kwargs, error):
    with pytest.raises((ValueError, TypeError)) as info:
        fit(**kwargs)
    assert str(info.value).startswith(error)
    assert info.value.__cause__ is not None


def test_dry_run_without_keep_removes_the_run_directory(fit, run_parent):
    result = fit(dry_run=True)
    assert not os.path.exists(result.keld_dir)
    assert leftovers(run_parent) == []


# -- bad input leaves nothing behind -------------------------------------------------------

@pytest.mark.parametrize("kwargs, error, made_directory", [
    ({"model": {"fixed": ["x"]}}, "model['response'] must be set to the response column name.", False),
    ({"model": {"response": "nope"}}, "Response 'nope' not found in data.", False),
    ({"model": {"response": "y", "offset": [1.0, 2.0]}}, "model['offset'] length mismatch: expected 6, got 2", True),
    ({"offset": [1.0] * 4}, "offset length (4) must equal number of observations (n=6).", True),
    ({"model": {"response": "y", "random": [{"id": "nope", "model": "iid"}]}},
     "Random component 'nope': id column 'nope' not found in data.", True),
    ({"control": {"predictor": {"link": [1, 1]}}}, "control.predictor['link'] length (2) must equal n=6 or n+m=6.",
     True),
])
@pytest.mark.parametrize("keep", [False, True])
def test_bad_input_leaves_nothing_behind(api, fit, run_parent, kwargs, error, made_directory, keep):
    before = {k: v for k, v in os.environ.items() if not k.startswith("KELD_")}
    with pytest.raises(api.VelmorError) as info:
        fit(keep=keep, **kwargs)
    assert str(info.value).startswith(error)
    assert leftovers(run_parent) == (["keld.model"] if keep and made_directory else [])
    assert {k: v for k, v in os.environ.items() if not k.startswith("KELD_")} == before


# -- offsets and link ----------------------------------------------------------------------

def read_table(path):
    from velmor.sections import keld_read_trellan_file
    return np.asarray(keld_read_trellan_file(path))


@pytest.fixture
def dry(fit, api):
    def run(**kwargs):
        result = fit(dry_run=True, keep=True, **kwargs)
        data = os.path.join(result.keld_dir, "data.files")
        offsets = [f for f in os.listdir(data) if f.startswith("offset-")]
        tables = {"offset": np.asarray(api._read_trellan_file(os.path.join(data, offsets[0])))}
        link = os.path.join(data, "link-fitted-values.dat")
        if os.path.exists(link):
            tables["link"] = np.asarray(api._read_trellan_file(link))
        return result, tables

    return run


@pytest.mark.parametrize("model_extra, offset, expected", [
    ({}, None, [0.0] * 6),
    ({"offset": 2.5}, None, [2.5] * 6),
    ({"offset": [1.0, np.nan, 3.0, 4.0, np.inf, 6.0]}, None, [1.0, 0.0, 3.0, 4.0, 0.0, 6.0]),
    # A single non-finite value counts as 0 like every other non-finite offset.
    ({"offset": [np.nan]}, None, [0.0] * 6),
    ({"offset": None, "offset_formula": [9.0] * 6}, None, [0.0] * 6),
    ({"offset": 1.0}, [[1.0], [np.inf], [0.0], [0.0], [0.0], [2.0]], [2.0, 1.0, 1.0, 1.0, 1.0, 3.0]),
    ({"offset_obs": [1.0] * 6}, [5.0] * 6, [1.0] * 6),
])
def test_offset_file(dry, model_extra, offset, expected):
    _, tables = dry(model={"response": "y", **model_extra}, offset=offset)
    np.testing.assert_array_equal(tables["offset"][:, 0], np.arange(6))
    np.testing.assert_array_equal(tables["offset"][:, 1], expected)


@pytest.mark.parametrize("link, expected", [
    (2, [1.0] * 6),
    ([1, 2, 1, 2, 1, 2], [0.0, 1.0, 0.0, 1.0, 0.0, 1.0]),
])
def test_link_table(dry, link, expected):
    _, tables = dry(control={"predictor": {"link": link}})
    np.testing.assert_array_equal(tables["link"], np.column_stack([np.arange(6), expected]))


A_ROWS = np.array([[1.0, 0, 0, 0, 0, 0], [0, 1.0, 1.0, 0, 0, 0], [0, 0, 0, 1.0, 0, 0], [0, 0, 0, 0, 1.0, 1.0]])


@pytest.fixture
def with_A():
    return pd.DataFrame({"y": [1.0, 2.0, 3.0, 4.0], "x": [0.0, 1.0, 2.0, 3.0]}), A_ROWS


def test_offsets_with_an_observation_matrix(dry, with_A):
    frame, A = with_A
    # eta has six elements (the columns of A), the data four rows; one formula offset per element of eta.
    _, tables = dry(data=frame, model={"response": "y", "predictor": {"A": A}, "offset": [1.0] * 6},
                    offset=[0.5, np.nan, 0.5, np.inf])
    np.testing.assert_array_equal(tables["offset"][:, 1], [1.5, 2.0, 1.5, 2.0] + [1.0] * 6)


@pytest.mark.parametrize("link, expected", [
    ([2, 3, 2, 3], [1.0, 2.0, 1.0, 2.0] + [np.nan] * 6),
    (2, [1.0] * 4 + [np.nan] * 6),
    (list(range(1, 11)), list(range(10))),
])
def test_link_table_with_an_observation_matrix(dry, with_A, link, expected):
    frame, A = with_A
    _, tables = dry(data=frame, model={"response": "y", "predictor": {"A": A}}, control={"predictor": {"link": link}})
    np.testing.assert_array_equal(tables["link"], np.column_stack([np.arange(10), expected]))


def test_link_of_eta_length_with_an_observation_matrix_is_refused(api, fit, with_A):
    frame, A = with_A
    with pytest.raises(api.VelmorError) as info:
        fit(data=frame, model={"response": "y", "predictor": {"A": A}}, control={"predictor": {"link": [1] * 6}})
    assert str(info.value) == ("control.predictor['link'] with an observation matrix A needs m=4 values (one per row "
                               "of A) or n+m=10, got 6 (A has m=4 rows and n=6 columns).")


def test_fixed_effect_files_and_labels(dry):
    result, _ = dry()
    data = os.path.join(result.keld_dir, "data.files")
    with open(result.args["file_ini"]) as f:
        text = f.read()
    assert "fixed.effect0000000001" in text and "fixed.effect0000000002" in text
    assert "fixed.effect0000000003" not in text
    assert sorted(f for f in os.listdir(data) if f.startswith("fixed-")) == ["fixed-1.dat", "fixed-2.dat"]


# -- interruption --------------------------------------------------------------------------

def test_interrupt_stops_the_engine_and_still_cleans_up(api, fit, tmp_path, run_parent):
    import signal
    import threading

    pid_file = tmp_path / "child.pid"
    engine = tmp_path / "slow-keld"
    engine.write_text(f"#!/bin/sh\nsleep 60 &\necho $! > {pid_file}\nwait\n")
    engine.chmod(0o755)
    before = {k: os.environ.get(k) for k in CONTROLLED}
    stop = threading.Event()

    def interrupt_once_the_engine_runs():
        # On a loaded machine the run may take a while to reach the engine: wait for it.
        while not stop.is_set() and not (pid_file.exists() and pid_file.read_text().strip()):
            stop.wait(0.05)
        if not stop.is_set():
            os.kill(os.getpid(), signal.SIGINT)

    interrupter = threading.Thread(target=interrupt_once_the_engine_runs, daemon=True)
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            fit(keld_call=str(engine))
    finally:
        stop.set()
        interrupter.join()
    # The engine's own child gets the signal with its process group; on a loaded machine it may
    # take a moment to end after that.
    child = int(pid_file.read_text())
    status = f"/proc/{child}/status"

    def ended():
        try:
            with open(status) as f:
                return "zombie" in f.read()
        except FileNotFoundError:
            return True

    deadline = time.monotonic() + 10
    while not ended() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert ended()
    assert leftovers(run_parent) == []
    assert {k: os.environ.get(k) for k in CONTROLLED} == before


# -- errors of the preparation services, wrapped -------------------------------------------

def _raise(error):
    def service(*args, **kwargs):
        raise error

    return service


@pytest.mark.parametrize("service, error, message", [
    ("_prepare_coxph_flow", KeyError("time"), "Failed to prepare Cox PH hazard flow: 'time'"),
    ("_prepare_coxph_flow", ValueError("bad"), "Failed to prepare Cox PH hazard flow: bad"),
    ("_expand_gcpo_from_df", ValueError("gcpo weights length 3"),
     "Failed to expand control.compute.control_gcpo: gcpo weights length 3"),
    ("_expand_predictor_cross", ValueError("control.predictor['cross'] column 'g' has length 2, expected 6 (n+m)."),
     "Failed to expand control.predictor['cross']: control.predictor['cross'] column 'g' has length 2, "
     "expected 6 (n+m)."),
])
def test_preparation_errors_are_wrapped(api, fit, monkeypatch, run_parent, service, error, message):
    monkeypatch.setattr(api, service, _raise(error))
    with pytest.raises(api.VelmorError) as info:
        fit(control={"predictor": {"cross": "g"}})
    assert str(info.value) == message
    assert leftovers(run_parent) == []


def test_velmor_errors_of_the_cox_step_pass_unchanged(api, fit, monkeypatch):
    monkeypatch.setattr(api, "_prepare_coxph_flow", _raise(api.VelmorError("Cox PH hazard flow requires ...")))
    with pytest.raises(api.VelmorError, match=r"^Cox PH hazard flow requires \.\.\.$"):
        fit()


@pytest.mark.parametrize("data, model, message", [
    ({"y": [], "x": []}, {"response": "y"}, "No data rows to fit."),
    ({"y": [1.0, 2.0, 3.0], "x": [1.0, 2.0, 3.0]}, {"response": "y", "predictor": {"A": np.eye(2, 3)}},
     "Length of response (len=3) must equal rows of A (m=2)."),
])
def test_input_checks(api, fit, data, model, message):
    with pytest.raises(api.VelmorError) as info:
        fit(data=pd.DataFrame(data), model=model)
    assert str(info.value) == message


# -- problem section -----------------------------------------------------------------------

@pytest.mark.parametrize("compute, expected", [
    ({}, {"po": False, "likelihood_info": None, "internal_opt": None, "config": False, "graph": False}),
    ({"po": False, "waic": True}, {"po": True}),
    ({"likelihood.info": 1}, {"likelihood_info": True}),
    ({"internal_opt": 0, "save_memory": "yes"}, {"internal_opt": False, "save_memory": True}),
    ({"config": "yes", "graph": "yes"}, {"config": "yes", "graph": True}),
])
def test_problem_section_flags(api, fit, monkeypatch, compute, expected):
    seen = {}
    writer = api.problem_section

    def recording(**kwargs):
        seen.update(kwargs)
        return writer(**kwargs)

    monkeypatch.setattr(api, "problem_section", recording)
    quantiles = [0.1, 0.9]
    fit(dry_run=True, control={"compute": compute}, quantiles=quantiles)
    assert {k: seen[k] for k in expected} == expected
    assert seen["quantiles"] == quantiles and seen["quantiles"] is not quantiles
    assert seen["result_dir"].endswith("results.files-%10.10d")


def test_reference_run_names_the_fixed_effect_files(api, fit, monkeypatch):
    monkeypatch.setattr(api, "_parse_reference_model_ini",
                        lambda path: {"data": {}, "predictor": {"offset": "offset-42.dat"}, "fixed": ["old-a.dat"],
                                      "random": []})
    result = fit(dry_run=True, keep=True)
    names = sorted(os.listdir(os.path.join(result.keld_dir, "data.files")))
    assert {"old-a.dat", "fixed-2.dat", "offset-42.dat"} <= set(names)
    assert "fixed-1.dat" not in names
