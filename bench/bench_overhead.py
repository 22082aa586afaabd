"""What a small fit costs beyond the engine: velmor(...) on a 200-row gaussian model with one
covariate and an iid effect of 10 levels, beside the engine alone on a kept copy of the same run
directory, and where the difference goes.

Both are timed in turn in the same run (the median of 15 calls each). The engine alone is the
bundled engine started directly (no shell) with the run's command line and environment, on a
fresh copy of a run directory that a dry run with keep=True wrote, so that every run finds the
same files. The breakdown comes from a second series of calls in which the names the driver
looks up when it calls them are replaced by timers: the module-level writers and run-directory
helpers of velmor._api, its subprocess and shutil, and velmor.collect.collect_keld_results.
Each span of time goes to the outermost timer open at the moment, so nothing counts twice:

  engine start       the engine's process from start to exit, less the engine alone
  writing            Model.ini, the data files and the environment file
  run directory      the run directory and its data directory made
  removal            the run directory removed after the run
  collection         collect_keld_results
  other              everything else: checks, normalisation, design, the result

Last come the floors inside that overhead, each timed in a series of its own after the calls
above (the median per call): what the file system and the process start cost for the work that the run's contract
fixes, whoever does it. Removing a copy of a finished run directory (the clean-up must remove it
with shutil.rmtree), starting the shell in a session of its own beyond starting the engine
directly (the engine is started through the shell), creating the run directory and its data
directory, and listing the places where an earlier run is looked for (the parent directory and
its parent, and VELMOR_REFERENCE_ROOT when set).
"""

import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import types

import numpy as np
import pandas as pd

import velmor
import velmor._api as api
import velmor.collect as collect

CALLS = 15
MODEL = {"response": "y", "fixed": ["x"], "random": [{"id": "g", "model": "iid"}]}

WRITING = [
    "problem_section", "data_section", "predictor_section", "linear_section", "ffield_section",
    "keld_section", "mode_section", "expert_section", "lincomb_section", "update_section",
    "lp_scale_section", "pardiso_section", "numa_section", "stiles_section", "taucs_section",
    "write_trellan_file", "_create_data_file", "_write_offset_file", "_write_environment_file",
]
RUN_DIRECTORY = ["_resolve_work_parent", "_ensure_workdir", "_mk_subdirs"]
AREAS = ["engine start", "writing", "run directory", "removal", "collection", "other"]


def make_data():
    rng = np.random.default_rng(1)
    g = np.repeat(np.arange(1, 11), 20)
    x = rng.normal(size=200)
    y = 1.0 + 0.5 * x + rng.normal(scale=0.5, size=10)[g - 1] + rng.normal(scale=0.3, size=200)
    return pd.DataFrame({"y": y, "x": x, "g": g})


class Areas:
    """Timers that give each span of time to the outermost one open."""

    def __init__(self):
        self.spent = dict.fromkeys(AREAS + ["engine process"], 0.0)
        self.open = None

    def timed(self, area, fn):
        def wrapper(*args, **kwargs):
            if self.open is not None:
                return fn(*args, **kwargs)
            self.open = area
            t = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.spent[area] += time.perf_counter() - t
                self.open = None
        return wrapper


class TimedProcess:
    """subprocess.Popen whose life from start to the end of wait() is timed."""

    def __init__(self, areas):
        self.areas = areas

    def __call__(self, *args, **kwargs):
        t = time.perf_counter()
        process = subprocess.Popen(*args, **kwargs)
        wait = process.wait

        def timed_wait(*a, **k):
            try:
                return wait(*a, **k)
            finally:
                self.areas.spent["engine process"] += time.perf_counter() - t

        process.wait = timed_wait
        return process


def replaced(areas):
    """The replacements of the names the driver looks up, and their originals, as (owner, name, value)."""
    out = []
    for name in WRITING:
        out.append((api, name, areas.timed("writing", getattr(api, name))))
    for name in RUN_DIRECTORY:
        out.append((api, name, areas.timed("run directory", getattr(api, name))))
    out.append((api, "shutil", types.SimpleNamespace(rmtree=areas.timed("removal", shutil.rmtree))))
    out.append((api, "subprocess", types.SimpleNamespace(Popen=TimedProcess(areas))))
    out.append((collect, "collect_keld_results", areas.timed("collection", collect.collect_keld_results)))
    return out


def fit(data, parent, **kwargs):
    return velmor.velmor(model=MODEL, family="gaussian", data=data, working_directory=parent, **kwargs)


def engine_alone(source, scratch, argv, env):
    """One run of the engine on a fresh copy of the kept run directory; returns its time."""
    target = os.path.join(scratch, "run")
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(source, target)
    args = [a.replace(source, target) for a in argv]
    with open(os.path.join(target, "Logfile.txt"), "w") as log:
        t = time.perf_counter()
        rc = subprocess.call(args, stdout=log, stderr=log, env=env)
        spent = time.perf_counter() - t
    if rc != 0:
        raise RuntimeError(f"the engine failed on the kept run directory ({rc})")
    return spent


