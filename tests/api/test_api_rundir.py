"""Parent and run directories."""

import json
import os
import random
import re
import shlex
import signal
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

import accounts
import pytest

accounts_base = accounts.open_base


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


# A fit without working_directory whose engine directory cannot take "work", so that its run goes
# below TMPDIR, with the engine given as argv[1]; prints its intercept or the error that refused it.
ATTACKED_FIT = """
import json, sys
import velmor._api as api

try:
    fit = api.velmor(model={"response": "y"}, data={"y": [1.0, 1.2, 1.1, 1.05, 1.15]}, keld_call=sys.argv[1])
    print(json.dumps({"intercept": float(fit.summary_fixed["mean"].iloc[0])}))
except api.VelmorError as e:
    print(json.dumps({"refused": str(e)}))
"""

# The engine runs; then another account renames $VICTIM (what it may rename on the way to the run
# directory) and puts a run directory of its own, holding the results of other data, where the
# fit will read its results.
SWAPPING_ENGINE = f"""#!/bin/sh
"$REAL_KELD" "$@" || exit $?
for model_ini; do :; done
exec {shlex.join(accounts.as_account(accounts.OTHER, 'mv "$1" "$1.gone" && mkdir -p "$2" && cp -R "$3/." "$2/"'))} \\
    "$VICTIM" "$(dirname "$model_ini")" "$EVIL"
"""


def engine_without_work(base):
    engine = base / "engine"
    engine.mkdir()
    (engine / "work").write_text("")
    return engine


# (layout, the holder that another account owns, what that account renames)
@accounts.needs_superuser
@pytest.mark.parametrize("layout", ["own 0700 in another account's 0755", "another account's sticky 1777"])
def test_a_holder_that_another_account_owns_is_refused(accounts_base, layout):
    import velmor

    real = os.path.join(os.path.dirname(velmor.__file__), "bin", "keld")
    if not os.access(real, os.X_OK):
        pytest.skip("the bundled engine is not built")
    evil = velmor.velmor(model={"response": "y"}, data={"y": [100.0, 100.2, 100.1, 100.05, 100.15]},
                         working_directory=str(accounts_base / "evil"), keep=True)
    assert abs(evil.summary_fixed["mean"].iloc[0] - 100.1) < 1e-3
    if layout.startswith("own"):
        holder = accounts.make_dir(accounts_base / "outer", 0o755, accounts.OTHER)
        tmp = accounts.make_dir(holder / "tmp", 0o700)
        victim = tmp
    else:
        holder = tmp = accounts.make_dir(accounts_base / "shared", 0o1777, accounts.OTHER)
        victim = tmp / f"velmor-{os.getuid()}"
    engine = accounts_base / "swapping-keld"
    engine.write_text(SWAPPING_ENGINE)
    engine.chmod(0o755)
    env = dict(os.environ, KELD_PATH=str(engine_without_work(accounts_base)), TMPDIR=str(tmp), REAL_KELD=real,
               VICTIM=str(victim), EVIL=evil.keld_dir)
    code, out, err = accounts.run_child(ATTACKED_FIT, engine, env=env)
    assert code == 0, err
    assert json.loads(out.splitlines()[-1]) == {"refused": (
        f"Failed to prepare Velmor working directory at '{tmp / f'velmor-{os.getuid()}'}': '{holder}' belongs to "
        "another account, which may rename what it holds; set TMPDIR to a directory of this account, or pass "
        "working_directory to choose another parent of run directories.")}
    assert not os.path.exists(f"{victim}.gone")


# A dry run without working_directory as argv[1] (an account), after the package has been warmed up
# as the superuser in argv[2]; prints where the run went, or the error that refused it.
FIT_AS_ACCOUNT = """
import sys
import velmor._api as api

def fit(**kw):
    return api.velmor(model={"response": "y"}, data={"y": [0.5, 1.0]}, dry_run=True, keep=True, **kw)

fit(working_directory=sys.argv[2])
become(int(sys.argv[1]))
try:
    print(fit().keld_dir)
except api.VelmorError as e:
    print(e)
"""


def steps(base):
    """Directories and links of the superuser, of the account that fits (OTHER) and of a third
    account, for TMPDIR to run through."""
    own, third = accounts.OTHER, accounts.THIRD
    sticky = accounts.make_dir(base / "sticky", 0o1777)
    accounts.make_dir(sticky / "mine", 0o700, own)
    accounts.make_dir(base / "root" / "own", 0o755, own)
    accounts.make_dir(base / "root" / "own" / "tmp", 0o700, own)
    accounts.make_dir(base / "third", 0o755, third)
    accounts.make_dir(base / "third" / "tmp", 0o700, own)
    accounts.make_dir(base / "third-sticky", 0o1777, third)
    accounts.make_link(base / "root" / "link", sticky / "mine")
    accounts.make_link(sticky / "own-link", "mine", own)
    accounts.make_link(sticky / "third-link", "mine", third)
    accounts.make_dir(base / "shared", 0o777)
    accounts.make_link(base / "shared" / "link", sticky / "mine")
    accounts.make_link(base / "root" / "through-shared", base / "shared" / "link")


