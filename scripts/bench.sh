#!/usr/bin/env bash
# Runs every benchmark on a Release build and prints one table: figure, ours, anchor and their
# ratio, each as min / median / max over the rounds (ours and its anchor take turns within each
# round, so a change in the machine's load falls on both). Then the fleet figures.
#   scripts/bench.sh [--rounds N] [--no-fleet] [--no-build] [--only LIST]
# --rounds N: at least 5, by default 15 (fewer cannot tell a few per cent from the noise).
# --only LIST: a comma-separated choice of upload, jpeg, tunnel, idle (worker and runner), frames
# (CPU per frame beside a shell loop of curl -F) and size (the stripped programs) instead of all
# of them; the fleet runs only without --only.
# Environment: ZS_BENCH_BUILD_DIR (default build-release; configured and built when missing or
# stale unless --no-build), JOBS (build jobs, default: the number of cores).
# Everything runs on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=15
FLEET=1
BUILD=1
ONLY=upload,jpeg,tunnel,idle,frames,size
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) ROUNDS="$2"; shift 2 ;;
    --no-fleet) FLEET=0; shift ;;
    --no-build) BUILD=0; shift ;;
    --only) ONLY="$2"; FLEET=0; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--no-fleet] [--no-build] [--only LIST]" >&2; exit 2 ;;
  esac
done
want() { case ",$ONLY," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }
for part in ${ONLY//,/ }; do
  case "$part" in upload|jpeg|tunnel|idle|frames|size) ;; *) echo "bench: unknown part $part" >&2; exit 2 ;; esac
done
[ "$ROUNDS" -ge 5 ] || { echo "bench: at least 5 rounds" >&2; exit 2; }

DIR="${ZS_BENCH_BUILD_DIR:-build-release}"
if [ "$BUILD" = 1 ]; then
  TEST_KEY=$(cat tools/devservice/testkeys/update_ed25519_public.hex)
  cmake -S . -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZS_UPDATE_PUBLIC_KEY="$TEST_KEY" >/dev/null
  cmake --build "$DIR" -j "${JOBS:-$(nproc)}" --target zindorstationworker zindorstation bench_upload \
    bench_jpeg bench_tunnel bench_https_minimal bench_supervisor_minimal >/dev/null
fi
BIN="$DIR/bin"
ROWS=$(mktemp)
trap 'rm -f "$ROWS" "$ROWS.strip"' EXIT

echo "bench: $(nproc) cores, load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
! want upload || "$BIN/bench_upload" "$ROUNDS" 9 | tee -a "$ROWS" | grep -v '^ROW' || true
! want jpeg || "$BIN/bench_jpeg" "$ROUNDS" 9 | tee -a "$ROWS" | grep -v '^ROW' || true
! want tunnel || "$BIN/bench_tunnel" "$ROUNDS" 100 | tee -a "$ROWS" | grep -v '^ROW' || true
if want idle; then
  ZS_BUILD_DIR="$PWD/$DIR" /usr/bin/python3 bench/fleet/fleet.py --idle --rounds "$ROUNDS" --settle 120 |
    tee -a "$ROWS" | grep -v '^ROW' || true
fi
if want frames; then
  ZS_BUILD_DIR="$PWD/$DIR" /usr/bin/python3 bench/fleet/frames.py --rounds "$ROUNDS" |
    tee -a "$ROWS" | grep -v '^ROW' || true
fi
if want size; then
  for program in zindorstationworker:worker zindorstation:runner; do
    strip -o "$ROWS.strip" "$BIN/${program%%:*}"
    printf 'ROW\tstripped %s\tMB\t%s\t-\n' "${program#*:}" \
      "$(stat -c %s "$ROWS.strip" | awk '{printf "%.2f", $1 / 1e6}')" >>"$ROWS"
  done
fi
echo "bench: load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

/usr/bin/python3 - "$ROWS" "$ROUNDS" <<'EOF'
import re, statistics, sys

rows, order = {}, []
for line in open(sys.argv[1]):
    if not line.startswith("ROW\t"):
        continue
    _, figure, unit, ours, anchor = line.rstrip("\n").split("\t")
    if figure not in rows:
        rows[figure] = (unit, [], [])
        order.append(figure)
    rows[figure][1].append(float(ours))
    rows[figure][2].append(None if anchor == "-" else float(anchor))

# The goals: time and memory ratios at most, throughput ratios at least (the figure's start, or
# for the tunnel the whole figure). The tunnel's 8 clients beside 8 relay connections have none:
# one WebSocket runs on one core.
GOALS = [("frame upload", "<= 1.03"), ("YUYV", "<= 1.05"), ("worker idle resident", "<= 1.25"),
         ("worker idle anonymous", "ours <= 2 MB"), ("runner idle resident", "ours <= 2 MB"),
         ("stripped worker", "<= 2.5 MB"), ("CPU per 1000 frames, 38 KB", "<= 0.15")]
TUNNEL_GOALS = [
    (r"tunnel to device, 1 connection \(vs TLS relay, 64 KB blocks\)", ">= 0.85"),
    (r"tunnel from device, 1 connection \(vs TLS relay, 64 KB blocks\)", ">= 1.0"),
    (r"tunnel (to|from) device, 1 connection, CPU per byte \(vs TLS relay, 64 KB blocks\)", "<= 1.2"),
    (r"tunnel (to|from) device, 8 connections \(vs TLS relay, \d+ KB blocks\)", ">= 1.0"),
]

def goal(figure):
    for prefix, g in GOALS:
        if figure.startswith(prefix):
            return g
    for pattern, g in TUNNEL_GOALS:
        if re.fullmatch(pattern, figure):
            return g
    return ""

def three(v, fmt):
    return "/".join(fmt % x for x in (min(v), statistics.median(v), max(v)))

head = ("figure", "unit", "ours (min/med/max)", "anchor (min/med/max)", "ratio (min/med/max)", "goal")
lines = []
for f in order:
    unit, ours, anchor = rows[f]
    fmt = "%.3f" if max(ours) < 100 else "%.1f"
    if all(a is None for a in anchor):
        lines.append((f, unit, three(ours, fmt), "-", "-", goal(f)))
        continue
    ratios = [o / a for o, a in zip(ours, anchor) if a]
    lines.append((f, unit, three(ours, fmt), three([a for a in anchor if a is not None], fmt),
                  three(ratios, "%.3f"), goal(f)))
w = [max(len(r[i]) for r in lines + [head]) for i in range(len(head))]
for r in [head] + lines:
    print(" | ".join(c.ljust(w[i]) for i, c in enumerate(r)))
print("(%s rounds; ratio = ours / anchor per round)" % sys.argv[2])
EOF

if [ "$FLEET" = 1 ]; then
  echo
  echo "fleet (per-worker figures should stay flat in N):"
  ZS_BUILD_DIR="$PWD/$DIR" /usr/bin/python3 bench/fleet/fleet.py --counts 10,100,500
fi
