"""The self-contained bundle's installer (sudo ./install.sh) in a fresh Debian root, as on a board
whose system has none of the station's libraries: the same user, groups, folders and unit as the
Debian package, the unit's command line started as systemd starts it pairs with the local
service, a reinstall keeps a newer self-installed version, and --uninstall keeps the data.

The fresh root is the overlay of the ARM build root that tests/functional/test_package.py uses;
the bundle is one of this machine's build (an ARM build's bundle runs the same way under
qemu-user). Needs root and the build root."""

import configparser
import json
import os
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zsfixtures  # noqa: E402
from test_package import FreshRoot, in_fresh_root, with_marks  # noqa: E402

SCRIPT = os.path.join(zsfixtures.REPO, "scripts", "make_install_dir.sh")


@pytest.fixture
def fresh_root(tmp_path):
    r = FreshRoot(str(tmp_path))
    yield r
    r.close()


@pytest.mark.long_running
@with_marks(in_fresh_root)
def test_bundle_installer_installs_the_service_and_uninstall_keeps_the_data(fresh_root, devservice, admin, probe):
    bundle = os.path.join(fresh_root.share, "bundle")
    r = subprocess.run([SCRIPT, "--build", zsfixtures.build_dir(), "--out", bundle, "--bundle"],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    version = zsfixtures.build_cache("ZS_APP_VERSION")
    vdir = "/opt/zindorstation/v/" + version.replace(".", "_")

    inst = fresh_root.run("/bin/sh", "-c", 'cd "$0" && ./install.sh', bundle)
    assert "can't be accessed" not in inst.stdout + inst.stderr, inst.stdout + inst.stderr
    uid, gid = fresh_root.ids("zindorstation")
    assert 0 < uid < 1000
    for g in ("video", "plugdev"):
        assert "zindorstation" in fresh_root.group_members(g)[1], g
    for p in ("/opt/zindorstation", "/opt/zindorstation/v", "/var/lib/zindorstation"):
        assert os.stat(fresh_root.inside(p)).st_uid == uid, p
    for p in ("/opt/zindorstation/zindorstation", vdir + "/zindorstationworker", vdir + "/zindorstationworker.bin"):
        st = os.stat(fresh_root.inside(p))
        assert st.st_uid == 0 and st.st_mode & 0o111, p
    unit_path = fresh_root.inside("/etc/systemd/system/zindorstation.service")
    with open(unit_path) as f, open(os.path.join(zsfixtures.REPO, "packaging", "debian",
                                                 "zindorstation.service")) as g:
        assert f.read() == g.read(), "the package's unit"
    cp = configparser.ConfigParser(strict=False, interpolation=None)
    cp.optionxform = str
    cp.read(unit_path)
    unit = cp["Service"]

    fresh_root.pair_as_the_unit(unit, devservice, admin, probe)
    config = fresh_root.inside("/var/lib/zindorstation/config/zs.config")
    assert os.stat(config).st_uid == uid

    # The station updates itself to a newer version; installing this bundle again keeps it.
    directive = fresh_root.inside("/var/lib/zindorstation/config/zs.version.config")
    newer = fresh_root.inside("/opt/zindorstation/v/99_0_0")
    shutil.copytree(fresh_root.inside(vdir), newer)
    with open(directive, "w") as f:
        f.write('{"version":"99.0.0"}')
    again = fresh_root.run("/bin/sh", "-c", 'cd "$0" && ./install.sh', bundle)
    assert "keeping the self-installed version 99.0.0" in again.stdout, again.stdout
    with open(directive) as f:
        assert json.load(f)["version"] == "99.0.0"

    out = fresh_root.run("/bin/sh", "-c", 'cd "$0" && ./install.sh --uninstall', bundle)
    assert "kept its data" in out.stdout
    assert not os.path.exists(fresh_root.inside("/opt/zindorstation"))
    assert not os.path.exists(unit_path)
    assert os.path.exists(config), "uninstall keeps the data folder"
    assert fresh_root.ids("zindorstation") == (uid, gid), "and the user"
