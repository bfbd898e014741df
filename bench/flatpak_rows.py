"""Delivery and answer round trip inside a real Flatpak, beside the same
programs run natively by the same user:

    sudo python3 bench/flatpak_rows.py BUILD_DIR [--trials N]

BUILD_DIR is a build with -DLONEKEEP_BUILD_BENCH=ON (scripts/build-extras.sh
makes build-bench/). The Flatpak set-up is the tests' own
(tests/python/flatpak_sandbox.py): a test user, a runtime made from the
host's files, the apps installed with `flatpak --user install`; it needs
root and takes a few seconds. Each primary and each secondary is a
`flatpak run` of its own, as two launches of an app are; the times are taken
inside the programs (CLOCK_MONOTONIC, one clock for every namespace), so the
cost of starting a sandbox is not in them. Same samples as lonekeep_bench."""

import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
import flatpak_sandbox  # noqa: E402

SAMPLES = 300
GAP_MIN_US, GAP_MAX_US = 1000, 3000
TIMEOUT = 120


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(int(p * (len(ordered) - 1) + 0.5), len(ordered) - 1)]


class Launcher:
    """How the programs start: natively, or each in a `flatpak run`."""

    def __init__(self, sandbox, label, app=None):
        self.sandbox, self.label, self.app = sandbox, label, app

    def command(self, program, *args):
        if self.app is None:
            return self.sandbox.native(program, *args)
        return self.sandbox.flatpak_run(self.app, program, *args)


def latencies_ms(text, word):
    parts = text.split()
    if not parts or parts[0] != word or int(parts[1]) != SAMPLES:
        raise RuntimeError(f"{word}: requests lost or unanswered: {text[:80]}")
    return [int(ns) / 1e6 for ns in parts[2:]]


def measure(launcher, name):
    """(delivery, round trip) in ms for one trial."""
    primary = subprocess.Popen(launcher.command("lk_bench_primary", name), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    try:
        if not primary.stdout.readline().startswith("ready"):
            raise RuntimeError(f"{launcher.label}: the primary did not start")
        subprocess.run(launcher.command("lk_bench_secondary", name, str(SAMPLES), str(GAP_MIN_US), str(GAP_MAX_US)),
                       check=True, timeout=TIMEOUT, capture_output=True)
        primary.stdin.write("latencies\n")
        primary.stdin.flush()
        delivery = latencies_ms(primary.stdout.readline(), "latencies")
        waited = subprocess.run(
            launcher.command("lk_bench_secondary", name, str(SAMPLES), str(GAP_MIN_US), str(GAP_MAX_US), "--wait"),
            check=True, timeout=TIMEOUT, capture_output=True, text=True)
        round_trip = latencies_ms(waited.stdout.strip().splitlines()[-1], "roundtrips")
        return delivery, round_trip
    finally:
        primary.stdin.close()
        primary.wait(TIMEOUT)


def main():
    build_dir = Path(sys.argv[1]).resolve()
    trials = int(sys.argv[sys.argv.index("--trials") + 1]) if "--trials" in sys.argv else 3
    problem = flatpak_sandbox.problem()
    if problem:
        sys.exit(f"flatpak_rows.py: {problem}")
    sandbox = flatpak_sandbox.FlatpakSandbox(build_dir, build_dir.parent).start()
    launchers = [Launcher(sandbox, "native (same user)"),
                 Launcher(sandbox, "inside Flatpak", "recommended"),
                 Launcher(sandbox, "inside Flatpak, --share=ipc", "share-ipc")]
    rows = {}
    try:
        for trial in range(trials):
            print(f"trial {trial + 1} of {trials}...", file=sys.stderr)
            for launcher in launchers:
                delivery, round_trip = measure(launcher, f"lk-bench-flatpak-{trial}")
                for row, values in (("delivery", delivery), ("answer round trip", round_trip)):
                    for p, tag in ((0.5, "p50"), (0.99, "p99")):
                        rows.setdefault(f"{row} {tag} (ms)", {}).setdefault(launcher.label, []).append(
                            percentile(values, p))
    finally:
        sandbox.stop()
    print(f"Lonekeep in a real Flatpak: {trials} trials; median [lowest .. highest trial]")
    print(f"{'':28}" + "".join(f"  {launcher.label:30}" for launcher in launchers))
    for row, cells in rows.items():
        text = [f"{statistics.median(v):.3f} [{min(v):.3f} .. {max(v):.3f}]" for v in
                (cells[launcher.label] for launcher in launchers)]
        print(f"{row:28}" + "".join(f"  {cell:30}" for cell in text))


if __name__ == "__main__":
    main()
