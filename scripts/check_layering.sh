#!/usr/bin/env bash
# Checks that every #include "folder/..." of the sources and the unit tests runs down the layering
# drawn in README.md ("Layering"), never back up:
#
#   tutil -> appidentity -> zindor-apis-v2 -> capture, proxy -> zddriver -> zsw
#   tutil -> settings -> update -> zddriver
#   tutil, appidentity -> zsr (the runner)
#
# A folder may include itself and the folders listed for it below; a unit test folder
# (tests/unit/<folder>) what its folder may, plus the shared test helpers (support/). Prints
# file:line for each include against the layering and exits non-zero when there is one.
# The build settings header (appidentity/build_settings.hpp) is generated configuration, no code,
# and may be included from everywhere.
#
# The driver and the update are handed the worker's settings (settings::WorkerSettings) when they
# are built: no file of zddriver/ or update/ reads them from a process-wide accessor (the worker's
# old global G()), which would let them change behind the owner's back.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A ALLOWED=(
  [tutil]=""
  [appidentity]="tutil"
  [zindor-apis-v2]="tutil appidentity"
  [settings]="tutil"
  [capture]="tutil appidentity zindor-apis-v2"
  [proxy]="tutil appidentity zindor-apis-v2"
  [update]="tutil appidentity settings"
  [zddriver]="tutil appidentity zindor-apis-v2 settings capture proxy update"
  [zsw]="tutil appidentity zindor-apis-v2 settings capture proxy update zddriver"
  [zsr]="tutil appidentity"
)
# Source folder of each layer.
declare -A FOLDER=(
  [tutil]=tutil
  [appidentity]=appidentity
  [zindor-apis-v2]=zindor-apis-v2
  [settings]=zindor-station-worker/settings
  [capture]=zindor-station-worker/capture
  [proxy]=zindor-station-worker/proxy
  [update]=zindor-station-worker/update
  [zddriver]=zindor-station-worker/zddriver
  [zsw]=zindor-station-worker/zsw
  [zsr]=zindor-station-runner
)
# Unit test folder of each layer (the runner's tests are named after its folder).
declare -A TESTS=(
  [zsr]=tests/unit/zindor-station-runner
)

bad=0
check() {  # check <layer> <directory> <extra allowed...>
  local layer=$1 dir=$2
  shift 2
  [ -d "$dir" ] || return 0
  local allowed=" $layer ${ALLOWED[$layer]} $* "
  local file line text target
  while IFS=: read -r file line text; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"$text")
    [ "$target" = "appidentity/build_settings.hpp" ] && continue
    case "$target" in */*) ;; *) continue ;; esac  # a file of the same folder
    local top=${target%%/*}
    [ -n "${ALLOWED[$top]+x}" ] || continue          # not one of the project's folders
    if [[ "$allowed" != *" $top "* ]]; then
      echo "$file:$line: $layer must not include $target (allowed: $(echo $allowed))"
      bad=1
    fi
  done < <(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$dir" || true)
}

# The runner's own folder holds its entry point beside zsr/.
for layer in "${!FOLDER[@]}"; do
  check "$layer" "${FOLDER[$layer]}"
  check "$layer" "${TESTS[$layer]:-tests/unit/$layer}" support
done

for dir in zindor-station-worker/zddriver zindor-station-worker/update; do
  while IFS=: read -r file line _; do
    echo "$file:$line: reads the worker's settings global; take them from the settings handed in"
    bad=1
  done < <(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' '(^|[^[:alnum:]_])G[[:space:]]*\(\)' "$dir" || true)
done

if [ "$bad" -ne 0 ]; then
  echo "check_layering: includes or settings reads run against the layering (README.md, \"Layering\")" >&2
  exit 1
fi
echo "check_layering: all includes follow the layering; no settings global is read"
