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


def configure(tmp_path, *defs):
    build = tmp_path / "build"
    r = subprocess.run(["cmake", "-S", zsfixtures.REPO, "-B", str(build), "-G", "Ninja", "-DZS_BUILD_TESTS=OFF"]
                       + ["-D" + d for d in defs], capture_output=True, text=True, timeout=300)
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
