"""The package as a user installs it: `pip install .` into a fresh virtual
environment, then the module imported from there alone. The slow test of the
suite; it runs in the full suite as well, and `-m "not slow"` leaves it out
while iterating. The wheel's build folder stays in the build tree, so a later
run compiles only what changed."""

import hashlib
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import BUILD_DIR, ROOT, child_environment

pytestmark = pytest.mark.slow

# Compiling the module takes about 15 s on two cores; allow for a slow day.
INSTALL_TIMEOUT = 1200


def wheel_build_dir():
    """scikit-build-core's build folder for the wheel, one per interpreter
    (each finds its own pybind11), kept between runs beside the build tree:
    at the same depth, so that ccache, which sees paths relative to the
    build folder, finds the objects the build tree compiled."""
    interpreter = hashlib.sha256(sys.base_prefix.encode()).hexdigest()[:12]
    return BUILD_DIR.with_name(f"{BUILD_DIR.name}-wheel-{interpreter}")


def build_tree_compilers():
    """CC and CXX as the build tree's configuration named them: ccache
    counts the compiler's name, and scikit-build-core would otherwise take
    the interpreter's own (g++ where CMake found c++)."""
    cache = BUILD_DIR / "CMakeCache.txt"
    if not cache.is_file():
        return {}
    found = dict(re.findall(r"^CMAKE_(C|CXX)_COMPILER:\w+=(.+)$", cache.read_text(), re.MULTILINE))
    return {("CC" if language == "C" else "CXX"): path for language, path in found.items()}


@pytest.fixture(scope="module")
def venv_python(tmp_path_factory):
    """The interpreter of a fresh virtual environment with Lonekeep installed."""
    venv = tmp_path_factory.mktemp("venv")
    # --system-site-packages with --no-build-isolation: the build uses the
    # scikit-build-core, pybind11, cmake and ninja that scripts/install-deps.sh
    # installed, instead of pip fetching the newest releases from the index
    # into an isolated environment on every run. So the test needs no network
    # (--no-index) and builds with the same tools as the rest of the suite.
    # The venv's own site-packages come first on sys.path, so the module
    # imported below is the one this install put there.
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = venv / "bin" / "python"
    # Debian 12 packages no scikit-build-core, so with Debian's python3 the
    # environment gets it from the package index (pybind11 and cmake are
    # Debian's). pip installs into the virtual environment only.
    if subprocess.run([python, "-c", "import scikit_build_core"], capture_output=True).returncode:
        fetch = subprocess.run(
            [python, "-m", "pip", "install", "--disable-pip-version-check", "--quiet",
             "scikit-build-core>=0.10"],
            env=child_environment(python), capture_output=True, text=True, timeout=INSTALL_TIMEOUT,
        )
        assert fetch.returncode == 0, fetch.stdout + fetch.stderr
    install = subprocess.run(
        [python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
         "--disable-pip-version-check", "--quiet",
         f"--config-settings=build-dir={wheel_build_dir()}", str(ROOT)],
        env=child_environment(python, build_tree_compilers()), capture_output=True, text=True,
        timeout=INSTALL_TIMEOUT,
    )
    assert install.returncode == 0, install.stdout + install.stderr
    return python


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(Lonekeep VERSION ([0-9.]+)", text).group(1)


def test_module_and_type_stub_are_installed_into_the_environment(venv_python):
    probe = subprocess.run(
        [venv_python, "-c",
         "import importlib.metadata, sysconfig, Lonekeep;"
         "print(Lonekeep.__file__);"
         "print(sysconfig.get_paths()['platlib']);"
         "print(importlib.metadata.version('Lonekeep'))"],
        env=child_environment(venv_python), capture_output=True, text=True, check=True,
    )
    module_file, site_packages, version = (Path(line) for line in probe.stdout.splitlines())
    assert module_file.parent == site_packages
    assert site_packages.is_relative_to(venv_python.parent.parent)
    assert str(version) == project_version()

    stub = (ROOT / "python" / "Lonekeep.pyi").read_text()
    # Beside the module for editors; as a stub-only package for mypy.
    assert (site_packages / "Lonekeep.pyi").read_text() == stub
    assert (site_packages / "Lonekeep-stubs" / "__init__.pyi").read_text() == stub


def test_lonekeep_command_is_installed_into_the_environment(venv_python, start_primary, app_name, token):
    tool = venv_python.parent / "lonekeep"
    assert tool.is_file()
    version = subprocess.run([tool, "--version"], capture_output=True, text=True, check=True)
    assert version.stdout == f"lonekeep {project_version()}\n"

    primary = start_primary("--hold", "--listen", "open", python=venv_python)
    sent = subprocess.run([tool, "send", app_name, "open", "--", f"-from the tool {token}"],
                          capture_output=True, text=True, timeout=60)
    assert (sent.returncode, sent.stderr) == (0, "")
    assert [r["msg_data"] for r in primary.received(1)] == [f"-from the tool {token}"]


def test_installed_module_carries_a_request_between_processes(
        venv_python, start_primary, run_secondary, token):
    primary = start_primary("--hold", "--listen", "open", python=venv_python)
    secondary = run_secondary(("open", f"über {token}"), python=venv_python)
    assert secondary.lines[0] == "role secondary"
    assert [r["msg_data"] for r in primary.received(1)] == [f"über {token}"]
