#!/usr/bin/env bash
# Builds a station installation directory from a build, and optionally a signed update archive of
# the same sources under another version number.
#
#   scripts/make_install_dir.sh --out DIR [--build BUILD_DIR] [--bundle]
#         [--update-version 1.0.821 --update-out FILE.zrx [--update-build DIR] [--key PEM] [--unsigned]]
#
# DIR gets the runner at its root (DIR/zindorstation) and the worker of the build's version under
# DIR/v/<version with "_">/ (both programs there). The update archive holds zindorstationworker and
# zindorstation of the update version, by default built in BUILD_DIR itself from its libraries
# (target next_version_programs, ZS_NEXT_VERSION=<update version>: only the identity unit is
# compiled again; the programs land in BUILD_DIR/update-v<version with "_">/bin); --update-build
# DIR instead configures a build tree of its own there with -DZS_APP_VERSION=<update version>.
# Every other setting is BUILD_DIR's (its toolchain file too, so an ARM build yields ARM
# programs). The archive is signed with the local service's test key unless --key names another
# one. Programs are shipped stripped (the strip tool of the build).
# For an ARM build run it inside the build root: scripts/cross_armv6.sh --run scripts/make_install_dir.sh ...
#
# --bundle: a self-contained station for systems without the build's libraries (Raspberry Pi OS is
# hard-float and has no armel loader). Each version folder holds the programs as
# zindorstationworker.bin and zindorstation.bin, the build's loader and every library they load
# in lib/, and launcher scripts named zindorstationworker and zindorstation that start the
# programs through that loader; the installation folder's zindorstation is the runner's launcher.
# Beside it: install.sh (sudo ./install.sh: the systemd service zindorstation, as the Debian
# package installs it; --uninstall removes it and keeps the data) and zindorstation.service.
# The update archive then carries the same for the new version.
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
BUNDLE=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --update-version) UPD_VERSION=$2; shift 2 ;;
    --update-out) UPD_OUT=$2; shift 2 ;;
    --update-build) UPD_BUILD=$2; shift 2 ;;
    --key) KEY=$2; shift 2 ;;
    --unsigned) UNSIGNED=1; shift ;;
    --bundle) BUNDLE=1; shift ;;
    -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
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
# The strip tool that matches the build's target (the toolchain file names the cross one).
STRIP=$(cache_value "$BUILD" CMAKE_STRIP)
STRIP=${STRIP:-strip}
command -v "$STRIP" > /dev/null || { echo "make_install_dir: strip tool $STRIP missing" >&2; exit 1; }

VDIR="$OUT/v/${VERSION//./_}"
mkdir -p "$VDIR"
# Written stripped (without the compiler's .comment notes) under a temporary name and renamed, so a running program is never overwritten
# in place.
install_prog() {  # install_prog SRC DEST
  "$STRIP" --remove-section=.comment --remove-section=.note -o "$2.tmp.$$" "$1" && chmod 0755 "$2.tmp.$$" &&
    mv -f "$2.tmp.$$" "$2"
}

READELF=${STRIP%strip}readelf
# The target's multiarch name (its library folders), from the machine of the build's programs.
case "$(LC_ALL=C "$READELF" -h "$BUILD/bin/zindorstationworker" | sed -n 's/^ *Machine: *//p')" in
  *X86-64*) TRIPLET=x86_64-linux-gnu ;;
  AArch64) TRIPLET=aarch64-linux-gnu ;;
  ARM) TRIPLET=arm-linux-gnueabi ;;
  *) TRIPLET=unknown ;;
