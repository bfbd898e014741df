"""The README's quick starts as a reader copies them: the C and C++ programs
compile against the built library without a warning, and all three run as
the README says, the first launch printing what a second one hands over.
Each runs under this test's own name in place of org.example.notes."""

import os
import re
import shutil
import subprocess

import pytest

from conftest import BUILD_DIR, ROOT, wait_until_receiving

README = (ROOT / "README.md").read_text()
README_NAME = "org.example.notes"
# The second launch's focus request must not reach a desktop the tests run on.
QUIET_DESKTOP = {"DISPLAY": None, "WAYLAND_DISPLAY": None, "LC_ALL": "C.UTF-8"}


def quick_start(heading, language):
    """The first code block of that language under the heading."""
    section = README.split(f"## {heading}\n", 1)[1].split("\n## ", 1)[0]
    return re.search(rf"```{language}\n(.*?)```", section, re.S).group(1)


def compiler(name):
    path = shutil.which(name)
    if path is None:
        pytest.fail(f"{name} is not installed (scripts/install-deps.sh installs it)")
    return path


def build(tmp_path, source, file_name, command):
    source_file = tmp_path / file_name
    source_file.write_text(source)
    program = tmp_path / source_file.stem
    built = subprocess.run(
        [*command, "-Wall", "-Wextra", "-Werror", f"-I{ROOT / 'include'}", str(source_file),
         "-o", str(program), f"-L{BUILD_DIR}", "-lLonekeep", f"-Wl,-rpath,{BUILD_DIR}"],
        capture_output=True, text=True, timeout=300,
    )
    assert built.returncode == 0, built.stderr
    return program


def launch_twice(app_name, first_line, start, second_args, second_cwd):
    """Starts the first launch, runs a second one with second_args in the
    folder second_cwd and returns the first launch's lines once it has quit."""
    primary = start()
    primary.wait_for_line(first_line)
    wait_until_receiving(app_name)
    secondary = start(*second_args, cwd=second_cwd)
    secondary.close_stdin()
    assert secondary.wait_exit() == 0, secondary.stderr
    assert secondary.lines == []
    opened = [primary.wait_for_line("open ") for _ in second_args]
    primary.proc.stdin.write(b"\n")  # Enter
    primary.close_stdin()
    assert primary.wait_exit() == 0, primary.stderr
    return opened


@pytest.mark.parametrize(
    "heading, language, file_name, command",
    [
        ("Quick start (C)", "c", "notes.c", ["cc", "-std=c11"]),
        ("Quick start (C++)", "cpp", "notes.cpp", ["c++", "-std=c++17"]),
    ],
)
def test_c_and_cpp_quick_starts_compile_and_run_as_written(
        tmp_path, spawn, app_name, heading, language, file_name, command):
    source = quick_start(heading, language)
    assert README_NAME in source
    program = build(tmp_path, source.replace(README_NAME, app_name), file_name,
                    [compiler(command[0]), *command[1:]])

    def start(*args, cwd=None):
        return spawn(*args, executable=program, env=QUIET_DESKTOP, cwd=cwd)

    # The second launch runs elsewhere: the first must get paths it can open.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    opened = launch_twice(app_name, "Press Enter to quit", start, ["a.txt", "b c.txt", "/abs/d.txt"], elsewhere)
    assert opened == [f"open {elsewhere}/a.txt", f"open {elsewhere}/b c.txt", "open /abs/d.txt"]


def test_python_quick_start_hands_over_file_names_that_are_not_utf8(tmp_path, spawn, app_name):
    source = quick_start("Quick start (Python)", "python")
    script = tmp_path / "notes.py"
    script.write_text(source.replace(README_NAME, app_name))
    # input() reads the Enter that ends the first launch.
    not_utf8 = b"caf\xe9.txt"

    def start(*args, cwd=None):
        return spawn(*args, script=script, env=QUIET_DESKTOP, cwd=cwd)

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    opened = launch_twice(app_name, "Press Enter to quit", start,
                          [os.fsdecode(not_utf8), "b c.txt"], elsewhere)
    # The reader decodes stdout leniently: the byte comes back escaped.
    expected_path = os.fsencode(elsewhere / os.fsdecode(not_utf8)).decode("utf-8", "backslashreplace")
    assert opened == [f"open {expected_path}", f"open {elsewhere}/b c.txt"]
