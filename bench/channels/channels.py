#!/usr/bin/python3
"""Many channels in one worker: does every channel take every slot, and how late?

  channels.py [--channels 100] [--interval 15] [--seconds 100] [--cpus 0,1] [--shared-folder]
              [--capture-ms 0]

One real worker against the local service on 127.0.0.1, paired as a device with `channels`
file-system cameras, each on a feed of its own with a `interval`-second schedule. A feeder writes
a fresh JPEG into every channel's folder every second (one shared folder with --shared-folder),
so every capture finds a new image. The worker runs on the CPUs of `--cpus` (taskset; "" for all).
Once every channel has taken its first frame (a new channel takes it at once), the run
lasts `seconds`; then, from the frames the service
received (their capture times), it prints per channel the slots of the window, the slots without a
frame and the worst lateness (capture time minus its slot), and a summary over the channels.
--capture-ms makes each capture take that long (a callback camera that sleeps, then prints the
JPEG), to see how the process-wide camera lease spreads a slot's captures.

Binaries come from $ZS_BUILD_DIR/bin (default build/). Everything it starts is stopped at the end.
"""

import argparse
import datetime
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "functional"))

import zsfixtures  # noqa: E402
from zsfixtures import DevService, ProbeListener, WorkerFactory, seed_identity  # noqa: E402

DEMO_JPEG = os.path.join(REPO, "tools", "devservice", "demo_jpeg.py")
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def parse_time(text):
    frac = ""
    if "." in text:
        text, rest = text.split(".", 1)
        frac = "." + rest.rstrip("Z")[:6]
        text += "Z"
    return datetime.datetime.fromisoformat(text.replace("Z", frac + "+00:00"))


def seconds_of(t):
    return (t - EPOCH).total_seconds()


def camera(i, folder, capture_ms):
    ch = "c%03d" % i
    if capture_ms > 0:
        # A slow camera: sleeps, then prints the folder's image.
        script = "import sys,time;time.sleep(%f);sys.stdout.buffer.write(open(%r,'rb').read())" % (
            capture_ms / 1000.0, os.path.join(folder, "img.jpg"))
        src = {"SourceType": "Callback", "Callback_Type": "ImageInStdout",
               "Callback_Config": {"CommandPath": zsfixtures.PYTHON, "CommandArgs": "-c \"%s\"" % script,
                                   "MaxExecTime": "60"}}
    else:
        src = {"SourceType": "FileSystem", "FileSystem_Path": os.path.join(folder, "img.jpg")}
    return {"Channel": ch, "State": "Enabled", "ConfigId": "cfg-" + ch, "SourceConfig": src,
            "CaptureConfig": {"FeedAttachments": [{"FeedId": "feed-" + ch}]}}


class Feeder:
    """Every second, a fresh copy of the JPEG in each folder (written aside, then renamed)."""

    def __init__(self, jpeg, folders):
        with open(jpeg, "rb") as f:
            self.data = f.read()
        self.folders = folders
        self.stop = threading.Event()
        self.n = 0
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.stop.wait(1.0 if self.n else 0.0):
            self.n += 1
            for d in self.folders:
                tmp = os.path.join(d, ".img.tmp")
                with open(tmp, "wb") as f:
                    f.write(self.data + b"\0" * (self.n % 7))
                os.replace(tmp, os.path.join(d, "img.jpg"))

    def close(self):
        self.stop.set()
        self.t.join(5)


