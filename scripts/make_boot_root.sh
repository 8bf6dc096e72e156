#!/usr/bin/env bash
# A Debian 12 system that boots with systemd under systemd-nspawn: the booted package test
# (tests/functional/test_package_booted.py) installs the station's Debian package and its bundle
# in a throw-away overlay of it.
#
#   scripts/make_boot_root.sh [--root DIR]
#
# Made once (DIR: ZS_BOOT_ROOT, default /var/cache/zindorstation-boot-root) with mmdebstrap from
# the mirror apt uses here (bookworm + bookworm-updates): systemd, dbus, adduser and the runtime
# libraries the station's package depends on, so that dpkg -i needs no network inside. A root
# made before a package joined the list gets it added. Prints the root's path last.
# Needs root and mmdebstrap (scripts/setup.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
ROOT=${ZS_BOOT_ROOT:-/var/cache/zindorstation-boot-root}
while [ $# -gt 0 ]; do
  case "$1" in
    --root) ROOT=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "make_boot_root: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "make_boot_root: needs root (mmdebstrap)" >&2; exit 1; }

# One maker at a time (parallel tests, other checkouts on this machine); the others wait and
# then find the root made.
mkdir -p "$(dirname "$ROOT")"
exec 9> "$ROOT.lock"
flock 9

# debian_mirror, root_hosts
. "$SRC/scripts/debian_archive.sh"

PACKAGES=(
  systemd systemd-sysv dbus adduser procps
  # what dpkg-shlibdeps finds for the station's programs
  libcurl4 libssl3 libfmt9 libjemalloc2 libjpeg62-turbo libturbojpeg0 libzip4
)
STAMP=.zindorstation-boot-root

if [ -f "$ROOT/$STAMP" ]; then
  missing=()
  for p in "${PACKAGES[@]}"; do
    chroot "$ROOT" dpkg-query -W -f='${Status}\n' "$p" 2> /dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "make_boot_root: adding ${missing[*]} to $ROOT" >&2
    unshare -m --propagation private -- sh -c "mount --bind /etc/resolv.conf '$ROOT/etc/resolv.conf' 2> /dev/null;
      mount -t proc proc '$ROOT/proc' && exec chroot '$ROOT' sh -c 'apt-get update -q && \
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \"\$@\" && apt-get clean' sh \"\$@\"" \
      sh "${missing[@]}" >&2
  fi
  echo "$ROOT"
  exit 0
fi

command -v mmdebstrap > /dev/null || { echo "make_boot_root: mmdebstrap missing (scripts/setup.sh installs it)" >&2; exit 1; }
mirror=$(debian_mirror)
echo "make_boot_root: making $ROOT from $mirror (bookworm + bookworm-updates)" >&2
rm -rf "$ROOT" "$ROOT.tmp"
mmdebstrap --variant=apt --include="$(IFS=,; echo "${PACKAGES[*]}")" bookworm "$ROOT.tmp" \
  "deb $mirror bookworm main" "deb $mirror bookworm-updates main" >&2
root_hosts "$ROOT.tmp"
date -u +%Y-%m-%dT%H:%MZ > "$ROOT.tmp/$STAMP"
mv "$ROOT.tmp" "$ROOT"
echo "$ROOT"
