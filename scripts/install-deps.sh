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
  python3-dev
)

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
command -v cmake >/dev/null || apt-get install -y -qq cmake >/dev/null

python3 -m pip install --quiet --disable-pip-version-check pytest pybind11
