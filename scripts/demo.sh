#!/usr/bin/env bash
# The station's main job on this machine: builds the programs and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build/bin/zindorstationworker --pd="$PWD/demo-data/pd"
build/bin/zindorstation --pd="$PWD/demo-data/pd"