esac
# The file a NEEDED name resolves to, in the build's library folders.
find_lib() {
  local d
  for d in "/lib/$TRIPLET" "/usr/lib/$TRIPLET" /lib /usr/lib; do
    [ -e "$d/$1" ] && { readlink -f "$d/$1"; return 0; }
  done
  echo "make_install_dir: library $1 not found for $TRIPLET" >&2
  return 1
}
# Copies the loader of the programs and, transitively, every library they need into DEST/lib.
bundle_libs() {  # bundle_libs DEST PROGRAM...
  local dest=$1 interp queue=() seen=" " n f
  shift
  mkdir -p "$dest/lib"
  interp=$("$READELF" -l "$1" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  [ -n "$interp" ] || { echo "make_install_dir: no program interpreter in $1" >&2; return 1; }
  cp "$(readlink -f "$interp")" "$dest/lib/$(basename "$interp")"
  seen+="$(basename "$interp") "
  queue=("$@")
  while [ ${#queue[@]} -gt 0 ]; do
    f=${queue[0]}
    queue=("${queue[@]:1}")
    for n in $("$READELF" -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      case "$seen" in *" $n "*) continue ;; esac
      seen+="$n "
      local lib
      lib=$(find_lib "$n")
      cp "$lib" "$dest/lib/$n"
      chmod 0644 "$dest/lib/$n"
      queue+=("$dest/lib/$n")
    done
  done
}
# A launcher named as the program: runs PROGRAM.bin of version folder v/<version> through the
# bundle's loader, wherever the launcher lies (in its version folder, or moved to the installation
# folder by the runner upgrade).
write_launcher() {  # write_launcher DEST NAME VERSION LOADER
  local d=${3//./_}
  cat > "$1.tmp.$$" <<LAUNCHER
#!/bin/sh
# $2 $3 (self-contained bundle): started through the bundle's own loader and libraries.
here=\$(cd "\$(dirname "\$0")" && pwd -P)
case "\$here" in
  */v/$d) v=\$here ;;
  *) v=\$here/v/$d ;;
esac
exec "\$v/lib/$4" --library-path "\$v/lib" --argv0 "\$0" "\$v/$2.bin" "\$@"
LAUNCHER
  chmod 0755 "$1.tmp.$$" && mv -f "$1.tmp.$$" "$1"
}
# One version folder of a bundle from the programs of a build.
bundle_version() {  # bundle_version BUILD_DIR VERSION_DIR VERSION
  local loader
  install_prog "$1/bin/zindorstationworker" "$2/zindorstationworker.bin"
  install_prog "$1/bin/zindorstation" "$2/zindorstation.bin"
  bundle_libs "$2" "$2/zindorstationworker.bin" "$2/zindorstation.bin"
  loader=$(basename "$("$READELF" -l "$2/zindorstation.bin" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')")
  write_launcher "$2/zindorstationworker" zindorstationworker "$3" "$loader"
  write_launcher "$2/zindorstation" zindorstation "$3" "$loader"
}

if [ "$BUNDLE" = 1 ]; then
  bundle_version "$BUILD" "$VDIR" "$VERSION"
  cp "$VDIR/zindorstation" "$OUT/zindorstation.tmp.$$" && mv -f "$OUT/zindorstation.tmp.$$" "$OUT/zindorstation"
  # The installer (sudo ./install.sh) and the service unit it installs, as the Debian package has them.
  sed -e "s/@VERSION@/$VERSION/" -e "/^#STATION_SETUP#\$/{r $SRC/packaging/station-setup.sh" -e 'd}' \
    "$SRC/packaging/bundle/install.sh" > "$OUT/install.sh.tmp.$$"
  chmod 0755 "$OUT/install.sh.tmp.$$" && mv -f "$OUT/install.sh.tmp.$$" "$OUT/install.sh"
  install -m 0644 "$SRC/packaging/debian/zindorstation.service" "$OUT/zindorstation.service"
  echo "make_install_dir: $OUT (bundle: runner $VERSION, worker, loader and $(ls "$VDIR/lib" | wc -l) files in ${VDIR#"$OUT"/}/lib)"
else
  install_prog "$BUILD/bin/zindorstation" "$OUT/zindorstation"
  install_prog "$BUILD/bin/zindorstationworker" "$VDIR/zindorstationworker"
  install_prog "$BUILD/bin/zindorstation" "$VDIR/zindorstation"
  echo "make_install_dir: $OUT (runner $VERSION, worker in ${VDIR#"$OUT"/})"
fi

[ -n "$UPD_VERSION" ] || exit 0
[ -n "$UPD_OUT" ] || { echo "make_install_dir: --update-out is required with --update-version" >&2; exit 2; }
if [ -n "$UPD_BUILD" ]; then
  ARGS=(-DZS_APP_VERSION="$UPD_VERSION" -DZS_BUILD_TESTS=OFF)
  for name in CMAKE_TOOLCHAIN_FILE CMAKE_BUILD_TYPE ZS_APP_BUILD_TYPE ZS_APP_PLATFORM ZS_APP_ARCH ZS_UPDATE_PUBLIC_KEY ZS_ALLOW_UNSIGNED_UPDATES ZS_SANITIZE \
              ZS_API_HOST_PROD ZS_STREAMS_HOST_PROD ZS_API_HOST_DEV ZS_STREAMS_HOST_DEV ZS_API_HOST_LOCAL \
              ZS_PROBE_FALLBACK_HOST ZS_PORTAL_URL ZS_DPPCT; do
    if grep -q "^$name:" "$BUILD/CMakeCache.txt"; then
      ARGS+=("-D$name=$(cache_value "$BUILD" "$name")")
    fi
  done
  cmake -S "$SRC" -B "$UPD_BUILD" -G Ninja "${ARGS[@]}" > /dev/null
  cmake --build "$UPD_BUILD" --target zindorstationworker zindorstation
else
  # The build's own tree: configured again only when it names another second version.
  if [ "$(cache_value "$BUILD" ZS_NEXT_VERSION)" != "$UPD_VERSION" ]; then
    cmake -DZS_NEXT_VERSION="$UPD_VERSION" "$BUILD" > /dev/null
  fi
  cmake --build "$BUILD" --target next_version_programs
  UPD_BUILD="$BUILD/update-v${UPD_VERSION//./_}"
fi
STAGE="$UPD_BUILD/stripped"
rm -rf "$STAGE"
mkdir -p "$STAGE"
if [ "$BUNDLE" = 1 ]; then
  bundle_version "$UPD_BUILD" "$STAGE" "$UPD_VERSION"
else
  install_prog "$UPD_BUILD/bin/zindorstationworker" "$STAGE/zindorstationworker"
  install_prog "$UPD_BUILD/bin/zindorstation" "$STAGE/zindorstation"
fi
ARCHIVE_ARGS=(--out "$UPD_OUT")
while IFS= read -r f; do
  ARCHIVE_ARGS+=(--file "$f=$STAGE/$f")
done < <(cd "$STAGE" && find . -type f | sed 's|^\./||' | sort)
[ -n "$KEY" ] && ARCHIVE_ARGS+=(--key "$KEY")
[ "$UNSIGNED" = 1 ] && ARCHIVE_ARGS+=(--unsigned)
mkdir -p "$(dirname "$UPD_OUT")"
/usr/bin/python3 "$SRC/tools/devservice/update_archive.py" "${ARCHIVE_ARGS[@]}"
echo "make_install_dir: update archive $UPD_OUT (version $UPD_VERSION, from $UPD_BUILD)"
