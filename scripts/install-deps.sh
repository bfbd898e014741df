#!/usr/bin/env bash
# Installs everything Lonekeep needs to build and test on a fresh Debian
# machine. Run as root (or through sudo).
set -euo pipefail

packages=(
  g++
  make
  ninja-build
  pkg-config
  libgtest-dev
  # Headers for the Python module when the system python3 builds it, and
  # what the package test and the Tk example need from that python3.
  python3-dev
  python3-venv
  python3-tk
  # Tk for a python3 built from source (pyenv): its _tkinter links libtk8.6.
  libtk8.6
  # X11 window activation and its tests: a virtual X server, a real EWMH
  # window manager, real windows and the fallback tools.
  libx11-dev
  # KWin is asked over D-Bus; only the headers are needed at build time.
  libdbus-1-dev
  dbus
  xvfb
  openbox
  x11-apps
  x11-utils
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
  # The desktop matrix: KDE's KWin (X11 and Wayland, with Xwayland), GNOME's
  # mutter, a session bus for each, and Qt 6 on Wayland for the test windows.
  # kwin-x11 is about 180 MB, mutter about 230 MB.
  kwin-x11
  kwin-wayland
  mutter
  xwayland
  dbus-daemon
  qt6-wayland
  # Fuzzing: clang with libFuzzer and its sanitizer runtimes.
  clang
  libclang-rt-14-dev
)

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
command -v cmake >/dev/null || apt-get install -y -qq cmake >/dev/null

# The package test builds the module without build isolation, from these.
python3 -m pip install --quiet --disable-pip-version-check pytest pybind11 scikit-build-core
