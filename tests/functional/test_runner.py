"""The station runner with a real installation directory: version choice, fall-back, exit status,
SIGTERM forwarding and the two-stage self-upgrade. The workers here are small shell scripts that
record how they were started; the runner programs are the real ones."""

import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zsfixtures  # noqa: E402

RUNNER = zsfixtures.runner_binary()
LOOPBACK_ENV = {
    "ZS_API_URL": "https://127.0.0.1:9",
    "ZS_STREAMS_URL": "https://127.0.0.1:9",
    "ZS_PROBE_ADDRESS": "127.0.0.1:9",
    "ZS_PROBE_FALLBACK_ADDRESS": "127.0.0.1:9",
}

pytestmark = pytest.mark.skipif(not os.path.exists(RUNNER), reason="runner not built: " + RUNNER)


def runner_version():
    out = subprocess.run([RUNNER, "--pd=/nonexistent-zs-test"], capture_output=True, text=True, timeout=30,
                         env=env(), cwd="/tmp").stderr
    m = re.search(r"Running version (\S+)", out)
    return m.group(1)


def env():
    e = {k: v for k, v in os.environ.items() if not k.startswith("ZS_")}
    e.update(LOOPBACK_ENV)
    return e


def vdir(root, version):
    return os.path.join(root, "v", version.replace(".", "_"))


def write_script(path, body):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


def fake_worker(root, version, body):
    """A worker that writes its arguments and directory to started.<version>, then runs body."""
    d = vdir(root, version)
    rec = os.path.join(root, "started." + version)
    write_script(os.path.join(d, "zindorstationworker"),
                 'echo "$PWD $*" >> %s\necho "worker %s says hello"\n%s' % (rec, version, body))
    return rec


def install(root):
    os.makedirs(root, exist_ok=True)
    shutil.copy2(RUNNER, os.path.join(root, "zindorstation"))


def directive(root, version):
    p = os.path.join(root, "pd", "config", "zs.version.config")
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "w") as f:
        json.dump({"version": version, "lastUpdateCheckAt": "2026-12-19T03:15:51Z"}, f)


def run_runner(root, args=(), timeout=30):
    r = subprocess.run([os.path.join(root, "zindorstation")] + list(args), cwd=root, env=env(),
                       capture_output=True, text=True, timeout=timeout)
    w = zsfixtures.watch()
    w.args(args, "runner arguments")
    w.text("runner standard output", r.stdout)
    w.text("runner standard error", r.stderr)
    w.directory(root)
    return r


@pytest.fixture(scope="module")
def own_version():
    return runner_version()


