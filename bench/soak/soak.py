#!/usr/bin/python3
"""Soak run: the real worker for hours against the local service, with its footprint sampled.

The worker runs as a paired device with two camera channels on a fast schedule (a callback source
that prints a JPEG, and a file-system source fed by a writer thread), frame buffering on, and the
tunnel enabled. Meanwhile:
  - a tunnel client connects through the service once a minute and disconnects again (in turn
    closed by the device side after an answer, and by the service side);
  - the service's failure injection cycles through its modes, one outage every few minutes:
    connections refused, connections hanging, 503 with Retry-After, truncated answers, and upload
    refusals (frames are buffered, then replayed once uploads work again).
Every 30 s it samples the worker's resident and anonymous memory (/proc/PID/status and
smaps_rollup), descriptors, threads, the buffer folder's size and the data folder's file count.
At the end it prints each figure's slope per hour over the second half of the run, and writes the
samples (samples.csv), a plot (footprint.png, gnuplot) and the worker's output (worker.log).

With --pace N what the worker is given to do comes N times as often: outages and tunnel clients,
and frames as far as a schedule of whole seconds goes (the callback camera's 5 s become 1 s from
pace 5 on, the file-system camera's 10 s 1 s at pace 10; the cameras share one capture lease, so
more channels would only wait for each other). A run of H hours is then H x N hours of activity;
every slope is also given per hour of activity (a growth that follows the work shows the same
figure at every pace, one that follows the clock shows less at a higher pace), and the report
gives the pace each kind of activity really had. The worker's own clocks are not paced: its pings
every 15 s and its return of free memory every 10 minutes.

All traffic stays on 127.0.0.1. Ctrl-C (or SIGTERM) ends the run early, with the same report.
Run it through scripts/soak.sh, which also installs the plotting package.

  soak.py (--hours H | --minutes M) [--pace N] [--out DIR] [--sample 30] [--outage S] [--calm S]
  soak.py --report DIR      the slopes and the plot again from DIR/samples.csv (and DIR/run.json)
"""

import argparse
import csv
import datetime
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "functional"))
sys.path.insert(0, os.path.join(REPO, "tools", "devservice"))

import demo_jpeg  # noqa: E402
import zsfixtures  # noqa: E402
from test_frames import jpeg_camera  # noqa: E402
from test_tunnel import LocalServer  # noqa: E402

# At pace 1: a callback frame every 5 s, a file-system frame every 10 s, a fresh file-system image
# every 4 s, a tunnel client every minute.
CB_EVERY_S = 5
FS_EVERY_S = 10
FS_WRITE_EVERY = 4.0
FS_KEEP = 4
TUNNEL_EVERY = 60.0
BIG = 1000000
# The shortest outage and calm at a high pace: an outage shorter than a few of the worker's request
# attempts would test nothing, and the worker's own clock is not paced: after an outage it is back
# with its next ping (every 15 s) and then captures again, so a calm much shorter than 40 s would
# leave it too little time to capture (the frames per hour the report shows would not follow the
# pace).
MIN_OUTAGE_S = 10.0
MIN_CALM_S = 40.0


def paced_interval(every_s, pace):
    """The schedule, in whole seconds, closest to `pace` times as many frames as one every
    `every_s` seconds (at least one second)."""
    return max(1, round(every_s / pace))

# The outage modes, in the order they are cycled through: (name, start, end).
FAULT_MODES = [
    ("refused", lambda a: a.unreachable(mode="refuse"), lambda a: a.reachable()),
    ("hanging", lambda a: a.unreachable(mode="hang"), lambda a: a.reachable()),
    ("503-retry-after", lambda a: a.fault("*", count=BIG, status=503, retry_after="5"),
     lambda a: a.clear_faults()),
    ("truncated", lambda a: a.fault("*", count=BIG, truncate_after=16), lambda a: a.clear_faults()),
    ("upload-refused", lambda a: a.fault("frame-set", count=BIG, status=404), lambda a: a.clear_faults()),
]

FIELDS = ["t_s", "time", "phase", "rss_kib", "anon_kib", "rss_anon_kib", "vm_kib", "fds", "threads",
          "buffer_kib", "buffer_files", "data_files"]
