"""The journal's view of a station: when JOURNAL_STREAM names the console, each line of the worker
and of the runner starts with its syslog priority (errors <3>, warnings <4>, the rest <6>) and the
runner leaves out its own time stamp; anywhere else the lines are unchanged, and the memory log
that the service receives never carries a prefix."""

import os
import re
import shutil
import subprocess

import zsfixtures
from zsfixtures import seed_identity

FAILING_CAMERA = {"Channel": "1", "State": "Enabled", "ConfigId": "cfg-1",
                  "SourceConfig": {"SourceType": "Callback", "Callback_Type": "ImageInStdout",
                                   "Callback_Config": {"CommandPath": "/bin/false", "MaxExecTime": "5"}},
                  "CaptureConfig": {"FeedAttachments": [{"FeedId": "feed-j"}]}}
PREFIXED = re.compile(r"^<[346]>")
STAMPED = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


def paired_station(admin, pd):
    """A data folder of a paired device whose only camera fails every capture."""
    admin.set_feed("feed-j", request={"Accept_Interval": "PT2S", "IsActive": True})
    dev = admin.create_device(config={"Cameras": [FAILING_CAMERA]})
    seed_identity(pd, dev["device_id"], dev["token"])
    return dev


def error_lines(lines):
    """What journalctl -p err shows of a console: its lines at priority 3 or lower."""
    return [line for line in lines if re.match(r"^<[0-3]>", line)]


def test_worker_lines_carry_their_priority_only_on_the_journal_stream(worker_factory, admin, tmp_path):
    pd = str(tmp_path / "pd-journal")
    dev = paired_station(admin, pd)
    on_journal = worker_factory.start_worker(pd=pd, journal=True)
    # JOURNAL_STREAM naming another file: not this console.
    other = tmp_path / "other-stream"
    other.write_text("")
    st = os.stat(other)
    pd_plain = str(tmp_path / "pd-plain")
    paired_station(admin, pd_plain)
    plain = worker_factory.start_worker(pd=pd_plain, env={"JOURNAL_STREAM": "%d:%d" % (st.st_dev, st.st_ino)})

    on_journal.wait_for_line(r"^<3>Error getting frame, .*Ch: 1", timeout=40)
    on_journal.wait_for_line(r"^<3>Error exec 'CaptureCallback' event, ExitCode: 1", timeout=5)
    plain.wait_for_line(r"^Error getting frame, .*Ch: 1", timeout=40)
    # The memory log reaches the service with the next ping, without prefixes.
    first = admin.requests(endpoint="ping", device=dev["device_id"])
    admin.wait_requests("ping", min=len(first) + 1, timeout=40, device=dev["device_id"])
    on_journal.stop()
    plain.stop()

    lines = on_journal.lines
    assert [line for line in lines if not PREFIXED.match(line)] == [], "every console line has its priority"
    assert any(re.match(r"^<6>zsw, \S+, Started\. '", line) for line in lines)
    assert any(line.startswith("<6>Source started, Ch: 1 cfg-1") for line in lines)
    errors = error_lines(lines)
    print("\nconsole lines at priority <= 3 (journalctl -p err):\n" + "\n".join(errors))
    for wanted in ("<3>Error exec 'CaptureCallback' event, ExitCode: 1, Err: exit status 1, Output:",
                   "<3>Error getting frame, Attempt: 1, Resets: 0, Ch: 1, SourceError: General, Err: exit status 1",
                   "<3>Error retry delay, 1m0s, Ch: 1"):
        assert wanted in errors, errors
    for info in ("Started. '", "Source started", "Query stopped.", "Stopping worker on request.."):
        assert not any(info in line for line in errors), (info, errors)

    assert [line for line in plain.lines if re.match(r"^<\d>", line)] == []
    logs = [r["body"]["DeviceStatus"]["Log"] for r in admin.requests(endpoint="ping", device=dev["device_id"])
            if (r.get("body") or {}).get("DeviceStatus", {}).get("Log")]
    assert any("Error getting frame" in t for t in logs)
    for text in logs:
        for line in text.splitlines():
            assert not re.search(r"<\d>", line), line


def test_runner_relays_the_workers_priorities_without_its_own_stamp(worker_factory, admin, tmp_path):
    # An installation folder: the real runner and the real worker in the runner's version folder.
    root = tmp_path / "inst"
    version = subprocess.run([zsfixtures.runner_binary(), "--version"], capture_output=True, text=True,
                             timeout=30).stdout.split()[-1]
    vdir = root / "v" / version.replace(".", "_")
    vdir.mkdir(parents=True)
    shutil.copy2(zsfixtures.runner_binary(), root / "zindorstation")
    shutil.copy2(zsfixtures.worker_binary(), vdir / "zindorstationworker")
    paired_station(admin, str(root / "pd"))
    env = zsfixtures.worker_env(worker_factory.service, worker_factory.probe)
    r = zsfixtures.WorkerProcess([str(root / "zindorstation"), "--log"], env, cwd=str(root), pd=str(root / "pd"),
                                 journal=True)
    try:
        r.wait_for_line(r"^<3>Error getting frame, .*Ch: 1", timeout=40)
        r.terminate()
        assert r.wait_exit(timeout=45) == 0
    finally:
        r.kill()
    lines = r.lines
    assert [line for line in lines if not PREFIXED.match(line)] == []
    assert [line for line in lines if STAMPED.match(line[3:])] == [], "no time stamp of the runner's own"
    assert any(re.match(r"^<6>zsr, \S+, Started\. '--log'$", line) for line in lines)
    assert any(re.match(r"^<6>zsw, \S+, Started\. ", line) for line in lines), "the worker's lines, relayed"
    assert any(line.startswith("<3>Error exec 'CaptureCallback' event") for line in lines)
    # The runner's log file keeps its time stamps and has no prefixes.
    with open(root / "pd" / "logs" / "zs.log") as f:
        logged = f.read().splitlines()
    assert logged and all(STAMPED.match(line) for line in logged), logged[:5]
    assert any(re.match(STAMPED.pattern + r"Error getting frame, ", line) for line in logged)
    assert not any(re.search(r" <\d>", line) for line in logged)
