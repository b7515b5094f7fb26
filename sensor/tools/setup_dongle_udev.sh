#!/bin/sh
# Lets the logged-in user open the kit's USB Bluetooth dongles: installs udev rules for the known
# dongle models (the seat's user through uaccess, and the plugdev group where there is one; never
# everybody) and reloads udev. Runs as root.
#
#   setup_dongle_udev.sh [RULES_DIR]
#
# With RULES_DIR the rules go there and udev is left alone (for trying them out).
# Exit status 0: the rules are in place.
set -eu

RULES_DIR=${1:-/etc/udev/rules.d}
# Before 73-seat-late.rules, which turns the uaccess tag into the user's access.
RULES_FILE="$RULES_DIR/70-biolane-usb-dongle.rules"
DONGLE_IDS="10d7:b008 10d7:b012 33fa:0001 33fa:0010 33fa:0012"

if [ ! -d "$RULES_DIR" ]; then
  echo "udev rules directory not found: $RULES_DIR" >&2
  exit 1
fi

group_clause=""
if getent group plugdev >/dev/null 2>&1; then
  group_clause=', GROUP="plugdev"'
fi

tmp=$(mktemp "$RULES_DIR/.70-biolane-usb-dongle.XXXXXX")
trap 'rm -f "$tmp"' EXIT
{
  echo "# USB Bluetooth dongles of the biosignal sensor kit, installed by setup_dongle_udev.sh"
  for id in $DONGLE_IDS; do
    printf 'SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="%s", ATTR{idProduct}=="%s", MODE="0660"%s, TAG+="uaccess"\n' \
      "${id%%:*}" "${id#*:}" "$group_clause"
  done
} >"$tmp"
chmod 0644 "$tmp"
mv -f "$tmp" "$RULES_FILE"
trap - EXIT
echo "installed $RULES_FILE"

if [ $# -eq 0 ]; then
  if ! command -v udevadm >/dev/null 2>&1; then
    echo "udevadm not found: replug the dongle for the rules to apply" >&2
    exit 1
  fi
  udevadm control --reload-rules
  udevadm trigger --subsystem-match=usb --action=change
  echo "udev rules reloaded"
fi
