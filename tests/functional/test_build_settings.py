"""The build's AppArch: it follows the target unless ZS_APP_ARCH is given, and a build folder
configured when "armv6" was the fixed default follows the target too. Each case configures a
scratch build folder (no compiling) and reads the generated settings header."""

import os
import re
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zsfixtures  # noqa: E402


def configure(build, *args):
    r = subprocess.run(["cmake", "-S", zsfixtures.REPO, "-B", str(build), "-G", "Ninja", "-DZS_BUILD_TESTS=OFF"]
                       + list(args), capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    with open(os.path.join(str(build), "generated", "appidentity", "build_settings.hpp")) as f:
        return re.search(r'kAppArch = "([^"]*)"', f.read()).group(1)


def this_machine():
    m = os.uname().machine
    return {"x86_64": "amd64", "aarch64": "arm64"}.get(m, "armv6" if m.startswith("arm") else None)


@pytest.mark.skipif(this_machine() is None, reason="no AppArch for " + os.uname().machine)
def test_app_arch_follows_the_target_unless_set(tmp_path):
    assert configure(tmp_path / "default") == this_machine()
    assert configure(tmp_path / "explicit", "-DZS_APP_ARCH=arm64") == "arm64"
    # The explicit value stays on reconfiguring.
    assert configure(tmp_path / "explicit") == "arm64"
    # A folder whose cache holds the old fixed default.
    old = tmp_path / "old"
    os.makedirs(old)
    with open(old / "CMakeCache.txt", "w") as f:
        f.write("//Processor architecture\nZS_APP_ARCH:STRING=armv6\n")
    assert configure(old) == this_machine()
