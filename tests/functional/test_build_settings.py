"""The build's AppArch: it follows the target unless ZS_APP_ARCH is given, and a build folder
configured when "armv6" was the fixed default follows the target too. Each case configures a
scratch build folder for the target of ZS_BUILD_DIR (no compiling) and reads the generated
settings header."""

import os
import re
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zsfixtures  # noqa: E402


# The scratch folders use the build's toolchain file (none for a native build), so the target is
# the build's; the expected AppArch follows from the machine of the build's worker program.
TOOLCHAIN = zsfixtures.build_cache("CMAKE_TOOLCHAIN_FILE")
TARGET_ARCH = {62: "amd64", 183: "arm64", 40: "armv6"}.get(zsfixtures.elf_machine(zsfixtures.worker_binary()))


def configure(build, *args):
    cmd = ["cmake", "-S", zsfixtures.REPO, "-B", str(build), "-G", "Ninja", "-DZS_BUILD_TESTS=OFF",
           "-DZS_APP_BUILD_TYPE=dev"]
    if TOOLCHAIN:
        cmd.append("-DCMAKE_TOOLCHAIN_FILE=" + TOOLCHAIN)
    r = subprocess.run(cmd + list(args), capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    with open(os.path.join(str(build), "generated", "appidentity", "build_settings.hpp")) as f:
        return re.search(r'kAppArch = "([^"]*)"', f.read()).group(1)


@pytest.mark.skipif(TARGET_ARCH is None, reason="no configured build with a known target in " + zsfixtures.build_dir())
def test_app_arch_follows_the_target_unless_set(tmp_path):
    assert configure(tmp_path / "default") == TARGET_ARCH
    assert configure(tmp_path / "explicit", "-DZS_APP_ARCH=mips") == "mips"
    # The explicit value stays on reconfiguring.
    assert configure(tmp_path / "explicit") == "mips"
    # A folder whose cache holds the old fixed default.
    old = tmp_path / "old"
    os.makedirs(old)
    with open(old / "CMakeCache.txt", "w") as f:
        f.write("//Processor architecture\nZS_APP_ARCH:STRING=armv6\n")
    assert configure(old) == TARGET_ARCH