# Figures whose slope is reported: (CSV column, label, unit).
FIGURES = [("rss_kib", "resident memory", "KiB"), ("anon_kib", "anonymous memory", "KiB"),
           ("vm_kib", "virtual size", "KiB"), ("fds", "file descriptors", ""), ("threads", "threads", ""),
           ("buffer_kib", "buffer folder", "KiB"), ("data_files", "data folder files", "")]


def log(*a):
    print("soak %s:" % datetime.datetime.now().strftime("%H:%M:%S"), *a, flush=True)


# ---------------------------------------------------------------------------------------------
# Measurements


def proc_fields(pid, name, keys):
    out = {}
    with open("/proc/%d/%s" % (pid, name)) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in keys:
                out[k] = int(v.split()[0])
    return out


def folder_figures(root):
    """(total bytes, file count) of the files below root."""
    size = count = 0
    for d, _, files in os.walk(root):
        for n in files:
            try:
                size += os.lstat(os.path.join(d, n)).st_size
                count += 1
            except OSError:
                pass  # removed meanwhile
    return size, count


def sample(pid, t0, phase, buf, pd):
    st = proc_fields(pid, "status", ("VmRSS", "RssAnon", "VmSize", "Threads"))
    roll = proc_fields(pid, "smaps_rollup", ("Anonymous",))
    buf_bytes, buf_files = folder_figures(buf)
    _, data_files = folder_figures(pd)
    return {"t_s": round(time.monotonic() - t0, 1), "time": datetime.datetime.now().strftime("%H:%M:%S"),
            "phase": phase, "rss_kib": st["VmRSS"], "anon_kib": roll["Anonymous"],
            "rss_anon_kib": st["RssAnon"], "vm_kib": st["VmSize"], "fds": len(os.listdir("/proc/%d/fd" % pid)),
            "threads": st["Threads"], "buffer_kib": round(buf_bytes / 1024.0, 1), "buffer_files": buf_files,
            "data_files": data_files}


def slope_per_hour(rows, key):
    """Least-squares slope of rows[key] over t in hours."""
    xs = [r["t_s"] / 3600.0 for r in rows]
    ys = [float(r[key]) for r in rows]
    n = len(xs)
    if n < 2:
        return float("nan")
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    if sxx == 0:
        return float("nan")
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx


# ---------------------------------------------------------------------------------------------
# Load: file-system images, tunnel clients, outages


def fs_writer(folder, stop, every):
    """Drops a fresh JPEG into folder every `every` seconds, keeping the newest few."""
    n = 0
    while not stop.wait(every):
        n += 1
        name = os.path.join(folder, "img-%06d.jpg" % n)
        tmp = os.path.join(folder, ".img.part")
        with open(tmp, "wb") as f:
            f.write(demo_jpeg.make_jpeg(160, 120))
        os.replace(tmp, name)
        old = sorted(x for x in os.listdir(folder) if x.endswith(".jpg"))[:-FS_KEEP]
        for x in old:
            os.remove(os.path.join(folder, x))


class TunnelClients:
    """One tunnel client a minute, each with a fresh id; ended in turn by the device side (the
    local server answers and closes) and by the service side (a close message)."""

    def __init__(self, admin, dev, stop, every):
        self.admin, self.dev, self.stop, self.every = admin, dev, stop, every
        self.http = LocalServer("http")
        self.hold = LocalServer("hold")
        self.ok = self.failed = 0
        self.last_error = ""

    def round(self, n):
        a, dev = self.admin, self.dev
        if not a.tunnel(dev)["connected"]:
            raise RuntimeError("tunnel not connected")
        cid = "soak%d" % n
        if n % 2 == 0:
            a.tunnel_open(dev, self.http.target, client=cid)
            a.tunnel_send(dev, cid, b"GET / HTTP/1.0\r\n\r\n")
            data, closed = b"", False
            deadline = time.monotonic() + 10
            while not closed and time.monotonic() < deadline:
                r = a.tunnel_recv(dev, cid, wait=2)
                data += r["data"]
                closed = r["closed"]
            if not (closed and data.endswith(b"hello through the tunnel")):
                raise RuntimeError("no answer through the tunnel (%d bytes, closed %s)" % (len(data), closed))
        else:
            before = self.hold.accepted
            self.hold.closed_by_peer.clear()
            a.tunnel_open(dev, self.hold.target, client=cid)
            a.tunnel_send(dev, cid, b"ping")
            deadline = time.monotonic() + 10
            while self.hold.accepted == before and time.monotonic() < deadline:
                time.sleep(0.1)
            time.sleep(1)
            a.tunnel_close(dev, cid)
            if not self.hold.closed_by_peer.wait(10):
                raise RuntimeError("the local connection stayed open after the service's close")

    def run(self):
        n = 0
        while not self.stop.wait(self.every):
            n += 1
            try:
                self.round(n)
                self.ok += 1
            except Exception as e:  # an outage, or the worker not answering: counted, not fatal
                self.failed += 1
                self.last_error = str(e)[:200]

    def close(self):
        self.http.close()
        self.hold.close()


