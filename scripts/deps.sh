# What Lonekeep needs on Debian, sourced by install-deps.sh (which installs
# it) and by demo.sh and test.sh (which name what is missing before they
# start, instead of failing half-way with a CMake or import error).

lonekeep_packages=(
  g++
  make
  cmake
  ninja-build
  pkg-config
  # Compiles each file once across the build trees of test.sh, sanitize.sh,
  # fuzz.sh and the package test, and across runs (scripts/deps.sh's
  # lonekeep_use_ccache).
  ccache
  libgtest-dev
  # The Python module and its tests for Debian's own python3 (its pip refuses
  # to install into the system, so pytest and pybind11 come from Debian),
  # and what the package test and the Tk example need from it.
  python3-dev
  python3-venv
  python3-pip
  python3-pytest
  # Runs the Python test files side by side (test.sh); most of their time is
  # spent waiting on other processes.
  python3-pytest-xdist
  pybind11-dev
  python3-tk
  # Tk for a python3 built from source (pyenv): its _tkinter links libtk8.6.
  libtk8.6
  # X11 window activation and its tests: the X client headers (the library
  # needs only xcb's and Xau's; the tests' windows use Xlib), a virtual X server, a real EWMH
  # window manager, real windows, the fallback tools, and xauth for a server
  # that wants a cookie.
  libxcb1-dev
  libxau-dev
  libx11-dev
  # KWin is asked over D-Bus; only the headers are needed at build time.
  libdbus-1-dev
  dbus
  xvfb
  openbox
  x11-apps
  x11-utils
  xauth
  xterm
  wmctrl
  xdotool
  # Focus on sway, tested against a headless sway with foot terminals.
  sway
  foot
  fonts-dejavu-core
  # The event-loop examples: GTK 4 in C, Qt 6 Widgets in C++.
  libgtk-4-dev
  qt6-base-dev
  # gtk4-launch: a launcher that starts an example with startup notification.
  libgtk-4-bin
  # The desktop matrix: KDE's KWin (X11 and Wayland, with Xwayland), GNOME's
  # mutter, a session bus for each, and Qt 6 on Wayland for the test windows.
  # kwin-x11 is about 180 MB, mutter about 230 MB.
  kwin-x11
  kwin-wayland
  mutter
  xwayland
  dbus-daemon
  qt6-wayland
  # Flatpak- and Snap-like sandboxes for the socket transport's tests, and
  # ss, which shows the tests what waits at a socket.
  bubblewrap
  iproute2
  # The lock's tests on a btrfs loop image mounted over a private /tmp.
  btrfs-progs
  # Real Flatpak for tests/python/test_flatpak.py: a runtime and apps built,
  # exported into a local repo and installed with flatpak --user install, no
  # network (the buses come from dbus-daemon above).
  flatpak
  ostree
  # Fuzzing: clang with libFuzzer and its sanitizer runtimes.
  clang
  libclang-rt-14-dev
  # The layout in .clang-format (CONTRIBUTING.md).
  clang-format
  # The Windows build: mingw-w64's posix flavour (std::thread), and Wine to
  # run the Windows tests (GoogleTest is built from libgtest-dev's sources).
  g++-mingw-w64-x86-64-posix
  wine
  wine64
)

# What the Python tests and the package test take from pip when python3 is
# not Debian's own (pyenv, a virtual environment).
lonekeep_pip_packages=(pytest pytest-xdist pybind11 scikit-build-core)

# True when the python3 first on PATH refuses pip installs (Debian's own).
lonekeep_python_is_externally_managed() {
  python3 - <<'PY' 2>/dev/null
import os, sys, sysconfig
sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")) else 1)
PY
}

# Puts ccache in front of the compilers of every CMake build the scripts
# configure (and of the package test's, which inherits the environment),
# unless the caller chose a launcher. Paths under the project are hashed
# relative to it, so another clone or worktree reuses the same objects, and
# the cache is ccache's own (CCACHE_DIR, else ~/.cache/ccache), so it
# outlives a clone.
lonekeep_use_ccache() {
  command -v ccache >/dev/null || return 0
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER-ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  # Debug builds name their build folder in the debug information; without
  # this each folder would have objects of its own.
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR-1}
}

# Prints the Debian packages of the list that are not installed.
lonekeep_missing_packages() {
  command -v dpkg-query >/dev/null || return 0
  local installed
  installed=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${lonekeep_packages[@]}" 2>/dev/null |
              awk '$2 == "ii" { print $1 }')
  local package
  for package in "${lonekeep_packages[@]}"; do
    grep -qxF "$package" <<<"$installed" || echo "$package"
  done
}

# Prints the Python modules that the python3 first on PATH lacks for the tests.
lonekeep_missing_python_modules() {
  command -v python3 >/dev/null || return 0
  local module
  for module in pytest xdist; do
    python3 -c "import $module" 2>/dev/null || echo "$module"
  done
}

# Stops with one line naming what is missing and the command that installs it.
lonekeep_require() {
  local what=$1 packages modules
  packages=$(lonekeep_missing_packages | tr '\n' ' ')
  if [ -n "$packages" ]; then
    echo "$what: missing packages: ${packages% }; install them with: sudo bash scripts/install-deps.sh" >&2
    exit 1
  fi
  [ "${2:-}" = python ] || return 0
  modules=$(lonekeep_missing_python_modules | tr '\n' ' ')
  if [ -n "$modules" ]; then
    echo "$what: $(command -v python3) lacks ${modules% }; install with: python3 -m pip install ${lonekeep_pip_packages[*]}" >&2
    exit 1
  fi
}
