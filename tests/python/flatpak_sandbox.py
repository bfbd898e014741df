"""A real Flatpak set-up for the tests and the benchmark, made from Debian's
packages (flatpak, ostree, dbus) and the host's own files, without network:

- a test user with its own /run/user/<uid> (0700), a D-Bus session bus and a
  second private bus that stands in for the system bus;
- a tiny runtime built from the host's libc, libstdc++, libgcc_s, ld.so, a
  shell and a few tools, exported with `flatpak build-export --runtime`;
- apps laid out by hand (metadata and files/, the library installed with
  `cmake --install`, the peer program lk_peer and the tool), finished with
  `flatpak build-finish` and the finish-args docs/packaging.md recommends,
  and one more app with `--share=ipc` on top;
- a local repo, `flatpak --user remote-add --no-gpg-verify` and
  `flatpak --user install` for the test user.

Everything lives in one folder and goes with it; the test user and its
runtime folder stay for the next run. Needs root (the user, its runtime
folder and its buses)."""

import os
import pwd
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

USER = "lonekeep-flatpak"
RUNTIME_ID = "org.lonekeep.TestPlatform"
BRANCH = "test"
REMOTE = "lonekeep-test"
# The finish-args docs/packaging.md recommends, and the same with the host's
# System V IPC shared.
RECOMMENDED_ARGS = ["--socket=wayland", "--socket=fallback-x11"]
APPS = {
    "recommended": ("org.lonekeep.TestProbe", RECOMMENDED_ARGS),
    "share-ipc": ("org.lonekeep.TestProbeIpc", RECOMMENDED_ARGS + ["--share=ipc"]),
}
# Programs of the host the runtime carries, found on PATH, with their
# libraries; lk_peer and the tool bring the rest.
RUNTIME_PROGRAMS = ["sh", "cat", "env", "sleep", "true", "ldconfig"]
COMMAND_TIMEOUT = 300


def problem():
    """Why a real Flatpak cannot be set up here; None when it can."""
    for tool in ("flatpak", "ostree", "dbus-daemon", "bwrap", "useradd", "setpriv"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/deps.sh installs it)"
    if os.geteuid() != 0:
        return "making the test user, its runtime folder and its buses needs root"
    return None


def run(command, **options):
    """A command that must succeed; its output is in the failure."""
    done = subprocess.run(command, capture_output=True, text=True, timeout=COMMAND_TIMEOUT, **options)
    if done.returncode != 0:
        raise RuntimeError(f"{command[:4]} failed ({done.returncode}): {done.stdout}{done.stderr}")
    return done


def ensure_user():
    try:
        return pwd.getpwnam(USER)
    except KeyError:
        run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell", "/bin/sh", USER])
        return pwd.getpwnam(USER)


def libraries_of(path):
    """The files ld.so loads for path: (path as the program asks for it, real file)."""
    done = subprocess.run(["ldd", str(path)], capture_output=True, text=True)
    found = []
    for line in done.stdout.splitlines():
        parts = line.split()
        if "=>" in parts and len(parts) >= 3 and parts[2].startswith("/"):
            found.append(parts[2])
        elif parts and parts[0].startswith("/"):
            found.append(parts[0])  # ld.so itself
    return found


def copy_into(files, host_path, as_path=None):
    """host_path into the runtime's files/ (mounted at /usr), following links."""
    target = files / str(as_path or host_path).removeprefix("/usr/").lstrip("/")
    target.parent.mkdir(parents=True, exist_ok=True)
    if not target.exists():
        shutil.copy2(os.path.realpath(host_path), target)


