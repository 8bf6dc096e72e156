#!/usr/bin/env bash
# The whole test suite: checks that the includes follow the layering, installs what is missing,
# builds the normal and the sanitizer configuration, runs the unit tests of both, runs each fuzz
# target a few seconds on its seed corpus, then the functional tests against the local cloud
# service.
#
#   scripts/test.sh --armv6   instead: the ARMv6 build and its unit tests under qemu
#                             (scripts/cross_armv6.sh; makes the build root the first time)
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== include layering"
scripts/check_layering.sh
# No __pycache__ in the checkout from pytest or the tools it starts.
export PYTHONDONTWRITEBYTECODE=1
if [ "${1:-}" = "--armv6" ]; then
  shift
  scripts/setup.sh --packages
  exec scripts/cross_armv6.sh "$@"
fi
scripts/setup.sh --sanitize
JOBS=$(nproc)
echo "== unit tests (build/)"
ctest --test-dir build -L unit --output-on-failure -j "$JOBS"
echo "== unit tests, sanitizer build (build-asan/)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j "$JOBS"
echo "== fuzz targets, regression on the seed corpora (build-fuzz/)"
scripts/fuzz.sh --regress
if compgen -G "tests/functional/test_*.py" > /dev/null; then
  echo "== functional tests"
  ZS_BUILD_DIR="$PWD/build" /usr/bin/python3 -m pytest -q -p no:cacheprovider --timeout=1800 tests/functional
fi