class Outages:
    """Calm, then one outage of the next mode, then calm again, and so on."""

    def __init__(self, admin, buf, calm, outage, stop):
        self.admin, self.buf, self.calm, self.outage, self.stop = admin, buf, calm, outage, stop
        self.phase = "calm"
        # Per outage: mode, start and end (s since t0), the buffer at the end of the calm after it.
        self.history = []
        self.t0 = time.monotonic()
        self.deadline = float("inf")  # no outage starts that would not be over 30 s before it
        self._end = None

    def run(self):
        i = 0
        while not self.stop.wait(self.calm):
            self.settle()
            if time.monotonic() + self.outage + 30 > self.deadline:
                continue
            name, start, end = FAULT_MODES[i % len(FAULT_MODES)]
            i += 1
            log("outage %s for %ds" % (name, self.outage))
            self.phase, self._end = name, end
            self.admin_call(start, "start %s" % name)
            self.history.append({"mode": name, "start": time.monotonic() - self.t0})
            stopped = self.stop.wait(self.outage)
            self.restore()
            self.history[-1]["end"] = time.monotonic() - self.t0
            if stopped:
                return
            log("outage %s over" % name)

    def settle(self):
        """Notes the buffer of the last outage, at the end of the calm after it."""
        if self.history and "end" in self.history[-1]:
            size, files = folder_figures(self.buf)
            self.history[-1].update(buffer_kib=round(size / 1024.0, 1), buffer_files=files,
                                    settled=time.monotonic() - self.t0)

    def admin_call(self, fn, what):
        """One admin call of an outage; a slow or busy service (a loaded machine) gets more tries
        instead of ending the run."""
        for attempt in range(6):
            try:
                fn(self.admin)
                return
            except OSError as e:  # timeouts and refused connections
                log("admin call %s failed (%s), try %d of 6" % (what, e, attempt + 1))
                if self.stop.wait(5):
                    return

    def restore(self):
        if self._end is not None:
            try:
                self.admin_call(self._end, "end of the outage")
            finally:
                self._end = None
                self.phase = "calm"


# ---------------------------------------------------------------------------------------------
# Report


def read_csv(path):
    rows = []
    with open(path, newline="") as f:
        for r in csv.DictReader(f):
            row = {}
            for k in FIELDS:
                if k in ("time", "phase"):
                    row[k] = r[k]
                else:
                    v = float(r[k])
                    row[k] = int(v) if v.is_integer() and k != "t_s" else v
            rows.append(row)
    return rows


def spans_of_phases(rows):
    """(first, last minute) of each run of samples taken during an outage: for an earlier run's
    plot, where only the samples are left."""
    spans, start, prev = [], None, None
    for r in rows:
        m = r["t_s"] / 60.0
        if r["phase"] != "calm" and start is None:
            start = (prev + m) / 2 if prev is not None else m
        elif r["phase"] == "calm" and start is not None:
            spans.append((start, (prev + m) / 2))
            start = None
        prev = m
    if start is not None:
        spans.append((start, prev))
    return spans


