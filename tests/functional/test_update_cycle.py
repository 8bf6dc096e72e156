"""The whole update cycle with the real programs and the local cloud service: the service offers a
newer version, the worker downloads, checks and unpacks it, names it in the version directive and
exits 14, the runner swaps itself in two stages and the new worker reports the new version and
removes the runner backup. Also: a worker killed while downloading leaves a station that starts.

The update archive needs the programs of the same sources under another version number;
scripts/make_install_dir.sh builds them inside the build folder from its own libraries (only the
identity unit is compiled again) into <build dir>/update-v1_0_821 (kept between runs)."""

import json
import os
import re
import shlex
import signal
import struct
import subprocess
import sys
import time
import zipfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zsfixtures  # noqa: E402

NEW = "1.0.821"
# ZS_MAKE_INSTALL_DIR: the command that runs scripts/make_install_dir.sh (for an ARM build run from
# outside the build root: scripts/cross_armv6.sh --run scripts/make_install_dir.sh); ZS_BUNDLE=1:
# the station and its update archive as self-contained bundles (make_install_dir.sh --bundle).
SCRIPT = shlex.split(os.environ.get("ZS_MAKE_INSTALL_DIR") or
                     os.path.join(zsfixtures.REPO, "scripts", "make_install_dir.sh"))
if os.environ.get("ZS_BUNDLE") == "1":
    SCRIPT.append("--bundle")

# One parallel worker runs the whole file: the update archive is built once, and only one build
# runs in the build folder at a time.
pytestmark = [
    pytest.mark.skipif(
        not (os.path.exists(zsfixtures.runner_binary()) and os.path.exists(zsfixtures.worker_binary())),
        reason="programs not built in " + zsfixtures.build_dir()),
    pytest.mark.xdist_group("update_cycle"),
    pytest.mark.long_running,
]


@pytest.fixture(scope="module")
def update_archive(tmp_path_factory):
    out = str(tmp_path_factory.mktemp("upd") / "update.zrx")
    seed = str(tmp_path_factory.mktemp("seed"))
    r = subprocess.run(SCRIPT + ["--build", zsfixtures.build_dir(), "--out", seed, "--update-version", NEW,
                        "--update-out", out], capture_output=True, text=True, timeout=3000)
    if r.returncode != 0:
        pytest.skip("could not build the %s update archive: %s" % (NEW, r.stderr[-2000:]))
    return out


