#!/usr/bin/env bash
# Debian package of a build, for the build's architecture (amd64, or armel for an ARM build):
#
#   scripts/make_deb.sh [--build BUILD_DIR] [--out DIR]
#
# The package holds the installation folder /opt/zindorstation (runner, worker of the build's
# version under v/<version>, stripped; see scripts/make_install_dir.sh), the service unit
# zindorstation.service (data folder /var/lib/zindorstation) and the maintainer scripts of
# packaging/debian. Dependencies come from dpkg-shlibdeps. Writes
# DIR/zindorstation_<version>_<arch>.deb (DIR defaults to BUILD_DIR) and prints its path last.
# For an ARM build run it inside the build root: scripts/cross_armv6.sh --run scripts/make_deb.sh ...
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD

BUILD=build
OUT=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "make_deb: unknown argument $1" >&2; exit 2 ;;
  esac
done
BUILD=$(cd "$BUILD" && pwd)
OUT=${OUT:-$BUILD}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

cache_value() {  # cache_value NAME
  sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt" | head -n1
}
VERSION=$(cache_value ZS_APP_VERSION)
# The Debian architecture of the build's programs (the armel ABI: soft-float, EABI 5).
case "$(LC_ALL=C readelf -h "$BUILD/bin/zindorstationworker" | sed -n 's/^ *Machine: *//p')" in
  *X86-64*) ARCH=amd64 ;;
  AArch64) ARCH=arm64 ;;
  ARM) ARCH=armel ;;
  *) echo "make_deb: unknown machine of $BUILD/bin/zindorstationworker" >&2; exit 1 ;;
esac

STAGE=$(mktemp -d)
trap 'rm -rf "$STAGE"' EXIT
PKG=$STAGE/pkg
scripts/make_install_dir.sh --build "$BUILD" --out "$PKG/opt/zindorstation" > /dev/null
install -D -m 0644 packaging/debian/zindorstation.service "$PKG/lib/systemd/system/zindorstation.service"
mkdir -p "$PKG/DEBIAN"
for f in postinst prerm postrm; do install -m 0755 "packaging/debian/$f" "$PKG/DEBIAN/$f"; done

# dpkg-shlibdeps wants a source package around the programs it looks at.
mkdir -p "$STAGE/debian"
printf 'Source: zindorstation\n\nPackage: zindorstation\nArchitecture: any\n' > "$STAGE/debian/control"
DEPENDS=$(cd "$STAGE" && DEB_HOST_ARCH=$ARCH dpkg-shlibdeps -O -e "$PKG/opt/zindorstation/zindorstation" \
  -e "$PKG/opt/zindorstation/v/${VERSION//./_}/zindorstationworker" 2> /dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$DEPENDS" ] || { echo "make_deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

cat > "$PKG/DEBIAN/control" <<CONTROL
Package: zindorstation
Version: $VERSION
Architecture: $ARCH
Maintainer: Zindor station developers <station@zindor.invalid>
Section: misc
Priority: optional
Depends: $DEPENDS, adduser
Recommends: gphoto2
Installed-Size: $(du -sk "$PKG" | cut -f1)
Description: Zindor station camera agent
 Captures frames from USB, network and webcam cameras on a schedule set by the
 Zindor service, uploads them, and keeps working offline. Runs as the systemd
 service zindorstation (data in /var/lib/zindorstation).
CONTROL

DEB="$OUT/zindorstation_${VERSION}_${ARCH}.deb"
dpkg-deb --root-owner-group --build "$PKG" "$DEB" > /dev/null
echo "$DEB"
