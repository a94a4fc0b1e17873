#!/usr/bin/env bash
# Short mW-M runs of the sI methane slab with a frame every 2 ps, for cage tracking across flicker:
#   bash tests/support/make_md/run_mw_flicker.sh [WORKDIR]
# The start and the equilibration are those of run_mw.sh (mw_equilibrate.lmp on 4 MPI ranks); then one run per
# temperature on one rank each, side by side: 250, 270, 300, 320, 330 and 340 K, 100 atm, 20,000 steps of 10 fs
# (200 ps) with a frame every 200 steps. Only the 330 K run is kept in tests/data/md (its first 61 frames as
# mw_melt_330K.xtc, 0-120 ps); Its first 6 frames are also kept as a text
# dump, mw_melt_330K_head.lammpstrj. bench/bench_track_gap.py reads all six runs from WORKDIR.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tests=$(cd "$here/../.." && pwd)
python=${PYTHON:-$tests/../.venv/bin/python}
work=${1:-$(mktemp -d)}
steps=${STEPS:-20000}
every=${EVERY:-200}
out=${OUT:-$tests/data/md}
mkdir -p "$work" "$work/kept"
work=$(cd "$work" && pwd)
cd "$work"
# the start and the equilibration (lmp_run, ids)
source "$here/mw_start.sh"

# temperature (K) and seed of the slab's velocities
runs=("250 5250" "270 5270" "300 5300" "320 5320" "330 5330" "340 5340")
for run in "${runs[@]}"; do
  read -r temperature velseed <<< "$run"
  name=mw_flicker_${temperature}K
  mkdir -p "$name"
  (cd "$name" && ln -sf ../equilibrated.restart . &&
   lmp_run 1 "${ids[@]}" -var T "$temperature" -var P 100 -var velseed "$velseed" \
     -var steps "$steps" -var every "$every" -var name "$name" -in "$here/mw_run.lmp" -log run.log > /dev/null) &
done
wait
cd "$tests"
for run in "${runs[@]}"; do
  read -r temperature _ <<< "$run"
  "$python" -m support.make_md.mw convert "$work/mw_flicker_${temperature}K/mw_flicker_${temperature}K.lammpstrj" \
    --out "$work"
done
"$python" -m support.make_md.mw convert "$work/mw_flicker_330K/mw_flicker_330K.lammpstrj" --frames 61 --out "$work/kept"
cp "$work/kept/mw_flicker_330K.xtc" "$out/mw_melt_330K.xtc"
# and its first 6 frames (0-10 ps) as a text dump, which stores steps and no times
"$python" -m support.make_md.mw head "$work/mw_flicker_330K/mw_flicker_330K.lammpstrj" --frames 6 --out "$work/kept"
cp "$work/kept/mw_flicker_330K_head.lammpstrj" "$out/mw_melt_330K_head.lammpstrj"
