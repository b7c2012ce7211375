#!/usr/bin/env python3
"""Reads the signed-out window of a real parlane process through AT-SPI, as a screen
reader does, and checks the sign-in card's fields and buttons are there by role and name.

Usage: dbus-run-session -- python3 atspi_check.py PATH/TO/parlane
Starts its own Xvfb, the accessibility bus (at-spi-bus-launcher) and parlane with a fresh
settings directory. Exit status: 0 found, 1 not found or broken, 77 AT-SPI not installed.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
LAUNCHER = "/usr/libexec/at-spi-bus-launcher"

try:
    import pyatspi
except ImportError:
    print("pyatspi is not installed")
    sys.exit(SKIP)
if not os.path.exists(LAUNCHER) or not shutil.which("Xvfb"):
    print("at-spi2-core or Xvfb is not installed")
    sys.exit(SKIP)

WANT = [
    ("text", "Server url"),
    ("text", "Username"),
    ("password text", "Password"),
    ("text", "Invite code (new accounts only)"),
    ("push button", "Sign In"),
    ("push button", "Create Account"),
]


def start_xvfb():
    # A display number well away from the low ones other servers on the machine take.
    first = 200 + os.getpid() % 700
    for n in range(first, first + 20):
        if os.path.exists("/tmp/.X%d-lock" % n):
            continue
        r, w = os.pipe()
        proc = subprocess.Popen(["Xvfb", ":%d" % n, "-displayfd", str(w), "-screen", "0",
                                 "1280x900x24", "-nolisten", "tcp"], pass_fds=(w,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            ready = f.readline().strip()
        if ready and proc.poll() is None:
            return proc, ":" + ready
        proc.kill()
        proc.wait()
    raise RuntimeError("no Xvfb display could be started")


def walk(acc, out, depth=0):
    if acc is None or depth > 40:
        return
    try:
        out.append((acc.getRoleName(), acc.name or ""))
        n = acc.childCount
    except Exception:
        return
    for i in range(n):
        try:
            walk(acc.getChildAtIndex(i), out, depth + 1)
        except Exception:
            pass


def find_app(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def main():
    if len(sys.argv) != 2 or not os.access(sys.argv[1], os.X_OK):
        print("usage: atspi_check.py PATH/TO/parlane (not found: %s)" % sys.argv[1:])
        return 1
    procs = []
    home = tempfile.mkdtemp(prefix="parlane-atspi-")
    try:
        xvfb, display = start_xvfb()
        procs.append(xvfb)
        env = dict(os.environ, DISPLAY=display)
        procs.append(subprocess.Popen([LAUNCHER, "--launch-immediately"], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        os.environ["DISPLAY"] = display
        app_env = dict(env, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                       QT_ACCESSIBILITY="1", HOME=home,
                       XDG_CONFIG_HOME=os.path.join(home, "config"),
                       XDG_DATA_HOME=os.path.join(home, "data"),
                       XDG_CACHE_HOME=os.path.join(home, "cache"))
        def start_app():
            p = subprocess.Popen([sys.argv[1]], env=app_env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            procs.append(p)
            return p

        app = start_app()
        # The card shows once the keyring answered (or a second of silence). A fresh Xvfb
        # sometimes refuses the very first connection: the program is started again then.
        found = []
        starts = 1
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if app.poll() is not None:
                err = app.stderr.read().decode(errors="replace")
                if "could not connect to display" in err and starts < 4:
                    starts += 1
                    time.sleep(0.5)
                    app = start_app()
                    continue
                print("parlane exited with", app.returncode)
                print(err[-2000:])
                print("Xvfb running:", xvfb.poll() is None, "display", display)
                return 1
            acc = find_app(app.pid)
            found = []
            if acc is not None:
                walk(acc, found)
                if all(w in found for w in WANT):
                    print("found:", ", ".join("%s '%s'" % w for w in WANT))
                    return 0
            time.sleep(0.5)
        print("missing:", [w for w in WANT if w not in found])
        print("tree:", found)
        return 1
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
