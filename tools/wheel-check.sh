#!/usr/bin/env bash
# Builds velmor's wheel the way `pip install .` does, installs it into a virtual environment of
# its own (build/wheel-venv) and checks the installed package away from the source tree: the
# wheel holds velmor/bin/keld and no file twice, every extension module imports from the
# installed package, and the demo model fits with the installed engine.
#
# Reuse: the wheel's CMake build tree (build/<wheel tag>) and the environment's pinned packages
# stay between runs, so a second run rebuilds only what changed; the wheel's compiles go through
# the checkout's compiler cache (tools/ccache-launch.sh), so on a first run they are the cache's
# copies of what the in-place build compiled with the same flags.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dev_python="$root/.venv/bin/python"
venv="$root/build/wheel-venv"
wheelhouse="$root/build/wheelhouse"

# The build backend and its tools are pinned in requirements.txt and installed in .venv, so the
# wheel is built without an isolated environment (no download, and the build tree is reused).
rm -rf "$wheelhouse"
[ -z "${JOBS:-}" ] || export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$JOBS}
# The backend names the compiler as the interpreter was built (g++), where the in-place build
# (build/dev) has CMake's choice (c++): the same compiler under another name, which the cache
# tells apart. The wheel takes the in-place build's compiler unless CXX names one.
if [ -z "${CXX:-}" ] && [ -f "$root/build/dev/CMakeCache.txt" ]; then
    cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$root/build/dev/CMakeCache.txt")
    [ -z "$cxx" ] || export CXX="$cxx"
fi
"$dev_python" -m pip wheel -q --no-build-isolation --no-deps -w "$wheelhouse" \
    --config-settings=cmake.define.CMAKE_CXX_COMPILER_LAUNCHER="$root/tools/ccache-launch.sh" "$root" \
    >"$root/build/wheel.log" 2>&1 || { cat "$root/build/wheel.log" >&2; echo "wheel: building the wheel failed" >&2; exit 1; }
wheel=$(ls "$wheelhouse"/velmor-*.whl)

"$dev_python" - "$wheel" <<'PY'
import collections, sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
twice = [n for n, k in collections.Counter(names).items() if k > 1]
if twice:
    sys.exit(f"wheel: files stored twice in {sys.argv[1]}: {twice}")
if "velmor/bin/keld" not in names:
    sys.exit(f"wheel: velmor/bin/keld is missing from {sys.argv[1]}")
PY

if ! "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
    rm -rf "$venv"
    "$(tools/find-python.sh)" -m venv "$venv"
fi
stamp="$venv/.requirements.sha256"
want=$(sha256sum requirements.txt | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    tools/install-requirements.sh "$venv"
    echo "$want" >"$stamp"
fi
"$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$wheel"

# Run from an empty directory so that nothing of the source tree can be imported.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
"$venv/bin/python" "$root/tools/wheel_smoke.py"
"$venv/bin/python" "$root/examples/fit.py" >"$scratch/demo.log" 2>&1 \
    || { cat "$scratch/demo.log" >&2; echo "wheel: the demo fit failed with the installed package" >&2; exit 1; }
echo "wheel: $(basename "$wheel") installs, imports and fits the demo model"
