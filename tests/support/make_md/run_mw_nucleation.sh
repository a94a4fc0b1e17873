#!/usr/bin/env bash
# Makes the ensemble of the nucleation example (tests/data/md/nucleation/): independent runs of 1000 mW waters
# quenched from 300 K to 180 K at 1 atm, each from its own velocities, analysed with zel-analyze --table:
#   bash tests/support/make_md/run_mw_nucleation.sh [WORKDIR]
# Needs Debian's lammps package and the project's .venv (zelcore, MDAnalysis). RUNS runs (default 8), at most
# JOBS at a time on one core each (default 4), of at most STEPS steps of 10 fs (default 600000: 6 ns), a frame
# every EVERY steps (default 1000: 10 ps); a run stops once its liquid has frozen (see mw_nucleate.lmp).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tests=$(cd "$here/../.." && pwd)
venv=${VENV:-$tests/../.venv}
work=${1:-$(mktemp -d)}
runs=${RUNS:-8}
jobs=${JOBS:-4}
steps=${STEPS:-600000}
every=${EVERY:-1000}
temperature=${T:-180}
out=${OUT:-$tests/data/md/nucleation}
mkdir -p "$work" "$out"
work=$(cd "$work" && pwd)

one_run() {
  local seed=$1 name
  name=$(printf 'mw_%sK_run%02d' "$temperature" "$seed")
  mkdir -p "$work/$name"
  (cd "$work/$name" &&
   lmp -var sw "$here/mW-M.sw" -var n 5 -var T "$temperature" -var P 1 -var velseed $((7000 + seed)) \
     -var melt 5000 -var steps "$steps" -var every "$every" -var halt -11.55 -var name "$name" \
     -in "$here/mw_nucleate.lmp" -log run.log > /dev/null)
}
export -f one_run
export here work steps every temperature
seq 1 "$runs" | xargs -P "$jobs" -I{} bash -c 'one_run {}'

cd "$tests"
for dir in "$work"/mw_*K_run*; do
  name=$(basename "$dir")
  "$venv/bin/python" -m support.make_md.mw convert "$dir/$name.lammpstrj" --out "$dir"
  # the atom types of every run (the positions of its frame 0), for the readers of the .xtc
  "$venv/bin/python" -m support.make_md.mw topology "$dir/$name.lammpstrj" --out "$dir"
  "$venv/bin/zel-analyze" "$dir/$name.xtc" --topology "$dir/mw.data" --water "type 1" --labels chillplus \
    --table "$out/$name.csv" > "$dir/analyze.log"
done
