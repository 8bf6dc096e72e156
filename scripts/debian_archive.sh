# Shell functions for the scripts that make Debian 12 roots with mmdebstrap (scripts/cross_armv6.sh,
# scripts/make_boot_root.sh); sourced, bash.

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
