#!/usr/bin/env bash
# ARMv6 (Debian armel) build of the station, tested under qemu-user emulating an arm1176.
#
#   scripts/cross_armv6.sh [--root DIR] [--build DIR] [--functional] [--bundle] [--no-unit] [--root-only]
#   scripts/cross_armv6.sh [--root DIR] --run COMMAND [ARGS...]   (a command inside the build root)
#
# 1. Makes the build root once (ZS_ARMEL_ROOT, default /var/cache/zindorstation-armel-root):
#    mmdebstrap of bookworm + bookworm-updates with the amd64 tools, g++-arm-linux-gnueabi and the
#    armel -dev libraries. Host multiarch cannot do this on an up-to-date Debian 12: the security
#    archive carries no armel, so amd64 and armel versions of "Multi-Arch: same" packages differ.
# 2. Builds the tree into --build (default build-armv6) inside that root (unshare -m + chroot, the
#    repository mounted at the same path) with cmake/armv6-linux-gnueabi.cmake.
# 3. Runs the unit tests under qemu-arm -cpu arm1176; --functional also runs the functional tests
#    against the ARM programs. For the run a binfmt_misc entry (F flag, QEMU_CPU=arm1176) makes
#    every ARM program the tests start run emulated; it is removed on exit.
# --bundle makes the self-contained bundle (BUILD/bundle and BUILD/bundle.tar.gz, see
#    scripts/make_install_dir.sh --bundle) and runs the update-cycle tests with bundled stations on
#    this machine, outside the build root and with an empty library root for qemu: every library
#    an ARM program loads comes from its bundle. Then the bundle's installer on a booted Debian
#    armhf system (tests/functional/test_package_booted.py, scripts/make_boot_root.sh --arch armhf).
# --run runs one command inside the build root (with that entry), for example
#    scripts/make_install_dir.sh --build build-armv6 ... for an ARM installation and update archive.
#    The folders its --out, --build, --update-build and --update-out arguments name are this
#    machine's: outside the repository and /tmp they are mounted in at the same paths.
#
# Needs root (mmdebstrap, chroot, binfmt_misc) and qemu-user-static on the host.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD

ROOT=${ZS_ARMEL_ROOT:-/var/cache/zindorstation-armel-root}
BUILD=build-armv6
FUNCTIONAL=0
BUNDLE_TEST=0
UNIT=1
ROOT_ONLY=0
RUN=0
while [ $# -gt 0 ] && [ "$RUN" = 0 ]; do
  case "$1" in
    --root) ROOT=$2; shift 2 ;;
    --build) BUILD=$2; shift 2 ;;
    --functional) FUNCTIONAL=1; shift ;;
    --bundle) BUNDLE_TEST=1; shift ;;
    --no-unit) UNIT=0; shift ;;
    --root-only) ROOT_ONLY=1; shift ;;
    --run) RUN=1; shift ;;
    -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
    *) echo "cross_armv6: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "cross_armv6: needs root (mmdebstrap, chroot, binfmt_misc)" >&2; exit 1; }
