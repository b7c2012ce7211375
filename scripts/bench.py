#!/usr/bin/env python3
"""Interleaved whole-process runs of the client and the floor, and the Google Benchmark cases;
prints medians and ratios. Called by scripts/bench, which builds what it names."""
import argparse
import json
import os
import queue
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import threading
import time
import urllib.request

# Google Benchmark cases reported, with the unit shown and the goal.
CASES = [
    ("BM_BootstrapParseAndStrip", "ms", "parse + null strip, 1.13 MB bootstrap", "<= 10 ms"),
    ("BM_BootstrapApply", "ms", "big bootstrap applied and rendered", ""),
    ("BM_MessageCreatedEvents/1000/real_time", "items/s", "live message_created applied", ">= 200,000/s"),
    ("BM_LiveMessageAfter50k/real_time", "ms", "one live message after 50,000, painted", "<= 16 ms"),
    ("BM_StormOf1000InOneSecond/iterations:3/real_time", "stall_busy_ms",
     "1,000 messages in 1 s: the main thread's longest busy spell", "<= 16 ms"),
    ("BM_RenderMembers_500", "ms", "render_members, 500 members", "< 1 ms"),
    ("BM_RenderLeft_40Channels_200Partners", "ms", "render_left, 200 conversations", "< 1 ms"),
    ("BM_RenderChat150", "ms", "render_chat, 150 messages", "< 1 ms"),
    ("BM_PaintMainScreen", "ms", "full window paint", "< 2 ms"),
    ("BM_StoreSearch100k/iterations:400", "p95_ms", "search over 100,000 stored messages, p95",
     "<= 10 ms"),
    ("BM_StoreHistoryReply/iterations:200", "main_p95_ms",
     "150-message history reply stored: the main thread's share, p95", "<= 0.5 ms"),
    ("BM_StoreHistoryReply/iterations:200", "store_p95_ms",
     "150-message history reply stored: posted to committed, p95", "<= 5 ms"),
    ("BM_StoreMemory100k/iterations:1", "big_minus_empty_mb",
     "resident memory, 100,000 stored messages minus an empty store", "<= 5 MB"),
]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def reader(stream, out, prefix):
    """Puts (name, ns) of every timing line of a stream into a queue."""
    for raw in stream:
        parts = raw.decode("utf-8", "replace").split()
        if len(parts) == 3 and parts[0] == prefix:
            out.put((parts[1], int(parts[2])))


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return None


def wait_marks(q, names, deadline, got=None):
    got = {} if got is None else got
    while not all(n in got for n in names):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        try:
            name, ns = q.get(timeout=left)
        except queue.Empty:
            break
        got.setdefault(name, ns)
    return got


