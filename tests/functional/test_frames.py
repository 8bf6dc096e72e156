"""The road of a frame with the real worker and the local service: a callback command produces
real JPEG images; frames arrive on schedule, are buffered while the service refuses them, are
replayed as historical frames, are copied to the persist folders, and a killed worker leaves no
partial frame file behind."""

import datetime
import os
import re
import time

import pytest

from zsfixtures import seed_identity

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO_JPEG = os.path.join(HERE, "..", "..", "tools", "devservice", "demo_jpeg.py")


def jpeg_camera(channel, feed, content=None, width=320, height=240):
    cam = {"Channel": channel, "State": "Enabled", "ConfigId": "cfg-" + channel,
           "SourceConfig": {"SourceType": "Callback", "Callback_Type": "ImageInStdout",
                            "Callback_Config": {"CommandPath": "/usr/bin/python3",
                                                "CommandArgs": "%s --width %d --height %d" % (
                                                    os.path.abspath(DEMO_JPEG), width, height),
                                                "MaxExecTime": "30"}},
            "CaptureConfig": {"FeedAttachments": [{"FeedId": feed}]}}
    if content is not None:
        cam["ContentConfig"] = content
    return cam


def start(worker_factory, admin, tmp_path, feed, interval, cam):
    # The same schedule offline, so that the channel keeps capturing while the service is away.
    offline = {"Instances": [{"Accept_Interval": interval}],
               "Intervals": [{"StartAt": "2024-01-01T00:00:00Z", "Instance": 0}], "State": "Enabled"}
    admin.set_feed(feed, request={"Accept_Interval": interval, "IsActive": True}, offline=offline)
    dev = admin.create_device(config={"Cameras": [cam]})
    pd = str(tmp_path / "pd")
    seed_identity(pd, dev["device_id"], dev["token"])
    return dev, pd, worker_factory.start_worker(pd=pd)


def parse_time(text):
    text = re.sub(r"(\.\d{6})\d*", r"\1", text)
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def frame_files(root):
    out = []
    for d, _, files in os.walk(root):
        out.extend(os.path.join(d, f) for f in files)
    return sorted(out)


def test_frames_arrive_on_schedule_with_channel_and_time(worker_factory, admin, tmp_path):
    dev, pd, w = start(worker_factory, admin, tmp_path, "feed-s", "PT2S", jpeg_camera("1", "feed-s"))
    w.wait_for_line(r"^Source started, Ch: 1 cfg-1$", timeout=30)
    frames = admin.frames(kind="frame", device=dev["device_id"], wait=30, min=3)
    assert len(frames) >= 3
    for m in frames[:3]:
        assert m["channel"] == "1"
        assert m["feed_id"] == "feed-s"
        assert m["accepted"] is True and m["historical"] is False
        assert m["query"].get("frameSetControlOptions.PayloadOptions_IsHistoricalForced") is None
    times = [parse_time(m["frame_time"]) for m in frames[:3]]
    # Clock-aligned two-second schedule: consecutive frames lie on distinct aligned moments.
    gaps = [(b - a).total_seconds() for a, b in zip(times, times[1:])]
    assert all(g >= 1.0 for g in gaps), gaps
    img = admin.frame_image(frames[0]["seq"])
    assert img[:2] == b"\xff\xd8" and img[-2:] == b"\xff\xd9"
    # "Up frm" is logged once the service has answered, so the third may follow the service's count.
    w.wait_for_lines(r"^Got frm, TS: \S+Z, S: .*, FST: .*, Ch: 1$", 3, timeout=10)
    w.wait_for_lines(r"^Up frm, FUT: .*, Ch: 1$", 3, timeout=10)
    w.stop()
    w.wait_for_line(r"^Source stopped, Ch: 1 cfg-1$", timeout=5)


