"""Parent and run directories."""

import json
import os
import random
import re
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest


@pytest.mark.parametrize("given", [None, ""])
def test_default_parent_is_the_engines_work_directory(api, monkeypatch, tmp_path, given):
    monkeypatch.setattr(api, "_default_keld_path", lambda: str(tmp_path / "engine"))
    monkeypatch.chdir(tmp_path)
    parent = api._resolve_work_parent(given)
    assert isinstance(parent, Path) and parent == (tmp_path / "engine" / "work").resolve() and parent.is_dir()
    monkeypatch.setattr(api, "_ANNOUNCED", True)
    monkeypatch.setenv("KELD_PATH", "")  # the run sets it; the test's end restores it
    fit = api.velmor(model={"response": "y"}, data={"y": [0.5, 1.0, 2.0]}, working_directory=given, keep=True,
                     dry_run=True, keld_call="keld")
    assert fit.keld_dir == str((tmp_path / "engine" / "work" / "keld.model").resolve())
    assert not (tmp_path / "keld.model").exists()


def test_parent_forms(api, monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.chdir(tmp_path)
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    assert api._resolve_work_parent("~/runs") == (tmp_path / "home" / "runs").resolve()
    assert api._resolve_work_parent("rel/runs") == (tmp_path / "rel" / "runs").resolve()
    assert api._resolve_work_parent(str(tmp_path / "link" / "w")) == (tmp_path / "real" / "w").resolve()


@pytest.mark.parametrize("name", ["w", "\udcff"])  # a name on disk that is not UTF-8
def test_parent_below_a_file(api, tmp_path, name):
    (tmp_path / "f").write_text("")
    given = str(tmp_path / "f" / name)
    with pytest.raises(api.VelmorError) as info:
        api._resolve_work_parent(given)
    assert isinstance(info.value.__cause__, NotADirectoryError)
    assert str(info.value) == f"Failed to prepare Velmor working directory at '{given}': {info.value.__cause__}"


@pytest.mark.parametrize("call", [
    lambda api, p: api._resolve_work_parent(p), lambda api, p: api._ensure_workdir(True, p),
    lambda api, p: api._mk_subdirs(p),
])
def test_paths_must_be_text(api, tmp_path, call):
    with pytest.raises(TypeError, match="'(working_directory|keld_dir)'"):
        call(api, tmp_path)


def test_kept_runs_take_the_smallest_free_number(api, tmp_path):
    names = [os.path.basename(api._ensure_workdir(True, str(tmp_path))) for _ in range(3)]
    assert names == ["keld.model", "keld.model-1", "keld.model-2"]
    (tmp_path / "keld.model-1").rmdir()
    assert api._ensure_workdir(1, str(tmp_path)) == str(tmp_path.resolve() / "keld.model-1")


def test_a_kept_run_takes_the_next_name_when_its_choice_is_taken(api, tmp_path):
    # An entry that the existence test does not see (a dangling link) stands for a name that
    # another run created in between: the run claims the next number instead of failing.
    (tmp_path / "keld.model").symlink_to(tmp_path / "gone")
    assert api._ensure_workdir(True, str(tmp_path)) == str(tmp_path.resolve() / "keld.model-1")


# Two fits without working_directory in a process whose engine directory cannot take "work"; the
# superuser, whom permission bits do not stop, is given the answer an account would get.
UNWRITABLE_ENGINE_DIRECTORY = """
import json, os, sys, warnings
import velmor._api as api

engine = sys.argv[1]
if sys.argv[2] == "read-only" and os.geteuid() == 0:
    access = os.access
    os.access = lambda path, mode, **kw: False if os.fspath(path).startswith(engine) else access(path, mode, **kw)
warnings.simplefilter("always")
with warnings.catch_warnings(record=True) as caught:
    fits = [api.velmor(model={"response": "y"}, data={"y": [0.5, 1.0]}, dry_run=True, keep=True) for _ in range(2)]
print(json.dumps({"dirs": [fit.keld_dir for fit in fits], "warnings": [str(w.message) for w in caught]}))
"""


@pytest.mark.parametrize("obstacle", ["read-only", "work is a file"])
def test_runs_go_to_the_accounts_directory_when_the_engine_directory_cannot_be_written(tmp_path, obstacle):
    engine, tmp = tmp_path / "engine", tmp_path / "tmp"
    engine.mkdir()
    tmp.mkdir()
    if obstacle == "read-only":
        engine.chmod(0o555)
    else:
        (engine / "work").write_text("")
    env = dict(os.environ, KELD_PATH=str(engine), TMPDIR=str(tmp))
    done = subprocess.run([sys.executable, "-c", UNWRITABLE_ENGINE_DIRECTORY, str(engine), obstacle], env=env,
                          capture_output=True, text=True, timeout=120)
    engine.chmod(0o755)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout.splitlines()[-1])
    parent = tmp / f"velmor-{os.getuid()}" / "work"
    assert [os.path.dirname(d) for d in seen["dirs"]] == [str(parent)] * 2 and len(set(seen["dirs"])) == 2
    assert seen["warnings"] == [f"The engine's run directory '{engine / 'work'}' cannot be created or written; runs go "
                                f"to '{parent}' instead. Pass working_directory to choose the parent of run "
                                "directories."]
    assert stat.S_IMODE(os.stat(parent.parent).st_mode) == 0o700


