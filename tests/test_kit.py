"""The binding kit's calling conventions, through the test module velmor._testkit."""

import collections
import gc
import inspect
import json
import os
import pickle
import subprocess
import sys
import warnings

import numpy as np
import pytest

import velmor
import velmor._testkit as kit


class StrSub(str):
    pass


def message(fn, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    return str(info.value), getattr(info.value, "__notes__", [])


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, "keywords_only() needs keyword-only argument model"),
        ((), {"model": {}}, "keywords_only() needs keyword-only argument family"),
        ((1, 2), {"model": {}, "family": "x"}, "keywords_only() takes exactly 0 positional arguments (2 given)"),
        ((1,), {"bogus": 1}, "keywords_only() takes exactly 0 positional arguments (1 given)"),
        ((), {"model": {}, "formula": 1}, "keywords_only() got an unexpected keyword argument 'formula'"),
        ((), {"model": None, "family": 1}, "Argument 'model' has incorrect type (expected dict, got NoneType)"),
        ((), {"model": [], "family": 1}, "Argument 'model' has incorrect type (expected dict, got list)"),
        ((), {"model": {}, "family": 1, "quantiles": (0.5,)},
         "Argument 'quantiles' has incorrect type (expected list, got tuple)"),
        ((), {"model": {}, "family": 1, "keld_mode": None},
         "Argument 'keld_mode' has incorrect type (expected str, got NoneType)"),
        ((), {"model": 1, "family": 1, "keld_mode": None},
         "Argument 'model' has incorrect type (expected dict, got int)"),
        ((), {"model": {}, "family": 1, "control": []},
         "Argument 'control' has incorrect type (expected dict, got list)"),
    ],
)
def test_keyword_only_errors(args, kwargs, expected):
    assert message(kit.keywords_only, *args, **kwargs)[0] == expected


@pytest.mark.parametrize(
    "value, expected_type",
    [(collections.OrderedDict(), "collections.OrderedDict"), (collections.defaultdict(list), "collections.defaultdict")],
)
def test_subclass_refused_with_note(value, expected_type):
    text, notes = message(kit.keywords_only, model=value, family=1)
    assert text == f"Argument 'model' has incorrect type (expected dict, got {expected_type})"
    assert notes and "ubclasses" in notes[0]
    text, notes = message(kit.keywords_only, model={}, family=1, keld_mode=StrSub("x"))
    assert text == "Argument 'keld_mode' has incorrect type (expected str, got StrSub)" and notes


def test_flags_defaults_and_pass_through():
    got = kit.keywords_only(model={}, family=None, verbose="", control=None, silent=True)
    assert got["verbose"] is False and got["silent"] is True and got["control"] is None
    assert kit.keywords_only(model={}, family=1, verbose="yes")["verbose"] is True
    assert kit.keywords_only(model={}, family=1, verbose=None)["verbose"] is False
    # One default list, made once and shared by every call, as the interpreter does.
    first = kit.keywords_only(model={}, family=1)["quantiles"]
    assert first == [0.025, 0.5, 0.975] and first is kit.keywords_only(model={}, family=2)["quantiles"]


def test_truth_test_errors_propagate():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError):
        kit.keywords_only(model={}, family=1, verbose=Bad())


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, "positional() takes at least 2 positional arguments (0 given)"),
        ((1,), {}, "positional() takes at least 2 positional arguments (1 given)"),
        ((1, 2, 3, 4, 5), {}, "positional() takes at most 4 positional arguments (5 given)"),
        ((), {"count": 3}, "positional() takes at least 2 positional arguments (0 given)"),
        ((1, 2), {"f": 3}, "positional() got multiple values for keyword argument 'f'"),
        ((1, "3"), {}, "Argument 'count' has incorrect type (expected int, got str)"),
        ((1, None), {}, "Argument 'count' has incorrect type (expected int, got NoneType)"),
        ((1, 1j), {}, "Argument 'count' has incorrect type (expected int, got complex)"),
        ((1, 2, "s"), {}, "must be real number, not str"),
        ((1, 2, None), {}, "must be real number, not NoneType"),
        ((1, 2), {"path": b"x"}, "Argument 'path' has incorrect type (expected str, got bytes)"),
        ((1, "x"), {"path": 1}, "Argument 'count' has incorrect type (expected int, got str)"),
    ],
)
def test_positional_errors(args, kwargs, expected):
    assert message(kit.positional, *args, **kwargs)[0] == expected


