#!/usr/bin/env bash
# Sets everything up (see setup.sh) and runs the main job: the analysis of the
# bundled sI methane hydrate frame, printed as a summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
echo
exec .venv/bin/zel-analyze data/sI_2x2x2_methane.gro "$@"
