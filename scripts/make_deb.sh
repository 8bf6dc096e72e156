#!/usr/bin/env bash
# Debian package of a build, for the build's architecture (amd64, or armel for an ARM build):
#
#   scripts/make_deb.sh [--build BUILD_DIR] [--out DIR]
#
# The package holds the installation folder /opt/zindorstation (runner, worker of the build's
# version under v/<version>, stripped; see scripts/make_install_dir.sh), the service unit
# zindorstation.service (data folder /var/lib/zindorstation), the maintainer scripts of
# packaging/debian (with packaging/station-setup.sh inlined into postinst), manual pages made
# from the programs' --help with help2man, the copyright file, a changelog entry for the version,
# the README and the lintian overrides. Dependencies come from dpkg-shlibdeps. Writes
# DIR/zindorstation_<version>_<arch>.deb (DIR defaults to BUILD_DIR) and prints its path last.
# For an ARM build run it inside the build root: scripts/cross_armv6.sh --run scripts/make_deb.sh ...
# (the ARM programs' --help then runs under qemu).
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD

BUILD=build
OUT=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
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
for f in postinst prerm postrm; do
  sed -e "/^#STATION_SETUP#\$/{r packaging/station-setup.sh" -e 'd}' "packaging/debian/$f" > "$PKG/DEBIAN/$f"
  chmod 0755 "$PKG/DEBIAN/$f"
done

DOC=$PKG/usr/share/doc/zindorstation
# The years of the copyright notice: those of the first and the last commit.
# (git is told the checkout is safe: inside the ARM build root it belongs to another user.)
YEARS=$({ git -c safe.directory="$SRC" log --format=%cd --date=format:%Y 2> /dev/null || true; } |
  sed -n '1p;$p' | sort -u | paste -sd- -)
mkdir -p "$DOC"
sed "s/@YEARS@/${YEARS:-$(date -u +%Y)}/" packaging/debian/copyright > "$DOC/copyright"
chmod 0644 "$DOC/copyright"
install -m 0644 README.md "$DOC/README.md"
install -D -m 0644 packaging/debian/lintian-overrides "$PKG/usr/share/lintian/overrides/zindorstation"
# The changelog of a native package: one entry for the version, dated by the last commit (so that
# the same sources give the same package).
WHEN=$(git -c safe.directory="$SRC" log -1 --format=%ct 2> /dev/null || date +%s)
{
  printf 'zindorstation (%s) stable; urgency=medium\n\n' "$VERSION"
  printf '  * Zindor station agent %s.\n\n' "$VERSION"
  printf ' -- Zindor station developers <station@zindor.invalid>  %s\n' "$(LC_ALL=C date -u -R -d "@$WHEN")"
} | gzip -9n > "$DOC/changelog.gz"
chmod 0644 "$DOC/changelog.gz"

# Manual pages from what the programs say to --help (help2man; the version is given, so a program
# without --version works too). The worker gets loopback endpoints: it starts nothing for
# --help, and must reach nothing if it did.
MAN=$PKG/usr/share/man/man8
mkdir -p "$MAN"
manpage() {  # manpage PROGRAM NAME_LINE
  (cd "$STAGE" && env SOURCE_DATE_EPOCH="$WHEN" ZS_API_URL=https://127.0.0.1:9 ZS_STREAMS_URL=https://127.0.0.1:9 \
     ZS_PROBE_ADDRESS=127.0.0.1:9 ZS_PROBE_FALLBACK_ADDRESS=127.0.0.1:9 \
     help2man --no-info --section=8 --name="$2" --version-string="$VERSION" "$BUILD/bin/$1") |
    gzip -9n > "$MAN/$1.8.gz"
  chmod 0644 "$MAN/$1.8.gz"
}
command -v help2man > /dev/null || { echo "make_deb: help2man missing (scripts/setup.sh installs it)" >&2; exit 1; }
manpage zindorstation "Zindor station runner: runs and supervises the station worker, upgrades itself"
manpage zindorstationworker "Zindor station worker: captures, uploads and buffers the station's frames"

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

(cd "$PKG" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) > "$PKG/DEBIAN/md5sums"
chmod 0644 "$PKG/DEBIAN/md5sums"

DEB="$OUT/zindorstation_${VERSION}_${ARCH}.deb"
dpkg-deb --root-owner-group --build "$PKG" "$DEB" > /dev/null
echo "$DEB"
