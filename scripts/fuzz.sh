#!/usr/bin/env bash
# libFuzzer targets of tests/fuzz, built with clang 16 (AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/. Only the libraries the targets need are built.
#   scripts/fuzz.sh TARGET SECONDS      fuzzes one target that long: new inputs go to
#                                       build-fuzz/corpus/TARGET, crashes to build-fuzz/crashes/
#   scripts/fuzz.sh --regress [SECONDS] runs every target a few seconds (default 3) on its seed
#                                       corpus in tests/fuzz/corpus (scripts/test.sh does this)
#   scripts/fuzz.sh --build             builds the targets only
#   scripts/fuzz.sh --list              names the targets
set -euo pipefail
cd "$(dirname "$0")/.."

TARGETS=(fuzz_records fuzz_http_answer fuzz_tunnel_wire fuzz_time_texts fuzz_argv fuzz_update_archive fuzz_mjpeg)
BUILD=build-fuzz
# Limits of one run: a slow input or a large allocation counts as a finding.
LIMITS=(-timeout=60 -rss_limit_mb=2048 -malloc_limit_mb=1024)
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Stack traces with function names and lines when a symbolizer is installed.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer > /dev/null; then
  export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"
fi

usage() { sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }

build() {
  scripts/setup.sh --fuzz-packages
  if [ ! -f "$BUILD/build.ninja" ]; then
    CC=clang-16 CXX=clang++-16 cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZS_FUZZ=ON \
      -DZS_UPDATE_PUBLIC_KEY="$(cat tools/devservice/testkeys/update_ed25519_public.hex)"
  fi
  cmake --build "$BUILD" --target fuzz_targets -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
}

# Scratch space of the targets (the update archive reader writes files): in memory when /dev/shm
# is there, removed when the script ends.
scratch_dir() {
  SCRATCH=$(mktemp -d -p "$( [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")" zsfuzz.XXXXXX)
  trap 'rm -rf "$SCRATCH"' EXIT
  export TMPDIR="$SCRATCH"
}

known() {
  local t
  for t in "${TARGETS[@]}"; do [ "$t" = "$1" ] && return 0; done
  return 1
}

case "${1:-}" in
  --list) printf '%s\n' "${TARGETS[@]}" ;;
  --build) build ;;
  --regress)
    secs="${2:-3}"
    build
    scratch_dir
    for t in "${TARGETS[@]}"; do
      work=$(mktemp -d -p "${TMPDIR%/*}")
      echo "== $t (${secs} s on tests/fuzz/corpus/$t)"
      # New inputs go to the scratch folder first in the list, never into the repository.
      if ! "$BUILD/bin/$t" "${LIMITS[@]}" -max_total_time="$secs" -print_final_stats=0 \
          -artifact_prefix="$work/" "$work" "tests/fuzz/corpus/$t" > "$work/log" 2>&1; then
        cat "$work/log"
        echo "fuzz regression: $t failed; the input is in $work"
        exit 1
      fi
      grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log" || tail -1 "$work/log"
      rm -rf "$work"
    done
    ;;
  ""|-*) usage ;;
  *)
    t="$1"
    secs="${2:-}"
    known "$t" || { echo "unknown target $t (scripts/fuzz.sh --list)"; exit 2; }
    [[ "$secs" =~ ^[0-9]+$ ]] || usage
    build
    mkdir -p "$BUILD/corpus/$t" "$BUILD/crashes"
    scratch_dir
    "$BUILD/bin/$t" "${LIMITS[@]}" -max_total_time="$secs" -print_final_stats=1 \
      -artifact_prefix="$BUILD/crashes/$t-" "$BUILD/corpus/$t" "tests/fuzz/corpus/$t"
    ;;
esac
