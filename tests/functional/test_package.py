"""The Debian package of the build (scripts/make_deb.sh) in a fresh root: installed with dpkg, the
service unit's command line started as systemd starts it (its user, groups and working folder), the
station pairs with the local service, and removing and purging the package keep the data folder.

The fresh root is a throw-away overlay on the build root that scripts/cross_armv6.sh makes
(ZS_ARMEL_ROOT, default /var/cache/zindorstation-armel-root): its amd64 side is a plain Debian 12
system. Needs root (mounts, chroot) and a build for this machine's architecture."""

import configparser
import os
import re
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zsfixtures  # noqa: E402

SCRIPT = os.path.join(zsfixtures.REPO, "scripts", "make_deb.sh")
BASE_ROOT = os.environ.get("ZS_ARMEL_ROOT", "/var/cache/zindorstation-armel-root")


def _host_arch():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()


def _build_machine():
    try:
        with open(zsfixtures.worker_binary(), "rb") as f:
            head = f.read(20)
    except OSError:
        return None
    return int.from_bytes(head[18:20], "little")


pytestmark = [
    pytest.mark.skipif(not (os.path.exists(zsfixtures.runner_binary()) and os.path.exists(zsfixtures.worker_binary())),
                       reason="programs not built in " + zsfixtures.build_dir()),
]
# The tests that install the package in a fresh root.
in_fresh_root = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root (overlay mount, chroot)"),
    pytest.mark.skipif(not os.path.exists(os.path.join(BASE_ROOT, ".zindorstation-armel-root")),
                       reason="no build root in %s (scripts/cross_armv6.sh --root-only makes it)" % BASE_ROOT),
    pytest.mark.skipif(_build_machine() != 62 or _host_arch() != "amd64",
                       reason="the package test runs the amd64 package of an amd64 build"),
]


def with_marks(marks):
    def apply(f):
        for m in reversed(marks):
            f = m(f)
        return f
    return apply


class FreshRoot:
    """An overlay of a Debian root (by default the build root) in a temporary folder, with /proc,
    /dev and one shared folder (`share`, at the same path inside and outside). With
    system_mounts=False only the overlay is mounted (a container manager mounts the rest)."""

    def __init__(self, tmp, base=BASE_ROOT, system_mounts=True):
        self.base = os.path.join(tmp, "ovl")
        self.path = os.path.join(self.base, "merged")
        self.share = os.path.join(tmp, "share")
        for d in ("upper", "work", "merged"):
            os.makedirs(os.path.join(self.base, d))
        os.makedirs(self.share)
        self.mounts = []
        self._mount(["-t", "overlay", "overlay", "-o", "lowerdir=%s,upperdir=%s,workdir=%s" % (
            base, os.path.join(self.base, "upper"), os.path.join(self.base, "work")), self.path])
        os.makedirs(self.inside(self.share))
        if system_mounts:
            self._mount(["-t", "proc", "proc", self.inside("/proc")])
            self._mount(["--rbind", "/dev", self.inside("/dev")])
            self._mount(["--bind", self.share, self.inside(self.share)])

    def inside(self, p):
        return os.path.join(self.path, p.lstrip("/"))

    def _mount(self, args):
        subprocess.run(["mount"] + args, check=True)
        self.mounts.append(args[-1])

    def run(self, *cmd, check=True):
        r = subprocess.run(["chroot", self.path] + list(cmd), capture_output=True, text=True, timeout=300)
        if check:
            assert r.returncode == 0, "%s: %s\n%s" % (cmd, r.stdout, r.stderr)
        return r

    def ids(self, user):
        with open(self.inside("/etc/passwd")) as f:
            for line in f:
                p = line.split(":")
                if p[0] == user:
                    return int(p[2]), int(p[3])
        return None

    def group_members(self, group):
        with open(self.inside("/etc/group")) as f:
            for line in f:
                p = line.rstrip("\n").split(":")
                if p[0] == group:
                    return int(p[2]), [m for m in p[3].split(",") if m]
        return None

    def pair_as_the_unit(self, unit, devservice, admin, probe, while_running=None):
        """Starts the unit's command line as systemd would (its user and groups, its working folder,
        its runtime folder, output to the journal, here collected; the service's addresses in the
        environment), pairs the station with the local service, waits for its first ping, calls
        while_running (if given) and stops it."""
        uid, gid = self.ids(unit["User"])
        ca = os.path.join(self.share, "ca.pem")
        shutil.copy(devservice.ca, ca)
        groups = ",".join(str(self.group_members(g)[0]) for g in unit["SupplementaryGroups"].split())
        run_dir = self.inside("/run/zindorstation")  # RuntimeDirectory=: the user's, 0755
        os.makedirs(run_dir, exist_ok=True)
        os.chown(run_dir, uid, gid)
        env = zsfixtures.worker_env(devservice, probe,
                                    {"SSL_CERT_FILE": ca, "RUNTIME_DIRECTORY": "/run/zindorstation"})
        runner = zsfixtures.WorkerProcess(
            ["chroot", "--userspec=%d:%d" % (uid, gid), "--groups=" + groups, self.path, "/bin/sh", "-c",
             'cd "$0" && exec "$@"', unit["WorkingDirectory"]] + unit["ExecStart"].split(), env)
        try:
            m = runner.wait_for_line(r"Device not provisioned, provision it here : (\S+)", timeout=30)
            pairing = admin.pairings()[0]
            assert m.group(1) == pairing["pair_url"]
            dev = admin.approve(pair_key=pairing["pair_key"])
            runner.wait_for_line(r"Device provisioned, ZDID: " + dev["device_id"], timeout=30)
            admin.wait_requests("ping", min=1, timeout=10, device=dev["device_id"])
            if while_running:
                while_running(run_dir)
        finally:
            runner.stop()

    def close(self):
        for m in reversed(self.mounts):
            subprocess.run(["umount", "-R", "-l", m])


