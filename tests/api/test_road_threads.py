"""Through velmor(...) from several threads at once: the controlled environment variables are
one for the whole process, so the runs share them. Every engine starts with the settings of a
run, no start fails while another run changes the environment, and when the last run has ended
the caller's own values are back. Runs that share a parent directory never take one directory or
fail on one another's files, and a process forked while threads fit fits as well."""

import importlib
import json
import os
import signal
import subprocess
import sys
import threading
import time
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

import velmor

ENGINE = os.path.join(os.path.dirname(velmor.__file__), "bin", "keld")
pytestmark = pytest.mark.skipif(not os.access(ENGINE, os.X_OK), reason="the bundled engine is not built")

THREADS, FITS = 4, 12
CONTROLLED = ["OMP_NUM_THREADS", "OMP_SCHEDULE", "OMP_MAX_ACTIVE_LEVELS", "MIMALLOC_ARENA_EAGER_COMMIT",
              "MIMALLOC_PURGE_DELAY", "MIMALLOC_PURGE_DECOMMITS", "MIMALLOC_SHOW_STATS", "MIMALLOC_VERBOSE",
              "MIMALLOC_SHOW_ERRORS", "MALLOC_CONF", "TSAN_OPTIONS"]
TAU, PRIOR = 4.0, 0.01


def fit_and_check(seed, parent):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=20)
    y = 2.0 + x + rng.normal(size=20) / 2.0
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a retried crash would be a warning
        result = velmor.velmor(model={"response": "y", "fixed": ["x"]}, family="gaussian",
                               data=pd.DataFrame({"y": y, "x": x}), working_directory=str(parent), keep=True,
                               control={"fixed": {"prec": PRIOR, "prec_intercept": PRIOR},
                                        "family": {"hyper": {"prec": {"initial": np.log(TAU), "fixed": True}}}})
    X = np.column_stack([np.ones(20), x])
    covariance = np.linalg.inv(TAU * X.T @ X + PRIOR * np.eye(2))
    np.testing.assert_allclose(result.summary_fixed["mean"], covariance @ (TAU * X.T @ y), atol=1e-8)
    return result


def environment_of(result):
    with open(os.path.join(result.keld_dir, "environment"), encoding="utf-8") as f:
        return f.read()


def test_fits_from_several_threads_share_the_controlled_environment(tmp_path, monkeypatch):
    monkeypatch.setenv("OMP_NUM_THREADS", "3")
    monkeypatch.delenv("MIMALLOC_PURGE_DELAY", raising=False)
    barrier = threading.Barrier(THREADS)

    def work(k):
        barrier.wait()
        return [environment_of(fit_and_check(k * FITS + j, tmp_path / f"t{k}")) for j in range(FITS)]

    with ThreadPoolExecutor(THREADS) as pool:
        files = [text for texts in pool.map(work, range(THREADS)) for text in texts]
    assert len(files) == THREADS * FITS
    # Each engine ran with the run's settings, and the caller's values are back after the last run.
    assert all("export MIMALLOC_PURGE_DELAY='-1'" in text and "OMP_NUM_THREADS" not in text for text in files)
    assert os.environ["OMP_NUM_THREADS"] == "3"
    assert "MIMALLOC_PURGE_DELAY" not in os.environ



def test_kept_fits_from_several_threads_in_one_directory(tmp_path):
    # Threads that find the same name free at once each claim a directory of their own, and each
    # run is collected to its own answer.
    with ThreadPoolExecutor(8) as pool:
        kept = [result.keld_dir for result in pool.map(lambda seed: fit_and_check(seed, tmp_path), range(16))]
    assert len(set(kept)) == 16 and {os.path.dirname(d) for d in kept} == {str(tmp_path.resolve())}


def test_throw_away_fits_from_several_threads_in_one_directory(tmp_path):
    # Each fit finds another thread's run as its reference, which may be removed while it is read.
    data = {"y": [0.5, 1.0, 2.0, 1.5], "x": [0.0, 1.0, 2.0, 3.0]}

    def work(k):
        for _ in range(50):
            velmor.velmor(model={"response": "y", "fixed": ["x"]}, data=data, working_directory=str(tmp_path),
                          dry_run=True)

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with ThreadPoolExecutor(8) as pool:
            list(pool.map(work, range(8)))
    assert os.listdir(tmp_path) == []


