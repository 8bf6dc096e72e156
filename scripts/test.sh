#!/usr/bin/env bash
# The whole test suite: checks that the includes follow the layering, installs what is missing,
# checks the format of the lines a change touches (scripts/check_format.sh), builds the normal
# configuration and runs its unit tests, then the functional tests against the local cloud
# service, then the unit tests of the sanitizer configuration and each fuzz target a few seconds
# on its seed corpus.
#
# The functional tests spend most of their time waiting on the real worker's cycles, retries and
# outages, so they run (in parallel, pytest-xdist) while the sanitizer and fuzz builds compile in
# the background at the lowest priority; that build's output follows the functional tests.
#
#   scripts/test.sh --armv6   instead: the ARMv6 build and its unit tests under qemu
#                             (scripts/cross_armv6.sh; makes the build root the first time)
#
#   ZS_FUNCTIONAL_JOBS=N      functional tests in N parallel processes (default: the number of
#                             processors, at least 2 and at most 4)
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== include layering"
scripts/check_layering.sh
scripts/setup.sh --packages
echo "== format of the changed lines"
scripts/check_format.sh
# No __pycache__ in the checkout from pytest or the tools it starts.
export PYTHONDONTWRITEBYTECODE=1
if [ "${1:-}" = "--armv6" ]; then
  shift
  exec scripts/cross_armv6.sh "$@"
fi
scripts/setup.sh
JOBS=$(nproc)
echo "== unit tests (build/)"
ctest --test-dir build -L unit --output-on-failure -j "$JOBS"

# Only build-asan/ and build-fuzz/ are built in the background: the functional tests use build/
# (the update cycle test builds its second version there).
BACKGROUND_LOG=$(mktemp)
BACKGROUND_PID=""
stop_background() {
  if [ -n "$BACKGROUND_PID" ] && kill -0 "$BACKGROUND_PID" 2> /dev/null; then
    kill -TERM -- "-$BACKGROUND_PID" 2> /dev/null || true
    wait "$BACKGROUND_PID" 2> /dev/null || true
  fi
  rm -f "$BACKGROUND_LOG"
}
trap stop_background EXIT
echo "== sanitizer build (build-asan/) and fuzz build (build-fuzz/), in the background (output: $BACKGROUND_LOG)"
set -m  # a process group of its own, so that an early end stops every compiler of it
nice -n 19 bash -c 'scripts/setup.sh --sanitize-only && scripts/fuzz.sh --build' > "$BACKGROUND_LOG" 2>&1 &
BACKGROUND_PID=$!
set +m

if compgen -G "tests/functional/test_*.py" > /dev/null; then
  echo "== functional tests"
  # They mostly wait, so more processes than processors pay; beyond four the minutes-long tests
  # (started first) decide the time alone.
  FUNCTIONAL_JOBS=${ZS_FUNCTIONAL_JOBS:-$(( JOBS < 2 ? 2 : (JOBS > 4 ? 4 : JOBS) ))}
  ZS_BUILD_DIR="$PWD/build" /usr/bin/python3 -m pytest -q -p no:cacheprovider --timeout=1800 \
    -n "$FUNCTIONAL_JOBS" --dist loadgroup --durations=15 tests/functional
fi

status=0
wait "$BACKGROUND_PID" || status=$?
BACKGROUND_PID=""
echo "== sanitizer build (build-asan/) and fuzz build (build-fuzz/): output"
cat "$BACKGROUND_LOG"
[ "$status" -eq 0 ] || { echo "test: the sanitizer or fuzz build failed (status $status)"; exit "$status"; }

echo "== unit tests, sanitizer build (build-asan/)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j "$JOBS"
echo "== fuzz targets, regression on the seed corpora (build-fuzz/)"
scripts/fuzz.sh --regress