class Runner:
    def __init__(self, display, server_url):
        self.display = display
        self.server_url = server_url

    def launch(self, exe, config_home, extra_env=None):
        env = dict(os.environ)
        env.update({
            "DISPLAY": self.display, "QT_QPA_PLATFORM": "xcb", "PARLANE_TIMING": "1",
            "XDG_CONFIG_HOME": config_home, "XDG_CACHE_HOME": config_home + "/cache",
            "XDG_DATA_HOME": config_home + "/data",
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent",
        })
        env.pop("QT_SCALE_FACTOR", None)
        env.update(extra_env or {})
        q = queue.Queue()
        start = time.monotonic_ns()
        p = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        threading.Thread(target=reader, args=(p.stderr, q, "parlane-timing"), daemon=True).start()
        return p, q, start

    @staticmethod
    def stop(p):
        p.send_signal(signal.SIGKILL)
        p.wait()

    def start_run(self, exe):
        """Signed out, fresh settings: start to mapped and to first paint, memory at 2 s."""
        home = tempfile.mkdtemp(prefix="parlane-bench-")
        try:
            p, q, start = self.launch(exe, home)
            got = wait_marks(q, ["mapped", "first_paint"], time.monotonic() + 10)
            time.sleep(max(0.0, start / 1e9 + 2.0 - time.monotonic()))
            mem = rss_mb(p.pid)
            self.stop(p)
            if "mapped" not in got or "first_paint" not in got:
                return None
            return {"mapped": (got["mapped"] - start) / 1e6,
                    "first_paint": (got["first_paint"] - start) / 1e6, "mem_out": mem}
        finally:
            shutil.rmtree(home, ignore_errors=True)

    @staticmethod
    def signed_in_home(url, settings=""):
        """A new settings folder signed in to url as admin, with more settings lines."""
        body = json.dumps({"username": "admin", "password": "bench"}).encode()
        req = urllib.request.Request(url + "/api/auth/login", body,
                                     {"Content-Type": "application/json"})
        token = json.load(urllib.request.urlopen(req))["token"]
        home = tempfile.mkdtemp(prefix="parlane-bench-")
        os.makedirs(home + "/parlane")
        with open(home + "/parlane/parlane.ini", "w") as f:
            f.write(f"[General]\nserver_url={url}\n{settings}token={token}\n")
        return home

    def big_run(self, exe, ds_marks):
        """Signed in to the big site: bootstrap written -> history read, start -> history
        painted, memory a second after it."""
        home = self.signed_in_home(self.server_url)
        try:
            while not ds_marks.empty():
                ds_marks.get_nowait()
            p, q, start = self.launch(exe, home)
            got = wait_marks(q, ["history_painted"], time.monotonic() + 20)
            ds = wait_marks(ds_marks, ["bootstrap_sent", "history_received"],
                            time.monotonic() + 5)
            time.sleep(1.0)
            mem = rss_mb(p.pid)
            self.stop(p)
            if "history_painted" not in got or len(ds) < 2:
                return None
            return {"boot_to_history": (ds["history_received"] - ds["bootstrap_sent"]) / 1e6,
                    "history_painted": (got["history_painted"] - start) / 1e6, "mem_in": mem}
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def stored_run(self, exe, slow_url):
        """A stored session against a server that holds its bootstrap back 2 s: one run to
        fill the message store, then start to the stored conversation painted."""
        home = self.signed_in_home(slow_url, "username=admin\n")
        try:
            p, q, start = self.launch(exe, home)
            got = wait_marks(q, ["history_painted"], time.monotonic() + 20)
            time.sleep(0.5)  # the store's thread writes the history reply
            self.stop(p)
            if "history_painted" not in got:
                return None
            p, q, start = self.launch(exe, home)
            got = wait_marks(q, ["stored_painted"], time.monotonic() + 10)
            self.stop(p)
            if "stored_painted" not in got:
                return None
            return {"stored_painted": (got["stored_painted"] - start) / 1e6}
        finally:
            shutil.rmtree(home, ignore_errors=True)


def start_xvfb():
    for n in range(97, 120):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            p = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(100):
                if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                    return p, f":{n}"
                time.sleep(0.05)
            p.kill()
    raise SystemExit("bench: no Xvfb display")