def test_the_accounts_directory_must_be_private(api, monkeypatch, tmp_path):
    # A directory of that name that others may write to (made by another account to catch the
    # runs' files) is refused, not used.
    (tmp_path / "engine").mkdir()
    (tmp_path / "engine" / "work").write_text("")
    monkeypatch.setattr(api, "_default_keld_path", lambda: str(tmp_path / "engine"))
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    shared = tmp_path / f"velmor-{os.getuid()}"
    shared.mkdir()
    shared.chmod(0o777)
    with pytest.raises(api.VelmorError, match=r"^Failed to prepare Velmor working directory at '.*': it is not a "
                                              r"private directory of this account; pass working_directory"):
        api._resolve_work_parent(None)
    assert list(shared.iterdir()) == []


def test_throw_away_runs_leave_the_users_random_stream_alone(api, tmp_path):
    random.seed(5)
    expected = [random.random() for _ in range(3)]
    random.seed(5)
    path = api._ensure_workdir(False, str(tmp_path))
    assert [random.random() for _ in range(3)] == expected
    assert re.fullmatch(r"keld\.model-[a-z0-9]{10}", os.path.basename(path))
    assert os.path.isdir(path) and os.listdir(path) == []


FORKED_CLAIMS = """
import json, os, sys
import velmor._api as api

parent = sys.argv[1]
api._ensure_workdir(False, parent)  # the name generator is used before the workers fork
read, write = os.pipe()
for _ in range(48):
    if os.fork() == 0:
        try:
            line = os.path.basename(api._ensure_workdir(False, parent))
        except api.VelmorError as exc:
            line = "failed: %s" % exc
        os.write(write, (line + "\\n").encode())
        os._exit(0)
os.close(write)
for _ in range(48):
    os.wait()
with os.fdopen(read) as lines:
    print(json.dumps(lines.read().splitlines()))
"""


def test_forked_workers_claim_their_own_directories(tmp_path):
    done = subprocess.run([sys.executable, "-c", FORKED_CLAIMS, str(tmp_path)], capture_output=True, text=True,
                          timeout=120, check=True)
    claimed = json.loads(done.stdout)
    assert len(claimed) == 48 and len(set(claimed)) == 48
    assert all(re.fullmatch(r"keld\.model-[a-z0-9]{10}", name) for name in claimed), claimed


def test_throw_away_collisions(api, monkeypatch, tmp_path):
    class Fixed:
        def choices(self, population, k):
            return ["a"] * k

    monkeypatch.setattr(api, "_NAME_RANDOM", Fixed())
    assert api._ensure_workdir(False, str(tmp_path)).endswith("keld.model-aaaaaaaaaa")
    with pytest.raises(api.VelmorError, match=r"^Unable to allocate a unique Velmor working directory\.$") as info:
        api._ensure_workdir(False, str(tmp_path))
    assert info.value.__cause__ is None


