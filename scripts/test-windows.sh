#!/usr/bin/env bash
# Cross-builds Lonekeep for Windows with mingw-w64 (build-windows/) and runs
# the Windows tests under Wine through ctest. Called by test.sh; runs alone
# too. Under CI=true a missing compiler or Wine fails the run; elsewhere the
# script says so and does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
lonekeep_use_ccache

build=${LONEKEEP_WINDOWS_BUILD_DIR:-build-windows}
missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
command -v wine >/dev/null || missing+=(wine wine64)
command -v Xvfb >/dev/null || missing+=(xvfb)
if [ ${#missing[@]} -gt 0 ]; then
  echo "test-windows.sh: missing ${missing[*]}; install them with: sudo bash scripts/install-deps.sh" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 0
fi

echo "test-windows.sh: cross-building in $build/"
# The Windows benchmark's programs too, so that they cannot rot unseen.
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DLONEKEEP_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

# What `cmake --install` gives a Windows developer: the DLL, its import
# library, the headers, the tool, and the CMake and pkg-config files.
staged=$(mktemp -d)
cmake --install "$build" --prefix "$staged" >/dev/null
for file in bin/libLonekeep.dll bin/lonekeep.exe lib/libLonekeep.dll.a include/lonekeep/Lonekeep.h \
            include/lonekeep/common.h lib/cmake/Lonekeep/LonekeepConfig.cmake lib/pkgconfig/lonekeep.pc; do
  [ -f "$staged/$file" ] || { echo "test-windows.sh: cmake --install left out $file" >&2; exit 1; }
done
rm -rf "$staged"

# A Wine prefix of this build's own, so that runs share no state with the
# user's Wine or with each other.
export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDEBUG=-all
# Windows go to a private X server: Wine's windows need one, and the focus
# tests must not touch the desktop of whoever runs them.
display=:$((90 + RANDOM % 400))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
stop() {
  [ -n "${desktop_window:-}" ] && exec {desktop_window}>&-
  rm -f "${keep_open:-}"
  WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
}
trap stop EXIT
export DISPLAY=$display
for _ in $(seq 100); do
  [ -e "/tmp/.X11-unix/X${display#:}" ] && break
  sleep 0.1
done

# The Wine server and its services start once, here: started by the first
# test they would inherit ctest's output pipe, and ctest would wait for them
# until its timeout.
echo "test-windows.sh: starting Wine in $WINEPREFIX"
wine "$build/tools/lonekeep.exe" --version </dev/null >/dev/null 2>&1
# The same for Wine's desktop process, which the first window starts and
# which ends with the last window: a window of the script's own stays open
# until the tests are done (it closes when its input ends).
keep_open="$build/keep-desktop-open"
rm -f "$keep_open" && mkfifo "$keep_open"
wine "$build/tests/windows/test_win_focus.exe" --helper=window "Lonekeep tests" <"$keep_open" >/dev/null 2>&1 &
exec {desktop_window}>"$keep_open"

echo "test-windows.sh: Windows tests under Wine"
ctest --test-dir "$build" --output-on-failure "$@"
