# Shell functions for the scripts that make Debian 12 roots with mmdebstrap and run ARM programs
# under qemu-user (scripts/cross_armv6.sh, scripts/make_boot_root.sh); sourced, bash.

# The Debian mirror apt is configured with on this machine (ZS_DEBIAN_MIRROR overrides it).
debian_mirror() {
  if [ -n "${ZS_DEBIAN_MIRROR:-}" ]; then echo "$ZS_DEBIAN_MIRROR"; return; fi
  local m=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    m=$(awk '/^URIs:/ {print $2}' /etc/apt/sources.list.d/debian.sources | grep -v -- -security | head -n1)
  fi
  if [ -z "$m" ] && [ -f /etc/apt/sources.list ]; then
    m=$(awk '$1 == "deb" && $3 !~ /security/ {print $2; exit}' /etc/apt/sources.list)
  fi
  echo "${m:-http://deb.debian.org/debian}"
}

# root_hosts ROOT: name resolution of localhost inside ROOT (mmdebstrap leaves /etc/hosts out;
# tests and the local service use "localhost").
root_hosts() {
  [ -s "$1/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' > "$1/etc/hosts"
}

# binfmt_misc magic and mask of 32-bit little-endian ARM executables (ELF class 1, data 1, machine
# 40; types EXEC and DYN), and of those with the hard-float ABI flag (e_flags bit 0x400: Debian
# armhf; armel programs and the small test programs of arch-test do not have it).
ARM_ELF_MAGIC='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00'
ARM_ELF_MASK='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
ARMHF_ELF_MAGIC=$ARM_ELF_MAGIC'\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x04\x00\x00'
ARMHF_ELF_MASK=$ARM_ELF_MASK'\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x04\x00\x00'

# binfmt_add NAME MAGIC MASK INTERPRETER: a binfmt_misc entry until binfmt_remove_all (binfmt_misc
# is mounted for it when it is not). The F flag opens the interpreter now, so that it also serves
# inside roots that do not have it. The entry added last is tried first.
BINFMT_DIR=/proc/sys/fs/binfmt_misc
BINFMT_MOUNTED=0
BINFMT_NAMES=()
binfmt_add() {
  if [ ! -e "$BINFMT_DIR/register" ]; then
    mount -t binfmt_misc binfmt_misc "$BINFMT_DIR"
    BINFMT_MOUNTED=1
  fi
  printf ':%s:M::%s:%s:%s:F\n' "$1" "$2" "$3" "$4" > "$BINFMT_DIR/register"
  BINFMT_NAMES+=("$1")
}
binfmt_remove_all() {
  local n
  for n in ${BINFMT_NAMES[@]+"${BINFMT_NAMES[@]}"}; do
    [ -e "$BINFMT_DIR/$n" ] && echo -1 > "$BINFMT_DIR/$n"
  done
  BINFMT_NAMES=()
  if [ "$BINFMT_MOUNTED" = 1 ] && [ "$(ls "$BINFMT_DIR" | grep -cv '^register$\|^status$')" = 0 ]; then
    umount "$BINFMT_DIR" || true
  fi
}

# qemu_cpu_interpreter FILE CPU: makes FILE (once), a binfmt interpreter that runs
# /usr/bin/qemu-arm-static with QEMU_CPU=CPU. A small static program: a script would be looked up
# by its path again, inside a root that may not have it, and the CPU must be set by each entry, as
# an emulated program hands its QEMU_CPU down to the programs it starts, whatever their ABI.
qemu_cpu_interpreter() {
  [ -x "$1" ] && return 0
  mkdir -p "$(dirname "$1")"
  cat > "$1.c" <<C
#include <stdlib.h>
#include <unistd.h>
/* binfmt_misc passes: this program, the ARM program's full path, its arguments. */
int main(int argc, char **argv) {
  (void)argc;
  setenv("QEMU_CPU", "$2", 1);
  argv[0] = "/usr/bin/qemu-arm-static";
  execv(argv[0], argv);
  return 127;
}
C
  gcc -static -O2 -o "$1.tmp" "$1.c" && mv "$1.tmp" "$1"
}
