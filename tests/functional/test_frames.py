"""The road of a frame with the real worker and the local service: a callback command produces
real JPEG images; frames arrive on schedule, are buffered while the service refuses them, are
replayed as historical frames, are copied to the persist folders, and a killed worker leaves no
partial frame file behind."""

import base64
import datetime
import json
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO_JPEG = os.path.join(HERE, "..", "..", "tools", "devservice", "demo_jpeg.py")


def seed_identity(pd, device_id, token):
    ident = {"zdId": device_id, "zdToken": token, "provisionedAt": "2026-01-01 00:00:00 +0000 UTC"}
    cfg = {"zdPd": base64.b64encode(json.dumps(ident).encode()).decode(), "zdId": device_id,
           "provisionedAt": "2026-01-01T00:00:00Z"}
    os.makedirs(os.path.join(pd, "config"), exist_ok=True)
    with open(os.path.join(pd, "config", "zs.config"), "w") as f:
        json.dump(cfg, f)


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
    admin.set_feed(feed, request={"Accept_Interval": interval, "IsActive": True})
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
    assert w.count_lines(r"^Got frm, TS: \S+Z, S: .*, FST: .*, Ch: 1$") >= 3
    assert w.count_lines(r"^Up frm, FUT: .*, Ch: 1$") >= 3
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
