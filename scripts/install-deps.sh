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
  # Headers for the Python module when the system python3 builds it.
  python3-dev
  # X11 window activation and its tests: a virtual X server, a real EWMH
  # window manager, real windows and the fallback tools.
  libx11-dev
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
)

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
command -v cmake >/dev/null || apt-get install -y -qq cmake >/dev/null

python3 -m pip install --quiet --disable-pip-version-check pytest pybind11