def test_subdirectories(api, tmp_path):
    run = str(tmp_path / "run")
    triple = api._mk_subdirs(run)
    assert triple == (os.path.join(run, "data.files"), os.path.join(run, "results.files-%10.10d"),
                      os.path.join(run, "Model.ini"))
    assert sorted(os.listdir(run)) == ["data.files"]
    assert api._mk_subdirs(run) == triple


# A fit without working_directory whose engine directory cannot take "work", so that its runs go
# below TMPDIR; prints where they went, or the error that refused them.
FIT_BELOW_TMPDIR = """
import sys
import velmor._api as api

try:
    fit = api.velmor(model={"response": "y"}, data={"y": [0.5, 1.0]}, dry_run=True, keep=True)
    print(fit.keld_dir)
except api.VelmorError as e:
    print(e)
"""


def fit_below(tmpdir, tmp_path):
    engine = tmp_path / "engine"
    engine.mkdir()
    (engine / "work").write_text("")
    done = subprocess.run([sys.executable, "-c", FIT_BELOW_TMPDIR], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, KELD_PATH=str(engine), TMPDIR=str(tmpdir)))
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()[-1]


# (mode of the temporary directory, mode of the directory that holds it, which of them is refused)
@pytest.mark.parametrize("tmp_mode, outer_mode, refused", [
    (0o777, 0o755, "tmp"), (0o770, 0o755, "tmp"), (0o757, 0o755, "tmp"),
    (0o755, 0o777, "outer"), (0o755, 0o775, "outer"),
    (0o1777, 0o755, None), (0o1770, 0o755, None), (0o755, 0o1777, None), (0o700, 0o755, None),
])
def test_the_temporary_directory_and_those_above_it_must_be_sticky_where_others_may_write(tmp_path, tmp_mode,
                                                                                         outer_mode, refused):
    # Another account could otherwise rename velmor-<uid> (or a directory above it) while runs
    # use it, and put its own in its place.
    outer = tmp_path / "outer"
    tmp = outer / "tmp"
    tmp.mkdir(parents=True)
    tmp.chmod(tmp_mode)
    outer.chmod(outer_mode)
    home = tmp / f"velmor-{os.getuid()}"
    try:
        said = fit_below(tmp, tmp_path)
    finally:
        outer.chmod(0o755)
    if refused is None:
        assert os.path.dirname(said) == str(home / "work")
    else:
        shared = {"tmp": tmp, "outer": outer}[refused]
        assert said == (f"Failed to prepare Velmor working directory at '{home}': '{shared}' may be written by other "
                        "accounts and is not sticky; set TMPDIR to a directory of this account, or pass "
                        "working_directory to choose another parent of run directories.")
        assert not home.exists()


@pytest.mark.parametrize("obstacle", ["symlink", "another account's directory", "file", "dangling symlink"])
def test_what_stands_in_the_place_of_the_accounts_directory_is_refused(api, monkeypatch, tmp_path, obstacle):
    (tmp_path / "engine").mkdir()
    (tmp_path / "engine" / "work").write_text("")
    monkeypatch.setattr(api, "_default_keld_path", lambda: str(tmp_path / "engine"))
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    home = tmp_path / f"velmor-{os.getuid()}"
    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    if obstacle == "symlink":
        home.symlink_to(private)
    elif obstacle == "another account's directory":
        if os.geteuid() != 0:
            pytest.skip("making a directory of another account needs the superuser")
        home.mkdir(mode=0o700)
        os.chown(home, 65534, 65534)
    elif obstacle == "file":
        home.write_text("")
    else:
        home.symlink_to(tmp_path / "gone")
    with pytest.raises(api.VelmorError) as info:
        api._resolve_work_parent(None)
    if obstacle in ("symlink", "another account's directory"):
        assert str(info.value) == (f"Failed to prepare Velmor working directory at '{home}': it is not a private "
                                   "directory of this account; pass working_directory to choose another parent of "
                                   "run directories.")
    else:
        assert isinstance(info.value.__cause__, FileExistsError)
        assert str(info.value) == f"Failed to prepare Velmor working directory at '{home}': {info.value.__cause__}"
    assert list(private.iterdir()) == [] and not (tmp_path / "gone").exists()
