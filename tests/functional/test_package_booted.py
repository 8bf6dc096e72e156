"""The Debian package and the bundle's installer on a booted Debian 12: systemd-nspawn boots a
throw-away overlay of the root that scripts/make_boot_root.sh makes, systemd runs the station's
unit, and the station works against the local service on this machine's loopback (the container
shares this machine's network; a drop-in of the unit names the service's addresses and its CA).

The package: installed, the service runs and pairs; the runner or the worker killed, the service
is started again; a runner that stops answering is ended by systemd's watchdog and started again;
after a reboot the service starts by itself as the same device; the station updates itself to the
next version, then a package of the version after that takes over (the packaged worker runs);
purge keeps the data. The other versions are built in the build folder, as the update cycle test
builds its own. The bundle's installer: installed as the README says, the service runs, pairs and
is restarted after a kill; --uninstall keeps the data. With this machine's build as a bundle, and
on a hard-float armhf userland (as Raspberry Pi OS) with the ARM build's bundle under qemu-user:
scripts/cross_armv6.sh --bundle runs that case (ZS_ARM_BUNDLE, and the qemu entries it needs).

Minutes of real time (boots, installs, restarts, a self-update), so only with ZS_BOOTED_TESTS=1.
Needs root, systemd-nspawn and mmdebstrap (scripts/setup.sh installs them) and an amd64 build."""

import json
import os
import re
import shutil
import subprocess
import sys
import time
import types

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zsfixtures  # noqa: E402
from test_package import FreshRoot, read_unit  # noqa: E402

MAKE_DEB = os.path.join(zsfixtures.REPO, "scripts", "make_deb.sh")
MAKE_INSTALL_DIR = os.path.join(zsfixtures.REPO, "scripts", "make_install_dir.sh")
MAKE_BOOT_ROOT = os.path.join(zsfixtures.REPO, "scripts", "make_boot_root.sh")
UNIT = "zindorstation.service"
DATA = "/var/lib/zindorstation"
# The test's watchdog: a runner that stops answering is ended after seconds, not a minute.
WATCHDOG_SEC = 4

pytestmark = [
    pytest.mark.skipif(os.environ.get("ZS_BOOTED_TESTS") != "1",
                       reason="boots Debian 12 in systemd-nspawn for minutes: set ZS_BOOTED_TESTS=1 to run it"),
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root (overlay mount, systemd-nspawn)"),
    pytest.mark.skipif(shutil.which("systemd-nspawn") is None,
                       reason="systemd-nspawn missing (systemd-container; scripts/setup.sh installs it)"),
    pytest.mark.skipif(shutil.which("mmdebstrap") is None, reason="mmdebstrap missing (scripts/setup.sh installs it)"),
    pytest.mark.long_running,
]
# The tests of this machine's build (its package, its bundle).
of_this_build = pytest.mark.skipif(
    zsfixtures.elf_machine(zsfixtures.worker_binary()) != 62 or not os.path.exists(zsfixtures.runner_binary()),
    reason="needs the amd64 programs in " + zsfixtures.build_dir())


