#!/usr/bin/python3
"""Real workers against the local service on 127.0.0.1, each with its own data folder and identity
and one channel (a callback camera that prints a small JPEG, one frame a minute).

  fleet.py [--counts 10,100,500] [--settle 30] [--window 60]
      For each count N: starts N workers, waits until every channel has started and `settle`
      seconds more, then over `window` seconds measures each worker's CPU and the service's ping
      latency (a device of its own pinging once a second), and at the end each worker's resident
      and anonymous memory. Prints one line per N; everything is stopped before the next N.
  fleet.py --idle [--rounds 5] [--settle 120]
      Worker idle memory beside its anchor: `rounds` workers and as many minimal programs that
      make one HTTPS request with the same libraries (bench_https_minimal), all started together;
      after `settle` seconds, resident and anonymous memory of each. Prints
      "ROW<TAB>figure<TAB>unit<TAB>ours<TAB>anchor" lines for scripts/bench.sh. With --where, also
      where the first worker's and the first anchor's resident memory lies, mapping by mapping
      (each shared library, the program's own image, anonymous memory).

Binaries come from $ZS_BUILD_DIR/bin (default build/). Every step has a deadline; workers,
anchors, the service and the probe listener are stopped at the end, also after an error.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "functional"))

import re  # noqa: E402

import zsfixtures  # noqa: E402
from zsfixtures import DevService, FakeDevice, ProbeListener, WorkerFactory, seed_identity  # noqa: E402

DEMO_JPEG = os.path.join(REPO, "tools", "devservice", "demo_jpeg.py")
FEED = "feed-fleet"
TICK = os.sysconf("SC_CLK_TCK")


def status_kib(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime
    except (OSError, IndexError, ValueError):
        return None


def camera(frame_path, feed=FEED):
    """Channel 1: a callback camera that prints frame_path, attached to feed."""
    return {"Channel": "1", "State": "Enabled", "ConfigId": "cfg-1",
            "SourceConfig": {"SourceType": "Callback", "Callback_Type": "ImageInStdout",
                             "Callback_Config": {"CommandPath": "/bin/cat", "CommandArgs": frame_path,
                                                 "MaxExecTime": "30"}},
            "CaptureConfig": {"FeedAttachments": [{"FeedId": feed}]}}


def resident_by_mapping(pid):
    """{mapping name: (resident KiB, anonymous KiB)} from /proc/PID/smaps; a file's mappings are
    summed under its base name, memory without a file under "[anonymous]" (heap and stacks)."""
    out, name = {}, None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if parts and not parts[0].endswith(":"):  # a mapping's header line
                path = parts[5] if len(parts) > 5 else ""
                name = os.path.basename(path) if path.startswith("/") else "[anonymous]"
                out.setdefault(name, [0, 0])
            elif parts and parts[0] in ("Rss:", "Anonymous:") and name is not None:
                out[name][0 if parts[0] == "Rss:" else 1] += int(parts[1])
    return out


def print_where(label, pid):
    figures = resident_by_mapping(pid)
    total = sum(r for r, _ in figures.values())
    print("where the resident memory of %s lies (KiB; %d in all):" % (label, total))
    for name, (rss, anon) in sorted(figures.items(), key=lambda kv: -kv[1][0]):
        if rss >= 8:
            print("  %-36s %6d resident %6d anonymous" % (name[:36], rss, anon))


def spread(values, fmt="%.1f"):
    if not values:
        return "-"
    return "/".join(fmt % v for v in (min(values), statistics.median(values), max(values)))


class Fleet:
    """The service, the probe listener and the started workers of one run."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.service = DevService(os.path.join(tmp, "svc")).start()
        self.probe = ProbeListener()
        self.factory = WorkerFactory(self.service, self.probe, tmp)
        self.frame = os.path.join(tmp, "frame.jpg")
        subprocess.run([zsfixtures.PYTHON, DEMO_JPEG, "--width", "320", "--height", "240", "--out", self.frame],
                       check=True, timeout=60)
        offline = {"Instances": [{"Accept_Interval": "PT1M"}],
                   "Intervals": [{"StartAt": "2024-01-01T00:00:00Z", "Instance": 0}], "State": "Enabled"}
        self.service.admin.set_feed(FEED, request={"Accept_Interval": "PT1M", "IsActive": True}, offline=offline)
        self.workers = []

    def start_workers(self, n, deadline):
        self.start_error = None
        for i in range(n):
            try:
                dev = self.service.admin.create_device(config={"Cameras": [camera(self.frame)]})
            except (OSError, zsfixtures.AdminError) as e:
                # The service no longer answers its admin calls in time: it is saturated.
                self.start_error = "the service's admin call failed after %d workers: %s" % (i, e)
                break
            pd = os.path.join(self.tmp, "pd%04d" % i)
            seed_identity(pd, dev["device_id"], dev["token"])
            self.workers.append(self.factory.start_worker(pd=pd))
        started = 0
        for w in self.workers:
            left = deadline - time.monotonic()
            try:
                w.wait_for_line(r"^Source started, Ch: 1 cfg-1$", timeout=max(left, 0.1))
                started += 1
            except AssertionError:
                pass
        return started

    def pinger(self):
        dev = self.service.admin.create_device(config={"Cameras": []})
        return FakeDevice(self.service.api, self.service.ca, token=dev["token"])

    def close(self):
        for w in self.workers:
            w.terminate()
        self.factory.stop_all()
        self.probe.close()
        self.service.stop()


