"""Other accounts in tests: a directory that every account can reach, a shell command run as
another account (setpriv), and a child interpreter that imports the package and warms it up as
the superuser, then goes on as another account. All of it needs the superuser; every child is
bounded by a timeout, which ends its whole process group."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

OTHER = 65534  # the account "nobody"
THIRD = 65533  # an account that is neither this one, nor OTHER, nor the superuser

needs_superuser = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                                     reason="acting as other accounts needs the superuser and setpriv")


@pytest.fixture
def open_base():
    """A directory of the superuser (0755) directly in /tmp, which other accounts can reach:
    pytest's own temporary directories are private to the account that runs the tests."""
    base = Path(tempfile.mkdtemp(prefix="velmor-accounts-", dir="/tmp" if os.path.isdir("/tmp") else None))
    base.chmod(0o755)
    yield base
    shutil.rmtree(base)


def make_dir(path, mode, owner=0):
    path.mkdir(parents=True, exist_ok=True)
    os.chown(path, owner, owner)
    path.chmod(mode)
    return path


def make_link(path, target, owner=0):
    path.symlink_to(target)
    os.lchown(path, owner, owner)
    return path


def as_account(uid, command, *args):
    """The command line that runs the shell `command` (with `args` as $1 ...) as `uid`."""
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "sh", "-c", command, "sh", *args]


# Put before a child's script: `become(uid)` makes the rest of the process that account's, after
# the script has imported and warmed up what it needs (the interpreter's own files may lie where
# that account cannot read them).
BECOME = """
import os

def become(uid):
    os.setgroups([])
    os.setresgid(uid, uid, uid)
    os.setresuid(uid, uid, uid)
"""


def run_child(script, *args, env=None, timeout=120):
    """Runs `script` in a new interpreter in a process group of its own, all of which a timeout
    ends; returns (exit status, standard output, standard error)."""
    process = subprocess.Popen([sys.executable, "-c", BECOME + script, *map(str, args)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True, env=env)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise
    return process.returncode, out, err
