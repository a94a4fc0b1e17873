#!/usr/bin/env bash
# Makes the two mW-M trajectories of tests/data/md (mw.data, mw_melt_320K.xtc, mw_grow_270K.xtc):
#   bash tests/support/make_md/run_mw.sh [WORKDIR]
# Needs Debian's lammps package (LAMMPS 29 Sep 2021, update 2, with MPI) and the project's .venv (numpy, and
# MDAnalysis for writing the .xtc). The equilibration runs on 4 MPI ranks, then the two production runs side by
# side on 2 ranks each, as the stored files were made: other rank counts give other (equally valid) frames.
# About 25 minutes. Frame 0 of both runs came out byte for byte the same in a second run of this script.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tests=$(cd "$here/../.." && pwd)
python=${PYTHON:-$tests/../.venv/bin/python}
work=${1:-$(mktemp -d)}
# STEPS and EVERY shorten the runs and OUT sends the files elsewhere, to try the script out.
steps=${STEPS:-120000}
every=${EVERY:-2000}
out=${OUT:-$tests/data/md}
mkdir -p "$work"
work=$(cd "$work" && pwd)
cd "$work"
# the start and the equilibration (lmp_run, ids)
source "$here/mw_start.sh"

# name, temperature (K), seed of the slab's velocities; 120000 steps of 10 fs (1.2 ns), a frame every 2000 (20 ps)
runs=("mw_melt_320K 320 4242" "mw_grow_270K 270 4343")
for run in "${runs[@]}"; do
  read -r name temperature velseed <<< "$run"
  mkdir -p "$name"
  (cd "$name" && ln -sf ../equilibrated.restart . &&
   lmp_run 2 "${ids[@]}" -var T "$temperature" -var P 100 -var velseed "$velseed" \
     -var steps "$steps" -var every "$every" -var name "$name" -in "$here/mw_run.lmp" -log run.log > /dev/null) &
done
wait
cd "$tests"
for run in "${runs[@]}"; do
  read -r name _ <<< "$run"
  "$python" -m support.make_md.mw convert "$work/$name/$name.lammpstrj" --out "$out"
done
"$python" -m support.make_md.mw topology "$work/mw_melt_320K/mw_melt_320K.lammpstrj" --out "$out"
