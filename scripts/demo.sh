#!/usr/bin/env bash
# The station's main job on this machine: installs what it needs and builds the worker (nothing
# else: scripts/test.sh builds the rest), starts the local cloud service (pairing approved
# automatically, demo station configuration) and the worker against it, so the device can be seen
# pairing, pinging and uploading frames. Ctrl-C stops both.
#
#   scripts/demo.sh               run until Ctrl-C
#   scripts/demo.sh --seconds 60  run for 60 seconds
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_TO_RUN=0
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) SECONDS_TO_RUN="${2:?--seconds needs a number}"; shift 2 ;;
    --seconds=*) SECONDS_TO_RUN="${1#--seconds=}"; shift ;;
    *) echo "usage: $0 [--seconds N]" >&2; exit 2 ;;
  esac
done

scripts/setup.sh --demo

DEMO="$PWD/demo-data"
mkdir -p "$DEMO/service" "$DEMO/pd"

SVC_PID=""
WORKER_PID=""
PROBE_PID=""
# Ctrl-C reaches the worker from the terminal as well and it stops on its own; a worker that was
# not told (the end of --seconds, a signal to this script alone) gets a TERM here.
cleanup() {
  local signalled=$1
  trap - INT TERM EXIT
  if [ -n "$WORKER_PID" ]; then
    if [ "$signalled" = INT ]; then
      for _ in $(seq 50); do kill -0 "$WORKER_PID" 2>/dev/null || break; sleep 0.1; done
    fi
    kill -TERM "$WORKER_PID" 2>/dev/null || true
    wait "$WORKER_PID" 2>/dev/null || true
  fi
  [ -n "$SVC_PID" ] && kill -TERM "$SVC_PID" 2>/dev/null && wait "$SVC_PID" 2>/dev/null || true
  [ -n "$PROBE_PID" ] && kill -TERM "$PROBE_PID" 2>/dev/null || true
  exit 0
}
trap 'cleanup INT' INT
trap 'cleanup TERM' TERM
trap 'cleanup EXIT' EXIT

# The local service prints one JSON line with its addresses once it listens.
exec 3< <(/usr/bin/python3 tools/devservice/devservice.py --data "$DEMO/service" --demo 2>"$DEMO/service.log")
SVC_PID=$!
read -r INFO <&3
field() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$INFO" "$1"; }
API="$(field api)"
STREAMS="$(field streams)"
CA="$(field ca)"
ADMIN="$(field admin)"
echo "Local service: API $API, streams $STREAMS"
echo "Admin page (devices, pairings, frames): $ADMIN/"
echo "The station's state: build/bin/zindorstationworker --status --pd=$DEMO/pd"

# A loopback listener stands in for the connectivity probe's targets.
# It ignores Ctrl-C (no traceback on the terminal) and ends with the TERM of cleanup.
exec 4< <(/usr/bin/python3 -c '
import signal, socket, sys
signal.signal(signal.SIGINT, signal.SIG_IGN)
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept(); c.close()
')
PROBE_PID=$!
read -r PROBE_PORT <&4

env ZS_API_URL="$API" ZS_STREAMS_URL="$STREAMS" SSL_CERT_FILE="$CA" \
  ZS_PROBE_ADDRESS="127.0.0.1:$PROBE_PORT" ZS_PROBE_FALLBACK_ADDRESS="127.0.0.1:$PROBE_PORT" \
  build/bin/zindorstationworker --pd="$DEMO/pd" &
WORKER_PID=$!

if [ "$SECONDS_TO_RUN" -gt 0 ]; then
  sleep "$SECONDS_TO_RUN"
  cleanup TERM
else
  wait "$WORKER_PID" || true
fi
