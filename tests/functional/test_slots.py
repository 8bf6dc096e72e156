"""The station keeps its schedule while something else takes long: outages of the service (every
slot of a PT10S channel is captured while the service takes requests and never answers, and while
it refuses them, and every captured frame reaches it, live or replayed from the buffer), and an
update download at start."""

import datetime
import json
import os
import time

import pytest

from test_frames import jpeg_camera, parse_time, start
from zsfixtures import seed_identity

INTERVAL = 10  # seconds, the feed's schedule
OUTAGE = 120   # seconds, each outage
BETWEEN = 60   # seconds of service between the two outages


def capture_times(w):
    """The capture start of every "Got frm" line, whole seconds (as logged)."""
    out = []
    for line in list(w.lines):
        if line.startswith("Got frm, TS: "):
            ts = line[len("Got frm, TS: "):].split(",", 1)[0]
            out.append(parse_time(ts))
    return out


def slot_report(captures, first, last):
    """(missed slots, gaps): the aligned slots from first to last without a capture within 4 s
    after them, and the intervals between consecutive captures longer than the schedule's."""
    missed = []
    slot = first
    while slot <= last:
        if not any(datetime.timedelta(0) <= c - slot <= datetime.timedelta(seconds=4) for c in captures):
            missed.append(slot)
        slot += datetime.timedelta(seconds=INTERVAL)
    gaps = [(a, (b - a).total_seconds()) for a, b in zip(captures, captures[1:])
            if (b - a).total_seconds() > INTERVAL + 4]
    return missed, gaps


def aligned_after(t):
    """The first aligned slot at or after t (a datetime in UTC)."""
    epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    s = (t - epoch).total_seconds()
    return epoch + datetime.timedelta(seconds=(int(s) // INTERVAL + (1 if s % INTERVAL else 0)) * INTERVAL)


def nearest_slot(t):
    """The aligned slot nearest to t."""
    before = aligned_after(t) - datetime.timedelta(seconds=INTERVAL)
    after = aligned_after(t)
    return before if t - before < after - t else after


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc)


@pytest.mark.long_running
def test_every_slot_is_taken_through_a_hanging_and_a_refusing_outage(worker_factory, admin, tmp_path):
    """About eight minutes: two outages of two minutes, a minute of service between them, then
    the replay, which sends six buffered frames a minute (as many as the channel captures, so the
    backlog needs about as long as the outages lasted)."""
    buf = str(tmp_path / "buf")
    dev, pd, w = start(worker_factory, admin, tmp_path, "feed-slots", "PT%dS" % INTERVAL,
                       jpeg_camera("1", "feed-slots", {"Buffer": True, "BufferDir": buf}))
    admin.frames(kind="frame", device=dev["device_id"], wait=40, min=2)

    hang_at = utc_now()
    admin.unreachable(mode="hang")
    time.sleep(OUTAGE)
    admin.reachable()
    time.sleep(BETWEEN)
    refuse_at = utc_now()
    admin.unreachable(mode="refuse")
    time.sleep(OUTAGE)
    admin.reachable()
    back_at = utc_now()

    # Every frame captured until the service came back reaches it, live or replayed.
    captured = [c for c in capture_times(w) if c <= back_at]
    wanted = {c.replace(microsecond=0) for c in captured}
    deadline = time.monotonic() + OUTAGE * 2 + 90
    while True:
        frames = admin.frames(kind="frame", device=dev["device_id"])
        got = {parse_time(m["frame_time"]).replace(microsecond=0) for m in frames}
        if wanted <= got or time.monotonic() > deadline:
            break
        time.sleep(2)
    w.stop()

    # A new channel captures at once; that frame counts for the slot nearest to it.
    first = nearest_slot(captured[0]) + datetime.timedelta(seconds=INTERVAL)
    missed, gaps = slot_report(captured, first, back_at - datetime.timedelta(seconds=INTERVAL))
    live = [m for m in frames if not m["historical"]]
    replayed = [m for m in frames if m["historical"]]
    buffered = w.count_lines(r"^Buf frm, Ch: 1$")
    print("\ncaptures: %s" % [c.strftime("%H:%M:%S") for c in captured])
    print("captures: %d, slots missed: %d %s" % (len(captured), len(missed),
                                                   [m.strftime("%H:%M:%S") for m in missed]))
    print("gaps over %ds: %s" % (INTERVAL, [(a.strftime("%H:%M:%S"), g) for a, g in gaps]))
    print("frames at the service: %d live, %d replayed; buffered: %d; outages from %s and %s" % (
        len(live), len(replayed), buffered, hang_at.strftime("%H:%M:%S"), refuse_at.strftime("%H:%M:%S")))

    # At most the slot at each outage's start may be missed (the capture under way when the service
    # went away).
    for outage_at in (hang_at, refuse_at):
        near = [m for m in missed if datetime.timedelta(0) <= m - aligned_after(outage_at)
                <= datetime.timedelta(seconds=INTERVAL)]
        assert len(near) <= 1, (outage_at, near)
    unexplained = [m for m in missed
                   if not any(datetime.timedelta(0) <= m - aligned_after(o) <= datetime.timedelta(seconds=INTERVAL)
                              for o in (hang_at, refuse_at))]
    assert unexplained == [], (unexplained, gaps)
    assert not gaps or max(g for _, g in gaps) <= 2 * INTERVAL + 4, gaps

    lost = sorted(wanted - got)
    assert lost == [], [t.strftime("%H:%M:%S") for t in lost]
    assert buffered >= (2 * OUTAGE) // INTERVAL - 4, buffered
    for m in replayed:
        assert m["query"].get("frameSetControlOptions.PayloadOptions_IsHistoricalForced") == "true"
    assert not w.count_lines(r"^Buf frm, 1min skip buf, Ch: 1$")


def test_a_slow_update_download_at_start_does_not_hold_the_station_back(worker_factory, admin, tmp_path):
    """The worker starts late for its update check and the offered archive trickles in (1.6 MB at
    4 KiB/s, over six minutes): the station pings, pairs its channel and captures meanwhile."""
    admin.set_firmware(version="9.9.9", archive_bytes=bytes(1600 * 1024), throttle_bps=4096)
    admin.set_feed("feed-upd", request={"Accept_Interval": "PT10S", "IsActive": True})
    dev = admin.create_device(config={"Cameras": [jpeg_camera("1", "feed-upd")]})
    pd = str(tmp_path / "pd")
    seed_identity(pd, dev["device_id"], dev["token"])
    # A directive without a check time: the update check at start is late.
    with open(os.path.join(pd, "config", "zs.version.config"), "w") as f:
        json.dump({"version": "1.0.0"}, f)
    started = time.monotonic()
    w = worker_factory.start_worker(pd=pd)
    w.wait_for_line(r"^Late update check detected, forcing update check\.\.$", timeout=15)
    w.wait_for_line(r"^Update, new, ", timeout=15)
    frames = admin.frames(kind="frame", device=dev["device_id"], wait=90, min=1)
    took = time.monotonic() - started
    print("\nfirst frame %.1f s after the start, download under way: %s" % (
        took, admin.firmware()["downloads"] >= 1))
    assert frames, "no frame within 90 s of the start:\n" + w.output()[-3000:]
    assert took <= 90
    assert w.count_lines(r"^Update still under way, the station starts meanwhile; it installs when done\.$") == 1
    assert not w.count_lines(r"^Update, installed\.$")
    # A stop ends the download at once; the station exits in order.
    w.terminate()
    assert w.wait_exit(timeout=30) == 0
    assert ", Stopped. ExitCode: 0" in w.output()
