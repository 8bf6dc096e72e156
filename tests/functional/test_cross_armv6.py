"""scripts/cross_armv6.sh --run: a command inside the ARM build root writes the folders it is
given on this machine, so that the paths it prints exist here. Needs root and the build root
(scripts/cross_armv6.sh --root-only makes it)."""

import os
import shutil
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zsfixtures  # noqa: E402

SCRIPT = os.path.join(zsfixtures.REPO, "scripts", "cross_armv6.sh")
BASE_ROOT = os.environ.get("ZS_ARMEL_ROOT", "/var/cache/zindorstation-armel-root")

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root (mounts, chroot)"),
    pytest.mark.skipif(not os.path.exists(os.path.join(BASE_ROOT, ".zindorstation-armel-root")),
                       reason="no build root in %s (scripts/cross_armv6.sh --root-only makes it)" % BASE_ROOT),
    pytest.mark.skipif(not os.path.exists(zsfixtures.worker_binary()),
                       reason="programs not built in " + zsfixtures.build_dir()),
]


def test_run_writes_an_outside_output_folder_on_this_machine():
    # Outside the repository and /tmp (both are visible inside the root anyway).
    out = tempfile.mkdtemp(prefix="zs-cross-out-", dir="/var/tmp")
    inside = os.path.join(BASE_ROOT, out.lstrip("/"))
    try:
        shutil.rmtree(out)  # the script makes it
        r = subprocess.run([SCRIPT, "--run", "scripts/make_install_dir.sh", "--build", zsfixtures.build_dir(),
                            "--out", out],
                           capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stdout + r.stderr
        assert r.stdout.strip().splitlines()[-1].startswith("make_install_dir: " + out), r.stdout
        version = zsfixtures.build_cache("ZS_APP_VERSION").replace(".", "_")
        assert os.path.isfile(os.path.join(out, "zindorstation"))
        assert os.path.isfile(os.path.join(out, "v", version, "zindorstationworker"))
        assert not os.path.exists(os.path.join(inside, "zindorstation")), "written inside the build root"
    finally:
        shutil.rmtree(out, ignore_errors=True)
        if os.path.isdir(inside):
            shutil.rmtree(inside, ignore_errors=True)
