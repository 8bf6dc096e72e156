"""The station set-up that the Debian package's postinst and the bundle's install.sh share
(packaging/station-setup.sh): after an install of version P over a station that updated itself,
which version the version directive names and which version folders stay. Each case runs the
real shell functions on a small installation and data folder of its own."""

import json
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zsfixtures  # noqa: E402

SETUP = os.path.join(zsfixtures.REPO, "packaging", "station-setup.sh")


def run_setup(tmp_path, script):
    inst, data = tmp_path / "opt", tmp_path / "data"
    user = subprocess.run(["id", "-un"], capture_output=True, text=True, check=True).stdout.strip()
    r = subprocess.run(["sh", "-c", '. "$0"; ZS_USER="$1"; ZS_INSTALL="$2"; ZS_DATA="$3"; ' + script,
                        SETUP, user, str(inst), str(data)], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def station(tmp_path, folders, directive):
    """Version folders (with a worker program unless the name ends in "-empty") and a directive."""
    for name in folders:
        d = tmp_path / "opt" / "v" / name.replace("-empty", "")
        d.mkdir(parents=True)
        if not name.endswith("-empty"):
            (d / "zindorstationworker").write_text("#!/bin/sh\n")
            os.chmod(d / "zindorstationworker", 0o755)
    if directive is not None:
        (tmp_path / "data" / "config").mkdir(parents=True)
        (tmp_path / "data" / "config" / "zs.version.config").write_text(directive)


@pytest.mark.parametrize("folders, directive, package, want_version, want_folders", [
    # Self-updated to 1.0.821, then the package 1.0.822: the package takes over.
    (["1_0_821", "1_0_822"], '{"version":"1.0.821","lastUpdateCheckAt":"2026-12-19T03:15:51.5Z"}', "1.0.822",
     "1.0.822", ["1_0_822"]),
    # Self-updated to 1.0.823, then the older package 1.0.822: the station keeps 1.0.823.
    (["1_0_820", "1_0_822", "1_0_823"], '{"version":"1.0.823"}', "1.0.822", "1.0.823", ["1_0_822", "1_0_823"]),
    # Ordered as versions, not as texts: 1.0.1000 is newer than 1.0.999.
    (["1_0_999", "1_0_1000"], '{"version":"1.0.1000"}', "1.0.999", "1.0.1000", ["1_0_1000", "1_0_999"]),
    (["1_0_999", "1_0_1000"], '{"version":"1.0.999"}', "1.0.1000", "1.0.1000", ["1_0_1000"]),
    # A newer version named but not there (its unpacking failed): the package takes over.
    (["1_0_822", "1_0_830-empty"], '{"version":"1.0.830"}', "1.0.822", "1.0.822", ["1_0_822", "1_0_830"]),
    # A pre-release of the packaged version is older than it.
    (["1_0_822", "1_0_822-rc1"], '{"version":"1.0.822-rc1"}', "1.0.822", "1.0.822", ["1_0_822", "1_0_822-rc1"]),
    # The same version: the directive stays as it is.
    (["1_0_822"], '{"version":"1.0.822","lastUpdateCheckAt":"2026-12-19T03:15:51Z"}', "1.0.822", "1.0.822",
     ["1_0_822"]),
    # A directive without a version, or something that is no version: the package's version.
    (["1_0_822"], '{"lastUpdateCheckAt":"2026-12-19T03:15:51Z"}', "1.0.822", "1.0.822", ["1_0_822"]),
    (["1_0_822"], '{"version":"../../x"}', "1.0.822", "1.0.822", ["1_0_822"]),
])
def test_the_installed_version_takes_over_unless_the_station_has_a_newer_one(
        tmp_path, folders, directive, package, want_version, want_folders):
    station(tmp_path, folders, directive)
    before = json.loads(directive)
    run_setup(tmp_path, 'zs_take_over "%s"' % package)
    path = tmp_path / "data" / "config" / "zs.version.config"
    after = json.loads(path.read_text())
    assert after["version"] == want_version
    # The time of the last update check is the station's: it stays.
    assert after.get("lastUpdateCheckAt") == before.get("lastUpdateCheckAt")
    assert sorted(os.listdir(tmp_path / "opt" / "v")) == sorted(want_folders)
    assert oct(path.stat().st_mode & 0o777) == oct(0o644)
    assert not [f for f in os.listdir(path.parent) if f != "zs.version.config"], "a temporary left behind"


def test_a_fresh_install_writes_no_directive(tmp_path):
    station(tmp_path, ["1_0_822"], None)
    run_setup(tmp_path, 'zs_take_over 1.0.822')
    assert not (tmp_path / "data" / "config").exists()
    assert os.listdir(tmp_path / "opt" / "v") == ["1_0_822"]


@pytest.mark.parametrize("a, b, want", [
    ("1.0.9", "1.0.10", "-1"), ("1.0.10", "1.0.9", "1"), ("2.0.0", "1.99.99", "1"), ("1.0.822", "1.0.822", "0"),
    ("1.0.822-rc1", "1.0.822", "-1"), ("1.0.822", "1.0.822-rc1", "1"), ("1.0.822-rc1", "1.0.822-rc2", "-1"),
    ("1.0.822+build5", "1.0.822", "0"),
])
def test_versions_compare_in_semantic_version_order(tmp_path, a, b, want):
    assert run_setup(tmp_path, 'zs_version_cmp "%s" "%s"' % (a, b)).strip() == want
