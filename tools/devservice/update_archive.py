#!/usr/bin/python3
"""Builds signed update archives for the station worker.

The archive is a zip holding the given files at its top level, plus
  zs.manifest      one line per other entry: lowercase hex SHA-256, two blanks, entry path, "\\n"
  zs.manifest.sig  the raw 64-byte Ed25519 signature of the exact bytes of zs.manifest

Command line:
  update_archive.py --out F --file zindorstationworker=PATH --file zindorstation=PATH
                    [--file NAME=PATH ...] [--key PEM] [--unsigned] [--tamper]
"""

import argparse
import hashlib
import os
import stat
import sys
import zipfile

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_KEY = os.path.join(HERE, "testkeys", "update_ed25519_private.pem")
MANIFEST_NAME = "zs.manifest"
SIGNATURE_NAME = "zs.manifest.sig"


def load_private_key(key_path=None):
    with open(key_path or DEFAULT_KEY, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    if not isinstance(key, Ed25519PrivateKey):
        raise ValueError("not an Ed25519 private key: %s" % (key_path or DEFAULT_KEY))
    return key


def public_key_hex(key_path=None):
    key = load_private_key(key_path)
    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return raw.hex()


def make_manifest(entries):
    """entries: list of (name, bytes). Returns the manifest bytes."""
    lines = []
    for name, data in entries:
        lines.append("%s  %s\n" % (hashlib.sha256(data).hexdigest(), name))
    return "".join(lines).encode("utf-8")


def _read_entry(name, src):
    if isinstance(src, (bytes, bytearray)):
        return bytes(src), 0o755
    with open(src, "rb") as f:
        data = f.read()
    mode = stat.S_IMODE(os.stat(src).st_mode)
    return data, mode


def _check_name(name):
    if not name or name.startswith("/") or "\\" in name or "\0" in name:
        raise ValueError("bad entry name: %r" % name)
    if any(part in ("", ".", "..") for part in name.split("/")):
        raise ValueError("bad entry name: %r" % name)
    if name in (MANIFEST_NAME, SIGNATURE_NAME):
        raise ValueError("reserved entry name: %r" % name)


def build_archive(out_path, files, key_path=None, unsigned=False, tamper=False):
    """Writes the archive; files is a list of (entry_name, path_or_bytes). Returns the manifest."""
    if not files:
        raise ValueError("no files given")
    entries = []
    seen = set()
    for name, src in files:
        _check_name(name)
        if name in seen:
            raise ValueError("duplicate entry name: %r" % name)
        seen.add(name)
        data, mode = _read_entry(name, src)
        entries.append((name, data, mode))

    manifest = make_manifest([(n, d) for n, d, _ in entries])
    signature = None
    if not unsigned:
        signature = load_private_key(key_path).sign(manifest)
        assert len(signature) == 64

    if tamper:
        name, data, mode = entries[0]
        if data:
            data = bytes([data[0] ^ 0xFF]) + data[1:]
        else:
            data = b"\0"
        entries[0] = (name, data, mode)

    tmp = out_path + ".tmp"
    with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_DEFLATED) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # unix, so that the permission bits are honoured
            info.external_attr = ((stat.S_IFREG | (mode or 0o644)) & 0xFFFF) << 16
            z.writestr(info, data)
        for name, data in ((MANIFEST_NAME, manifest), (SIGNATURE_NAME, signature)):
            if data is None:
                continue
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            info.external_attr = ((stat.S_IFREG | 0o644) & 0xFFFF) << 16
            z.writestr(info, data)
    os.replace(tmp, out_path)
    return manifest


def main(argv=None):
    p = argparse.ArgumentParser(description="Build a signed update archive.")
    p.add_argument("--out", required=True, help="archive to write")
    p.add_argument("--file", action="append", default=[], metavar="NAME=PATH",
                   help="entry name and source file (repeatable)")
    p.add_argument("--key", default=None, help="Ed25519 private key (PEM); default: the test key")
    p.add_argument("--unsigned", action="store_true", help="leave out zs.manifest.sig")
    p.add_argument("--tamper", action="store_true",
                   help="change the first file after signing so it no longer matches the manifest")
    a = p.parse_args(argv)
    files = []
    for spec in a.file:
        if "=" not in spec:
            p.error("--file wants NAME=PATH, got %r" % spec)
        name, path = spec.split("=", 1)
        files.append((name, path))
    if not files:
        p.error("at least one --file is needed")
    try:
        build_archive(a.out, files, key_path=a.key, unsigned=a.unsigned, tamper=a.tamper)
    except (OSError, ValueError) as e:
        print("update_archive: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
