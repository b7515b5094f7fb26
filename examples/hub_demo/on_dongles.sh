#!/usr/bin/env bash
# The demo through our own BLE host: serves the scenario's sensors behind simulated USB dongles
# (biolane_sim_dongles) and runs hub_demo on them through the worker's dongle back end.
#   on_dongles.sh <directory of hub_demo and biolane_sim_dongles> <scenario.json> [seconds]
set -euo pipefail
bin=$1 scenario=$2 seconds=${3:-5}
# Short: a socket's path holds at most 107 bytes. The sockets have a directory of their own, which the
# worker takes for its USB bus.
base=$(mktemp -d)
rack=
stop_rack() {
  if [ -n "$rack" ]; then
    kill -TERM "$rack" 2>/dev/null || true
    wait "$rack" 2>/dev/null || true
  fi
  rm -rf "$base"
}
trap stop_rack EXIT
"$bin/biolane_sim_dongles" "$scenario" "$base/usb" >"$base/rack.log" 2>&1 &
rack=$!
# Its first line says every dongle listens; it starts within seconds even on a loaded machine.
for _ in $(seq 300); do
  grep -q '^serving' "$base/rack.log" && break
  kill -0 "$rack" 2>/dev/null || break
  sleep 0.1
done
if ! grep '^serving' "$base/rack.log"; then
  echo "the simulated dongles did not start:" >&2
  cat "$base/rack.log" >&2
  exit 1
fi
"$bin/hub_demo" --dongles "$base/usb" "$seconds"