# (TMPDIR, the directory the runs go to or the step refused, why it is refused)
@accounts.needs_superuser
@pytest.mark.parametrize("tmp, where, why", [
    ("sticky", "sticky", None),
    ("sticky/mine", "sticky/mine", None),
    ("root/own/tmp", "root/own/tmp", None),
    ("root/link", "sticky/mine", None),
    ("sticky/own-link", "sticky/mine", None),
    ("third/tmp", "third", "belongs to another account, which may rename what it holds"),
    ("third-sticky", "third-sticky", "belongs to another account, which may rename what it holds"),
    ("sticky/third-link", "sticky/third-link", "is a link of another account, which may replace it"),
    ("shared/link", "shared", "may be written by other accounts and is not sticky"),
    ("root/through-shared", "shared", "may be written by other accounts and is not sticky"),
])
def test_the_steps_to_the_temporary_directory_are_judged_for_the_account_that_fits(accounts_base, tmp, where, why):
    steps(accounts_base)
    env = dict(os.environ, KELD_PATH=str(engine_without_work(accounts_base)), TMPDIR=str(accounts_base / tmp))
    code, out, err = accounts.run_child(FIT_AS_ACCOUNT, accounts.OTHER, accounts_base / "warm-up", env=env)
    assert code == 0, err
    said = out.splitlines()[-1]
    home = accounts_base / tmp / f"velmor-{accounts.OTHER}"
    if why is None:
        assert os.path.dirname(said) == str(accounts_base / where / f"velmor-{accounts.OTHER}" / "work")
    else:
        assert said == (f"Failed to prepare Velmor working directory at '{home}': '{accounts_base / where}' {why}; set "
                        "TMPDIR to a directory of this account, or pass working_directory to choose another parent "
                        "of run directories.")
        assert not os.path.lexists(accounts_base / "sticky" / "mine" / f"velmor-{accounts.OTHER}")


# Dry runs without working_directory, TMPDIR a link; prints where each went, or why it was refused.
FITS_THROUGH_A_LINK = """
import json, os, sys, tempfile
import velmor._api as api

tempfile.tempdir = os.environ["TMPDIR"]  # as given: the module's own probe of it may meet a flip
said = []
for _ in range(int(sys.argv[1])):
    try:
        said.append(api.velmor(model={"response": "y"}, data={"y": [0.5, 1.0]}, dry_run=True, keep=True).keld_dir)
    except api.VelmorError as e:
        said.append(str(e))
print(json.dumps(said))
"""


@accounts.needs_superuser
def test_a_link_that_another_account_flips_never_puts_a_run_in_its_directory(accounts_base):
    # The link lies in a directory that others may write without the sticky bit: another account
    # replaces it, over and over, by one to its own directory and back.
    mine = accounts.make_dir(accounts_base / "mine", 0o700)
    theirs = accounts.make_dir(accounts_base / "theirs", 0o1777, accounts.OTHER)
    shared = accounts.make_dir(accounts_base / "shared", 0o777)
    link = accounts.make_link(shared / "tmp", mine)
    flip = ('while :; do ln -sfn "$1" "$3/.t" && mv -T "$3/.t" "$3/tmp"; '
            'ln -sfn "$2" "$3/.t" && mv -T "$3/.t" "$3/tmp"; done')
    flipper = subprocess.Popen(accounts.as_account(accounts.OTHER, flip, theirs, mine, shared),
                               start_new_session=True)
    try:
        env = dict(os.environ, KELD_PATH=str(engine_without_work(accounts_base)), TMPDIR=str(link))
        code, out, err = accounts.run_child(FITS_THROUGH_A_LINK, 40, env=env)
    finally:
        os.killpg(flipper.pid, signal.SIGKILL)
        flipper.wait()
    assert code == 0, err
    said = json.loads(out.splitlines()[-1])
    assert not os.path.exists(theirs / f"velmor-{os.getuid()}")
    assert said == [f"Failed to prepare Velmor working directory at '{link / f'velmor-{os.getuid()}'}': '{shared}' may "
                    "be written by other accounts and is not sticky; set TMPDIR to a directory of this account, or "
                    "pass working_directory to choose another parent of run directories."] * 40
