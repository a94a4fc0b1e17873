#!/usr/bin/env bash
# Makes tests/data/md/mw_metal.lammpstrj and mw_metal.dcd: 800 steps of 0.01 ps of the mW-M system of
# mw.data in LAMMPS `metal` units, its box moved to be centred on the origin, a frame every 200 steps.
#   bash tests/support/make_md/run_mw_metal.sh [WORKDIR]
# Needs Debian's lammps package and the project's .venv (MDAnalysis writes the DCD file). About 10 s on 2 ranks.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tests=$(cd "$here/../.." && pwd)
python=${PYTHON:-$tests/../.venv/bin/python}
work=${1:-$(mktemp -d)}
out=${OUT:-$tests/data/md}
mkdir -p "$work"
work=$(cd "$work" && pwd)
(cd "$tests" && "$python" -m support.make_md.mw_metal potential "$work/mW-M_metal.sw")
cd "$work"
mpirun --allow-run-as-root --bind-to none -np 2 lmp -var sw "$work/mW-M_metal.sw" -var data "$tests/data/md/mw.data" \
  -var steps 800 -var every 200 -var name mw_metal -in "$here/mw_metal.lmp" -log run.log > /dev/null
cp mw_metal.lammpstrj "$out/"
cd "$tests"
"$python" -m support.make_md.mw_metal dcd "$work/mw_metal.lammpstrj" --out "$out"