def test_runs_directive_version_and_passes_exit_status(tmp_path, own_version):
    root = str(tmp_path / "inst")
    install(root)
    fake_worker(root, own_version, "exit 3\n")
    rec = fake_worker(root, "1.0.900", "exit 11\n")
    directive(root, "1.0.900")
    r = run_runner(root, ["--log", "--pdx", "--nu"])
    assert r.returncode == 11, r.stderr
    with open(rec) as f:
        cwd, args = f.read().strip().split(" ", 1)
    assert os.path.realpath(cwd) == os.path.realpath(vdir(root, "1.0.900"))
    assert args == "--log --nu --pd=../../pd --zsrversion=%s" % own_version
    # Every worker line is in the runner's log with the runner's UTC time prefix, also in zs.log.
    assert re.search(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d worker 1\.0\.900 says hello$", r.stderr, re.M), r.stderr
    assert "unknown argument --pdx" in r.stdout
    assert "Running version 1.0.900" in r.stderr
    assert "Stopped. ExitCode: 11" in r.stderr
    with open(os.path.join(root, "pd", "logs", "zs.log")) as f:
        assert "worker 1.0.900 says hello" in f.read()
    # The log holds the worker's lines: its owner and the owner's group may read it, nobody else.
    assert stat.S_IMODE(os.stat(os.path.join(root, "pd", "logs")).st_mode) == 0o750
    assert stat.S_IMODE(os.stat(os.path.join(root, "pd", "logs", "zs.log")).st_mode) == 0o640


def test_separate_data_dir_value_goes_with_its_option(tmp_path, own_version):
    root = str(tmp_path / "inst")
    install(root)
    rec = fake_worker(root, own_version, "exit 0\n")
    r = run_runner(root, ["--pd", "pd", "--nu"])
    assert r.returncode == 0, r.stderr
    with open(rec) as f:
        _, args = f.read().strip().split(" ", 1)
    assert args == "--nu --pd=../../pd --zsrversion=%s" % own_version
    assert "unknown argument" not in r.stdout, r.stdout


def test_start_removes_temporaries_of_a_killed_program_copy(tmp_path, own_version):
    # A runner upgrade killed while it copied a program (a file system without hard links) leaves
    # the copy's temporary in the installation folder; the next runner removes it.
    root = str(tmp_path / "inst")
    install(root)
    fake_worker(root, own_version, "exit 0\n")
    stale = [os.path.join(root, n) for n in (".zindorstation.bak.AbCdEf.tmp", ".zindorstation.GhIjKl.tmp")]
    kept = os.path.join(root, "zindorstation.bak")
    for f in stale + [kept]:
        with open(f, "w") as fh:
            fh.write("half a program")
    r = run_runner(root)
    assert r.returncode == 0, r.stderr
    for f in stale:
        assert not os.path.exists(f), f
        assert "Del tmp file, Size: 14, " + os.path.basename(f) in r.stderr or \
            "Del tmp file, Size: 14, ./" + os.path.basename(f) in r.stderr, r.stderr
    assert os.path.exists(kept)  # the next worker removes the backup


@pytest.mark.parametrize("args, status", [
    (["--nu=T", "--help"], 0),
    (["--help", "--pd"], 0),
    (["--pd", "--norespawn"], 255),  # a flag is never taken as the data folder
    (["--norespawn=yes"], 255),
])
def test_command_line_ends_both_programs_alike(tmp_path, own_version, args, status):
    # The runner and the worker read their command lines alike: the same arguments end both with
    # the same status and the same kind of message, and the runner starts no worker.
    root = str(tmp_path / "inst")
    install(root)
    rec = fake_worker(root, own_version, "exit 0\n")
    r = run_runner(root, args)
    w = subprocess.run([zsfixtures.worker_binary()] + args, cwd=str(tmp_path), env=env(), capture_output=True,
                       text=True, timeout=30)
    assert (r.returncode, w.returncode) == (status, status), (r.stdout, r.stderr, w.stdout, w.stderr)
    if status == 0:
        assert r.stdout.startswith("Usage: zindorstation ") and w.stdout.startswith("Usage: zindorstationworker ")
    else:
        assert "\nerror: " in r.stderr and "\nerror: " in w.stderr, (r.stderr, w.stderr)
    assert not os.path.exists(rec), "the runner started a worker"


def test_missing_version_folder_falls_back_to_runner_version(tmp_path, own_version):
    root = str(tmp_path / "inst")
    install(root)
    rec = fake_worker(root, own_version, "exit 0\n")
    directive(root, "1.0.821")
    r = run_runner(root, ["--pd=./pd"])
    assert r.returncode == 0, r.stderr
    assert "Run failed," in r.stderr
    assert "Attempting runner version,  %s" % own_version in r.stderr
    assert "Running version %s" % own_version in r.stderr
    assert os.path.exists(rec)


def test_no_directive_and_no_worker_at_all_ends_with_255(tmp_path):
    root = str(tmp_path / "inst")
    install(root)
    r = run_runner(root)
    assert r.returncode == 255, r.stderr
    assert "No version directive." in r.stderr
    assert "Missing pd/config/zs.version.config, open pd/config/zs.version.config: no such file or directory" in r.stderr
    assert r.stderr.count("Run failed,") == 1  # its own version: no second fall-back


def test_worker_killed_by_signal_falls_back_once(tmp_path, own_version):
    root = str(tmp_path / "inst")
    install(root)
    fake_worker(root, "1.0.901", "kill -KILL $$\n")
    rec = fake_worker(root, own_version, "exit 11\n")
    directive(root, "1.0.901")
    r = run_runner(root)
    assert r.returncode == 11, r.stderr
    assert os.path.exists(rec)


def test_sigterm_is_forwarded_and_worker_status_returned(tmp_path, own_version):
    root = str(tmp_path / "inst")
    install(root)
    fake_worker(root, own_version, "trap 'echo worker got TERM; exit 7' TERM\necho ready\n"
                                   "while true; do sleep 0.1; done\n")
    p = zsfixtures.WorkerProcess([os.path.join(root, "zindorstation")], env(), cwd=root)
    try:
        p.wait_for_line(r"ready$", timeout=20)
        p.terminate()
        rc = p.wait_exit(timeout=20)
    finally:
        p.kill()
    out = p.output()
    assert rc == 7, out
    assert "Got zsr signal: terminated " in out
    assert "Stopping runner on request.." in out
    assert "worker got TERM" in out
    assert "Runner term sleep over" not in out


def test_runner_tells_the_service_manager_ready_and_alive(tmp_path, own_version):
    """Under systemd (Type=notify, WatchdogSec=): READY=1 once the worker runs, then WATCHDOG=1 at
    half of WATCHDOG_USEC while the worker runs, silent or not. The worker never sees the
    service manager's variables. Here the service manager is a datagram socket of this test."""
    import socket as socketmod
    root = str(tmp_path / "inst")
    install(root)
    flag = os.path.join(root, "go")
    fake_worker(root, own_version, 'echo "notify=${NOTIFY_SOCKET:-none} wd=${WATCHDOG_USEC:-none}"\n'
                                   'while [ ! -e %s ]; do sleep 0.05; done\nexit 5\n' % flag)
    path = str(tmp_path / "notify")
    sock = socketmod.socket(socketmod.AF_UNIX, socketmod.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(20)
    e = env()
    e.update({"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "200000"})
    p = zsfixtures.WorkerProcess([os.path.join(root, "zindorstation")], e, cwd=root)
    try:
        got = [sock.recv(4096).decode()]
        while got.count("WATCHDOG=1") < 3:
            got.append(sock.recv(4096).decode())
        with open(flag, "w"):
            pass
        rc = p.wait_exit(timeout=20)
    finally:
        p.kill()
        sock.close()
    out = p.output()
    assert got[0] == "READY=1", got
    assert got.count("READY=1") == 1 and set(got) == {"READY=1", "WATCHDOG=1"}, got
    assert rc == 5, out
    assert "notify=none wd=none" in out


def test_stop_never_falls_back_to_a_second_worker(tmp_path, own_version):
    # The directive's worker dies by the forwarded signal (status -1 for the runner); once a stop
    # was requested the runner's own version is not started.
    root = str(tmp_path / "inst")
    install(root)
    fake_worker(root, "1.0.901", "echo ready\nwhile true; do sleep 0.1; done\n")
    rec = fake_worker(root, own_version, "exit 0\n")
    directive(root, "1.0.901")
    p = zsfixtures.WorkerProcess([os.path.join(root, "zindorstation")], env(), cwd=root)
    try:
        p.wait_for_line(r"ready$", timeout=20)
        p.terminate()
        rc = p.wait_exit(timeout=20)
    finally:
        p.kill()
    out = p.output()
    assert "Stopping runner on request.." in out
    assert rc == 255, out
    assert "Attempting runner version" not in out
    assert not os.path.exists(rec), "no second worker after the stop"


def test_secret_arguments_and_line_breaks_in_runner_lines(tmp_path, own_version, leak_watch):
    root = str(tmp_path / "inst")
    install(root)
    rec = fake_worker(root, own_version, "exit 0\n")
    forged = "--x\n2026/12/19 03:15:51 zsr, forged"
    r = run_runner(root, ["--log", "--localhttpcreds=admin:run-pw-1", "--localhttpcred=run-pw-2",
                          "--localhttpcreds", "run-pw-3", "--localhttpcreds", "-run-pw-4", forged])
    assert r.returncode == 0, r.stderr
    masked = ("--log --localhttpcreds=*** --localhttpcred=*** --localhttpcreds *** --localhttpcreds *** "
              "--x\\n2026/12/19 03:15:51 zsr, forged")
    assert "Started. '%s'" % masked in r.stderr, r.stderr
    assert "[%s --pd=../../pd --zsrversion=%s]" % (masked, own_version) in r.stderr, r.stderr
    for line in ["unknown argument --localhttpcreds=***", "unknown argument --localhttpcred=***",
                 "unknown argument ***", "unknown argument --x\\n2026/12/19 03:15:51 zsr, forged"]:
        assert line in r.stdout.splitlines(), r.stdout
    for text in (r.stdout, r.stderr):
        assert "\n2026/12/19 03:15:51 zsr, forged" not in text
    with open(rec) as f:  # the worker still gets every argument as given
        assert ("--localhttpcreds=admin:run-pw-1 --localhttpcred=run-pw-2 --localhttpcreds run-pw-3 "
                "--localhttpcreds -run-pw-4") in f.read()


@pytest.mark.parametrize("extra,shown", [([], ""), (["--localhttpcreds=admin:up-pw-1"], " --localhttpcreds=***")],
                         ids=["plain", "with-creds"])
def test_two_stage_upgrade_swaps_runner_and_restarts(tmp_path, own_version, extra, shown):
    root = str(tmp_path / "inst")
    install(root)
    old_runner = open(os.path.join(root, "zindorstation"), "rb").read()
    # The old worker stages 1.0.821 (directive) and exits 14; the new version folder holds a runner
    # (a copy with a marker appended, so it can be told apart) and a worker that removes the backup.
    fake_worker(root, own_version,
                'printf \'{"version":"1.0.821"}\' > ../../pd/config/zs.version.config\nexit 14\n')
    new_dir = vdir(root, "1.0.821")
    rec = fake_worker(root, "1.0.821",
                      'ls ../../zindorstation.bak > ../../bak-seen 2>&1\nrm -f ../../zindorstation.bak\nexit 0\n')
    new_runner = old_runner + b"\0new-runner-marker"
    with open(os.path.join(new_dir, "zindorstation"), "wb") as f:
        f.write(new_runner)
    os.chmod(os.path.join(new_dir, "zindorstation"), 0o755)
    directive(root, own_version)

    r = run_runner(root, ["--log"] + extra)
    assert r.returncode == 0, r.stderr
    for line in ["Runner upgrade test..", "NewVersion:  1.0.821",
                 "Upgrade handoff with args, '--log%s --pd=../../pd --upgradezsr'" % shown,
                 "Runner upgrade success.. restarting."]:
        assert line in r.stderr, line
    # Stage 2 and the restarted runner run on their own; wait for the new worker.
    deadline = time.monotonic() + 20
    while not os.path.exists(rec) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert os.path.exists(rec), os.listdir(root)
    with open(rec) as f:
        line = f.read()
    assert line.strip().endswith("--log%s --selfrespawn --pd=../../pd --zsrversion=%s"
                                 % ("".join(" " + a for a in extra), own_version)), line
    with open(os.path.join(root, "zindorstation"), "rb") as f:
        assert f.read() == new_runner
    assert not os.path.exists(os.path.join(new_dir, "zindorstation"))
    with open(os.path.join(root, "bak-seen")) as f:
        assert "No such file" not in f.read()  # the backup existed when the new worker started
    logs = os.listdir(os.path.join(root, "pd", "logs"))
    upgrade_logs = [n for n in logs if n.startswith("upgrade.") and n.endswith(".log")]
    assert len(upgrade_logs) == 1, logs
    assert re.match(r"upgrade\.\d{4}_\d\d_\d\d_\d\d_\d\d_\d\d(\.\d+)?__0000_UTC\.log$", upgrade_logs[0])
    assert stat.S_IMODE(os.stat(os.path.join(root, "pd", "logs", upgrade_logs[0])).st_mode) == 0o640
    with open(os.path.join(root, "pd", "logs", upgrade_logs[0])) as f:
        text = f.read()
    for line in ["Runner upgrade started..", "NewVersion:  1.0.821", "Runner upgrade completed.",
                 "Respawning after upgrade with args, '--log%s --pd=pd --selfrespawn'" % shown, "Stopped."]:
        assert line in text, text
    deadline = time.monotonic() + 10
    while os.path.exists(os.path.join(root, "zindorstation.bak")) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not os.path.exists(os.path.join(root, "zindorstation.bak"))


def test_stage_one_refuses_same_version_and_reruns_worker(tmp_path, own_version):
    root = str(tmp_path / "inst")
    install(root)
    count = os.path.join(root, "count")
    # First run exits 14 with the directive still naming the runner's own version; second run exits 5.
    fake_worker(root, own_version, 'if [ -e %s ]; then exit 5; fi\ntouch %s\nexit 14\n' % (count, count))
    directive(root, own_version)
    r = run_runner(root)
    assert r.returncode == 5, r.stderr
    assert "New version same as current, aborting. Version:  %s" % own_version in r.stderr
    assert r.stderr.count("Run wait,") == 2


def test_killing_stage_two_never_leaves_station_without_runner(tmp_path, own_version):
    """SIGKILL the second stage at increasing moments; the installed runner must always start."""
    for delay_ms in [0, 1, 2, 4, 8, 15, 30, 60]:
        root = str(tmp_path / ("inst%d" % delay_ms))
        install(root)
        new_dir = vdir(root, "1.0.821")
        os.makedirs(new_dir)
        shutil.copy2(RUNNER, os.path.join(new_dir, "zindorstation"))
        fake_worker(root, "1.0.821", "exit 0\n")
        fake_worker(root, own_version, "exit 0\n")
        directive(root, "1.0.821")
        p = subprocess.Popen(["./zindorstation", "--pd=../../pd", "--upgradezsr", "--norespawn"], cwd=new_dir,
                             env=env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(delay_ms / 1000.0)
        p.send_signal(signal.SIGKILL)
        p.wait()
        installed = os.path.join(root, "zindorstation")
        assert os.path.exists(installed), "no installed runner after kill at %d ms" % delay_ms
        r = run_runner(root)
        assert r.returncode == 0, (delay_ms, r.stderr)
