#!/usr/bin/env bash
# Installs everything Lonekeep needs to build and test on a fresh Debian 12
# machine. Run as root (or through sudo).
#
# Debian's python3 is externally managed: its pip installs nothing into the
# system, so pytest and pybind11 come from Debian packages. When the python3
# first on PATH is another one (pyenv, a virtual environment), pip installs
# what the tests need into that interpreter as well.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

step() { echo "install-deps: $*"; }

export DEBIAN_FRONTEND=noninteractive
step "[1/3] updating the package lists"
apt-get update -q -o DPkg::Lock::Timeout=900
step "[2/3] installing ${#lonekeep_packages[@]} Debian packages (those already there are skipped)"
apt-get install -y -q -o DPkg::Lock::Timeout=900 --no-install-recommends "${lonekeep_packages[@]}"

if ! command -v python3 >/dev/null || lonekeep_python_is_externally_managed; then
  step "[3/3] python3 is Debian's own: pytest and pybind11 came from Debian"
else
  step "[3/3] pip: ${lonekeep_pip_packages[*]} into $(python3 -c 'import sys; print(sys.prefix)')"
  python3 -m pip install --disable-pip-version-check --root-user-action=ignore --progress-bar off "${lonekeep_pip_packages[@]}"
fi
step "done"