def wait_until(fn, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %ss waiting for %s" % (timeout, what() if callable(what) else what))
        time.sleep(0.3)


def cgroup_roots():
    """The cgroup hierarchies systemd keeps its tree in, each as (mount point, this process's
    cgroup there): the unified one, and on a hybrid host also the named "systemd" one."""
    mounts = {}
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields, tail = line.split(" - ", 1)
            fstype, _source, options = tail.split()[:3]
            if fstype == "cgroup2":
                mounts["0::"] = fields.split()[4]
            elif fstype == "cgroup" and "name=systemd" in options.split(","):
                mounts["name=systemd"] = fields.split()[4]
    roots = []
    with open("/proc/self/cgroup") as f:
        for line in f:
            num, controllers, path = line.rstrip("\n").split(":", 2)
            key = "0::" if num == "0" and controllers == "" else controllers
            if key in mounts:
                roots.append((mounts[key], path))
    return roots


class OwnCgroup:
    """A cgroup of its own for a container: without a service manager to ask for a unit,
    systemd-nspawn puts the container in the cgroup it was started in, and two containers
    (parallel tests) must never share the cgroups their systemd manages."""

    def __init__(self, name):
        self.dirs = []
        for mount, path in cgroup_roots():
            d = os.path.join(mount, path.lstrip("/"), name)
            os.mkdir(d)
            self.dirs.append(d)

    def wrap(self, cmd):
        """The command, started in this cgroup."""
        enter = "".join('echo $$ > "%s/cgroup.procs" && ' % d for d in self.dirs)
        return ["/bin/sh", "-c", enter + 'exec "$@"', "sh"] + cmd

    def remove(self):
        """Once the container has ended (its cgroups are empty)."""
        for d in self.dirs:
            for sub, _dirs, _files in os.walk(d, topdown=False):
                try:
                    os.rmdir(sub)
                except OSError:
                    pass


class BootedRoot(FreshRoot):
    """A fresh overlay of the boot root, booted with systemd in systemd-nspawn (no registration
    with a machine manager, in a cgroup of its own, this machine's network). Commands run inside
    through nsenter into the container's init."""

    count = 0

    def __init__(self, tmp, base):
        super().__init__(tmp, base=base, system_mounts=False)
        self.console = os.path.join(tmp, "console.log")
        self.nspawn = None
        self.leader = None
        BootedRoot.count += 1
        # Also the name of the folders systemd-nspawn keeps for it in /run: one per container.
        self.name = "zs-booted-%d-%d" % (os.getpid(), BootedRoot.count)
        self.cgroup = OwnCgroup(self.name)

    def boot(self):
        with open(self.console, "ab") as out:
            self.nspawn = subprocess.Popen(
                self.cgroup.wrap(["systemd-nspawn", "--register=no", "--keep-unit", "--settings=no", "--quiet",
                                  "--boot", "--console=pipe", "--machine=" + self.name, "--directory=" + self.path,
                                  "--bind=" + self.share]),
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        self.leader = wait_until(self._init_pid, 30, "the container's init")
        state = wait_until(lambda: self.run("systemctl", "is-system-running", "--wait", check=False).stdout.strip(),
                           90, "the boot")
        assert state in ("running", "degraded"), state + "\n" + self.run("systemctl", "--failed", check=False).stdout

    def _init_pid(self):
        if self.nspawn.poll() is not None:
            raise AssertionError("systemd-nspawn ended (%s):\n%s" % (self.nspawn.returncode, self.console_text()))
        for p in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % p) as f:
                    stat = f.read()
            except (OSError, ValueError):
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == self.nspawn.pid:
                return int(p)
        return None

    def console_text(self):
        with open(self.console, "rb") as f:
            return f.read()[-4000:].decode("utf-8", "replace")

    def run(self, *cmd, check=True, timeout=300):
        r = subprocess.run(["nsenter", "--target", str(self.leader), "--all", "--",
                            "/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"] + list(cmd),
                           capture_output=True, text=True, timeout=timeout)
        if check:
            assert r.returncode == 0, "%s: %s\n%s" % (cmd, r.stdout, r.stderr)
        return r

    def sh(self, script, *args, check=True):
        return self.run("/bin/sh", "-c", script, "sh", *args, check=check)

    def unit(self, *props):
        out = self.run("systemctl", "show", UNIT, "-p", ",".join(props)).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def wait_active(self, other_than=None, timeout=60):
        """The main process of the running service, once it runs (READY=1) and is not `other_than`."""
        def active():
            u = self.unit("ActiveState", "SubState", "MainPID")
            pid = int(u["MainPID"])
            return pid if u["ActiveState"] == "active" and pid not in (0, other_than) else None
        return wait_until(active, timeout,
                          lambda: "%s active (other than %s): %s" % (UNIT, other_than, self.journal()[-3000:]))

    def restarts(self):
        return int(self.unit("NRestarts")["NRestarts"])

    def journal(self):
        return self.run("journalctl", "--no-pager", "-o", "cat", "-u", UNIT, check=False).stdout

    def processes(self):
        """The station's processes in the container: {"runner": [(pid, parent)], "worker": [...]},
        by their command lines (a bundle's programs run through its loader, which names them)."""
        found = {"runner": [], "worker": []}
        for line in self.run("ps", "-eo", "pid=,ppid=,args=").stdout.splitlines():
            pid, ppid, args = line.split(None, 2)
            if re.search(r"zindorstationworker(\.bin)?( |$)", args):
                found["worker"].append((int(pid), int(ppid)))
            elif re.search(r"/zindorstation(\.bin)?( |$)", args):
                found["runner"].append((int(pid), int(ppid)))
        return found

    def worker_of(self, runner):
        return wait_until(lambda: [p for p, parent in self.processes()["worker"] if parent == runner], 20,
                          "the worker of runner %d" % runner)[0]

    def point_at(self, devservice, probe, watchdog_sec=None):
        """The unit's drop-in for the test: the service's loopback addresses and its CA."""
        ca = "/usr/local/share/zindorstation-test/ca.pem"
        os.makedirs(os.path.dirname(self.inside(ca)))
        shutil.copy(devservice.ca, self.inside(ca))
        os.chmod(self.inside(ca), 0o644)
        env = {"ZS_API_URL": devservice.api, "ZS_STREAMS_URL": devservice.streams,
               "ZS_PROBE_ADDRESS": probe.address, "ZS_PROBE_FALLBACK_ADDRESS": probe.address, "SSL_CERT_FILE": ca}
        for k, v in env.items():
            assert k == "SSL_CERT_FILE" or re.match(r"^(https://)?127\.0\.0\.1:\d+$", v), (k, v)
        lines = ["[Service]"] + ["Environment=%s=%s" % kv for kv in env.items()]
        if watchdog_sec:
            lines.append("WatchdogSec=%d" % watchdog_sec)
        d = self.inside("/etc/systemd/system/%s.d" % UNIT)
        os.makedirs(d)
        with open(os.path.join(d, "loopback.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def reboot(self):
        self.run("systemctl", "reboot", check=False)
        self.nspawn.wait(60)
        self.boot()

    def close(self):
        if self.nspawn is not None and self.nspawn.poll() is None:
            # A clean power-off. (systemd-nspawn's own signal for it does not reach an init that
            # runs under qemu-user; a second SIGTERM ends the container at once.)
            self.run("systemctl", "poweroff", check=False, timeout=60)
            for stop in (lambda: None, self.nspawn.terminate, self.nspawn.terminate, self.nspawn.kill):
                stop()
                try:
                    self.nspawn.wait(60)
                    break
                except subprocess.TimeoutExpired:
                    pass
        self.cgroup.remove()
        super().close()


HOST_ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()


@pytest.fixture(scope="module")
def boot_roots():
    """root(arch): the boot root of an architecture (made the first time), or a skip with the reason
    this machine cannot boot it."""
    made = {}

    def root(arch):
        if arch not in made:
            r = subprocess.run([MAKE_BOOT_ROOT, "--arch", arch], capture_output=True, text=True, timeout=1800)
            if r.returncode != 0:
                made[arch] = "no Debian 12 %s boot root (scripts/make_boot_root.sh): %s" % (arch, r.stderr[-2000:])
            else:
                made[arch] = r.stdout.strip().splitlines()[-1]
                cgroup = OwnCgroup("zs-booted-%d-probe" % os.getpid())
                try:
                    probe = subprocess.run(cgroup.wrap(["systemd-nspawn", "--register=no", "--keep-unit", "--settings=no",
                                                        "--quiet", "--read-only", "--directory=" + made[arch], "/bin/true"]),
                                           capture_output=True, text=True, timeout=120)
                finally:
                    cgroup.remove()
                if probe.returncode != 0:
                    made[arch] = "systemd-nspawn cannot run the %s root here (for armhf: run it through " \
                                 "scripts/make_boot_root.sh --arch armhf --run): %s" % (arch, probe.stderr[-2000:])
        if not made[arch].startswith("/"):
            pytest.skip(made[arch])
        return made[arch]
    return root


@pytest.fixture
def boot(tmp_path, boot_roots):
    """boot(arch): a booted fresh overlay of that architecture's root, powered off at the end."""
    started = []

    def start(arch=HOST_ARCH):
        b = BootedRoot(str(tmp_path / ("root%d" % len(started))), boot_roots(arch))
        started.append(b)  # closed (unmounted, its cgroup removed) also when it does not boot
        b.boot()
        return b
    yield start
    for b in started:
        # The station's journal is one of its log sinks; its upgrade logs lie in the overlay's
        # upper folder, which the secret check walks.
        zsfixtures.watch().text("journal of %s in %s" % (UNIT, b.name), b.journal())
        b.close()


def bump(version, by):
    head, last = re.match(r"^(.*?)(\d+)$", version).groups()
    return head + str(int(last) + by)


def run_script(cmd, timeout=1800):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, "%s\n%s\n%s" % (cmd, r.stdout[-2000:], r.stderr[-4000:])
    return r.stdout.strip().splitlines()[-1]


@pytest.fixture(scope="module")
def versions(tmp_path_factory):
    """The package of the build's version, a signed update archive of the next version, and the
    package of the version after that."""
    build = zsfixtures.build_dir()
    d = str(tmp_path_factory.mktemp("versions"))
    v = types.SimpleNamespace(base=zsfixtures.build_cache("ZS_APP_VERSION"))
    v.update, v.newer = bump(v.base, 1), bump(v.base, 2)
    # The newer version's programs first: the update archive built after them leaves the build
    # folder's second version at the next version, as the update cycle test expects it.
    run_script([MAKE_INSTALL_DIR, "--build", build, "--out", os.path.join(d, "seed-newer"),
                "--update-version", v.newer, "--update-out", os.path.join(d, "newer.zrx")])
    # A build folder of the newer version for the packaging scripts: its programs and the build's
    # cache with the newer version (the scripts read the version and the strip tool there).
    newer_build = os.path.join(d, "build-" + v.newer)
    shutil.copytree(os.path.join(build, "update-v" + v.newer.replace(".", "_"), "bin"),
                    os.path.join(newer_build, "bin"))
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        cache = re.sub(r"(?m)^ZS_APP_VERSION:(\w+)=.*$", r"ZS_APP_VERSION:\1=" + v.newer, f.read())
    with open(os.path.join(newer_build, "CMakeCache.txt"), "w") as f:
        f.write(cache)
    v.newer_deb = run_script([MAKE_DEB, "--build", newer_build, "--out", d])
    v.archive = os.path.join(d, "update.zrx")
    run_script([MAKE_INSTALL_DIR, "--build", build, "--out", os.path.join(d, "seed-update"),
                "--update-version", v.update, "--update-out", v.archive])
    v.deb = run_script([MAKE_DEB, "--build", build, "--out", d])
    for deb, want in ((v.deb, v.base), (v.newer_deb, v.newer)):
        assert deb.endswith("_%s_amd64.deb" % want), deb
    return v


def pings(admin, device, since=0, wait=None):
    return admin.requests(endpoint="ping", device=device, since=since, wait=wait)


def started_at(ping):
    """When the worker that sent the ping started."""
    return ((ping.get("body") or {}).get("DeviceStatus") or {}).get("StartedAt")


def version_of(ping):
    return ((ping.get("body") or {}).get("ClientInfo") or {}).get("Version")


def wait_new_ping(admin, device, after, version=None, timeout=60):
    """A ping of `device` later than the ping `after` from a worker started since (of `version`,
    when given): the station came back as the same device."""
    assert started_at(after), after

    def ping():
        for r in pings(admin, device, since=after["seq"], wait=2):
            if started_at(r) != started_at(after) and version in (None, version_of(r)):
                return r
        return None
    return wait_until(ping, timeout, lambda: "a ping of %s from a new worker (version %s); versions since: %s" % (
        device, version, sorted({version_of(r) for r in pings(admin, device, since=after["seq"])})))


def pair(booted, admin, timeout=60):
    """Approves the station's pairing request; the device id and its first ping."""
    pairing = wait_until(admin.pairings, timeout, lambda: "a pairing request: " + booted.journal()[-3000:])[0]
    dev = admin.approve(pair_key=pairing["pair_key"])["device_id"]
    return dev, wait_until(lambda: pings(admin, dev, wait=2), timeout,
                           lambda: "the first ping of %s: %s" % (dev, booted.journal()[-3000:]))[-1]


def identity(booted):
    """The device id in the station's zs.config, with its token (None without one)."""
    with open(booted.inside(DATA + "/config/zs.config")) as f:
        cfg = json.load(f)
    return cfg.get("zdId") if cfg.get("zdPd") else None


def copy_in(booted, path):
    shutil.copy(path, booted.share)
    return os.path.join(booted.share, os.path.basename(path))


@of_this_build
# Other versions are built in the build folder: never beside the update cycle test's builds.
@pytest.mark.xdist_group("update_cycle")
def test_package_under_systemd_restarts_watchdog_update_takeover_and_purge(boot, devservice, admin, probe,
                                                                           versions):
    booted = boot()
    booted.point_at(devservice, probe, watchdog_sec=WATCHDOG_SEC)
    install = booted.run("dpkg", "-i", copy_in(booted, versions.deb))
    assert "can't be accessed" not in install.stdout + install.stderr
    # The package's unit asks for the runner's notifications and a watchdog (the test's drop-in
    # only shortens it).
    packaged = read_unit(booted.inside("/lib/systemd/system/" + UNIT))["Service"]
    assert packaged["Type"] == "notify" and int(packaged["WatchdogSec"]) > 0, dict(packaged)
    assert booted.unit("WatchdogUSec")["WatchdogUSec"] == "%ds" % WATCHDOG_SEC
    assert booted.run("systemctl", "is-enabled", UNIT).stdout.strip() == "enabled"
    runner = booted.wait_active()
    assert booted.unit("User")["User"] == "zindorstation"
    dev, ping = pair(booted, admin)
    assert version_of(ping) == versions.base
    # Pairing takes a provisioning cycle (15 s), far longer than the watchdog: a runner that
    # answers is never taken for a hung one.
    assert booted.restarts() == 0, booted.journal()[-3000:]
    assert booted.unit("MainPID")["MainPID"] == str(runner)

    # A killed runner or worker: systemd starts the service again, as the same device.
    for victim in ("runner", "worker"):
        before, ping = booted.restarts(), pings(admin, dev)[-1]
        worker = booted.worker_of(runner)
        booted.run("kill", "-KILL", str(runner if victim == "runner" else worker))
        runner = booted.wait_active(other_than=runner)
        assert booted.restarts() == before + 1, victim
        wait_new_ping(admin, dev, ping)

    # A runner that stops answering (stopped, its worker still running): the watchdog ends it.
    before, ping = booted.restarts(), pings(admin, dev)[-1]
    booted.run("kill", "-STOP", str(runner))
    runner = booted.wait_active(other_than=runner, timeout=WATCHDOG_SEC + 60)
    journal = booted.journal()
    assert "%s: Watchdog timeout (limit %ds)!" % (UNIT, WATCHDOG_SEC) in journal, journal[-3000:]
    assert "Failed with result 'watchdog'" in journal
    assert booted.restarts() == before + 1
    wait_new_ping(admin, dev, ping)

    # Rebooted: the service starts by itself, as the same device.
    ping = pings(admin, dev)[-1]
    booted.reboot()
    runner = booted.wait_active()
    wait_new_ping(admin, dev, ping)

    # The station updates itself: it was off for a while, so it checks at start and finds the next
    # version; the runner upgrades itself and systemd starts the new one.
    directive = booted.inside(DATA + "/config/zs.version.config")
    booted.run("systemctl", "stop", UNIT)
    with open(directive) as f:
        d = json.load(f)
    assert d["version"] == versions.base
    d["lastUpdateCheckAt"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 3600))
    with open(directive, "w") as f:  # in place: the file stays the station's
        json.dump(d, f)
    admin.set_firmware(version=versions.update, archive_path=versions.archive)
    ping = pings(admin, dev)[-1]
    booted.run("systemctl", "start", UNIT)
    wait_new_ping(admin, dev, ping, version=versions.update, timeout=120)
    with open(directive) as f:
        assert json.load(f)["version"] == versions.update
    journal = booted.journal()
    assert "Runner upgrade success.. restarting." in journal and "Running version " + versions.update in journal
    wait_until(lambda: len(booted.processes()["runner"]) == 1, 30, "one runner")
    wait_until(lambda: not os.path.exists(booted.inside("/opt/zindorstation/zindorstation.bak")), 30,
               "the new worker's removal of the runner backup")
    admin.delete_firmware()

    # A package of a newer version than the self-installed one: its worker runs.
    ping = pings(admin, dev)[-1]
    upgrade = booted.run("dpkg", "-i", copy_in(booted, versions.newer_deb))
    out = upgrade.stdout + upgrade.stderr
    assert "version %s takes over from %s" % (versions.newer, versions.update) in out, out
    runner = booted.wait_active()
    wait_new_ping(admin, dev, ping, version=versions.newer)
    with open(directive) as f:
        assert json.load(f)["version"] == versions.newer
    assert os.listdir(booted.inside("/opt/zindorstation/v")) == [versions.newer.replace(".", "_")]
    assert "Running version %s" % versions.newer in booted.journal()

    # Purge: the service is gone, the data stays.
    booted.run("dpkg", "-P", "zindorstation")
    assert booted.unit("LoadState")["LoadState"] == "not-found"
    assert booted.processes() == {"runner": [], "worker": []}
    assert not os.path.exists(booted.inside("/opt/zindorstation"))
    assert identity(booted) == dev, "purge keeps the station's identity"


def arm_bundle():
    """The ARM build's bundle (ZS_ARM_BUNDLE: bundle.tar.gz, scripts/cross_armv6.sh --bundle), or None."""
    path = os.environ.get("ZS_ARM_BUNDLE")
    return path if path and os.path.exists(path) else None


def arm_programs_run(tmp):
    """Whether the ARM bundle's programs (armel, through its own loader) run here under emulation."""
    subprocess.run(["tar", "-C", tmp, "-xzf", arm_bundle()], check=True)
    r = subprocess.run([os.path.join(tmp, "bundle", "zindorstation"), "--help"], capture_output=True, timeout=120)
    return r.returncode == 0


@pytest.mark.parametrize("arch", [
    pytest.param(HOST_ARCH, marks=of_this_build),
    # A hard-float userland such as Raspberry Pi OS, with the ARM build's bundle.
    pytest.param("armhf", marks=pytest.mark.skipif(
        arm_bundle() is None, reason="the ARM bundle on armhf runs with scripts/cross_armv6.sh --bundle "
                                     "(ZS_ARM_BUNDLE names the ARM build's bundle.tar.gz)")),
])
def test_bundle_installer_under_systemd(arch, boot, devservice, admin, probe, tmp_path):
    share_tar = os.path.join(str(tmp_path), "bundle.tar.gz")
    if arch == HOST_ARCH:
        bundle = str(tmp_path / "bundle")
        run_script([MAKE_INSTALL_DIR, "--build", zsfixtures.build_dir(), "--out", bundle, "--bundle"], timeout=600)
        subprocess.run(["tar", "-C", str(tmp_path), "-czf", share_tar, "bundle"], check=True)
    else:
        os.makedirs(str(tmp_path / "host"))
        if not arm_programs_run(str(tmp_path / "host")):
            pytest.skip("ARM programs do not run here (scripts/cross_armv6.sh --bundle registers qemu for them)")
        shutil.copy(arm_bundle(), share_tar)
    booted = boot(arch)
    copy_in(booted, share_tar)
    booted.point_at(devservice, probe)
    # The README's lines, on the board (root here, so without sudo).
    inst = booted.sh('cd "$1" && tar -xzf bundle.tar.gz && bundle/install.sh', booted.share)
    m = re.search(r"station (\S+) installed and started", inst.stdout)
    assert m, inst.stdout + inst.stderr
    assert booted.run("systemctl", "is-enabled", UNIT).stdout.strip() == "enabled"
    runner = booted.wait_active()
    dev, ping = pair(booted, admin)
    assert version_of(ping) == m.group(1)

    booted.run("kill", "-KILL", str(runner))
    booted.wait_active(other_than=runner)
    wait_new_ping(admin, dev, ping)

    out = booted.sh('cd "$1" && bundle/install.sh --uninstall', booted.share).stdout
    assert "kept its data" in out, out
    assert booted.unit("LoadState")["LoadState"] == "not-found"
    assert booted.processes() == {"runner": [], "worker": []}
    assert not os.path.exists(booted.inside("/opt/zindorstation"))
    assert identity(booted) == dev, "uninstall keeps the station's identity"