@pytest.mark.parametrize(
    "count, expected", [(2, 2), (2.9, 2), (-2.9, -2), (True, 1), (np.int64(7), 7), (np.float64(3.5), 3)]
)
def test_integer_conversion_truncates(count, expected):
    got = kit.positional(None, count)["count"]
    assert got == expected and type(got) is int


def test_integer_conversion_of_nan_raises_value_error():
    with pytest.raises(ValueError):
        kit.positional(None, float("nan"))


def test_variadic_binding():
    assert kit.variadic(1, 2, 3, opt=4, z=5) == {"first": 1, "args": (2, 3), "opt": 4, "kwargs": {"z": 5}}
    assert kit.variadic(first=1) == {"first": 1, "args": (), "opt": None, "kwargs": {}}
    assert message(kit.variadic)[0] == "variadic() takes at least 1 positional argument (0 given)"
    assert message(kit.variadic, 1, first=2)[0] == "variadic() got multiple values for keyword argument 'first'"


def test_introspection():
    f = kit.keywords_only
    assert (f.__name__, f.__qualname__, f.__module__) == ("keywords_only", "keywords_only", "velmor._testkit")
    assert f.__doc__.startswith("Keyword-only parameters")
    assert f.__defaults__ is None
    assert f.__kwdefaults__ == {"quantiles": [0.025, 0.5, 0.975], "control": None, "verbose": False,
                                "keld_mode": "compact", "silent": 0}
    sig = inspect.signature(f)
    assert list(sig.parameters) == ["model", "family", "quantiles", "control", "verbose", "keld_mode", "silent"]
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in sig.parameters.values())
    assert sig.parameters["model"].annotation is dict
    assert kit.positional.__defaults__ == (1.0, "x")
    assert str(inspect.signature(kit.variadic)) == "(first, *args, opt=None, **kwargs)"
    assert kit.late.__doc__.startswith("Calls the module-level name")
    assert kit.helper.__doc__ is None


def test_late_binding(monkeypatch):
    assert kit.late(3) == ("helper", 3)
    monkeypatch.setattr(kit, "helper", lambda x: ("replaced", x))
    assert kit.late(3) == ("replaced", 3)
    monkeypatch.delattr(kit, "helper")
    with pytest.raises(NameError, match="name 'helper' is not defined"):
        kit.late(3)


@pytest.mark.parametrize(
    "x, expected",
    [(0.1, ("0.1", "0.1")), (float("nan"), ("nan", "nan")), (1e-5, ("1e-05", "1e-05")),
     (-0.0, ("-0.0", "-0")), (1234567.0, ("1234567.0", "1.23457e+06")), (float("-inf"), ("-inf", "-inf"))],
)
def test_interpreter_text_forms(x, expected):
    assert kit.texts(x)[:2] == expected


def test_warnings_and_printing(capsys):
    with pytest.warns(UserWarning, match="^careful$"):
        kit.warn_and_print("careful")
    out, err = capsys.readouterr()
    assert out == "out: careful\n" and err == "err: careful\n"


def test_exception_class_and_chaining():
    assert issubclass(kit.KitError, RuntimeError)
    assert kit.KitError.__module__ == "velmor._testkit" and kit.KitError.__doc__ == "An error of the kit."
    with pytest.raises(kit.KitError, match="not a number: 'abc'") as info:
        kit.chained("abc")
    assert isinstance(info.value.__cause__, ValueError)
    assert kit.chained("42") == 42


def test_classes_and_methods():
    r = kit.Record(5)
    assert (r.twice(), r.twice(extra=1), r.value) == (10, 11, 5)
    assert kit.Record.twice.__qualname__ == "Record.twice"
    assert kit.Record.__module__ == "velmor._testkit" and kit.Record.__doc__.startswith("A record")
    assert message(r.twice, 1)[0] == "twice() takes exactly 1 positional argument (2 given)"
    with pytest.raises(AttributeError):
        r.value = 3


def test_functions_pickle_by_name_and_are_collected():
    assert pickle.loads(pickle.dumps(kit.positional)) is kit.positional
    kit.positional.custom = 1  # functions carry a __dict__
    assert kit.positional.custom == 1
    del kit.positional.custom
    gc.collect()