def read_run(folder):
    """The settings of an earlier run (run.json), or none for a run made before they were kept."""
    try:
        with open(os.path.join(folder, "run.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def report_only(folder):
    """The slopes and the plot again, from the samples of an earlier run."""
    csv_path = os.path.join(folder, "samples.csv")
    rows = read_csv(csv_path)
    if not rows:
        print("no samples in %s" % csv_path)
        return 1
    run = read_run(folder)
    pace = run.get("pace", 1)
    print("\n".join(slopes(rows, pace)), flush=True)
    if run.get("paces"):
        print("pace of each activity (set): %s" % pace_text(run["paces"]), flush=True)
    png_path = os.path.join(folder, "footprint.png")
    title = "zindorstationworker soak, %.0f min at pace %d" % (rows[-1]["t_s"] / 60.0, pace)
    if plot(csv_path, png_path, title, spans_of_phases(rows)):
        print("plot: %s" % png_path, flush=True)
    return 0


def write_csv(path, rows):
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=FIELDS)
        w.writeheader()
        w.writerows(rows)


def plot(csv_path, png_path, title, outages):
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        log("no gnuplot (scripts/setup.sh --soak-packages installs it): no plot")
        return False
    col = {k: i + 1 for i, k in enumerate(FIELDS)}
    x = "($%d/60.0)" % col["t_s"]
    shade = "\n".join('set object %d rect from %.2f, graph 0 to %.2f, graph 1 behind fc rgb "#e8e8e8" fs solid noborder'
                      % (i + 1, a, b) for i, (a, b) in enumerate(outages))
    script = f"""
set terminal pngcairo size 1400,1000 font ",10"
set output "{png_path}"
set datafile separator ","
set key top right opaque box
set grid
{shade}
set xlabel "minutes"
set multiplot layout 2,2 title "{title} (grey: outages)"
set title "memory (KiB)"
set ytics nomirror
set y2tics
plot "{csv_path}" using {x}:{col['rss_kib']} with lines lw 2 title "resident", \\
     "" using {x}:{col['anon_kib']} axes x1y2 with lines lw 2 title "anonymous (right)"
unset y2tics
set ytics mirror
set title "file descriptors"
plot "{csv_path}" using {x}:{col['fds']} with steps lw 2 title "open descriptors"
set title "threads"
plot "{csv_path}" using {x}:{col['threads']} with steps lw 2 title "threads"
set title "buffer folder (KiB) and data folder (files)"
set ytics nomirror
set y2tics
set yrange [0:*]
set y2range [0:*]
plot "{csv_path}" using {x}:{col['buffer_kib']} with steps lw 2 title "buffer KiB", \\
     "" using {x}:{col['data_files']} axes x1y2 with steps lw 2 title "data folder files (right)"
unset multiplot
"""
    r = subprocess.run([gnuplot], input=script.encode(), capture_output=True)
    if r.returncode != 0:
        log("gnuplot failed: %s" % r.stderr.decode("utf-8", "replace")[-800:])
        return False
    return True


# The worker hands its free memory back to the system every ten minutes.
RETURN_EVERY_S = 600.0


def low_points(rows, key, every=RETURN_EVERY_S):
    """The lowest sample of each `every`-second window: the figure just after the worker handed
    its free memory back, without the saw-tooth of the pages it touches again in between."""
    lows, spans = {}, {}
    for r in rows:
        w = int(r["t_s"] // every)
        if w not in lows or float(r[key]) < float(lows[w][key]):
            lows[w] = r
        first, _ = spans.get(w, (r["t_s"], r["t_s"]))
        spans[w] = (first, r["t_s"])
    # A window cut short by the start of the half or the end of the run may hold no return.
    whole = [w for w in sorted(lows) if spans[w][1] - spans[w][0] >= 0.9 * every]
    return [lows[w] for w in whole]


def slopes(rows, pace=1):
    """The table of figures with their slopes over the second half of the run, per hour and per
    hour of activity (an hour at pace N is N hours of activity): over all its samples, and over
    those taken between outages (an outage itself closes connections and ends threads for a
    while, which says nothing about growth)."""
    end = rows[-1]["t_s"]
    half = [r for r in rows if r["t_s"] >= end / 2.0]
    calm = [r for r in half if r["phase"] == "calm"]
    lines = ["run: %.1f min at pace %d (%.1f hours of activity), %d samples; second half from minute %.1f "
             "(%d samples, %d between outages)" % (end / 60.0, pace, end / 3600.0 * pace, len(rows), end / 120.0,
                                                  len(half), len(calm))]
    lines.append("%-22s %9s %9s %9s %17s %17s %17s %17s" % (
        "figure", "first", "half-way", "last", "slope/h (all)", "slope/h (calm)", "/act-h (all)", "/act-h (calm)"))
    row = "%-22s %9s %9s %9s %12.2f %-4s %12.2f %-4s %12.2f %-4s %12.2f %-4s"
    for key, label, unit in FIGURES:
        a, c = slope_per_hour(half, key), slope_per_hour(calm, key)
        lines.append(row % (label, rows[0][key], half[0][key], rows[-1][key], a, unit, c, unit, a / pace, unit,
                            c / pace, unit))
    lows, allLows = low_points(half, "anon_kib"), low_points(rows, "anon_kib")
    if len(lows) >= 2:
        a = slope_per_hour(lows, "anon_kib")
        lines.append("%-22s %9s %9s %9s %12.2f %-4s %17s %12.2f %-4s" % (
            "anonymous, 10-min lows", allLows[0]["anon_kib"], lows[0]["anon_kib"], lows[-1]["anon_kib"], a, "KiB",
            "", a / pace, "KiB"))
    return lines


def buffer_drain_lines(rows, history):
    """How long after each outage the buffer was empty again (first sample without a file). The
    replay looks again no sooner than 2 minutes after a look that found the service unreachable,
    so a buffer may still hold frames at the end of a short calm; it must be empty before the
    next outage begins."""
    drained, late = [], []
    for i, h in enumerate(history):
        if "end" not in h:
            continue
        nxt = history[i + 1]["start"] if i + 1 < len(history) else float("inf")
        empty = next((r["t_s"] for r in rows if r["t_s"] >= h["end"] and r["buffer_files"] == 0), None)
        if empty is not None and empty <= nxt:
            drained.append(empty - h["end"])
        elif h.get("buffer_files") == 0:
            drained.append(h["settled"] - h["end"])  # empty when the calm ended, between samples
        elif nxt != float("inf") or empty is None:
            late.append("after %s at minute %.1f" % (h["mode"], h["start"] / 60.0))
    lines = []
    if drained:
        lines.append("buffer empty again after an outage within: median %.0f s, max %.0f s (%d outages)" % (
            sorted(drained)[len(drained) // 2], max(drained), len(drained)))
    lines.append("buffer not empty before the next outage began: %s" % ("; ".join(late) if late else "none"))
    dirty = [h for h in history if h.get("buffer_files")]
    lines.append("buffer at the end of the calm after an outage: %s" % (
        "empty every time" if not dirty else "; ".join("after %s at minute %.1f: %.1f KiB in %d files" % (
            h["mode"], h["start"] / 60.0, h["buffer_kib"], h["buffer_files"]) for h in dirty)))
    return lines


def pace_text(paces):
    names = {"soak-cb": "callback frames", "soak-fs": "file-system frames", "outages": "outages",
             "tunnel": "tunnel clients"}
    return ", ".join("%s x%.1f" % (names.get(k, k), v) for k, v in paces.items())


def report(rows, outages, tunnel, svc_frames, worker_rc, out, pace, paces):
    if not rows:
        return "no samples"
    lines = slopes(rows, pace)
    hours = rows[-1]["t_s"] / 3600.0
    lines.append("pace of each activity (set): %s" % pace_text(paces))
    if hours > 0:
        lines.append("activity per hour (seen): %.0f frames at the service, %.1f outages, %.1f tunnel clients" % (
            len(svc_frames) / hours, len(outages.history) / hours, (tunnel.ok + tunnel.failed) / hours))
    lines.append("outages: %d (%s)" % (len(outages.history), ", ".join(h["mode"] for h in outages.history)))
    lines.extend(buffer_drain_lines(rows, outages.history))
    lines.append("tunnel clients: %d ended cleanly, %d failed%s" % (
        tunnel.ok, tunnel.failed, " (last: %s)" % tunnel.last_error if tunnel.last_error else ""))
    live = sum(1 for f in svc_frames if not f["historical"])
    lines.append("frames at the service: %d live, %d replayed from the buffer" % (live, len(svc_frames) - live))
    lines.append("worker exit status: %s" % worker_rc)
    lines.append("files: %s" % out)
    return "\n".join(lines)


# ---------------------------------------------------------------------------------------------


# A station verifies the service against the system's whole trust store (Debian's holds about 150
# certificates, close to 1 MB once loaded), so the soak does too: the local service's CA is added
# to a copy of it.
SYSTEM_TRUST = "/etc/ssl/certs/ca-certificates.crt"


def station_trust(system, local_ca, out):
    if not system:
        return local_ca
    path = os.path.join(out, "station-trust.pem")
    with open(path, "w") as f:
        for src in (system, local_ca):
            with open(src) as s:
                f.write(s.read().rstrip("\n") + "\n")
    return path


def set_up_device(admin, buf, fsdir, pace):
    """The soak's device at the service: the two cameras, buffering into buf, on schedules paced
    by `pace`, and the tunnel on. Returns the device and the pace of each camera's frames."""
    fs_cam = {"Channel": "fs", "State": "Enabled", "ConfigId": "cfg-fs",
              "SourceConfig": {"SourceType": "FileSystem", "FileSystem_Path": fsdir},
              "ContentConfig": {"Buffer": True, "BufferDir": buf},
              "CaptureConfig": {"FeedAttachments": [{"FeedId": "soak-fs"}]}}
    cb_cam = jpeg_camera("cb", "soak-cb", {"Buffer": True, "BufferDir": buf}, width=160, height=120)
    paces = {}
    for fid, every in (("soak-cb", CB_EVERY_S), ("soak-fs", FS_EVERY_S)):
        interval = paced_interval(every, pace)
        schedule = "PT%dS" % interval
        offline = {"Instances": [{"Accept_Interval": schedule}],
                   "Intervals": [{"StartAt": "2024-01-01T00:00:00Z", "Instance": 0}], "State": "Enabled"}
        admin.set_feed(fid, request={"Accept_Interval": schedule, "IsActive": True}, offline=offline)
        paces[fid] = every / interval
    dev = admin.create_device(config={"Cameras": [cb_cam, fs_cam], "Tunnel": {"EnabledState": "Enabled"}},
                              name="soak")
    return dev, paces


def main(argv=None):
    p = argparse.ArgumentParser(description="Soak run of the worker against the local service.")
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--hours", type=float)
    g.add_argument("--minutes", type=float)
    g.add_argument("--report", metavar="DIR", help="only the slopes and the plot of an earlier run's DIR/samples.csv")
    p.add_argument("--pace", type=int, default=1, metavar="N",
                   help="frames, outages and tunnel clients N times as often (default 1)")
    p.add_argument("--out", default=None, help="output folder (default /tmp/zs-soak-TIME)")
    p.add_argument("--sample", type=float, default=30.0, help="seconds between samples")
    p.add_argument("--outage", type=float, default=None, help="seconds per outage (default 90, 30 below an hour)")
    p.add_argument("--trust", default=SYSTEM_TRUST, metavar="FILE",
                   help="trust store the worker loads, with the local service's CA added (default %s, "
                        "as on a station; '' for the local CA alone)" % SYSTEM_TRUST)
    p.add_argument("--calm", type=float, default=None, help="seconds between outages (default 240, 80 below an hour; the replay looks again 2 min after a look that found the service unreachable)")
    a = p.parse_args(argv)
    if a.report:
        return report_only(a.report)
    if a.pace < 1:
        p.error("--pace must be 1 or more")
    duration = (a.hours * 3600.0) if a.hours is not None else a.minutes * 60.0
    short = duration < 3600
    outage = a.outage if a.outage is not None else max(MIN_OUTAGE_S, (30.0 if short else 90.0) / a.pace)
    calm = a.calm if a.calm is not None else max(MIN_CALM_S, (80.0 if short else 240.0) / a.pace)
    out = os.path.abspath(a.out or "/tmp/zs-soak-" + datetime.datetime.now().strftime("%Y%m%d-%H%M%S"))
    os.makedirs(out, exist_ok=True)
    binary = zsfixtures.worker_binary()
    if not os.path.exists(binary):
        log("no worker program at %s (build first, or set ZS_BUILD_DIR)" % binary)
        return 2

    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())

    buf = os.path.join(out, "buffer")
    fsdir = os.path.join(out, "fs-images")
    pd = os.path.join(out, "pd")
    for d in (buf, fsdir, pd):
        os.makedirs(d, exist_ok=True)
    svc = probe = factory = tunnel = outages = None
    paces = {}  # the pace each kind of activity really has
    threads = []
    rows = []
    frames = []
    worker_rc = None
    try:
        svc = zsfixtures.DevService(os.path.join(out, "svc")).start()
        admin = svc.admin
        probe = zsfixtures.ProbeListener()
        dev, paces = set_up_device(admin, buf, fsdir, a.pace)
        zsfixtures.seed_identity(pd, dev["device_id"], dev["token"])

        factory = zsfixtures.WorkerFactory(svc, probe, out)
        trust = station_trust(a.trust, svc.ca, out)
        worker = factory.start_worker(pd=pd, env={"SSL_CERT_FILE": trust})
        pid = worker.proc.pid
        log("worker %d, %s; service %s; output in %s" % (pid, binary, svc.admin_url, out))
        log("trust store %s (%s)" % (trust, a.trust or "the local CA alone"))
        base_cycle = (30.0 + 80.0) if short else (90.0 + 240.0)
        paces.update(outages=base_cycle / (outage + calm), tunnel=float(a.pace))
        log("run of %.1f min at pace %d: sample every %gs, outage %gs after %gs calm, a tunnel client every %gs" % (
            duration / 60, a.pace, a.sample, outage, calm, TUNNEL_EVERY / a.pace))
        log("pace of each activity: %s" % pace_text(paces))
        with open(os.path.join(out, "run.json"), "w") as f:
            json.dump({"pace": a.pace, "paces": paces, "seconds": duration, "outage_s": outage, "calm_s": calm,
                       "tunnel_every_s": TUNNEL_EVERY / a.pace, "sample_s": a.sample}, f)
        admin.tunnel_wait_connected(dev["device_id"], timeout=60)

        tunnel = TunnelClients(admin, dev["device_id"], stop, TUNNEL_EVERY / a.pace)
        outages = Outages(admin, buf, calm, outage, stop)
        for fn in (lambda: fs_writer(fsdir, stop, FS_WRITE_EVERY / a.pace), tunnel.run, outages.run):
            t = threading.Thread(target=fn, daemon=True)
            t.start()
            threads.append(t)

        t0 = outages.t0 = time.monotonic()
        outages.deadline = t0 + duration
        logged = 0
        wlog = open(os.path.join(out, "worker.log"), "w")
        while True:
            if worker.proc.poll() is not None:
                log("the worker exited (status %s): run ended early" % worker.proc.returncode)
                break
            rows.append(sample(pid, t0, outages.phase, buf, pd))
            r = rows[-1]
            log("t=%5.1fmin rss %d KiB anon %d KiB fds %d threads %d buffer %.1f KiB data files %d [%s]" % (
                r["t_s"] / 60, r["rss_kib"], r["anon_kib"], r["fds"], r["threads"], r["buffer_kib"],
                r["data_files"], r["phase"]))
            lines = worker.lines[logged:]
            logged += len(lines)
            wlog.write("".join(line + "\n" for line in lines))
            wlog.flush()
            try:
                admin.clear_requests()  # keeps the service's own request log small
            except Exception:
                pass
            left = duration - (time.monotonic() - t0)
            if left <= 0.5 or stop.wait(min(a.sample, left)):
                break
        stop.set()
        try:
            outages.restore()
        except Exception as e:  # Ctrl-C in a terminal reaches the service too
            log("could not end the outage: %s" % e)
        for t in threads:
            t.join(15)
        outages.settle()
        try:
            frames = admin.frames(kind="frame", device=dev["device_id"])
        except Exception as e:
            log("could not read the frames back: %s" % e)
        worker_rc = worker.stop(timeout=40)
        wlog.write("".join(line + "\n" for line in worker.lines[logged:]))
        wlog.close()
    finally:
        stop.set()
        if outages is not None:
            try:
                outages.restore()
            except Exception:
                pass
        if factory is not None:
            factory.stop_all()
        if tunnel is not None:
            tunnel.close()
        if probe is not None:
            probe.close()
        if svc is not None:
            svc.stop()

    csv_path = os.path.join(out, "samples.csv")
    png_path = os.path.join(out, "footprint.png")
    write_csv(csv_path, rows)
    title = "zindorstationworker soak, %s, %.0f min at pace %d" % (
        datetime.date.today().isoformat(), (rows[-1]["t_s"] / 60.0) if rows else 0, a.pace)
    spans = [(h["start"] / 60.0, h.get("end", rows[-1]["t_s"] if rows else 0) / 60.0)
             for h in (outages.history if outages else [])]
    plotted = plot(csv_path, png_path, title, spans) if rows else False
    text = report(rows, outages, tunnel, frames, worker_rc, out, a.pace, paces)
    with open(os.path.join(out, "report.txt"), "w") as f:
        f.write(text + "\n")
    print(text, flush=True)
    if plotted:
        print("plot: %s" % png_path, flush=True)
    return 0 if rows else 1


if __name__ == "__main__":
    sys.exit(main())
