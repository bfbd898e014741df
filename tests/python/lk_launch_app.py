"""Both sides of a forwarded launch, for test_launch.py.

Primary:   lk_launch_app.py NAME primary
    says "ready", serves launches until its stdin closes, then releases. The
    handler obeys the launch's argv[1]:
      report STATUS   prints the launch as JSON (argv, cwd, LK_TEST_VALUE) to
                      the secondary's stdout, "note" to its stderr,
                      finishes with STATUS, and says "second finish: ..."
                      when finishing again raises
      defer STATUS    finishes from another thread, a moment later
      drop            lets the Launch go unfinished
      hold            keeps the Launch unfinished and says "taken"
Secondary: lk_launch_app.py NAME forward TIMEOUT_MS ARG...
    forwards ARG... (argv[0] included) and says "result N".
"""

import json
import sys
import threading
import time

import Lonekeep


def on_launch(launch):
    command = launch.argv[1] if len(launch.argv) > 1 else "report"
    if command == "report":
        described = {"argv": launch.argv, "cwd": launch.cwd, "value": launch.environ.get("LK_TEST_VALUE")}
        launch.print(json.dumps(described) + "\n")
        launch.printerr("note\n")
        launch.finish(int(launch.argv[2]))
        try:
            launch.finish(0)
        except RuntimeError as error:
            print(f"second finish: {error}", flush=True)
    elif command == "defer":

        def later():
            time.sleep(0.3)
            launch.finish(int(launch.argv[2]))

        threading.Thread(target=later).start()
    elif command == "hold":
        held.append(launch)
        print("taken", flush=True)


held = []


def main():
    name, role = sys.argv[1], sys.argv[2]
    Lonekeep.LK_init(name, lambda: None, False)
    if role == "primary":
        Lonekeep.set_launch_handler(on_launch)
        print("ready", flush=True)
        sys.stdin.read()
    else:
        result = Lonekeep.forward_launch(sys.argv[4:], int(sys.argv[3]))
        print(f"result {result}", flush=True)
    Lonekeep.LK_release()


if __name__ == "__main__":
    main()