def make_install(tmp_path):
    root = str(tmp_path / "inst")
    r = subprocess.run(SCRIPT + ["--build", zsfixtures.build_dir(), "--out", root], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    version = os.listdir(os.path.join(root, "v"))[0].replace("_", ".")
    # A directive without a check time makes the worker check for an update at once.
    cfg = os.path.join(root, "pd", "config")
    os.makedirs(cfg)
    with open(os.path.join(cfg, "zs.version.config"), "w") as f:
        json.dump({"version": version}, f)
    return root, version


def elf_kind(data):
    """(machine, has a symbol table) of an ELF program (little-endian, 32 or 64 bit)."""
    assert data[:4] == b"\x7fELF", "not an ELF program"
    wide = data[4] == 2
    machine = struct.unpack_from("<H", data, 18)[0]
    if wide:
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    else:
        shoff, = struct.unpack_from("<I", data, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)

    def section(i):  # (name offset, type)
        return struct.unpack_from("<II", data, shoff + i * shentsize)

    types = [section(i)[1] for i in range(shnum)]
    return machine, 2 in types  # SHT_SYMTAB


def programs_of(files):
    """The ELF programs among name -> bytes: the programs themselves, or in a bundle the .bin files."""
    return {n: d for n, d in files.items() if d[:4] == b"\x7fELF" and "lib/" not in n}


def pids_in(root):
    """Processes (runners and workers) whose working directory lies in the installation."""
    out = []
    real = os.path.realpath(root)
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            cwd = os.path.realpath(os.readlink("/proc/%s/cwd" % p))
        except OSError:
            continue
        if cwd == real or cwd.startswith(real + "/"):
            out.append(int(p))
    return out


def stop_all(root):
    for pid in pids_in(root):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def versions_reported(admin):
    seen = []
    for ep in ("query-provision", "ping"):
        for r in admin.requests(endpoint=ep):
            m = re.search(r'"Version":\s*"([^"]+)"', json.dumps(r.get("body")))
            if m:
                seen.append(m.group(1))
    return seen


def start_runner(root, devservice, probe, args=()):
    env = zsfixtures.worker_env(devservice, probe)
    return zsfixtures.WorkerProcess([os.path.join(root, "zindorstation")] + list(args), env, cwd=root)


def runners_in(root):
    """Runner processes of the installation (they run in its top folder, workers in v/...)."""
    real = os.path.realpath(root)
    out = []
    for pid in pids_in(root):
        try:
            if os.path.realpath(os.readlink("/proc/%d/cwd" % pid)) == real:
                out.append(pid)
        except OSError:
            pass
    return out


def wait_until(fn, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = fn()
        if v:
            return v
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


def test_full_update_cycle(tmp_path, devservice, admin, probe, update_archive):
    root, old = make_install(tmp_path)
    admin.set_firmware(version=NEW, archive_path=update_archive)
    runner = start_runner(root, devservice, probe)
    try:
        rc = runner.wait_exit(timeout=60)
        out = runner.output()
        assert rc == 0, out
        for line in ["Late update check detected, forcing update check..", "Update, new, %s -> %s" % (old, NEW),
                     "Update, installed.", "Runner upgrade success.. restarting."]:
            assert line in out, line + "\n" + out
        # The restarted runner (the new program) runs the new worker, which reports its version.
        wait_until(lambda: NEW in versions_reported(admin), 40, "the new worker's report")
        assert old not in versions_reported(admin)  # the old worker updated before its first exchange
        with open(os.path.join(root, "pd", "config", "zs.version.config")) as f:
            assert json.load(f)["version"] == NEW
        with open(os.path.join(root, "zindorstation"), "rb") as f, zipfile.ZipFile(update_archive) as z:
            # The installed runner is the new build's (programs are shipped stripped, so the
            # version text need not appear in them: compare with the archive's runner).
            assert f.read() == z.read("zindorstation")
        wait_until(lambda: not os.path.exists(os.path.join(root, "zindorstation.bak")), 20, "backup removal")
        assert not os.path.exists(os.path.join(root, "v", NEW.replace(".", "_"), "update.zrx"))
    finally:
        runner.kill()
        stop_all(root)


def test_worker_killed_during_download_leaves_a_startable_station(tmp_path, devservice, admin, probe,
                                                                  update_archive):
    root, old = make_install(tmp_path)
    size = os.path.getsize(update_archive)
    admin.set_firmware(version=NEW, archive_path=update_archive, throttle_bps=max(size // 20, 1))
    runner = start_runner(root, devservice, probe)
    try:
        runner.wait_for_line(r"Update, new, ", timeout=30)
        zrx = os.path.join(root, "v", NEW.replace(".", "_"), "update.zrx")
        wait_until(lambda: os.path.exists(zrx) and os.path.getsize(zrx) > 0, 20, "a partial download")
        for pid in pids_in(root):  # power cut: every program of the station at once
            os.kill(pid, signal.SIGKILL)
        runner.wait_exit(10)
        admin.delete_firmware()
        admin.clear_requests()
        again = start_runner(root, devservice, probe)
        try:
            again.wait_for_line(r"Running version %s" % re.escape(old), timeout=20)
            wait_until(lambda: old in versions_reported(admin), 40, "the old worker's report")
            assert NEW not in versions_reported(admin)
        finally:
            again.kill()
    finally:
        runner.kill()
        stop_all(root)


def test_norespawn_upgrade_leaves_the_restart_to_the_service_manager(tmp_path, devservice, admin, probe,
                                                                    update_archive):
    """The service unit's way (packaging/debian/zindorstation.service: --norespawn, systemd starts
    the runner again): after the hand-over no runner of the station is left, so the one started
    again is the only one, and it runs the new version."""
    root, old = make_install(tmp_path)
    admin.set_firmware(version=NEW, archive_path=update_archive)
    runner = start_runner(root, devservice, probe, ["--norespawn"])
    again = None
    try:
        assert runner.wait_exit(timeout=60) == 0, runner.output()
        assert "Runner upgrade success.. restarting." in runner.output()
        wait_until(lambda: not pids_in(root), 30, "the upgrade's second stage to end")
        logs = os.path.join(root, "pd", "logs")
        text = "".join(open(os.path.join(logs, n)).read() for n in os.listdir(logs) if n.startswith("upgrade."))
        assert "Runner upgrade completed." in text and "Not respawning after upgrade." in text, text
        assert "Respawning after upgrade" not in text
        again = start_runner(root, devservice, probe, ["--norespawn"])  # what Restart=always does
        again.wait_for_line(r"Running version %s" % re.escape(NEW), timeout=30)
        wait_until(lambda: NEW in versions_reported(admin), 40, "the new worker's report")
        assert len(runners_in(root)) == 1, runners_in(root)
    finally:
        runner.kill()
        if again:
            again.kill()
        stop_all(root)


def test_installation_and_update_archive_carry_stripped_programs_of_the_builds_target(tmp_path, update_archive):
    with open(zsfixtures.worker_binary(), "rb") as f:
        machine = elf_kind(f.read())[0]
    root, version = make_install(tmp_path)
    vdir = os.path.join(root, "v", version.replace(".", "_"))
    installed = {}
    for d, names in ((root, os.listdir(root)), (vdir, os.listdir(vdir))):
        for n in names:
            p = os.path.join(d, n)
            if os.path.isfile(p):
                with open(p, "rb") as f:
                    installed[os.path.relpath(p, root)] = f.read()
    with zipfile.ZipFile(update_archive) as z:
        archived = {n: z.read(n) for n in z.namelist()}
    for what, files in (("installation", installed), ("update archive", archived)):
        progs = programs_of(files)
        assert len(progs) >= 2, (what, sorted(files))
        for name, data in progs.items():
            assert elf_kind(data) == (machine, False), "%s: %s is not a stripped program of the build's target" % (
                what, name)