def test_persist_copies_follow_the_naming_options(worker_factory, admin, tmp_path):
    p1 = str(tmp_path / "persist1")
    p2 = str(tmp_path / "persist2")
    content = {"Persist": True, "PersistDir": p1, "PersistOptions": "DirNameFeedIdYearMonth",
               "Persist2Dir": p2, "Persist2Options": "DirNameNone"}
    dev, pd, w = start(worker_factory, admin, tmp_path, "feed-p", "PT2S", jpeg_camera("1", "feed-p", content))
    frames = admin.frames(kind="frame", device=dev["device_id"], wait=30, min=2)
    w.stop()
    files1 = frame_files(p1)
    files2 = frame_files(p2)
    assert files1 and files2
    name_re = r"frame_v1_default_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d(\.\d{1,6})?Z\.jpg$"
    for f in files1:
        rel = os.path.relpath(f, p1).split(os.sep)
        assert rel[0] == "feed-p" and re.fullmatch(r"\d{4}", rel[1]) and re.fullmatch(r"\d\d", rel[2])
        assert re.fullmatch(name_re, rel[3]), rel
    for f in files2:
        assert os.path.dirname(f) == p2 and re.fullmatch(name_re, os.path.basename(f))
    # The copy of an uploaded frame carries the frame's own time in its name.
    stamp = frames[0]["frame_time"]
    t = parse_time(stamp)
    names = {os.path.basename(f) for f in files2}
    assert any(n.startswith("frame_v1_default_" + t.strftime("%Y-%m-%dT%H-%M-%S")) for n in names), (stamp, names)
    with open(files2[0], "rb") as f:
        data = f.read()
    assert data[:2] == b"\xff\xd8"


def buffered_files(buf):
    return [f for f in frame_files(buf) if not f.endswith(".tmp")]


