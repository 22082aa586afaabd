#!/bin/sh
# Compiler launcher of the builds that make and the tools configure (in-place, fuzz, wheel):
# runs the compile through ccache when it is installed, else runs it as it is.
#
# All builds of one checkout share one cache, build/ccache (so `make clean` empties it), unless
# CCACHE_DIR names another. Paths inside the checkout are hashed relative to the directory the
# compiler runs in, so the in-place build (build/dev) and the wheel's build (build/<wheel tag>),
# which sit at the same depth, hit each other's entries, precompiled headers included.
here=$(dirname "$0")
root=$(cd "$here/.." && pwd -P)
: "${CCACHE_DIR:=$root/build/ccache}"
CCACHE_BASEDIR=$root
# A precompiled header is used only by compiles whose macros and flags match the ones it was
# made with, which the compiler checks itself; ccache need not refuse it for __DATE__/__TIME__.
CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros
export CCACHE_DIR CCACHE_BASEDIR CCACHE_SLOPPINESS
if command -v ccache >/dev/null 2>&1; then
    exec ccache "$@"
fi
exec "$@"