def run_count(n, settle, window, start_limit):
    tmp = tempfile.mkdtemp(prefix="zs_fleet_")
    fleet = None
    try:
        fleet = Fleet(tmp)
        t0 = time.monotonic()
        started = fleet.start_workers(n, t0 + start_limit)
        start_s = time.monotonic() - t0
        if fleet.start_error:
            print("N=%-4d %s; measuring the %d started" % (n, fleet.start_error, len(fleet.workers)), flush=True)
        time.sleep(settle)
        pids = [w.proc.pid for w in fleet.workers if w.proc.poll() is None]
        svc_pid = fleet.service.proc.pid
        cpu0 = {p: cpu_seconds(p) for p in pids}
        svc0 = cpu_seconds(svc_pid)
        try:
            dev = fleet.pinger()
        except (OSError, zsfixtures.AdminError) as e:
            print("N=%-4d the service's admin call failed: %s" % (n, e), flush=True)
            dev = None
        lat, failed = [], 0
        w0 = time.monotonic()
        while dev is not None and time.monotonic() - w0 < window:
            a = time.monotonic()
            try:
                ok = dev.ping(timeout=10).status == 200
            except OSError:
                ok = False
            if ok:
                lat.append((time.monotonic() - a) * 1000)
            else:
                failed += 1
            time.sleep(max(0.0, 1.0 - (time.monotonic() - a)))
        if dev is None:
            time.sleep(window)
        elapsed = time.monotonic() - w0
        cpu = [(cpu_seconds(p) - cpu0[p]) / elapsed * 100 for p in pids
               if cpu0.get(p) is not None and cpu_seconds(p) is not None]
        svc_cpu = (cpu_seconds(svc_pid) - svc0) / elapsed * 100
        rss = [status_kib(p, "VmRSS") / 1024 for p in pids if status_kib(p, "VmRSS") is not None]
        anon = [status_kib(p, "RssAnon") / 1024 for p in pids if status_kib(p, "RssAnon") is not None]
        try:
            frames = len(fleet.service.admin.frames(kind="frame"))
        except (OSError, zsfixtures.AdminError):
            frames = -1
        alive = sum(1 for w in fleet.workers if w.proc.poll() is None)
        print("N=%-4d started %d/%d in %.0f s, alive %d | per worker: RSS %s MB, anonymous %s MB, CPU %s %% "
              "(min/median/max) | service: CPU %.0f %%, ping %s ms (min/median/max over %d, %d failed), "
              "%d frames stored" % (n, started, n, start_s, alive, spread(rss), spread(anon), spread(cpu, "%.2f"),
                                    svc_cpu, spread(lat), len(lat), failed, frames), flush=True)
    finally:
        if fleet is not None:
            fleet.close()
        shutil.rmtree(tmp, ignore_errors=True)


# The worker a runner supervises in the idle figures: a line every 15 s, as a pinging worker logs.
IDLE_WORKER = "#!/bin/sh\nwhile :; do echo 'Ping, idle worker'; sleep 15; done\n"


