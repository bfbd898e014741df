"""Whether the library and the tool see a running primary of NAME: run where
/tmp is the file system under test. Prints "mounted FSTYPE", "status RC"
(lonekeep status), "answer [OUTCOME, TEXT]" (a waiting send), "activated
OUTCOME" and "tool-answer TEXT" (lonekeep send --wait)."""

import json
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
BUILD_DIR = Path(os.environ.get("LONEKEEP_BUILD_DIR", HERE.parents[1] / "build")).resolve()
TOOL = str(BUILD_DIR / "tools" / "lonekeep")
APP = [sys.executable, str(HERE / "lk_app.py")]
TIMEOUT = 30


def main(name):
    env = {**os.environ, "PYTHONPATH": str(BUILD_DIR)}
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    mounted = [line.split()[2] for line in open("/proc/self/mounts") if line.split()[1] == "/tmp"][-1]
    print("mounted", mounted)
    primary = subprocess.Popen(APP + [name, "--listen", "open", "--reply", "got:", "--hold"], env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        while primary.stdout.readline().strip() != "ready":
            pass
        status = subprocess.run([TOOL, "status", name], capture_output=True, text=True, timeout=TIMEOUT, env=env)
        print("status", status.returncode)
        secondary = subprocess.run(APP + [name, "--wait", "open", json.dumps("waiting"), "5000", "--activate", "5000"],
                                   capture_output=True, text=True, timeout=TIMEOUT, env=env)
        for line in secondary.stdout.splitlines():
            if line.startswith(("answer ", "activated ")):
                print(line)
        tool = subprocess.run([TOOL, "send", "--wait=5", name, "open", "from the tool"], capture_output=True,
                              text=True, timeout=TIMEOUT, env=env)
        print("tool-answer", tool.stdout.strip() or tool.stderr.strip())
    finally:
        primary.stdin.close()
        primary.wait(TIMEOUT)


if __name__ == "__main__":
    main(sys.argv[1])
