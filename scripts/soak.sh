#!/usr/bin/env bash
# Soak run of the worker against the local service (loopback only), with its footprint sampled
# every 30 s and the slopes per hour printed at the end (bench/soak/soak.py).
#   scripts/soak.sh HOURS [soak.py options]    e.g. scripts/soak.sh 2, or 0.17 for 10 minutes
#   scripts/soak.sh --short [soak.py options]  the 10-minute form, before a release
#   scripts/soak.sh 2 --pace 10                months in hours: frames, outages and tunnel clients
#                                              10 times as often (20 hours of activity)
# Uses build/bin/zindorstationworker (or $ZS_BUILD_DIR/bin). Output: a folder under /tmp (or
# --out DIR) with samples.csv, footprint.png, worker.log, run.json and report.txt, whose slopes
# are per hour and per hour of activity. Not part of .ci/run.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ]; then
  sed -n '2,10p' "$0" >&2
  exit 2
fi
case "$1" in
  --short) length=(--minutes 10) ;;
  -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
  *) length=(--hours "$1") ;;
esac
shift

scripts/setup.sh --soak-packages
exec /usr/bin/python3 bench/soak/soak.py "${length[@]}" "$@"
