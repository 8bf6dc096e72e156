"""--status of both programs against the real worker: while it runs on the data folder it names the
device and each channel's last frame and exits 0; once it stopped, or was killed, it exits 3."""

import json
import os
import re
import signal
import subprocess
import time

import zsfixtures
from zsfixtures import seed_identity

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO_JPEG = os.path.join(HERE, "..", "..", "tools", "devservice", "demo_jpeg.py")


def camera(channel, command, args=None):
    cb = {"CommandPath": command, "MaxExecTime": "10"}
    if args:
        cb["CommandArgs"] = args
    return {"Channel": channel, "State": "Enabled", "ConfigId": "cfg-" + channel,
            "SourceConfig": {"SourceType": "Callback", "Callback_Type": "ImageInStdout", "Callback_Config": cb},
            "CaptureConfig": {"FeedAttachments": [{"FeedId": "feed-st"}]}}


def status(program, pd, *extra, cwd=None):
    binary = zsfixtures.worker_binary() if program == "worker" else zsfixtures.runner_binary()
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZS_")}
    env.update({"ZS_API_URL": "https://127.0.0.1:9", "ZS_STREAMS_URL": "https://127.0.0.1:9",
                "ZS_PROBE_ADDRESS": "127.0.0.1:9", "ZS_PROBE_FALLBACK_ADDRESS": "127.0.0.1:9"})
    r = subprocess.run([binary, "--status", "--pd=" + pd] + list(extra), capture_output=True, text=True,
                       timeout=10, env=env, cwd=cwd)
    assert r.stderr == "", r.stderr
    return r


def status_until(pd, predicate, timeout=40):
    """The worker's --status once its output satisfies predicate (the snapshot follows the worker
    every 15 s at most)."""
    deadline = time.monotonic() + timeout
    while True:
        r = status("worker", pd)
        if predicate(r.stdout) or time.monotonic() > deadline:
            return r
        time.sleep(1)


def fields(text):
    return dict(line.split(": ", 1) for line in text.splitlines())


def test_status_names_the_device_and_each_channels_last_frame_then_exits_3(worker_factory, admin, tmp_path):
    admin.set_feed("feed-st", request={"Accept_Interval": "PT2S", "IsActive": True})
    good = camera("1", "/usr/bin/python3", "%s --width 160 --height 120" % os.path.abspath(DEMO_JPEG))
    dev = admin.create_device(config={"Cameras": [good, camera("2", "/bin/false")]})
    pd = str(tmp_path / "pd")
    seed_identity(pd, dev["device_id"], dev["token"])
    w = worker_factory.start_worker(pd=pd)
    w.wait_for_line(r"^Up frm, .*Ch: 1$", timeout=40)
    w.wait_for_line(r"^Error getting frame, .*Ch: 2, SourceError: General, Err: exit status 1$", timeout=40)

    r = status_until(pd, lambda out: "uploaded" in out and "capture failing since" in out)
    assert r.returncode == 0, r.stdout
    f = fields(r.stdout)
    print("\n--status of a running worker:\n" + r.stdout)
    assert f["Worker"].startswith("running, pid %d, started " % w.proc.pid), f["Worker"]
    assert f["Device"] == dev["device_id"] + " (paired)"
    assert re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \(\d+s ago\)$", f["Last ping"]), f["Last ping"]
    assert re.match(r"^last frame \S+Z \(\d+s ago\), [\d.]+KiB, uploaded; source Callback; feed feed-st$",
                    f["Channel 1"]), f["Channel 1"]
    assert re.match(r"^no frame yet; capture failing since \S+Z \(\d+s ago\): exit status 1; source Callback; "
                    r"feed feed-st$", f["Channel 2"]), f["Channel 2"]
    assert f["Buffer"] == "0 frames, 0B"
    assert f["Tunnel"] == "off"
    assert "Ch: 2" in f["Last error"], f["Last error"]

    # The JSON form: the same state, and the frame's size is that of the frame the service has.
    j = json.loads(status("worker", pd, "--json").stdout)
    assert j["running"] is True and j["deviceId"] == dev["device_id"] and j["pid"] == w.proc.pid
    ch1 = [c for c in j["channels"] if c["channel"] == "1"][0]
    stored = [m for m in admin.frames(kind="frame", device=dev["device_id"]) if m["frame_time"] == ch1["lastFrameAt"]]
    assert stored, (ch1, admin.frames(kind="frame", device=dev["device_id"])[-3:])
    assert len(admin.frame_image(stored[0]["seq"])) == ch1["lastFrameBytes"]

    # The runner, given the data folder as the station's runner is (--pd relative to its folder),
    # reads the same state.
    runner = status("runner", os.path.relpath(pd, str(tmp_path)), cwd=str(tmp_path))
    assert runner.returncode == 0
    assert fields(runner.stdout)["Device"] == f["Device"]
    assert fields(runner.stdout)["Worker"].startswith("running, pid %d" % w.proc.pid)

    w.terminate()
    assert w.wait_exit(timeout=45) == 0
    stopped = status("worker", pd)
    assert stopped.returncode == 3, stopped.stdout
    assert fields(stopped.stdout)["Worker"] == "not running (last known: pid %d, stopped, exit status 0)" % w.proc.pid
    assert status("runner", pd).returncode == 3
    assert json.loads(status("worker", pd, "--json").stdout)["running"] is False


def test_a_killed_workers_state_never_reads_as_running(worker_factory, admin, tmp_path):
    dev = admin.create_device(config={"Cameras": []})
    pd = str(tmp_path / "pd")
    seed_identity(pd, dev["device_id"], dev["token"])
    w = worker_factory.start_worker(pd=pd)
    r = status_until(pd, lambda out: "Worker: running" in out, timeout=20)
    assert r.returncode == 0, r.stdout
    w.proc.send_signal(signal.SIGKILL)
    w.wait_exit(timeout=10)
    r = status("worker", pd)
    assert r.returncode == 3, r.stdout
    assert re.match(r"^not running \(last known: pid %d, (starting|running)\)$" % w.proc.pid,
                    fields(r.stdout)["Worker"]), r.stdout