def engine_command(data, parent):
    """The argv and environment of the engine on a kept dry-run directory."""
    kept = fit(data, parent, keep=True)
    argv = shlex.split(kept.call)
    shutil.rmtree(kept.keld_dir)
    dry = fit(data, parent, keep=True, dry_run=True)
    env = dict(os.environ)
    with open(os.path.join(dry.keld_dir, "environment")) as f:
        for line in f:
            name, _, value = line.removeprefix("export ").rstrip("\n").partition("=")
            env[name] = value.strip("'")
    argv[-1] = os.path.join(dry.keld_dir, "Model.ini")
    return dry.keld_dir, argv, env


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


class Floors:
    """The file-system and process-start work that the run's contract fixes, timed one by one."""

    NAMES = ["removal", "engine start", "run directory", "reference search"]

    def __init__(self, parent, scratch, finished):
        self.parent, self.scratch, self.finished = parent, scratch, finished
        self.true = shutil.which("true")
        self.spent = {name: [] for name in self.NAMES}

    def removal(self):
        copy = os.path.join(self.scratch, "finished")
        shutil.copytree(self.finished, copy)
        return timed(lambda: shutil.rmtree(copy, ignore_errors=True))

    def engine_start(self):
        through_shell = timed(lambda: subprocess.Popen("exec " + self.true, shell=True, start_new_session=True).wait())
        directly = timed(lambda: subprocess.Popen([self.true]).wait())
        return through_shell - directly

    def run_directory(self):
        run = os.path.join(self.parent, "keld.model-floor")
        spent = timed(lambda: (os.mkdir(run), os.mkdir(os.path.join(run, "data.files"))))
        shutil.rmtree(run)
        return spent

    def reference_search(self):
        roots = [self.parent, os.path.dirname(self.parent), os.environ.get("VELMOR_REFERENCE_ROOT")]
        return timed(lambda: [os.listdir(root) for root in roots if root and os.path.isdir(root)])

    def measure(self, calls):
        # One series per floor: the copies that the removal series makes would otherwise load
        # the disk under the others.
        for name in self.NAMES:
            for _ in range(calls):
                self.spent[name].append(getattr(self, name.replace(" ", "_"))())

    def median(self, name):
        return statistics.median(self.spent[name])


def main():
    data = make_data()
    # The runs go to a directory of their own, as a project's runs do: the search for an earlier
    # run lists it and its parent, here a fresh directory rather than the system's temporary
    # directory, whose size varies from machine to machine.
    with tempfile.TemporaryDirectory() as top:
        parent, scratch = os.path.join(top, "runs"), os.path.join(top, "scratch")
        os.mkdir(parent)
        os.mkdir(scratch)
        source, argv, env = engine_command(data, parent)
        finished = fit(data, scratch, keep=True).keld_dir
        floors = Floors(parent, scratch, finished)
        fit(data, parent)  # the first call of a process also loads the collector
        ours, engine = [], []
        for _ in range(CALLS):
            t = time.perf_counter()
            result = fit(data, parent)
            ours.append(time.perf_counter() - t)
            engine.append(engine_alone(source, scratch, argv, env))
        assert result.summary_fixed.shape[0] == 2 and result.collector_error is None
        velmor_ms, engine_ms = statistics.median(ours) * 1e3, statistics.median(engine) * 1e3
        print(f"velmor(...), 200 rows, 1 covariate, iid of 10    {velmor_ms:8.1f} ms   (median of {CALLS})")
        print(f"the engine alone on a kept copy of its directory  {engine_ms:8.1f} ms   (median of {CALLS})")
        print(f"overhead                                          {velmor_ms - engine_ms:8.1f} ms   "
              f"ratio {velmor_ms / engine_ms:5.2f}")

        per_call = {area: [] for area in AREAS}
        for _ in range(CALLS):
            areas = Areas()
            saved = [(owner, name, getattr(owner, name)) for owner, name, _ in replaced(areas)]
            for owner, name, value in replaced(areas):
                setattr(owner, name, value)
            try:
                t = time.perf_counter()
                fit(data, parent)
                total = time.perf_counter() - t
            finally:
                for owner, name, value in saved:
                    setattr(owner, name, value)
            spent = areas.spent
            spent["engine start"] = spent.pop("engine process") - statistics.median(engine)
            spent["other"] = total - sum(spent[a] for a in AREAS if a != "other") - statistics.median(engine)
            for area in AREAS:
                per_call[area].append(spent[area])
        print("\nwhere the overhead goes (median per call):")
        for area in AREAS:
            print(f"  {area:<16} {statistics.median(per_call[area]) * 1e3:8.1f} ms")

        what = {
            "removal": "shutil.rmtree of a copy of a finished run directory",
            "engine start": "the shell in its own session, beyond the engine started directly",
            "run directory": "os.mkdir of the run directory and its data directory",
            "reference search": "os.listdir of the places searched for an earlier run",
        }
        floors.measure(CALLS)
        print("\nfloors within the overhead (median per call):")
        for name in Floors.NAMES:
            print(f"  {name:<16} {floors.median(name) * 1e3:8.1f} ms   {what[name]}")
        rest = velmor_ms - engine_ms - sum(floors.median(name) for name in Floors.NAMES) * 1e3
        print(f"overhead less these floors                        {rest:8.1f} ms")


if __name__ == "__main__":
    sys.exit(main())