@pytest.mark.long_running
def test_outage_buffers_frames_then_replays_them_newest_first(worker_factory, admin, tmp_path):
    """Runs five to eight minutes: the client's own retries while the service cannot be reached at
    all (the ping needs over two minutes to give up), and the replay looks at a buffer it found
    empty again only after two minutes."""
    buf = str(tmp_path / "buf")
    content = {"Buffer": True, "BufferDir": buf}
    dev, pd, w = start(worker_factory, admin, tmp_path, "feed-o", "PT5S", jpeg_camera("1", "feed-o", content))
    admin.frames(kind="frame", device=dev["device_id"], wait=30, min=1)
    # First the service refuses uploads (not retried by the client) while its pings still work:
    # the failed frame is buffered, and the next one, on its slot: a buffered frame takes no retry
    # delay.
    outage_start = len(w.lines)
    admin.fault("frame-set", count=1000, status=404)
    w.wait_for_line(r"^Buf frm, Ch: 1$", timeout=20, start=outage_start)
    w.wait_for_line(r"^Buf frm, Ch: 1$", timeout=8, start=w.last_index + 1)
    # Then it cannot be reached at all: the worker goes offline on its cached configuration, keeps
    # capturing on the feed's offline schedule and buffers what it cannot send.
    admin.clear_faults()
    admin.unreachable(mode="refuse")
    unreachable_start = len(w.lines)
    w.wait_for_line(r"^Offline, config used\.$", timeout=200, start=unreachable_start)
    offline_at = w.last_index + 1
    w.wait_for_line(r"^Buf frm, Ch: 1$", timeout=120, start=offline_at)
    # The next upload attempt needs its full 30 s to fail: the log and the buffer are still now.
    lines = w.lines[outage_start:]
    files = buffered_files(buf)
    before_back = max([m["seq"] for m in admin.frames(kind="frame", device=dev["device_id"])] + [0])
    admin.reachable()
    assert not [l for l in lines if "offline operation disabled by feed" in l]
    assert len(files) >= 2, files
    for f in files:
        rel = os.path.relpath(f, buf).split(os.sep)
        assert rel[0] == "1" and rel[1] == "feed-o" and len(rel) == 3, rel
        assert f.endswith(".jpg")
    buffered = sorted(os.path.basename(f) for f in files)

    # Every frame captured during the outage was buffered: those whose upload failed, and those
    # that could not be sent live because the upload before them was still on its way. An upload
    # that timed out while the service still counted as reachable is retried within the same call
    # ("timeout, retrying"): only the call's final failure counts.
    failed = [l for l in lines if l.startswith("Frm up err,") and "timeout, retrying," not in l]
    behind = [l for l in lines if l == "Frm up in flight, frm to buf, Ch: 1"]
    kept = [l for l in lines if l == "Buf frm, Ch: 1"]
    assert len(kept) == len(buffered)
    assert len(kept) == len(failed) + len(behind), "\n".join(lines)
    assert not [l for l in lines if "skip buf" in l or "Error retry delay" in l], "\n".join(lines)

    # Back online: the replay sends the buffered frames newest first as historical frames, at most
    # six a run, 8 s apart, and a run about a minute after the one before (two minutes after a run
    # that found the service away). Every failed frame was kept, so the backlog takes minutes: watch
    # the first frames. (A frame buffered meanwhile, behind an upload still on its way, may be
    # newer than those sent before it: newest first counts among the outage's frames.) None of the
    # outage's frames is lost: each was sent or still waits.
    def historical():
        return [m for m in admin.frames(kind="frame", device=dev["device_id"], since=before_back) if m["historical"]]
    want = min(3, len(buffered))
    hist = historical()
    # A replay upload sent just before the service came back may have to run into its deadline
    # (two minutes once the channel learnt it) before the next one goes.
    deadline = time.time() + 300
    while len(hist) < want and time.time() < deadline:
        time.sleep(1)
        hist = historical()
    assert len(hist) >= want, (len(hist), buffered)
    for m in hist:
        assert m["query"].get("frameSetControlOptions.PayloadOptions_IsHistoricalForced") == "true"
        assert m["channel"] == "1"
    w.wait_for_line(r"^Up buf frm, accepted, ", timeout=5)
    stem = len("frame_v1_default_") + 19
    outage = sorted(n[:stem] for n in buffered)
    sent = ["frame_v1_default_" + parse_time(m["frame_time"]).strftime("%Y-%m-%dT%H-%M-%S") for m in hist]
    # The first may have been on its way when the service came back: newest first from the second.
    later = [n for n in sent if n in outage][1:]
    assert later == sorted(later, reverse=True), sent
    # Each sent frame is deleted; the outage's other frames still wait in the buffer.
    deadline = time.time() + 10
    while time.time() < deadline:
        waiting = {os.path.basename(f)[:stem] for f in buffered_files(buf)}
        if not waiting & set(sent):
            break
        time.sleep(0.2)
    assert not waiting & set(sent), (sent, waiting)
    assert set(outage) <= set(sent) | waiting, (outage, sent, waiting)
    older = waiting & set(outage)
    assert not later or not older or max(older) < min(later), (later, sorted(older))
    w.stop()


def test_killed_while_buffering_leaves_no_partial_frame(worker_factory, admin, tmp_path):
    buf = str(tmp_path / "buf")
    # Large frames take a while to write, so the kill has a fair chance to land mid-write.
    content = {"Buffer": True, "BufferDir": buf}
    cam = jpeg_camera("1", "feed-k", content, width=640, height=480)
    admin.set_feed("feed-k", request={"Accept_Interval": "PT2S", "IsActive": True})
    dev = admin.create_device(config={"Cameras": [cam]})
    admin.fault("frame-set", count=1000, status=404)
    pd = str(tmp_path / "pd")
    seed_identity(pd, dev["device_id"], dev["token"])
    w = worker_factory.start_worker(pd=pd)
    w.wait_for_line(r"^Frm up err,", timeout=60)
    w.kill()
    for f in frame_files(buf):
        if f.endswith(".jpg"):
            with open(f, "rb") as fh:
                data = fh.read()
            assert data[:2] == b"\xff\xd8" and data[-2:] == b"\xff\xd9", f
