# Station set-up shared by the Debian package's postinst and the bundle's install.sh; both get
# this text inlined where their "#STATION_SETUP#" line stands (scripts/make_deb.sh,
# scripts/make_install_dir.sh). POSIX sh; needs adduser, awk and sed.
#
# The station runs as the system user zindorstation (groups video and plugdev: USB cameras and
# V4L2 devices) from /opt/zindorstation, with its data in /var/lib/zindorstation. It installs its
# own updates as version folders below /opt/zindorstation/v/ and names the one to run in the
# version directive /var/lib/zindorstation/config/zs.version.config.

ZS_USER=zindorstation
ZS_INSTALL=/opt/zindorstation
ZS_DATA=/var/lib/zindorstation

# The user, its groups and the folders it owns. The data folder is made first: adduser checks
# the home folder it is given. Only the folders the self-update writes into are the station's
# (the installation folder, where the runner upgrade swaps programs, and v/, where updates are
# unpacked); the installed files stay root's.
zs_make_user_and_folders() {
  mkdir -p "$ZS_DATA"
  if ! getent passwd "$ZS_USER" > /dev/null; then
    adduser --system --group --home "$ZS_DATA" --no-create-home --shell /usr/sbin/nologin \
      --gecos "Zindor station" "$ZS_USER"
  fi
  for g in video plugdev; do
    getent group "$g" > /dev/null || addgroup --system "$g"
    adduser "$ZS_USER" "$g" > /dev/null
  done
  chown "$ZS_USER:$ZS_USER" "$ZS_DATA"
  chmod 0750 "$ZS_DATA"
  mkdir -p "$ZS_INSTALL/v"
  chown "$ZS_USER:$ZS_USER" "$ZS_INSTALL" "$ZS_INSTALL/v"
}

# zs_version_cmp A B: prints -1, 0 or 1 in semantic-version order (major, minor, patch
# numerically; a pre-release below its release; build parts ignored).
zs_version_cmp() {
  a=${1%%+*}
  b=${2%%+*}
  ac=${a%%-*}
  bc=${b%%-*}
  ap=""
  bp=""
  [ "$ac" = "$a" ] || ap=${a#*-}
  [ "$bc" = "$b" ] || bp=${b#*-}
  r=$(printf '%s\n%s\n' "$ac" "$bc" | awk -F. '
    NR == 1 { for (i = 1; i <= 3; i++) x[i] = $i + 0 }
    NR == 2 {
      for (i = 1; i <= 3; i++) {
        if (x[i] < $i + 0) { print -1; exit }
        if (x[i] > $i + 0) { print 1; exit }
      }
      print 0
    }')
  if [ "$r" != 0 ]; then
    echo "$r"
  elif [ "$ap" = "$bp" ]; then
    echo 0
  elif [ -z "$ap" ]; then
    echo 1
  elif [ -z "$bp" ]; then
    echo -1
  elif [ "$(printf '%s\n%s\n' "$ap" "$bp" | LC_ALL=C sort | head -n 1)" = "$ap" ]; then
    echo -1
  else
    echo 1
  fi
}

# A version as the worker writes it: major.minor.patch, optionally with pre-release and build parts.
zs_is_version() {
  printf '%s\n' "$1" | grep -Eq '^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$'
}

# zs_json_text FILE KEY: the text value of KEY in the (one-line) version directive.
zs_json_text() {
  sed -n 's/.*"'"$2"'"[[:space:]]*:[[:space:]]*"\([^"\\]*\)".*/\1/p' "$1" | head -n 1
}

# zs_write_directive FILE VERSION: names VERSION in the directive, keeping the time of the last
# update check, written as the worker writes it (compact JSON, 0644, the station's file) under a
# temporary name and renamed into place.
zs_write_directive() {
  last=$(zs_json_text "$1" lastUpdateCheckAt)
  tmp="$1.setup-tmp"
  if [ -n "$last" ]; then
    printf '{"version":"%s","lastUpdateCheckAt":"%s"}' "$2" "$last" > "$tmp"
  else
    printf '{"version":"%s"}' "$2" > "$tmp"
  fi
  chmod 0644 "$tmp"
  chown "$ZS_USER:$ZS_USER" "$tmp"
  sync "$tmp" 2> /dev/null || true
  mv -f "$tmp" "$1"
  sync "$(dirname "$1")" 2> /dev/null || true
}

# zs_take_over VERSION: the installed version VERSION runs from now on, unless the station
# updated itself to a newer one that is still there: then the directive keeps naming that one.
# Version folders older than VERSION (self-installed updates it supersedes) are removed.
zs_take_over() {
  pkg=$1
  directive=$ZS_DATA/config/zs.version.config
  keep=""
  if [ -f "$directive" ]; then
    cur=$(zs_json_text "$directive" version)
    if [ -n "$cur" ] && zs_is_version "$cur" && [ "$(zs_version_cmp "$cur" "$pkg")" = 1 ] &&
      [ -x "$ZS_INSTALL/v/$(printf '%s' "$cur" | tr . _)/zindorstationworker" ]; then
      keep=$cur
      echo "zindorstation: keeping the self-installed version $cur (newer than $pkg)"
    elif [ "$cur" != "$pkg" ]; then
      [ -z "$cur" ] || echo "zindorstation: version $pkg takes over from $cur"
      zs_write_directive "$directive" "$pkg"
    fi
  fi
  for d in "$ZS_INSTALL"/v/*; do
    [ -d "$d" ] || continue
    name=${d##*/}
    # Only folders named like a plain version (1_0_821): others are nobody's to remove here.
    printf '%s\n' "$name" | grep -Eq '^[0-9]+_[0-9]+_[0-9]+$' || continue
    v=$(printf '%s' "$name" | tr _ .)
    [ "$v" != "$keep" ] || continue
    if [ "$(zs_version_cmp "$v" "$pkg")" = -1 ]; then
      echo "zindorstation: removing the superseded version folder $d"
      rm -rf "$d"
    fi
  done
}