def report(frames_by_channel, channels, interval, start, end):
    """Per channel: slots, missed slots, worst lateness; and the summary lines."""
    first = (int(seconds_of(start)) // interval + 1) * interval
    last = int(seconds_of(end)) // interval * interval - interval  # the last slot wholly inside
    slots = list(range(first, last + 1, interval))
    rows = []
    for i in range(channels):
        ch = "c%03d" % i
        times = sorted(seconds_of(parse_time(m["frame_time"])) for m in frames_by_channel.get(ch, []))
        missed, late = 0, []
        for s in slots:
            got = [t for t in times if s <= t < s + interval]
            if got:
                late.append(got[0] - s)
            else:
                missed += 1
        rows.append((ch, len(slots), missed, max(late) if late else None, len(times)))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--channels", type=int, default=100)
    ap.add_argument("--interval", type=int, default=15)
    ap.add_argument("--seconds", type=int, default=100)
    ap.add_argument("--cpus", default="0,1" if (os.cpu_count() or 1) >= 2 else "")
    ap.add_argument("--shared-folder", action="store_true")
    ap.add_argument("--capture-ms", type=int, default=0)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="zs_channels_")
    service = probe = factory = feeder = None
    try:
        service = DevService(os.path.join(tmp, "svc")).start()
        probe = ProbeListener()
        factory = WorkerFactory(service, probe, tmp)
        jpeg = os.path.join(tmp, "frame.jpg")
        zsfixtures.subprocess.run([zsfixtures.PYTHON, DEMO_JPEG, "--width", "320", "--height", "240", "--out", jpeg],
                                  check=True, timeout=60)
        folders = []
        for i in range(1 if args.shared_folder else args.channels):
            d = os.path.join(tmp, "img%03d" % i)
            os.makedirs(d)
            folders.append(d)
        feeder = Feeder(jpeg, folders)
        cams = []
        for i in range(args.channels):
            service.admin.set_feed("feed-c%03d" % i,
                                   request={"Accept_Interval": "PT%dS" % args.interval, "IsActive": True})
            cams.append(camera(i, folders[0 if args.shared_folder else i], args.capture_ms))
        dev = service.admin.create_device(config={"Cameras": cams})
        pd = os.path.join(tmp, "pd")
        seed_identity(pd, dev["device_id"], dev["token"])
        binary = zsfixtures.worker_binary()
        # The worker (and every thread it starts) runs on the chosen CPUs: it inherits the affinity
        # this process has while it starts it.
        mine = os.sched_getaffinity(0)
        if args.cpus:
            os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
        try:
            w = factory.start_worker(pd=pd)
        finally:
            os.sched_setaffinity(0, mine)
        deadline = time.monotonic() + 120
        while w.count_lines(r"^Source started, Ch: ") < args.channels and time.monotonic() < deadline:
            time.sleep(0.5)
        started = w.count_lines(r"^Source started, Ch: ")
        # A new channel takes its first frame at once, which counts for the slot nearest to it; the
        # window starts once every channel has its first frame (or after a minute).
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            firsts = {m["channel"] for m in service.admin.frames(kind="frame", device=dev["device_id"])}
            if len(firsts) >= args.channels:
                break
            time.sleep(1)
        start = datetime.datetime.now(datetime.timezone.utc)
        time.sleep(args.seconds)
        end = datetime.datetime.now(datetime.timezone.utc)
        frames = service.admin.frames(kind="frame", device=dev["device_id"])
        busy = w.count_lines(r"^Unable to get frame, waiting, ")
        not_modified = w.count_lines(r"File not modified")
        w.stop()
        by_channel = {}
        for m in frames:
            by_channel.setdefault(m["channel"], []).append(m)
        rows = report(by_channel, args.channels, args.interval, start, end)

        print("worker %s, %d channels started of %d, PT%dS, %d s window, CPUs %s, %s, capture %d ms" % (
            binary, started, args.channels, args.interval, args.seconds, args.cpus or "all",
            "one shared folder" if args.shared_folder else "a folder per channel", args.capture_ms))
        print("channel  slots  missed  worst lateness (s)  frames")
        for ch, n, missed, worst, count in rows:
            print("%-7s  %5d  %6d  %18s  %6d" % (ch, n, missed, "-" if worst is None else "%.3f" % worst, count))
        worst = [r[3] for r in rows if r[3] is not None]
        with_frame = sum(1 for r in rows if r[4] > 0)
        print("summary: channels with a frame %d/%d, slots missed %d of %d, worst lateness %s s "
              "(median of the channels' worst %s s), camera busy %d times, file not modified %d times" % (
                  with_frame, args.channels, sum(r[2] for r in rows), sum(r[1] for r in rows),
                  "%.3f" % max(worst) if worst else "-", "%.3f" % statistics.median(worst) if worst else "-",
                  busy, not_modified))
    finally:
        if feeder is not None:
            feeder.close()
        if factory is not None:
            factory.stop_all()
        if probe is not None:
            probe.close()
        if service is not None:
            service.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