@pytest.fixture
def fresh_root(tmp_path):
    r = FreshRoot(str(tmp_path))
    yield r
    r.close()


def read_unit(path):
    cp = configparser.ConfigParser(strict=False, interpolation=None)
    cp.optionxform = str
    cp.read(path)
    return cp


@pytest.mark.skipif(shutil.which("lintian") is None, reason="lintian missing (scripts/setup.sh installs it)")
def test_package_is_lintian_clean(tmp_path):
    """No error or warning; every override in the package says why; the package carries what
    lintian asks for (copyright, changelog, md5sums, man pages made from --help)."""
    r = subprocess.run([SCRIPT, "--build", zsfixtures.build_dir(), "--out", str(tmp_path)],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    deb = r.stdout.strip().splitlines()[-1]
    lint = subprocess.run(["lintian", "--fail-on", "none", "--tag-display-limit", "0", deb],
                          capture_output=True, text=True, timeout=600)
    tags = [line for line in lint.stdout.splitlines() if re.match(r"^[EW]: ", line)]
    assert not tags, lint.stdout
    files = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
    for f in ("usr/share/doc/zindorstation/copyright", "usr/share/doc/zindorstation/changelog.gz",
              "usr/share/man/man8/zindorstation.8.gz", "usr/share/man/man8/zindorstationworker.8.gz"):
        assert "./" + f in files, f
    control = tmp_path / "control"
    subprocess.run(["dpkg-deb", "-e", deb, str(control)], check=True)
    assert (control / "md5sums").read_text().count("\n") == files.count("\n-")
    with open(control / "postinst") as f:
        postinst = f.read()
    assert "chown -R" not in postinst and "systemctl enable" not in postinst
    unpacked = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", deb, str(unpacked)], check=True)
    page = subprocess.run(["zcat", str(unpacked / "usr/share/man/man8/zindorstation.8.gz")],
                          capture_output=True, text=True, check=True).stdout
    assert "norespawn" in page, "the page is made from the runner's --help"


@pytest.mark.long_running
@with_marks(in_fresh_root)
def test_package_installs_runs_the_unit_pairs_and_keeps_data_on_removal(fresh_root, devservice, admin, probe):
    r = subprocess.run([SCRIPT, "--build", zsfixtures.build_dir(), "--out", fresh_root.share],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    deb = r.stdout.strip().splitlines()[-1]
    assert deb.endswith("_amd64.deb") and os.path.exists(deb), deb
    fields = subprocess.run(["dpkg-deb", "-f", deb], capture_output=True, text=True, check=True).stdout
    assert "Package: zindorstation" in fields and "libcurl4" in fields and "adduser" in fields, fields

    install = fresh_root.run("dpkg", "-i", deb)
    uid, gid = fresh_root.ids("zindorstation")
    assert uid != 0 and uid < 1000, "a system user"
    for g in ("video", "plugdev"):
        assert "zindorstation" in fresh_root.group_members(g)[1], g

    unit = read_unit(fresh_root.inside("/lib/systemd/system/zindorstation.service"))["Service"]
    assert unit["Restart"] == "always"
    assert unit["StandardOutput"] == "journal" and unit["StandardError"] == "journal"
    assert unit["User"] == "zindorstation"
    assert unit["RuntimeDirectory"] == "zindorstation"
    cmd = unit["ExecStart"].split()
    assert cmd[0] == "/opt/zindorstation/zindorstation" and "--pd=/var/lib/zindorstation" in cmd, cmd
    assert "--norespawn" in cmd, "under systemd the upgrade must not start a runner of its own"
    version_dir = "/opt/zindorstation/v/" + zsfixtures.build_cache("ZS_APP_VERSION").replace(".", "_")
    for p in ("/opt/zindorstation", "/opt/zindorstation/v"):
        assert os.stat(fresh_root.inside(p)).st_uid == uid, p  # the station installs its updates here
    for p in ("/opt/zindorstation/zindorstation", version_dir + "/zindorstationworker"):
        st = os.stat(fresh_root.inside(p))
        assert st.st_uid == 0 and st.st_mode & 0o111, p  # dpkg's files stay root's
    assert "can't be accessed" not in install.stdout + install.stderr, install.stdout + install.stderr

    def ask_for_the_state(run_dir):
        # An administrator's shell (no RUNTIME_DIRECTORY) asks the runner for the station's state.
        status = fresh_root.run("/opt/zindorstation/zindorstation", "--status", "--pd=/var/lib/zindorstation")
        assert status.stdout.startswith("Worker: running, pid "), status.stdout
        assert [n for n in os.listdir(run_dir) if n.endswith(".json")], "the state is in RAM"
        assert not [n for n in os.listdir(fresh_root.inside("/var/lib/zindorstation")) if n.startswith("status-")]

    fresh_root.pair_as_the_unit(unit, devservice, admin, probe, while_running=ask_for_the_state)
    config = fresh_root.inside("/var/lib/zindorstation/config/zs.config")
    assert os.stat(config).st_uid == uid

    fresh_root.run("dpkg", "-r", "zindorstation")
    assert not os.path.exists(fresh_root.inside("/opt/zindorstation/zindorstation"))
    assert not os.path.exists(fresh_root.inside("/lib/systemd/system/zindorstation.service"))
    assert os.path.exists(config), "removal keeps the data folder"
    fresh_root.run("dpkg", "-P", "zindorstation")
    assert os.path.exists(config), "purge keeps the data folder"
    assert not os.path.exists(fresh_root.inside("/opt/zindorstation"))