class FlatpakSandbox:
    """The user, its buses, the runtime, the apps; start() sets all up."""

    def __init__(self, build_dir, source_dir, base=None):
        self.build_dir = Path(build_dir)
        self.source_dir = Path(source_dir)
        self.base = Path(base or tempfile.mkdtemp(prefix="lk-flatpak-"))
        self.buses = []
        self.made_runtime_dir = False

    # ---- set-up -----------------------------------------------------------

    def start(self):
        self.user = ensure_user()
        self.uid, self.gid = self.user.pw_uid, self.user.pw_gid
        self.home = self.base / "home"
        self.runtime_dir = Path(f"/run/user/{self.uid}")
        # flatpak run starts bubblewrap as the user: it needs user namespaces,
        # which some containers' seccomp profiles refuse.
        probe = subprocess.run(self.user_command(["bwrap", "--ro-bind", "/", "/", "--unshare-all", "true"]),
                               capture_output=True, text=True, timeout=COMMAND_TIMEOUT)
        if probe.returncode != 0:
            raise RuntimeError(f"bubblewrap cannot make a sandbox as {USER}: {probe.stderr.strip()}")
        os.chmod(self.base, 0o755)
        self.home.mkdir()
        if not self.runtime_dir.exists():
            self.runtime_dir.mkdir(parents=True)
            self.made_runtime_dir = True
        os.chown(self.runtime_dir, self.uid, self.gid)
        self.runtime_dir.chmod(0o700)
        self.repo = self.base / "repo"
        self.build_runtime(self.base / "runtime")
        for app_id, finish_args in APPS.values():
            self.build_app(self.base / app_id, app_id, finish_args)
        for path in [self.base, *self.base.rglob("*")]:
            os.lchown(path, self.uid, self.gid)
        self.start_buses()
        self.as_user(["flatpak", "build-export", "--runtime", "--files=files", self.repo, self.base / "runtime",
                      BRANCH])
        for app_id, _ in APPS.values():
            self.as_user(["flatpak", "build-export", self.repo, self.base / app_id, BRANCH])
        self.as_user(["flatpak", "--user", "remote-add", "--no-gpg-verify", REMOTE, f"file://{self.repo}"])
        self.as_user(["flatpak", "--user", "install", "-y", "--noninteractive", REMOTE,
                      *[app_id for app_id, _ in APPS.values()]])
        return self

    def build_runtime(self, folder):
        files = folder / "files"
        for program in RUNTIME_PROGRAMS:
            host = shutil.which(program, path="/usr/bin:/bin:/usr/sbin:/sbin")
            copy_into(files, host, f"/bin/{program}")
            for library in libraries_of(host):
                copy_into(files, library)
        for program in (self.build_dir / "tools" / "lonekeep", self.build_dir / "libLonekeep.so"):
            for library in libraries_of(program):
                if "libLonekeep" not in library:
                    copy_into(files, library)
        # ld.so where programs ask for it: flatpak links /lib64 to usr/lib64.
        loader = "/lib64/ld-linux-x86-64.so.2"
        copy_into(files, loader, loader)
        # Flatpak builds the sandbox's ld.so.cache from the runtime's
        # ld.so.conf (which is /etc/ld.so.conf inside): the app's libraries
        # in /app/lib, as the freedesktop runtimes have it.
        (files / "etc").mkdir(exist_ok=True)
        (files / "etc" / "ld.so.conf").write_text("include /run/flatpak/ld.so.conf.d/*.conf\n/app/lib\n")
        (folder / "metadata").write_text(
            f"[Runtime]\nname={RUNTIME_ID}\nruntime={RUNTIME_ID}/x86_64/{BRANCH}\nsdk={RUNTIME_ID}/x86_64/{BRANCH}\n")

    def build_app(self, folder, app_id, finish_args):
        files = folder / "files"
        files.mkdir(parents=True)
        run(["cmake", "--install", self.build_dir, "--prefix", files])
        # The tests' peer and the benchmark's programs, those this build has.
        for built in (self.build_dir / "tests" / "cpp" / "lk_peer", self.build_dir / "bench" / "lk_bench_primary",
                      self.build_dir / "bench" / "lk_bench_secondary"):
            if built.exists():
                shutil.copy2(built, files / "bin" / built.name)
        (folder / "metadata").write_text(
            f"[Application]\nname={app_id}\nruntime={RUNTIME_ID}/x86_64/{BRANCH}\n"
            f"sdk={RUNTIME_ID}/x86_64/{BRANCH}\n")
        run(["flatpak", "build-finish", "--command=lk_peer", *finish_args, folder])

    def user_environment(self):
        return {
            "HOME": str(self.home),
            "USER": USER,
            "LOGNAME": USER,
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "XDG_RUNTIME_DIR": str(self.runtime_dir),
            "DBUS_SESSION_BUS_ADDRESS": f"unix:path={self.runtime_dir}/bus",
            "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={self.base}/system_bus_socket",
            "LANG": "C.UTF-8",
        }

    def user_command(self, command):
        """command as the test user, in its own session environment."""
        environment = [f"{k}={v}" for k, v in self.user_environment().items()]
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--init-groups", "--reset-env",
                "env", "-i", *environment, *[str(part) for part in command]]

    def as_user(self, command):
        return run(self.user_command(command))

    def start_buses(self):
        for address in (self.user_environment()["DBUS_SESSION_BUS_ADDRESS"],
                        self.user_environment()["DBUS_SYSTEM_BUS_ADDRESS"]):
            bus = subprocess.Popen(self.user_command(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                      f"--address={address}", "--print-address=1"]),
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
            self.buses.append(bus)
            bus.stdout.readline()  # the address: the bus listens

    # ---- use --------------------------------------------------------------

    def flatpak_run(self, app, program, *args, options=()):
        """The command line that runs program of the app (a key of APPS) in
        a launch of its own."""
        app_id = APPS[app][0]
        return self.user_command(["flatpak", "run", *options, f"--command={program}", app_id, *args])

    def native(self, program, *args):
        """The command line that runs program (lk_peer, lonekeep) as the test
        user outside any sandbox: the copy installed into the first app, which
        the test user can read wherever the build tree is."""
        files = self.base / next(iter(APPS.values()))[0] / "files"
        return self.user_command(["env", f"LD_LIBRARY_PATH={files / 'lib'}", files / "bin" / program, *args])

    def app_folder_on_host(self, app):
        return self.runtime_dir / "app" / APPS[app][0]

    # ---- clean-up ---------------------------------------------------------

    def stop(self):
        for bus in self.buses:
            bus.send_signal(signal.SIGTERM)
            try:
                bus.wait(30)
            except subprocess.TimeoutExpired:
                bus.kill()
                bus.wait()
            bus.stdout.close()
        shutil.rmtree(self.base, ignore_errors=True)
        if self.made_runtime_dir:
            shutil.rmtree(self.runtime_dir, ignore_errors=True)