def google_benchmarks(exe):
    names = "|".join(c[0].split("/")[0] for c in CASES)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    out = subprocess.run([exe, f"--benchmark_filter=^({names})", "--benchmark_format=json",
                          "--benchmark_repetitions=5", "--benchmark_min_time=0.2"],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    try:
        rows = json.loads(out.stdout)["benchmarks"]
    except (ValueError, KeyError):
        return {}
    res = {}
    for case, unit, _, _ in CASES:
        for r in rows:
            base = r.get("run_name", r["name"])
            plain = base.split("/repeats:")[0]
            if plain != case or r.get("aggregate_name") != "median":
                continue
            if unit == "items/s":
                res[(case, unit)] = r.get("items_per_second")
            elif unit.endswith("_ms") or unit.endswith("_mb"):  # a counter the case reports
                res[(case, unit)] = r.get(unit)
            else:
                scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[r["time_unit"]]
                res[(case, unit)] = r["real_time"] * scale
    return res


def med(values):
    v = [x for x in values if x is not None]
    return statistics.median(v) if v else None


def fmt(v, unit="ms"):
    if v is None:
        return "-"
    if unit == "items/s":
        return f"{v:,.0f}/s"
    if unit == "MB" or unit.endswith("_mb"):
        return f"{v:.1f} MB"
    if unit.endswith("_ms"):
        unit = "ms"
    return f"{v:.1f} ms" if v >= 10 else f"{v:.2f} ms"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root")
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--client", action="append", default=[])
    ap.add_argument("--bench", action="append", default=[])
    ap.add_argument("--floor")
    ap.add_argument("--devserver")
    a = ap.parse_args()
    clients = [c.split("=", 1) for c in a.client]
    clients.sort(key=lambda c: c[0] != "before")  # before, then after
    benches = dict(b.split("=", 1) for b in a.bench)

    xvfb, display = start_xvfb()
    port = free_port()
    ds = subprocess.Popen([a.devserver, "--port", str(port), "--big-site", "--timing",
                           "--demo-password", "bench"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
    slow_port = free_port()
    slow = subprocess.Popen([a.devserver, "--port", str(slow_port), "--big-site",
                             "--bootstrap-delay", "2000", "--demo-password", "bench"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    slow_url = f"http://127.0.0.1:{slow_port}"
    ds_marks = queue.Queue()
    threading.Thread(target=reader, args=(ds.stdout, ds_marks, "ds-timing"), daemon=True).start()
    url = f"http://127.0.0.1:{port}"
    for wait_port in (port, slow_port):
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", wait_port), timeout=0.1).close()
                break
            except OSError:
                time.sleep(0.05)
    runner = Runner(display, url)
    results = {name: [] for name in ["floor"] + [c[0] for c in clients]}
    try:
        # Interleaved: every round runs each program once, in an order that rotates.
        order = [("floor", a.floor)] + clients
        for i in range(a.runs):
            for name, exe in order[i % len(order):] + order[:i % len(order)]:
                r = runner.start_run(exe)
                if name != "floor" and r:
                    r.update(runner.big_run(exe, ds_marks) or {})
                    r.update(runner.stored_run(exe, slow_url) or {})
                results[name].append(r or {})
            print(f"round {i + 1}/{a.runs} done", flush=True)
    finally:
        ds.kill()
        slow.kill()
        xvfb.kill()

    def figure(name, key):
        return med([r.get(key) for r in results[name]])

    cols = [c[0] for c in clients]
    print()
    print(f"Whole process, medians of {a.runs} interleaved runs "
          f"(load average at the end: {os.getloadavg()[0]:.2f})")
    print("| figure | floor | " + " | ".join(cols) + " | " +
          " | ".join(f"{c} / floor" for c in cols) + " |")
    print("|---|---|" + "---|" * (2 * len(cols)))
    rows = [("start to the window mapped", "mapped", "ms", True),
            ("start to the first paint", "first_paint", "ms", True),
            ("memory at 2 s, signed out", "mem_out", "MB", True),
            ("big site: bootstrap reply out -> history request in", "boot_to_history", "ms", False),
            ("big site: start to history painted", "history_painted", "ms", False),
            ("big site: memory signed in", "mem_in", "MB", False),
            ("stored session, bootstrap held 2 s: start to the stored conversation painted"
             " (floor: first paint)", "stored_painted", "ms", True)]
    for label, key, unit, vs_floor in rows:
        fl = figure("floor", "first_paint" if key == "stored_painted" else key) if vs_floor else None
        vals = [figure(c, key) for c in cols]
        ratios = [f"{v / fl:.2f} x" if (v and fl) else "" for v in vals]
        print(f"| {label} | {fmt(fl, unit) if vs_floor else ''} | " +
              " | ".join(fmt(v, unit) for v in vals) + " | " + " | ".join(ratios) + " |")

    if benches:
        print()
        print("Google Benchmark, medians of 5 repetitions (release build)")
        names = [n for n in ("before", "after") if n in benches]
        got = {n: google_benchmarks(benches[n]) for n in names}
        print("| case | what | " + " | ".join(names) + " | goal |")
        print("|---|---|" + "---|" * len(names) + "---|")
        for case, unit, what, goal in CASES:
            vals = [got[n].get((case, unit)) for n in names]
            if all(v is None for v in vals):
                continue
            print(f"| {case} | {what} | " + " | ".join(fmt(v, unit) for v in vals) + f" | {goal} |")


if __name__ == "__main__":
    main()
