#!/usr/bin/env bash
# A Debian 12 system that boots with systemd under systemd-nspawn: the booted package test
# (tests/functional/test_package_booted.py) installs the station's Debian package and its bundle
# in a throw-away overlay of it.
#
#   scripts/make_boot_root.sh [--arch armhf] [--root DIR] [--run COMMAND [ARGS...]]
#
# Made once with mmdebstrap from the mirror apt uses here (bookworm + bookworm-updates): systemd,
# dbus and adduser, and for this machine's architecture also the runtime libraries the station's
# package depends on, so that dpkg -i needs no network inside. DIR: ZS_BOOT_ROOT, default
# /var/cache/zindorstation-boot-root (with -armhf after it for --arch armhf). A root made before a package
# joined the list gets it added. Prints the root's path (before the output of --run's command).
#
# --arch armhf: a hard-float ARM userland, as Raspberry Pi OS is, run under qemu-user (Debian armhf
# needs ARMv7: a Cortex-A7). While the script runs, a binfmt_misc entry for hard-float ARM
# programs makes them run under qemu-arm-static; a copy of qemu-arm-static in the root's /usr/bin
# serves the emulators that are started by name inside (the arm1176 entry of
# scripts/cross_armv6.sh, for the station's armel programs). --run COMMAND runs COMMAND on this
# machine with that entry, e.g. the booted test of the ARM bundle (scripts/cross_armv6.sh --bundle).
# Needs root, mmdebstrap and, for armhf, qemu-user-static (scripts/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
HOST_ARCH=$(dpkg --print-architecture)
ARCH=$HOST_ARCH
ROOT=""
RUN=0
while [ $# -gt 0 ] && [ "$RUN" = 0 ]; do
  case "$1" in
    --arch) ARCH=$2; shift 2 ;;
    --root) ROOT=$2; shift 2 ;;
    --run) RUN=1; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "make_boot_root: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "make_boot_root: needs root (mmdebstrap, binfmt_misc)" >&2; exit 1; }
[ "$RUN" = 0 ] || [ $# -gt 0 ] || { echo "make_boot_root: --run needs a command" >&2; exit 2; }
case "$ARCH" in
  "$HOST_ARCH") ROOT=${ROOT:-${ZS_BOOT_ROOT:-/var/cache/zindorstation-boot-root}} ;;
  armhf) ROOT=${ROOT:-${ZS_BOOT_ROOT:-/var/cache/zindorstation-boot-root}-armhf} ;;
  *) echo "make_boot_root: no emulation here for $ARCH (this machine's architecture, or armhf)" >&2; exit 2 ;;
esac

# debian_mirror, root_hosts, binfmt_add, qemu_cpu_interpreter
. "$SRC/scripts/root_tools.sh"

# One maker at a time (parallel tests, other checkouts on this machine); the others wait and
# then find the root made.
mkdir -p "$(dirname "$ROOT")"
exec 9> "$ROOT.lock"
flock 9

PACKAGES=(systemd systemd-sysv dbus adduser procps)
if [ "$ARCH" = "$HOST_ARCH" ]; then
  # what dpkg-shlibdeps finds for the station's programs (a bundle brings its own)
  PACKAGES+=(libcurl4 libssl3 libfmt9 libjemalloc2 libjpeg62-turbo libturbojpeg0 libzip4)
else
  QEMU=/usr/bin/qemu-arm-static
  [ -x "$QEMU" ] || { echo "make_boot_root: $QEMU missing (scripts/setup.sh installs qemu-user-static)" >&2; exit 1; }
  # An ARMv7 CPU with the hard-float ABI's VFP, whatever QEMU_CPU the starting program had (the
  # station's armel programs run as an arm1176 and start the bundle's /bin/sh launchers).
  qemu_cpu_interpreter "$ROOT.qemu-cortex-a7" cortex-a7
  binfmt_add "zs-boot-root-armhf-$$" "$ARMHF_ELF_MAGIC" "$ARMHF_ELF_MASK" "$ROOT.qemu-cortex-a7"
  trap binfmt_remove_all EXIT
fi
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
else
  command -v mmdebstrap > /dev/null || { echo "make_boot_root: mmdebstrap missing (scripts/setup.sh installs it)" >&2; exit 1; }
  mirror=$(debian_mirror)
  echo "make_boot_root: making $ROOT ($ARCH) from $mirror (bookworm + bookworm-updates)" >&2
  rm -rf "$ROOT" "$ROOT.tmp"
  # check/qemu: mmdebstrap's own check runs arch-test's soft-float program, which the hard-float
  # entry leaves alone; the root's own programs are what must run.
  # The emulator is in the root before its first program runs (the entry's interpreter starts it
  # by its path there).
  hook=()
  [ -z "${QEMU:-}" ] || hook=(--setup-hook="mkdir -p \"\$1$(dirname "$QEMU")\" && install -m 0755 '$QEMU' \"\$1$QEMU\"")
  mmdebstrap --variant=apt --architectures="$ARCH" --skip=check/qemu --include="$(IFS=,; echo "${PACKAGES[*]}")" \
    ${hook[@]+"${hook[@]}"} bookworm "$ROOT.tmp" "deb $mirror bookworm main" "deb $mirror bookworm-updates main" >&2
  root_hosts "$ROOT.tmp"
  date -u +%Y-%m-%dT%H:%MZ > "$ROOT.tmp/$STAMP"
  mv "$ROOT.tmp" "$ROOT"
fi
exec 9>&-
echo "$ROOT"

if [ "$RUN" = 1 ]; then
  status=0
  "$@" || status=$?
  exit $status
fi
