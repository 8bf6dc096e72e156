#!/usr/bin/env bash
# Builds a station installation directory from a build, and optionally a signed update archive of
# the same sources under another version number.
#
#   scripts/make_install_dir.sh --out DIR [--build BUILD_DIR]
#         [--update-version 1.0.821 --update-out FILE.zrx [--update-build DIR] [--key PEM] [--unsigned]]
#
# DIR gets the runner at its root (DIR/zindorstation) and the worker of the build's version under
# DIR/v/<version with "_">/ (both programs there). The update archive holds zindorstationworker and
# zindorstation built with -DZS_APP_VERSION=<update version> in --update-build (default
# <BUILD_DIR>-v<version with "_">), with every other setting taken from BUILD_DIR; it is signed with
# the local service's test key unless --key names another one.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD

BUILD=build
OUT=""
UPD_VERSION=""
UPD_OUT=""
UPD_BUILD=""
KEY=""
UNSIGNED=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --update-version) UPD_VERSION=$2; shift 2 ;;
    --update-out) UPD_OUT=$2; shift 2 ;;
    --update-build) UPD_BUILD=$2; shift 2 ;;
    --key) KEY=$2; shift 2 ;;
    --unsigned) UNSIGNED=1; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) echo "make_install_dir: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$OUT" ] || { echo "make_install_dir: --out is required" >&2; exit 2; }
BUILD=$(cd "$BUILD" && pwd)

cache_value() {  # cache_value BUILD_DIR NAME
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt" | head -n1
}

VERSION=$(cache_value "$BUILD" ZS_APP_VERSION)
[ -n "$VERSION" ] || { echo "make_install_dir: no ZS_APP_VERSION in $BUILD/CMakeCache.txt" >&2; exit 1; }
for p in zindorstation zindorstationworker; do
  [ -x "$BUILD/bin/$p" ] || { echo "make_install_dir: $BUILD/bin/$p missing (build it first)" >&2; exit 1; }
done

VDIR="$OUT/v/${VERSION//./_}"
mkdir -p "$VDIR"
# Copied under a temporary name and renamed, so a running program is never overwritten in place.
install_prog() {  # install_prog SRC DEST
  cp "$1" "$2.tmp.$$" && chmod 0755 "$2.tmp.$$" && mv -f "$2.tmp.$$" "$2"
}
install_prog "$BUILD/bin/zindorstation" "$OUT/zindorstation"
install_prog "$BUILD/bin/zindorstationworker" "$VDIR/zindorstationworker"
install_prog "$BUILD/bin/zindorstation" "$VDIR/zindorstation"
echo "make_install_dir: $OUT (runner $VERSION, worker in ${VDIR#"$OUT"/})"

[ -n "$UPD_VERSION" ] || exit 0
[ -n "$UPD_OUT" ] || { echo "make_install_dir: --update-out is required with --update-version" >&2; exit 2; }
UPD_BUILD=${UPD_BUILD:-"$BUILD-v${UPD_VERSION//./_}"}
ARGS=(-DZS_APP_VERSION="$UPD_VERSION" -DZS_BUILD_TESTS=OFF)
for name in CMAKE_BUILD_TYPE ZS_APP_BUILD_TYPE ZS_APP_PLATFORM ZS_APP_ARCH ZS_UPDATE_PUBLIC_KEY ZS_ALLOW_UNSIGNED_UPDATES ZS_SANITIZE \
            ZS_API_HOST_PROD ZS_STREAMS_HOST_PROD ZS_API_HOST_DEV ZS_STREAMS_HOST_DEV ZS_API_HOST_LOCAL \
            ZS_PROBE_FALLBACK_HOST ZS_PORTAL_URL ZS_DPPCT; do
  if grep -q "^$name:" "$BUILD/CMakeCache.txt"; then
    ARGS+=("-D$name=$(cache_value "$BUILD" "$name")")
  fi
done
cmake -S "$SRC" -B "$UPD_BUILD" -G Ninja "${ARGS[@]}" > /dev/null
cmake --build "$UPD_BUILD" --target zindorstationworker zindorstation
ARCHIVE_ARGS=(--out "$UPD_OUT" --file "zindorstationworker=$UPD_BUILD/bin/zindorstationworker"
              --file "zindorstation=$UPD_BUILD/bin/zindorstation")
[ -n "$KEY" ] && ARCHIVE_ARGS+=(--key "$KEY")
[ "$UNSIGNED" = 1 ] && ARCHIVE_ARGS+=(--unsigned)
mkdir -p "$(dirname "$UPD_OUT")"
/usr/bin/python3 "$SRC/tools/devservice/update_archive.py" "${ARCHIVE_ARGS[@]}"
echo "make_install_dir: update archive $UPD_OUT (version $UPD_VERSION, from $UPD_BUILD)"
