#!/bin/sh
# Installs this self-contained Zindor station bundle as the systemd service zindorstation, the
# same way the Debian package does: programs in /opt/zindorstation, data in
# /var/lib/zindorstation, the system user zindorstation (groups video and plugdev).
#
#   sudo ./install.sh              install, or upgrade an installed station (its data stays)
#   sudo ./install.sh --uninstall  stop and remove the service and /opt/zindorstation; the data
#                                  folder and the user stay
#
# A station that updated itself to a version newer than this bundle keeps running that version.
set -e
VERSION=@VERSION@
UNIT=/etc/systemd/system/zindorstation.service

#STATION_SETUP#

here=$(cd "$(dirname "$0")" && pwd -P)
vdir=v/$(printf '%s' "$VERSION" | tr . _)
systemd=0
[ -d /run/systemd/system ] && systemd=1

[ "$(id -u)" -eq 0 ] || { echo "install.sh: run it as root (sudo ./install.sh)" >&2; exit 1; }
if dpkg-query --show --showformat='${Status}' zindorstation 2> /dev/null | grep -q "install ok installed"; then
  echo "install.sh: the Debian package zindorstation is installed; upgrade it with its package instead" >&2
  exit 1
fi

case "${1:-}" in
  --uninstall)
    if [ "$systemd" = 1 ]; then
      systemctl disable --now zindorstation.service > /dev/null 2>&1 || true
    fi
    rm -f "$UNIT"
    [ "$systemd" = 1 ] && systemctl daemon-reload
    rm -rf "$ZS_INSTALL"
    echo "install.sh: removed the station; kept its data in $ZS_DATA and the user $ZS_USER"
    exit 0
    ;;
  "") ;;
  *) echo "install.sh: unknown argument $1 (use --uninstall to remove the station)" >&2; exit 2 ;;
esac

[ -x "$here/$vdir/zindorstationworker" ] || { echo "install.sh: $here/$vdir is not a complete bundle" >&2; exit 1; }
if [ "$systemd" = 1 ]; then
  systemctl stop zindorstation.service > /dev/null 2>&1 || true
fi
# The version folder is copied under a temporary name and renamed, so that a half copy is never
# taken for a version; the files are root's, as a package's would be.
mkdir -p "$ZS_INSTALL/v"
rm -rf "$ZS_INSTALL/$vdir.install-tmp"
cp -R "$here/$vdir" "$ZS_INSTALL/$vdir.install-tmp"
chown -R root:root "$ZS_INSTALL/$vdir.install-tmp"
rm -rf "$ZS_INSTALL/$vdir"
mv "$ZS_INSTALL/$vdir.install-tmp" "$ZS_INSTALL/$vdir"
cp "$here/zindorstation" "$ZS_INSTALL/zindorstation.install-tmp"
chown root:root "$ZS_INSTALL/zindorstation.install-tmp"
chmod 0755 "$ZS_INSTALL/zindorstation.install-tmp"
mv -f "$ZS_INSTALL/zindorstation.install-tmp" "$ZS_INSTALL/zindorstation"
rm -f "$ZS_INSTALL/zindorstation.bak"

zs_make_user_and_folders
zs_take_over "$VERSION"
install -m 0644 "$here/zindorstation.service" "$UNIT"
if [ "$systemd" = 1 ]; then
  systemctl daemon-reload
  systemctl enable zindorstation.service > /dev/null 2>&1
  systemctl restart zindorstation.service
  echo "install.sh: station $VERSION installed and started (log: journalctl -u zindorstation)"
else
  echo "install.sh: station $VERSION installed; systemd does not run here, so start it as the unit"
  echo "  $UNIT does"
fi