case "$BUILD" in /*) ;; *) BUILD=$SRC/$BUILD ;; esac

# Tools on the build machine's side of the build root (amd64) and the target libraries (armel).
ROOT_HOST_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates ccache file
  g++-arm-linux-gnueabi qemu-user-static openssl zip unzip
  python3 python3-pytest python3-pytest-timeout python3-aiohttp python3-cryptography
  gphoto2 procps socat help2man
  # the amd64 runtime libraries, so that the root is also a fresh Debian 12 system for the amd64
  # package test (tests/functional/test_package.py)
  libcurl4 libturbojpeg0 libjpeg62-turbo libzip4 libfmt9 libjemalloc2
)
ROOT_TARGET_PACKAGES=(
  libc6-dev:armel libstdc++-12-dev:armel linux-libc-dev:armel
  libcurl4-openssl-dev:armel libssl-dev:armel libboost1.81-dev:armel nlohmann-json3-dev
  libturbojpeg0-dev:armel libjpeg62-turbo-dev:armel libzip-dev:armel libfmt-dev:armel libgtest-dev:armel libgmock-dev:armel
  libjemalloc-dev:armel
)
STAMP=.zindorstation-armel-root

# debian_mirror, root_hosts, binfmt_add, qemu_cpu_interpreter
. "$SRC/scripts/root_tools.sh"

make_root() {
  if [ -f "$ROOT/$STAMP" ]; then
    root_hosts "$ROOT"
    echo "cross_armv6: build root $ROOT (made $(cat "$ROOT/$STAMP"))"
    # A root made before a package joined the lists gets it from the same archive.
    local missing=() p
    for p in "${ROOT_HOST_PACKAGES[@]}"; do  # installed for amd64 (or for all), not only for armel
      chroot "$ROOT" dpkg-query -W -f='${Status} ${Architecture}\n' "$p" 2> /dev/null |
        grep -Eq "install ok installed (amd64|all)$" || missing+=("$p:amd64")
    done
    for p in "${ROOT_TARGET_PACKAGES[@]}"; do
      chroot "$ROOT" dpkg-query -W -f='${Status}\n' "$p" 2> /dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
      echo "cross_armv6: adding ${missing[*]} to the build root"
      unshare -m --propagation private -- sh -c "mount --bind /etc/resolv.conf '$ROOT/etc/resolv.conf' 2> /dev/null;
        mount -t proc proc '$ROOT/proc' && exec chroot '$ROOT' sh -c 'apt-get update -q && \
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \"\$@\" && apt-get clean' sh \"\$@\"" \
        sh "${missing[@]}"
    fi
    return
  fi
  command -v mmdebstrap > /dev/null || { echo "cross_armv6: mmdebstrap missing (scripts/setup.sh installs it)" >&2; exit 1; }
  local mirror
  mirror=$(debian_mirror)
  echo "cross_armv6: making the build root $ROOT from $mirror (bookworm + bookworm-updates)"
  rm -rf "$ROOT" "$ROOT.tmp"
  mkdir -p "$(dirname "$ROOT")"
  local include
  include=$(IFS=,; echo "${ROOT_HOST_PACKAGES[*]},${ROOT_TARGET_PACKAGES[*]}")
  mmdebstrap --variant=apt --architectures=amd64,armel --include="$include" \
    bookworm "$ROOT.tmp" \
    "deb $mirror bookworm main" "deb $mirror bookworm-updates main"
  date -u +%Y-%m-%dT%H:%MZ > "$ROOT.tmp/$STAMP"
  mv "$ROOT.tmp" "$ROOT"
  root_hosts "$ROOT"
}

make_root
[ "$ROOT_ONLY" = 1 ] && exit 0

# Folders outside the repository and /tmp that a command inside the build root writes to or reads
# from, mounted at their own paths (so that a path it prints is the same on this machine).
EXTRA_BINDS=()
bind_folder() {  # bind_folder DIR
  local d=$1
  case "$d" in /*) ;; *) d=$SRC/$d ;; esac
  case "$d/" in "$SRC"/*|/tmp/*) return 0 ;; esac
  case "$d" in *"'"*) echo "cross_armv6: a folder name with a quote cannot be mounted: $d" >&2; exit 2 ;; esac
  mkdir -p "$d"
  EXTRA_BINDS+=("$(cd "$d" && pwd -P)")
}

# Runs a command inside the build root: a private mount namespace with /proc, /dev, /tmp, the
# repository (and the compiler cache, when one is configured) mounted at their own paths.
in_root() {
  local mounts="mount -t proc proc '$ROOT/proc' && mount --rbind /dev '$ROOT/dev' && mount --bind /tmp '$ROOT/tmp'"
  mounts+=" && mkdir -p '$ROOT$SRC' && mount --bind '$SRC' '$ROOT$SRC'"
  if [ "${BUILD#"$SRC"/}" = "$BUILD" ]; then
    mkdir -p "$BUILD"
    mounts+=" && mkdir -p '$ROOT$BUILD' && mount --bind '$BUILD' '$ROOT$BUILD'"
  fi
  local d
  for d in ${EXTRA_BINDS[@]+"${EXTRA_BINDS[@]}"}; do
    mounts+=" && mkdir -p '$ROOT$d' && mount --bind '$d' '$ROOT$d'"
  done
  if [ -n "${CCACHE_DIR:-}" ] && [ -d "$CCACHE_DIR" ]; then
    mounts+=" && mkdir -p '$ROOT$CCACHE_DIR' && mount --bind '$CCACHE_DIR' '$ROOT$CCACHE_DIR'"
  fi
  unshare -m --propagation private -- sh -c "$mounts && exec chroot '$ROOT' \"\$@\"" in_root "$@"
}

# binfmt_misc entry for 32-bit little-endian ARM executables, for the time of this run: every ARM
# program that a test starts (the runner starting the worker, the worker's children) runs under
# qemu as an arm1176. The F flag opens the interpreter now, so it works inside the build root.
BINFMT_NAME=zs-qemu-arm1176-$$
binfmt_on() {
  # qemu-arm-static is at the same path on this machine and in the build root.
  local interp=$ROOT/usr/local/lib/zs-qemu-arm1176
  qemu_cpu_interpreter "$interp" arm1176
  binfmt_add "$BINFMT_NAME" "$ARM_ELF_MAGIC" "$ARM_ELF_MASK" "$interp"
  trap binfmt_remove_all EXIT
}

# The compiler cache settings of the caller, handed into the build root.
ROOT_ENV=()
for v in CCACHE_DIR CCACHE_BASEDIR CCACHE_NOHASHDIR CCACHE_MAXSIZE CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER; do
  [ -n "${!v:-}" ] && ROOT_ENV+=("$v=${!v}")
done

if [ "$RUN" = 1 ]; then
  [ $# -gt 0 ] || { echo "cross_armv6: --run needs a command" >&2; exit 2; }
  # The folders the project's scripts are told to use (--out, --build, --update-build, and the
  # folder of --update-out) are this machine's folders, bound in.
  prev=""
  for a in "$@"; do
    case "$prev" in
      --out|--build|--update-build) bind_folder "$a" ;;
      --update-out) bind_folder "$(dirname "$a")" ;;
    esac
    prev=$a
  done
  binfmt_on
  cd "$SRC"
  in_root env "${ROOT_ENV[@]}" sh -c 'cd "$0" && exec "$@"' "$SRC" "$@"
  exit $?
fi

JOBS=${ZS_JOBS:-$(nproc)}
TEST_KEY=$(cat tools/devservice/testkeys/update_ed25519_public.hex)
echo "cross_armv6: building $BUILD"
start=$(date +%s)
in_root env "${ROOT_ENV[@]}" sh -c "cmake -S '$SRC' -B '$BUILD' -G Ninja -DCMAKE_TOOLCHAIN_FILE='$SRC/cmake/armv6-linux-gnueabi.cmake' \
           -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZS_UPDATE_PUBLIC_KEY='$TEST_KEY' > /dev/null &&
         cmake --build '$BUILD' -j '$JOBS'"
echo "cross_armv6: build took $(( $(date +%s) - start )) s"
echo "cross_armv6: readelf -A zindorstationworker (no Tag_ABI_VFP_args: the soft-float ABI)"
in_root arm-linux-gnueabi-readelf -A "$BUILD/bin/zindorstationworker"
for p in zindorstation zindorstationworker; do
  size=$(in_root sh -c "arm-linux-gnueabi-strip -o /tmp/zs-stripped-$p '$BUILD/bin/$p' && stat -c %s /tmp/zs-stripped-$p && rm -f /tmp/zs-stripped-$p")
  echo "cross_armv6: $p $(stat -c %s "$BUILD/bin/$p") bytes, stripped $size bytes"
done

binfmt_on
status=0
if [ "$UNIT" = 1 ]; then
  echo "== unit tests under qemu-arm -cpu arm1176 ($BUILD)"
  in_root ctest --test-dir "$BUILD" -L unit --output-on-failure -j "$JOBS" || status=1
fi
if [ "$FUNCTIONAL" = 1 ]; then
  echo "== functional tests against the ARM programs ($BUILD)"
  in_root env ZS_BUILD_DIR="$BUILD" /usr/bin/python3 -m pytest -q -p no:cacheprovider --timeout=1800 \
    "$SRC/tests/functional" || status=1
fi
if [ "$BUNDLE_TEST" = 1 ]; then
  echo "== self-contained bundle ($BUILD/bundle)"
  rm -rf "$BUILD/bundle"
  in_root "$SRC/scripts/make_install_dir.sh" --build "$BUILD" --out "$BUILD/bundle" --bundle
  tar -C "$BUILD" -czf "$BUILD/bundle.tar.gz" bundle
  echo "cross_armv6: bundle $(du -sb "$BUILD/bundle" | cut -f1) bytes in $(find "$BUILD/bundle" -type f | wc -l) files," \
    "$(stat -c %s "$BUILD/bundle.tar.gz") bytes as tar.gz"
  empty=$(mktemp -d)
  ZS_BUILD_DIR="$BUILD" ZS_BUNDLE=1 QEMU_LD_PREFIX="$empty" \
    ZS_MAKE_INSTALL_DIR="$SRC/scripts/cross_armv6.sh --root $ROOT --build $BUILD --run $SRC/scripts/make_install_dir.sh" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider --timeout=1800 "$SRC/tests/functional/test_update_cycle.py" || status=1
  rmdir "$empty"
  echo "== the bundle's installer on a booted armhf system (hard-float, as Raspberry Pi OS)"
  ZS_BOOTED_TESTS=1 ZS_ARM_BUNDLE="$BUILD/bundle.tar.gz" scripts/make_boot_root.sh --arch armhf --run \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider --timeout=1800 "$SRC/tests/functional/test_package_booted.py" \
    -k armhf || status=1
fi
exit $status