@pytest.mark.parametrize(
    "kind, error, text",
    [
        ("value", ValueError, "value went wrong"),
        ("format", ValueError, "format went wrong"),
        ("type", TypeError, "type went wrong"),
        ("index", IndexError, "index went wrong"),
        ("overflow", OverflowError, "overflow went wrong"),
        ("os", FileNotFoundError, "[Errno 2] No such file or directory: 'no/such/file'"),
        ("os-text", OSError, "[Errno 5] short write: 'out.bin'"),
    ],
)
def test_core_errors_become_the_interpreters(kind, error, text):
    with pytest.raises(error) as info:
        kit.core_error(kind)
    assert type(info.value) is error and str(info.value) == text


def test_set_kind():
    assert kit.member(1, {1, 2}) is True
    assert message(kit.member, 1, frozenset())[0] == "Argument 'allowed' has incorrect type (expected set, got frozenset)"
    assert message(kit.member, 1, type("S", (set,), {})())[1]


@pytest.mark.parametrize(
    "path, expected", [("a/é", "a/é".encode()), (b"raw\xff", b"raw\xff"), ("s\udcff", b"s\xff")]
)
def test_fs_path_follows_fsencode(path, expected, tmp_path):
    import os
    import pathlib

    assert kit.fs_path(path) == expected == os.fsencode(path)
    assert kit.fs_path(pathlib.Path("x") / "y") == b"x/y"
    assert message(kit.fs_path, 3)[0] == "expected str, bytes or os.PathLike object, not int"


def test_results_read_only_and_imports():
    arr = kit.frozen_range(3)
    assert arr.tolist() == [0.0, 1.0, 2.0] and not arr.flags.writeable
    assert kit.optional("no_such_module_anywhere") is None and kit.optional("math").__name__ == "math"
    assert kit.pi == 3.141592653589793


def test_own_function_sees_replacement(monkeypatch):
    assert kit.own("helper") is True
    monkeypatch.setattr(kit, "helper", lambda x: x)
    assert kit.own("helper") is False


# -- the end of the program ------------------------------------------------------------------

ENGINE = os.path.join(os.path.dirname(velmor.__file__), "bin", "keld")

# A daemon thread calls one of the package's functions in a loop (each call at least once in the
# main thread first, so that everything is loaded; but the first fit, whose first call loads the
# package's main module on the daemon thread) while the main thread returns: the program ends as a
# plain Python loop would, whatever the thread is doing at that moment.
DAEMON_AT_EXIT = """
import sys, threading, time
import numpy as np, pandas as pd
import velmor, velmor.collect as collect

kind, kept, parent, wait = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
data = pd.DataFrame({"y": [1.0, 2.5, 2.0, 4.0], "x": [0.0, 1.0, 2.0, 3.0]})
calls = {
    "reader": lambda: collect._read_trellan(kept + "/data.files/fixed-1.dat"),
    "collector": lambda: collect.collect_keld_results(kept, allow_parent=False),
    "fit": lambda: velmor.velmor(model={"response": "y", "fixed": ["x"]}, data=data, working_directory=parent),
}
calls["first fit"] = calls["fit"]
call = calls[kind]
if kind != "first fit":
    call()
running = threading.Event()

def loop():
    running.set()
    while True:
        call()

threading.Thread(target=loop, daemon=True).start()
running.wait()
time.sleep(wait)
"""


@pytest.fixture(scope="module")
def kept_run(tmp_path_factory):
    if not os.access(ENGINE, os.X_OK):
        pytest.skip("the bundled engine is not built")
    parent = tmp_path_factory.mktemp("kept")
    fit = velmor.velmor(model={"response": "y", "fixed": ["x"]}, data={"y": [1.0, 2.5, 2.0], "x": [0.0, 1.0, 2.0]},
                        working_directory=str(parent), keep=True)
    assert fit.collector_error is None
    return fit.keld_dir


