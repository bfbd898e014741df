#!/usr/bin/env bash
# Installs Lonekeep from a build tree into a temporary prefix, then builds the
# consumer in this folder against it twice, with find_package and with
# pkg-config, and runs both builds. With the Python module built, checks that
# it was installed into the interpreter's site-packages under the prefix and
# runs it from there.
#   run.sh BUILD_DIR [CMAKE] [CC]
set -euo pipefail
build=$1
cmake=${2:-cmake}
cc=${3:-cc}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
names=("lk-package-cmake-$$" "lk-package-pc-$$" "lk-package-ldpath-$$" "lk-package-python-$$")

cleanup() {
    # A consumer that failed half-way may leave its lock file and queue.
    for name in "${names[@]}"; do
        rm -f "/tmp/$name.lock"
        key=$("$work/prefix/bin/lonekeep" status "$name" 2>/dev/null |
              sed -n 's/^queue: *key \(0x[0-9a-f]*\), id.*/\1/p') || true
        [ -n "$key" ] && ipcrm -Q "$key" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "package test: $*" >&2; exit 1; }

prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

# The layout users rely on.
[ -f "$prefix/include/lonekeep/Lonekeep.h" ] && [ -f "$prefix/include/lonekeep/common.h" ] ||
    fail "headers are not in include/lonekeep/"
[ ! -e "$prefix/include/common.h" ] || fail "common.h installed at the top of include/"
library=$(find "$prefix" -name 'libLonekeep.so.*.*.*' -type f)
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libLonekeep.so.0.1" ] || fail "soname is '$soname'"
"$prefix/bin/lonekeep" --version >/dev/null || fail "the installed tool does not run"

echo "-- find_package(Lonekeep)"
"$cmake" -S "$here" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" >/dev/null
"$cmake" --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer" "${names[0]}"

# As the README shows for a prefix other than /usr: PKG_CONFIG_PATH finds
# the .pc file, and the program finds the library at run time through its
# rpath, or else through LD_LIBRARY_PATH.
echo "-- pkg-config lonekeep, with an rpath"
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name lonekeep.pc)")
export PKG_CONFIG_PATH
libdir=$(pkg-config --variable=libdir lonekeep)
# The .pc file and the tool take their version from the same project() line.
[ "lonekeep $(pkg-config --modversion lonekeep)" = "$("$prefix/bin/lonekeep" --version)" ] ||
    fail "pkg-config's version differs from the tool's"
# shellcheck disable=SC2046 # the flags are meant to split
"$cc" -std=c11 -Wall -Wextra -Werror "$here/consumer.c" -o "$work/consumer-pc" \
    $(pkg-config --cflags --libs lonekeep) -Wl,-rpath,"$libdir"
"$work/consumer-pc" "${names[1]}"

echo "-- pkg-config lonekeep, with LD_LIBRARY_PATH"
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Werror "$here/consumer.c" -o "$work/consumer-plain" \
    $(pkg-config --cflags --libs lonekeep)
if "$work/consumer-plain" "${names[2]}" 2>/dev/null; then
    fail "the library was found without rpath or LD_LIBRARY_PATH: the test proves nothing"
fi
LD_LIBRARY_PATH="$libdir" "$work/consumer-plain" "${names[2]}"

# The build's cached setting, empty when it has none.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
[ "$(cached LONEKEEP_BUILD_PYTHON)" = ON ] && [ "$(cached LONEKEEP_INSTALL_PYTHON)" != OFF ] || exit 0
python_dir=$(cached LONEKEEP_INSTALL_PYTHONDIR)
[ -n "$python_dir" ] || fail "the Python module is built but not installed"
echo "-- the Python module in $python_dir"
python=$(cached Python_EXECUTABLE)
site_packages=$prefix/$python_dir
compgen -G "$site_packages/Lonekeep.cpython-*.so" >/dev/null || fail "no module in $site_packages"
[ -f "$site_packages/Lonekeep.pyi" ] && [ -f "$site_packages/Lonekeep-stubs/__init__.pyi" ] ||
    fail "no type stubs in $site_packages"
# The installed module, from a folder that is not the build tree: the primary
# of a request that the installed tool sends.
(cd "$work" && PYTHONPATH="$site_packages" "$python" - "${names[3]}" "$prefix/bin/lonekeep" "$site_packages") <<'PY' ||
import os, subprocess, sys
import Lonekeep

name, tool, site_packages = sys.argv[1:]
assert os.path.dirname(Lonekeep.__file__) == site_packages, Lonekeep.__file__
got = []
Lonekeep.LK_init(name, lambda: None, False)
assert Lonekeep.LK_is_primary_instance()
message = Lonekeep.IPCMsg()
Lonekeep.LK_create_IPCMsg(message, "open", lambda request: got.append(request["msg_data"]))
Lonekeep.LK_register_msg(message)
sent = subprocess.run([tool, "send", "--wait=60", name, "open", "from the tool"])
Lonekeep.LK_release()
assert sent.returncode == 0 and got == ["from the tool"], (sent.returncode, got)
PY
    fail "the installed Python module does not carry a request"
