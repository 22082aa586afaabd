#!/usr/bin/env bash
# Builds CPython 3.13 from the distribution's own source package into <cache>/python3.13.
#
# The source package comes from the archive's "trixie" suite through a temporary deb-src
# list that reuses the mirror configured in the machine's apt sources; the machine's own
# apt configuration and package lists are left untouched.
set -euo pipefail

cache=${1:?usage: build-python.sh <cache-dir>}
prefix="$cache/python3.13"
work="$cache/python3.13-build"
sudo=""; [ "$(id -u)" = 0 ] || sudo="sudo"

mirror=""
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    case "$f" in
        *.sources) m=$(awk '/^URIs:/ {print $2}' "$f" | grep -E '/debian/?$' | head -n1) ;;
        *) m=$(awk '$1 == "deb" {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; break}}' "$f" | grep -E '/debian/?$' | head -n1) ;;
    esac
    if [ -n "$m" ]; then mirror=$m; break; fi
done
[ -n "$mirror" ] || { echo "build-python: no Debian mirror found in the apt sources" >&2; exit 1; }

echo "build-python: building CPython 3.13 from the trixie source package ($mirror) into $prefix"
$sudo apt-get install -y --no-install-recommends dpkg-dev build-essential pkg-config xz-utils \
    libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev \
    libncurses-dev uuid-dev libgdbm-dev >/dev/null

rm -rf "$work"; mkdir -p "$work/lists/partial"
echo "deb-src $mirror trixie main" > "$work/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
          -o "Dir::State::Lists=$work/lists")
apt-get "${apt_opts[@]}" update >/dev/null
(cd "$work" && apt-get "${apt_opts[@]}" source --download-only python3.13 >/dev/null)
orig=$(ls "$work"/python3.13_*.orig.tar.* | head -n1)
mkdir -p "$work/src"
tar -xf "$orig" -C "$work/src" --strip-components=1

cd "$work/src"
log="$work/build.log"
quiet() { "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; echo "build-python: failed: $*" >&2; exit 1; }; }
quiet ./configure --prefix="$prefix" --with-ensurepip=install --enable-shared=no
quiet make -j"$(nproc)"
rm -rf "$prefix"
quiet make install
cd /
rm -rf "$work"
echo "build-python: done: $prefix/bin/python3.13"