@pytest.mark.parametrize("wait", [0.2, 0.45])
@pytest.mark.parametrize("kind", ["reader", "collector", "fit", "first fit"])
def test_a_daemon_thread_inside_a_call_lets_the_program_end(kept_run, tmp_path, kind, wait):
    done = subprocess.run([sys.executable, "-c", DAEMON_AT_EXIT, kind, kept_run, str(tmp_path), str(wait)],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")


def run_child(script, *args, timeout=120):
    """Runs `script` in a process group of its own, all of which a timeout ends (the test then fails)."""
    process = subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, start_new_session=True)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, 9)
        process.communicate()
        pytest.fail(f"the program did not end within {timeout} s")
    return process.returncode, out, err


# A worker thread fits queued jobs; an exit hook, registered before the package's first call,
# puts the end in the queue and joins the worker. The program ends after every fit, as a plain
# Python worker would: the hooks run while the interpreter still runs every thread.
WORKER_JOINED_BY_AN_EXIT_HOOK = """
import atexit, json, os, queue, sys, threading, time
import velmor

jobs, parent = int(sys.argv[1]), sys.argv[2]
data = {"y": [1.0, 2.5, 2.0, 4.0], "x": [0.0, 1.0, 2.0, 3.0]}
todo, done = queue.Queue(), []

def worker():
    while todo.get() is not None:
        fit = velmor.velmor(model={"response": "y", "fixed": ["x"]}, data=data, working_directory=parent)
        done.append(float(fit.summary_fixed["mean"].iloc[0]))

thread = threading.Thread(target=worker, daemon=True)
thread.start()

@atexit.register
def stop():
    todo.put(None)
    thread.join()
    print(json.dumps({"done": len(done), "left": os.listdir(parent)}))

for job in range(jobs):
    todo.put(job)
while not done:  # the first fit has loaded the package
    time.sleep(0.01)
"""


@pytest.mark.parametrize("attempt", range(3))
@pytest.mark.parametrize("jobs", [2, 4])
def test_an_exit_hook_that_joins_a_fitting_worker_ends_after_every_fit(tmp_path, jobs, attempt):
    if not os.access(ENGINE, os.X_OK):
        pytest.skip("the bundled engine is not built")
    code, out, err = run_child(WORKER_JOINED_BY_AN_EXIT_HOOK, str(jobs), str(tmp_path))
    assert code == 0, err
    assert json.loads(out.splitlines()[-1]) == {"done": jobs, "left": []}


# A daemon thread calls, in a loop, a function of the package that runs the caller's code, while
# the main thread returns once the thread is inside that code. The code works in the
# interpreter and waits in turns, for longer than the program takes to end (and longer than any
# wait at the end would be), so the interpreter ends the thread inside it, wherever it asks for
# the interpreter lock back; the program ends as a plain Python loop would.
DAEMON_IN_CALLERS_CODE = """
import sys, threading, time
import numpy as np

kind = sys.argv[1]
inside = threading.Event()

def busy(*_):
    inside.set()
    end = time.monotonic() + 8.0
    while time.monotonic() < end:
        sum(range(200))
        time.sleep(0.0005)
    return np.zeros(1)

def call():
    if kind == "mclapply":
        from velmor.utils import keld_mclapply
        keld_mclapply(busy, range(3), parallel=False)
    elif kind == "eval expression":
        from velmor.utils import keld_eval
        keld_eval("busy()", {"busy": busy})
    elif kind == "eval statements":
        from velmor.utils import keld_eval
        keld_eval("x = busy()", {"busy": busy})
    elif kind == "source2function":
        from velmor.utils import keld_source2function
        keld_source2function("import __main__<<NEWLINE>>__main__.busy()<<NEWLINE>>def f(x):<<NEWLINE>>    return x")
    else:
        from velmor.pure import marginal_utils
        grid = np.linspace(-3.0, 3.0, 50)
        marginal = np.column_stack([grid, np.exp(-grid ** 2 / 2)])
        getattr(marginal_utils, kind)(busy, marginal)

def loop():
    while True:
        call()

threading.Thread(target=loop, daemon=True).start()
inside.wait()
time.sleep(0.2)
"""


@pytest.mark.parametrize("attempt", range(3))
@pytest.mark.parametrize("kind", ["mclapply", "eval expression", "eval statements", "source2function",
                                  "keld_tmarginal", "keld_emarginal"])
def test_a_daemon_thread_in_the_callers_code_inside_a_call_lets_the_program_end(kind, attempt):
    assert run_child(DAEMON_IN_CALLERS_CODE, kind) == (0, "", "")
