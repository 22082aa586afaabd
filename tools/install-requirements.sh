#!/usr/bin/env bash
# Installs the pinned packages of requirements.txt into the virtual environment <venv>.
#   tools/install-requirements.sh <venv>
# pip byte-compiles one file after another; compileall does it afterwards on every processor.
# Files that do not compile (a package's own test data) are left to the interpreter.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${1:?usage: install-requirements.sh <venv>}/bin/python
"$python" -m pip install -q --upgrade pip
"$python" -m pip install -q --no-compile -r requirements.txt
"$python" -m compileall -q -j 0 "$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')" >/dev/null || true
