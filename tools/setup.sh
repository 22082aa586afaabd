#!/usr/bin/env bash
# Prepares a machine for building and testing velmor; quick when everything is in place.
#   1. system packages (compilers, the compiler cache, Eigen, GoogleTest, clang for the fuzz
#      targets);
#   2. a Python 3.13 interpreter (tools/find-python.sh);
#   3. the virtual environment .venv with the pinned packages of requirements.txt;
#   4. a path entry so that .venv imports velmor from src/ with its in-place built modules.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

packages=(build-essential pkg-config ccache libeigen3-dev libgtest-dev clang-14 libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing system packages: ${missing[*]}"
    sudo=""; [ "$(id -u)" = 0 ] || sudo="sudo"
    $sudo apt-get update -qq >/dev/null
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

venv="$root/.venv"
if ! "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
    python=$(tools/find-python.sh)
    echo "setup: creating .venv with $python"
    rm -rf "$venv"
    "$python" -m venv "$venv"
fi

stamp="$venv/.requirements.sha256"
want=$(sha256sum requirements.txt | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    echo "setup: installing the pinned Python packages"
    tools/install-requirements.sh "$venv"
    echo "$want" > "$stamp"
fi

# Written only when it changes, and whole (steps that run side by side run setup too, while
# other interpreters of .venv start).
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
if [ "$(cat "$site/velmor-dev.pth" 2>/dev/null)" != "$root/src" ]; then
    echo "$root/src" >"$site/velmor-dev.pth.$$"
    mv "$site/velmor-dev.pth.$$" "$site/velmor-dev.pth"
fi
