"""Shared pieces of the driver tests: a fake engine that records its command line, and the
parent directory of the runs."""

import os
import stat
import textwrap

import pytest

FAKE_ENGINE = textwrap.dedent(
    """\
    #!/bin/sh
    # Records its command line, prints a line per argument and exits with $FAKE_KELD_STATUS.
    printf '%s\\n' "$0" "$@" > "$FAKE_KELD_RECORD"
    i=0
    while [ "$i" -lt "${FAKE_KELD_LINES:-3}" ]; do i=$((i+1)); echo "line $i"; done
    exit "${FAKE_KELD_STATUS:-0}"
    """
)


def make_fake_engine(directory):
    path = os.path.join(directory, "fake-keld")
    with open(path, "w") as f:
        f.write(FAKE_ENGINE)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


@pytest.fixture
def run_parent(tmp_path):
    parent = tmp_path / "runs"
    parent.mkdir()
    return parent


def leftovers(parent):
    return sorted(p.name for p in parent.iterdir())
