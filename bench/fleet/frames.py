#!/usr/bin/python3
"""CPU per frame: one real worker with a callback channel (a command that prints the same JPEG
each time) uploading to the local service on 127.0.0.1, beside the script a user would write
instead: a shell loop that runs the same command for each frame and sends it with `curl -F`.

  frames.py [--rounds 15] [--sizes 38000,5000000] [--window 30] [--loop 40]

For each frame size, a worker runs throughout (schedule `--interval`, default every second), and
each round, in turn:
  - ours: the worker's CPU (its threads' from the process's CPU-time clock, in nanoseconds, and
    the callback processes it waited for from /proc/PID/stat, in clock ticks) over `window`
    seconds, divided by the frames the service stored meanwhile;
    its wall time per upload is the median of the "Up frm, FUT: ..." lines of that window;
  - the peer: a shell loop sending `loop` frames back to back, each one the same command into a
    file and `curl -sS -F frameData=@file` to the same endpoint with the device's token; its CPU
    (the shell, the command and every curl) from wait4, its wall time per upload from the clock.
Prints "ROW<TAB>figure<TAB>unit<TAB>ours<TAB>peer" lines for scripts/bench.sh: CPU-seconds per
1000 frames, and wall milliseconds per upload. The worker's figure includes what it spends
between frames (pings, schedule): that is what a station pays.

Binaries come from $ZS_BUILD_DIR/bin (default build/). Needs curl (the program) on PATH.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "functional"))
sys.path.insert(0, os.path.join(REPO, "tools", "devservice"))
sys.path.insert(0, HERE)

import demo_jpeg  # noqa: E402
import fleet  # noqa: E402
from zsfixtures import DevService, ProbeListener, WorkerFactory, seed_identity  # noqa: E402

FEED = "feed-frames"
TICK = os.sysconf("SC_CLK_TCK")
FUT = re.compile(r"^Up frm, FUT: ([0-9.]+)(ms|s|µs|us), Ch: 1$")


def padded_jpeg(size):
    """A valid JPEG of exactly `size` bytes: a small picture with comment segments of
    pseudo-random bytes after its start marker (a DSLR frame is that large in its scan data; to
    the upload only the bytes count)."""
    base = demo_jpeg.make_jpeg(640, 480)
    pad = size - len(base)
    if pad < 0:
        raise ValueError("frame size %d below the picture's own %d bytes" % (size, len(base)))
    segments, x = [], 12345
    while pad > 0:
        body = min(pad - 4, 65533)
        if body < 0:  # fewer than 4 bytes left: no segment fits
            raise ValueError("frame size %d cannot be reached with whole segments" % size)
        data = bytearray(body)
        for i in range(body):
            x = (x * 1103515245 + 12345) & 0x7FFFFFFF
            data[i] = (x >> 16) & 0xFF
        segments.append(b"\xff\xfe" + (body + 2).to_bytes(2, "big") + bytes(data))
        pad -= body + 4
    return base[:2] + b"".join(segments) + base[2:]


def worker_cpu_seconds(pid):
    """(CPU seconds of pid's threads, live and ended, and of the children it has waited for): the
    first from the process's CPU-time clock, which Linux gives for any process (clock id
    ((~pid) << 3) | 2), the second from /proc (clock ticks)."""
    own = time.clock_gettime(((~pid) << 3) | 2)
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return own, (int(fields[13]) + int(fields[14])) / TICK  # cutime, cstime


def fut_ms(line):
    m = FUT.match(line)
    if not m:
        return None
    v, unit = float(m.group(1)), m.group(2)
    return v * 1000 if unit == "s" else v / 1000 if unit in ("µs", "us") else v


PEER_LOOP = r'''
i=0
while [ "$i" -lt "$N" ]; do
  /bin/cat "$FRAME" > "$WORK/frame.jpg"
  curl -sS -o /dev/null --fail --cacert "$CA" -H "Authorization: Bearer $TOKEN" \
    -F "frameData=@$WORK/frame.jpg;type=image/jpeg" "$URL"
  i=$((i + 1))
done
'''


def peer_round(n, frame, work, ca, token, url):
    """(CPU s, wall s) of a shell loop sending n frames. It runs in the environment the worker's
    commands get (the bench's own: the locale variables decide what each command loads)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZS_")}
    env.update({"N": str(n), "FRAME": frame, "WORK": work, "CA": ca, "TOKEN": token, "URL": url})
    t0 = time.monotonic()
    p = subprocess.Popen(["/bin/sh", "-c", PEER_LOOP], env=env, stdin=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = status
    wall = time.monotonic() - t0
    if status != 0:
        raise RuntimeError("the shell loop failed (status %d)" % status)
    return ru.ru_utime + ru.ru_stime, wall


def spread(values, fmt):
    return "/".join(fmt % v for v in (min(values), statistics.median(values), max(values)))


def run_size(size, args, tmp):
    frame = os.path.join(tmp, "frame-%d.jpg" % size)
    with open(frame, "wb") as f:
        f.write(padded_jpeg(size))
    svc = DevService(os.path.join(tmp, "svc-%d" % size)).start()
    probe = ProbeListener()
    factory = WorkerFactory(svc, probe, tmp)
    try:
        offline = {"Instances": [{"Accept_Interval": args.interval}],
                   "Intervals": [{"StartAt": "2024-01-01T00:00:00Z", "Instance": 0}], "State": "Enabled"}
        svc.admin.set_feed(FEED, request={"Accept_Interval": args.interval, "IsActive": True}, offline=offline)
        dev = svc.admin.create_device(config={"Cameras": [fleet.camera(frame, FEED)]})
        pd = os.path.join(tmp, "pd-%d" % size)
        seed_identity(pd, dev["device_id"], dev["token"])
        worker = factory.start_worker(pd=pd)
        worker.wait_for_line(r"^Source started, Ch: 1 cfg-1$", timeout=120)
        worker.wait_for_line(r"^Up frm, FUT:", timeout=60)
        url = svc.api.rstrip("/") + "/api/v2/frame-set?zdchannel=1&feedId=" + FEED
        work = os.path.join(tmp, "peer-%d" % size)
        os.makedirs(work, exist_ok=True)
        label = "%.0f KB" % (size / 1000) if size < 1000000 else "%.0f MB" % (size / 1e6)
        cpu_o, cpu_p, wall_o, wall_p = [], [], [], []
        own_total = children_total = frames_total = 0
        for r in range(args.rounds):
            stored0 = len(svc.admin.frames(kind="frame", device=dev["device_id"]))
            line0 = len(worker.lines)
            c0 = worker_cpu_seconds(worker.proc.pid)
            time.sleep(args.window)
            c1 = worker_cpu_seconds(worker.proc.pid)
            stored = len(svc.admin.frames(kind="frame", device=dev["device_id"])) - stored0
            futs = [v for v in (fut_ms(x) for x in worker.lines[line0:]) if v is not None]
            svc.admin.clear_requests()  # the service's request log keeps every body otherwise
            pc, pw = peer_round(args.loop, frame, work, svc.ca, dev["token"], url)
            svc.admin.clear_requests()
            if stored == 0 or not futs:
                print("round %d: the worker stored no frame in %g s" % (r + 1, args.window), flush=True)
                continue
            cpu_o.append((sum(c1) - sum(c0)) / stored * 1000)
            own_total += c1[0] - c0[0]
            children_total += c1[1] - c0[1]
            frames_total += stored
            cpu_p.append(pc / args.loop * 1000)
            wall_o.append(statistics.median(futs))
            wall_p.append(pw / args.loop * 1000)
            print("ROW\tCPU per 1000 frames, %s, callback source\tCPU-s\t%.3f\t%.3f" % (label, cpu_o[-1], cpu_p[-1]))
            print("ROW\twall per upload, %s\tms\t%.2f\t%.2f" % (label, wall_o[-1], wall_p[-1]), flush=True)
        if cpu_o:
            print("%s frames (min/median/max of %d rounds): worker %s CPU-s per 1000 frames, %s ms per upload; "
                  "shell loop of curl -F %s CPU-s per 1000 frames, %s ms per upload" % (
                      label, len(cpu_o), spread(cpu_o, "%.2f"), spread(wall_o, "%.1f"), spread(cpu_p, "%.2f"),
                      spread(wall_p, "%.1f")), flush=True)
            print("%s frames, all rounds together: the worker's own threads %.3f CPU-s per 1000 frames, its "
                  "callback processes %.3f" % (label, own_total / frames_total * 1000,
                                               children_total / frames_total * 1000), flush=True)
    finally:
        factory.stop_all()
        probe.close()
        svc.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--sizes", default="38000,5000000", help="frame sizes in bytes")
    ap.add_argument("--window", type=float, default=30, help="seconds of the worker's frames per round")
    ap.add_argument("--loop", type=int, default=40, help="frames of the shell loop per round")
    ap.add_argument("--interval", default="PT1S", help="the channel's schedule")
    args = ap.parse_args()
    if shutil.which("curl") is None:
        sys.exit("frames.py: needs the curl program")
    # Whatever the environment says, nothing leaves this machine.
    for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        os.environ.pop(k, None)
    tmp = tempfile.mkdtemp(prefix="zs_frames_")
    try:
        for size in [int(x) for x in args.sizes.split(",") if x]:
            run_size(size, args, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
