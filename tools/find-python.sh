#!/usr/bin/env bash
# Prints the path of a Python 3.13 interpreter, building one when the machine has none.
#
# Order: $PYTHON; a working python3.13 on PATH; a pyenv-installed 3.13; the cached
# build under $VELMOR_CACHE; a fresh build from the distribution's python3.13 source
# package (tools/build-python.sh). Everything but the path goes to stderr.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=${VELMOR_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velmor}

is_313() {
    [ -n "$1" ] && [ -x "$1" ] || return 1
    "$1" -c 'import sys, ssl, sqlite3, lzma, bz2, ctypes, zlib; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null
}

resolve() {
    "$1" -c 'import sys; print(sys.executable)' 2>/dev/null
}

if [ -n "${PYTHON:-}" ]; then
    if is_313 "$(command -v "$PYTHON" || true)"; then
        resolve "$PYTHON"; exit 0
    fi
    echo "find-python: \$PYTHON=$PYTHON is not a usable Python 3.13" >&2
    exit 1
fi

if [ -z "${VELMOR_FORCE_PYTHON_BUILD:-}" ]; then
    if p=$(command -v python3.13 2>/dev/null) && is_313 "$p"; then
        resolve "$p"; exit 0
    fi
    if command -v pyenv >/dev/null 2>&1; then
        root=$(pyenv root 2>/dev/null || true)
        for p in $(ls -d "$root"/versions/3.13.*/bin/python3.13 2>/dev/null | sort -rV); do
            if is_313 "$p"; then resolve "$p"; exit 0; fi
        done
    fi
fi

if is_313 "$cache/python3.13/bin/python3.13"; then
    echo "$cache/python3.13/bin/python3.13"; exit 0
fi

"$here/build-python.sh" "$cache" >&2
is_313 "$cache/python3.13/bin/python3.13" || { echo "find-python: the Python 3.13 build did not produce a working interpreter" >&2; exit 1; }
echo "$cache/python3.13/bin/python3.13"