def start_supervisors(tmp, rounds):
    """`rounds` runners and as many minimal supervisors, each supervising IDLE_WORKER in an
    installation folder of its own; returns (runners, anchors) once every child runs."""
    runner = zsfixtures.runner_binary()
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZS_")}
    env.update({"ZS_API_URL": "https://127.0.0.1:9", "ZS_STREAMS_URL": "https://127.0.0.1:9",
                "ZS_PROBE_ADDRESS": "127.0.0.1:9", "ZS_PROBE_FALLBACK_ADDRESS": "127.0.0.1:9"})
    probe = subprocess.run([runner, "--pd=" + os.path.join(tmp, "no-pd")], cwd=tmp, env=env, capture_output=True,
                           text=True, timeout=30)
    m = re.search(r"Running version (\S+)", probe.stderr)
    if not m:
        raise RuntimeError("the runner named no version: %r" % probe.stderr[-400:])
    minimal = os.path.join(zsfixtures.build_dir(), "bin", "bench_supervisor_minimal")
    runners, anchors = [], []
    for i in range(rounds):
        root = os.path.join(tmp, "install%02d" % i)
        vdir = os.path.join(root, "v", m.group(1).replace(".", "_"))
        os.makedirs(vdir)
        script = os.path.join(vdir, "zindorstationworker")
        with open(script, "w") as f:
            f.write(IDLE_WORKER)
        os.chmod(script, 0o755)
        runners.append(subprocess.Popen([runner, "--pd=" + os.path.join(root, "pd")], cwd=root, env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL))
        anchors.append(subprocess.Popen([minimal, script], cwd=root, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL))
    for a in anchors:
        line = a.stdout.readline().decode().strip()
        if not line.startswith("ready"):
            raise RuntimeError("bench_supervisor_minimal did not answer: %r" % line)
    return runners, anchors


def stop_all(processes):
    for p in processes:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in processes:
        try:
            p.wait(40)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def run_idle(rounds, settle, start_limit, where=False):
    tmp = tempfile.mkdtemp(prefix="zs_idle_")
    fleet = None
    anchors, supervisors = [], []
    try:
        runners, sup_anchors = start_supervisors(tmp, rounds)
        supervisors = runners + sup_anchors
        fleet = Fleet(tmp)
        minimal = os.path.join(zsfixtures.build_dir(), "bin", "bench_https_minimal")
        url = fleet.service.api.rstrip("/") + "/api/v2/device/ping"
        for _ in range(rounds):
            anchors.append(subprocess.Popen([minimal, url, fleet.service.ca, str(settle + 120)],
                                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL))
        for a in anchors:
            line = a.stdout.readline().decode().strip()
            if not line.startswith("ready"):
                raise RuntimeError("bench_https_minimal did not answer: %r" % line)
        started = fleet.start_workers(rounds, time.monotonic() + start_limit)
        if started != rounds:
            raise RuntimeError("only %d of %d workers started their channel" % (started, rounds))
        time.sleep(settle)
        for w, a in zip(fleet.workers, anchors):
            ours = status_kib(w.proc.pid, "VmRSS"), status_kib(w.proc.pid, "RssAnon")
            theirs = status_kib(a.pid, "VmRSS"), status_kib(a.pid, "RssAnon")
            print("ROW\tworker idle resident memory, one channel, after %d s\tMB\t%.2f\t%.2f" %
                  (settle, ours[0] / 1024, theirs[0] / 1024))
            print("ROW\tworker idle anonymous memory\tMB\t%.2f\t%.2f" % (ours[1] / 1024, theirs[1] / 1024))
        for r, a in zip(runners, sup_anchors):
            if r.poll() is not None:
                raise RuntimeError("a runner ended (status %s)" % r.returncode)
            print("ROW\trunner idle resident memory, supervising a worker\tMB\t%.2f\t%.2f" %
                  (status_kib(r.pid, "VmRSS") / 1024, status_kib(a.pid, "VmRSS") / 1024))
        if where:
            print_where("the worker", fleet.workers[0].proc.pid)
            print_where("the anchor (bench_https_minimal)", anchors[0].pid)
            print_where("the runner", runners[0].pid)
            print_where("the anchor (bench_supervisor_minimal)", sup_anchors[0].pid)
        sys.stdout.flush()
    finally:
        stop_all(anchors + supervisors)
        if fleet is not None:
            fleet.close()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--counts", default="10,100,500")
    ap.add_argument("--settle", type=float, default=None)
    ap.add_argument("--window", type=float, default=60)
    ap.add_argument("--start-limit", type=float, default=300, help="seconds for all channels to start")
    ap.add_argument("--idle", action="store_true")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--where", action="store_true", help="with --idle: resident memory mapping by mapping")
    args = ap.parse_args()
    # Whatever the environment says, nothing leaves this machine.
    for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        os.environ.pop(k, None)
    if args.idle:
        run_idle(args.rounds, 120 if args.settle is None else args.settle, args.start_limit, args.where)
        return
    for n in [int(x) for x in args.counts.split(",") if x]:
        run_count(n, 30 if args.settle is None else args.settle, args.window, args.start_limit)


if __name__ == "__main__":
    main()