def run_script(script, *args, timeout=120):
    """Runs `script` in a process group of its own, all of which a timeout ends."""
    process = subprocess.Popen([sys.executable, "-u", "-c", script, *args], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise
    return process.returncode, out, err


# Eight threads fit in a loop while the main thread forks ten times (and then maps fits over a
# pool of forked workers): every child fits the right answer, starting and ending with the
# parent's own environment. A child that does not end in time is stopped and counts as failed.
FORKS_WHILE_THREADS_FIT = """
import json, os, sys, threading, time
import numpy as np, pandas as pd
import velmor
from velmor.utils import keld_mclapply

parent = sys.argv[1]
rng = np.random.default_rng(1)
x = rng.normal(size=20)
y = 2.0 + x + rng.normal(size=20) / 2.0
X = np.column_stack([np.ones(20), x])
expected = np.linalg.solve(4.0 * X.T @ X + 0.01 * np.eye(2), 4.0 * X.T @ y)
control = {"fixed": {"prec": 0.01, "prec_intercept": 0.01},
           "family": {"hyper": {"prec": {"initial": np.log(4.0), "fixed": True}}}}

def right(_=None):
    fit = velmor.velmor(model={"response": "y", "fixed": ["x"]}, data=pd.DataFrame({"y": y, "x": x}),
                        working_directory=parent, control=control)
    return bool(np.allclose(fit.summary_fixed["mean"], expected, atol=1e-8))

def own_environment():
    return os.environ.get("OMP_NUM_THREADS") == "3" and "MIMALLOC_PURGE_DELAY" not in os.environ

os.environ["OMP_NUM_THREADS"] = "3"
os.environ.pop("MIMALLOC_PURGE_DELAY", None)
assert right() and own_environment()
stop, wrong = threading.Event(), []

def loop():
    while not stop.is_set():
        if not right():
            wrong.append(1)

threads = [threading.Thread(target=loop) for _ in range(8)]
for thread in threads:
    thread.start()
children = []
for _ in range(10):
    time.sleep(0.05)
    pid = os.fork()
    if pid == 0:
        ok = own_environment() and right() and own_environment()
        os._exit(0 if ok else 1)
    deadline = time.monotonic() + 15
    while not os.waitpid(pid, os.WNOHANG)[0] and time.monotonic() < deadline:
        time.sleep(0.01)
    if time.monotonic() >= deadline:
        os.kill(pid, 9)
        children.append("hung")
        os.waitpid(pid, 0)
    else:
        children.append(0)
pooled = keld_mclapply(right, range(3), mc_cores=2)
stop.set()
for thread in threads:
    thread.join()
print(json.dumps({"children": children, "pooled": pooled, "wrong": len(wrong), "own": own_environment()}))
"""


def test_forks_while_threads_fit(tmp_path):
    code, out, err = run_script(FORKS_WHILE_THREADS_FIT, str(tmp_path), timeout=240)
    assert code == 0, err
    seen = json.loads(out.splitlines()[-1])
    assert seen == {"children": [0] * 10, "pooled": [True] * 3, "wrong": 0, "own": True}


# The first calls of a process, from two threads at once, print the announcement once.
FIRST_CALLS = """
import sys, threading
import velmor._api as api

for _ in range(20):
    api._ANNOUNCED = False
    barrier = threading.Barrier(2)

    def first():
        barrier.wait()
        api.velmor(model={"response": "y"}, data={"y": [0.5, 1.0]}, dry_run=True, working_directory=sys.argv[1])

    threads = [threading.Thread(target=first) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
"""


def test_the_first_calls_from_two_threads_announce_once_per_start(tmp_path):
    code, out, err = run_script(FIRST_CALLS, str(tmp_path))
    assert code == 0, err
    assert out.splitlines() == ["[Velmor] Running via Python interface (safety gate enabled)."] * 20


# A daemon thread fits with an engine that runs long (a stand-in that records its process id and
# sleeps) while the main thread returns: the program ends at once, as a plain Python loop waiting
# for a child would, quietly, and not after the engine or after a wait for it.
DAEMON_WAITING_FOR_THE_ENGINE = """
import os, sys, threading, time
import velmor

engine, parent = sys.argv[1], sys.argv[2]
data = {"y": [1.0, 2.5, 2.0, 4.0], "x": [0.0, 1.0, 2.0, 3.0]}
velmor.velmor(model={"response": "y", "fixed": ["x"]}, data=data, working_directory=parent, dry_run=True)

def loop():
    while True:
        velmor.velmor(model={"response": "y", "fixed": ["x"]}, data=data, working_directory=parent,
                      keld_call=engine)

threading.Thread(target=loop, daemon=True).start()
while not os.path.exists(engine + ".pid"):
    time.sleep(0.01)
print(time.monotonic())
"""


def test_a_daemon_thread_waiting_for_its_engine_lets_the_program_end_at_once(tmp_path):
    engine = tmp_path / "engine.sh"
    engine.write_text('#!/bin/sh\necho $$ > "$0.pid.tmp"\nmv "$0.pid.tmp" "$0.pid"\nexec sleep 60\n')
    engine.chmod(0o755)
    try:
        code, out, err = run_script(DAEMON_WAITING_FOR_THE_ENGINE, str(engine), str(tmp_path / "runs"))
        ended = time.monotonic()
    finally:
        pid = tmp_path / "engine.sh.pid"
        if pid.exists():
            try:
                os.kill(int(pid.read_text()), signal.SIGKILL)
            except ProcessLookupError:
                pass
    assert (code, err) == (0, "")
    # The end waits for no call in progress on another thread, and certainly not for its engine
    # (60 s); the margin leaves room for a machine busy with other tests.
    assert ended - float(out.splitlines()[-1]) < 30.0


# Threads fit while the main thread forks, with a short switch interval so that forks fall inside
# the steps that hand the controlled variables out to a run and back: every child starts with
# the parent's own environment, whatever the step was doing.
FORKS_WHILE_THE_ENVIRONMENT_CHANGES = """
import json, os, sys, threading, warnings
import velmor

warnings.simplefilter("ignore", DeprecationWarning)  # forks of a process with threads
parent, forks = sys.argv[1], int(sys.argv[2])
data = {"y": [0.5, 1.0, 2.0], "x": [0.0, 1.0, 2.0]}

def fit():
    velmor.velmor(model={"response": "y", "fixed": ["x"]}, data=data, working_directory=parent, dry_run=True)

os.environ["OMP_NUM_THREADS"] = "3"
os.environ.pop("MIMALLOC_PURGE_DELAY", None)
os.environ["MALLOC_CONF"] = "narenas:1"
fit()  # the KELD_ variables, which runs leave set
own = dict(os.environ)
stop = threading.Event()

def loop():
    while not stop.is_set():
        fit()

threads = [threading.Thread(target=loop) for _ in range(2)]
for thread in threads:
    thread.start()
sys.setswitchinterval(1e-6)
changed = 0
for _ in range(forks):
    pid = os.fork()
    if pid == 0:
        os._exit(0 if dict(os.environ) == own else 1)
    changed += os.waitpid(pid, 0)[1] != 0
sys.setswitchinterval(0.005)
stop.set()
for thread in threads:
    thread.join()
print(json.dumps({"changed": changed, "own": dict(os.environ) == own}))
"""


def test_a_fork_while_a_run_changes_the_environment_gives_the_child_the_parents_own(tmp_path):
    code, out, err = run_script(FORKS_WHILE_THE_ENVIRONMENT_CHANGES, str(tmp_path), "200", timeout=240)
    assert code == 0, err
    assert json.loads(out.splitlines()[-1]) == {"changed": 0, "own": True}


# A thread fits with a stand-in engine that records its environment and waits; meanwhile the main
# thread starts workers by exec (multiprocessing's spawn, and forkserver, whose server starts now)
# and a plain child, each reporting the controlled variables; after the fit, the same forkserver
# forks another worker. Prints what each saw, what os.environ showed the caller during the run and
# after it, and the engine's environment.
EXEC_WHILE_A_THREAD_FITS = """
import json, multiprocessing, os, subprocess, sys, threading, time
import velmor

engine, parent = sys.argv[1], sys.argv[2]
names = %r
os.environ["OMP_NUM_THREADS"] = "3"
os.environ.pop("MIMALLOC_PURGE_DELAY", None)
os.environ["MALLOC_CONF"] = "narenas:1"

def controlled():
    return [os.environ.get(name) for name in names]

def fit():
    velmor.velmor(model={"response": "y"}, data={"y": [0.5, 1.0]}, working_directory=parent, keld_call=engine,
                  collect=False)

seen = {"own": controlled()}
thread = threading.Thread(target=fit)
thread.start()
while not os.path.exists(engine + ".env"):
    time.sleep(0.01)
seen["caller during the run"] = controlled()
with multiprocessing.get_context("spawn").Pool(1) as pool:
    seen["spawn"] = pool.map(os.getenv, names)
forkserver = multiprocessing.get_context("forkserver")
with forkserver.Pool(1) as pool:
    seen["forkserver"] = pool.map(os.getenv, names)
child = subprocess.run([sys.executable, "-c", "import json, os, sys; print(json.dumps([os.getenv(n) for n in sys.argv[1:]]))",
                        *names], capture_output=True, text=True, check=True)
seen["subprocess"] = json.loads(child.stdout)
open(engine + ".go", "w").close()
thread.join()
seen["caller after the run"] = controlled()
with forkserver.Pool(1) as pool:
    seen["forkserver after the run"] = pool.map(os.getenv, names)
with open(engine + ".env") as f:
    engine_env = dict(line.rstrip("\\n").split("=", 1) for line in f if "=" in line)
seen["engine"] = [engine_env.get(name) for name in names]
print(json.dumps(seen))
"""


def test_children_started_by_exec_while_a_thread_fits_get_the_callers_values(tmp_path):
    engine = tmp_path / "engine.sh"
    engine.write_text('#!/bin/sh\nenv > "$0.env.tmp"\nmv "$0.env.tmp" "$0.env"\n'
                      'while [ ! -e "$0.go" ]; do sleep 0.01; done\n')
    engine.chmod(0o755)
    code, out, err = run_script(EXEC_WHILE_A_THREAD_FITS % (CONTROLLED,), str(engine), str(tmp_path / "runs"))
    assert code == 0, err
    seen = json.loads(out.splitlines()[-1])
    own = dict(zip(CONTROLLED, [None] * 9 + ["narenas:1", None]), OMP_NUM_THREADS="3")
    run = dict(zip(CONTROLLED, [None] * 3 + list(importlib.import_module("velmor._api")._MIMALLOC_DEFAULTS.values())))
    assert {k: dict(zip(CONTROLLED, v)) for k, v in seen.items()} == {
        "own": own, "caller during the run": run, "spawn": own, "forkserver": own, "subprocess": own,
        "caller after the run": own, "forkserver after the run": own, "engine": run}
