"""Configuring a build: the update signing key that each build type needs (real CMake runs of
this source tree into temporary build folders; nothing is compiled)."""

import os
import re
import subprocess

import pytest

import zsfixtures

TEST_KEY = open(os.path.join(zsfixtures.REPO, "tools", "devservice", "testkeys",
                             "update_ed25519_public.hex")).read().strip()
OTHER_KEY = "11" * 32


# The build's own toolchain file (none for a native build): inside the ARM build root only the
# target's libraries are installed, so a configure for this machine would not find them.
TOOLCHAIN = zsfixtures.build_cache("CMAKE_TOOLCHAIN_FILE")


def configure(tmp_path, *defs):
    build = tmp_path / "build"
    cmd = ["cmake", "-S", zsfixtures.REPO, "-B", str(build), "-G", "Ninja", "-DZS_BUILD_TESTS=OFF"]
    if TOOLCHAIN:
        cmd.append("-DCMAKE_TOOLCHAIN_FILE=" + TOOLCHAIN)
    r = subprocess.run(cmd + ["-D" + d for d in defs], capture_output=True, text=True, timeout=300)
    key = None
    settings = build / "generated" / "appidentity" / "build_settings.hpp"
    if r.returncode == 0:
        m = re.search(r'kUpdatePublicKey = "([^"]*)"', settings.read_text())
        key = m.group(1)
    return r, key


@pytest.mark.parametrize("defs,key", [
    (["ZS_APP_BUILD_TYPE=prod"], None),
    ([], None),  # the default build type is "prod"
    (["ZS_APP_BUILD_TYPE=beta"], None),  # every type other than dev and local counts as prod
    (["ZS_APP_BUILD_TYPE=prod", "ZS_ALLOW_UNSIGNED_UPDATES=ON"], ""),
    (["ZS_APP_BUILD_TYPE=prod", "ZS_UPDATE_PUBLIC_KEY=" + OTHER_KEY], OTHER_KEY),
    (["ZS_APP_BUILD_TYPE=dev"], TEST_KEY),
    (["ZS_APP_BUILD_TYPE=local"], TEST_KEY),
    (["ZS_APP_BUILD_TYPE=dev", "ZS_UPDATE_PUBLIC_KEY=" + OTHER_KEY], OTHER_KEY),
], ids=["prod", "default", "other-type", "prod-opted-out", "prod-with-key", "dev", "local", "dev-with-key"])
def test_update_signing_key_per_build_type(tmp_path, defs, key):
    r, got = configure(tmp_path, *defs)
    if key is None:
        assert r.returncode != 0, "configured without a signing key:\n" + r.stdout[-2000:]
        text = " ".join(r.stderr.split())
        assert "needs ZS_UPDATE_PUBLIC_KEY" in text and "-DZS_ALLOW_UNSIGNED_UPDATES=ON" in text, r.stderr
        assert r.stderr.count("CMake Error") == 1, r.stderr
    else:
        assert r.returncode == 0, r.stderr[-3000:]
        assert got == key


def test_a_build_without_tests_has_only_what_it_can_build(tmp_path):
    """-DZS_BUILD_TESTS=OFF (the update build of scripts/make_install_dir.sh, a deployment build)
    leaves out the tests and the benchmarks, which link the tests' support library; the two
    programs stay."""
    r, _ = configure(tmp_path, "ZS_APP_BUILD_TYPE=dev")
    assert r.returncode == 0, r.stderr[-3000:]
    targets = subprocess.run(["ninja", "-C", str(tmp_path / "build"), "-t", "targets", "all"],
                             capture_output=True, text=True, check=True).stdout
    names = {line.split(":")[0] for line in targets.splitlines()}
    assert {"bin/zindorstationworker", "bin/zindorstation"} <= names
    leftovers = sorted(n for n in names if "bench_" in n or "unit_" in n or "testsupport" in n)
    assert not leftovers, leftovers
