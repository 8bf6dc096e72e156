#!/usr/bin/env bash
# Installs every Debian package the project needs (only what is missing), then configures and
# builds the project into build/ (and, with --sanitize, the sanitizer build into build-asan/).
#   scripts/setup.sh              packages + build/
#   scripts/setup.sh --sanitize   packages + build/ + build-asan/
#   scripts/setup.sh --sanitize-only   packages + build-asan/ only (scripts/test.sh, while the
#                                      functional tests use build/)
#   scripts/setup.sh --packages   packages only
#   scripts/setup.sh --demo       only the packages the demo needs, and only the worker in build/
#                                 (scripts/demo.sh; build/ is configured as for the tests)
#   scripts/setup.sh --soak-packages   only the soak run's own packages (scripts/soak.sh), no build
#   scripts/setup.sh --tsan       packages + build/ + the ThreadSanitizer build build-tsan/
#   scripts/setup.sh --fuzz-packages   packages + clang 16 for the fuzz targets (scripts/fuzz.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

# What the worker's build and the local service need (the demo installs only these).
DEMO_PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config ca-certificates
  libcurl4-openssl-dev libboost1.81-dev libssl-dev openssl libjemalloc-dev
  nlohmann-json3-dev libturbojpeg0-dev libjpeg62-turbo-dev libzip-dev libfmt-dev
  libgtest-dev libgmock-dev linux-libc-dev
  python3 python3-aiohttp python3-cryptography
)
PACKAGES=(
  "${DEMO_PACKAGES[@]}" git zip unzip
  python3-pytest python3-pytest-timeout python3-pytest-xdist
  gphoto2 procps socat
  mmdebstrap qemu-user-static systemd-container
  help2man lintian
  clang-format
)
[ "${1:-}" = "--demo" ] && PACKAGES=("${DEMO_PACKAGES[@]}")
# Only the soak run needs these (its plot); the build and the tests do not.
SOAK_PACKAGES=(gnuplot-nox)
[ "${1:-}" = "--soak-packages" ] && PACKAGES=("${SOAK_PACKAGES[@]}")
# Only the fuzz targets need these (Debian's clang 14 cannot compile the project).
FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev)
[ "${1:-}" = "--fuzz-packages" ] && PACKAGES+=("${FUZZ_PACKAGES[@]}")

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi

case "${1:-}" in --packages|--soak-packages|--fuzz-packages) exit 0 ;; esac

JOBS=$(nproc)
# Test and demo builds trust the local service's test key for update archives; a deployment
# build passes its own -DZS_UPDATE_PUBLIC_KEY.
TEST_KEY=$(cat tools/devservice/testkeys/update_ed25519_public.hex)
if [ "${1:-}" != "--sanitize-only" ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZS_UPDATE_PUBLIC_KEY="$TEST_KEY"
  if [ "${1:-}" = "--demo" ]; then
    cmake --build build -j "$JOBS" --target zindorstationworker
    exit 0
  fi
  cmake --build build -j "$JOBS"
fi
if [ "${1:-}" = "--sanitize" ] || [ "${1:-}" = "--sanitize-only" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZS_SANITIZE=ON -DZS_UPDATE_PUBLIC_KEY="$TEST_KEY"
  cmake --build build-asan -j "$JOBS"
fi
if [ "${1:-}" = "--tsan" ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZS_SANITIZE=thread -DZS_UPDATE_PUBLIC_KEY="$TEST_KEY"
  cmake --build build-tsan -j "$JOBS"
fi
