#!/usr/bin/env bash
# Makes the sI CO2 hydrate trajectory in a triclinic cell of tests/data/md (co2_sI_320K.xtc, .gro):
#   bash tests/support/make_md/run_gmx_co2.sh [WORKDIR]
# Needs Debian's gromacs package (GROMACS 2022.5, mixed precision) and the project's .venv (numpy).
# The whole crystal (co2.py) is minimised, then everything but the slab is melted (500 K, 30 ps) and cooled
# (320 K, 20 ps) with the slab frozen; then all of it runs free at 320 K and 100 bar for 250 ps. The stored
# trajectory keeps the Output group (no M sites, no CO2 dummies) of every frame.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tests=$(cd "$here/../.." && pwd)
python=${PYTHON:-$tests/../.venv/bin/python}
threads=${THREADS:-4}
out=${OUT:-$tests/data/md}
work=${1:-$(mktemp -d)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
cd "$work"
for stage in em melt cool production; do
  cat "$here/gmx_common.mdp" "$here/gmx_co2_$stage.mdp" > "$stage.mdp"
done
(cd "$tests" && "$python" -m support.make_md.co2 start "$work")
grompp() { gmx grompp -maxwarn 0 "$@" >> grompp.log 2>&1; }
mdrun() { gmx mdrun -nt "$threads" -pin off -deffnm "$1" > "$1.out" 2>&1; }
grompp -f em.mdp -c start.gro -p topol.top -n index.ndx -o em.tpr
mdrun em
grompp -f melt.mdp -c em.gro -p topol.top -n index.ndx -o melt.tpr
mdrun melt
grompp -f cool.mdp -c melt.gro -t melt.cpt -p topol.top -n index.ndx -o cool.tpr
mdrun cool
grompp -f production.mdp -c cool.gro -p topol.top -n index.ndx -o production.tpr
mdrun production
gmx --version 2>/dev/null | grep -E "GROMACS version|Precision" > versions.txt
echo Output | gmx trjconv -s production.tpr -f production.xtc -n index.ndx -o output.xtc > trjconv.log 2>&1
echo Output | gmx trjconv -s production.tpr -f production.xtc -n index.ndx -dump 0 -o output.gro >> trjconv.log 2>&1
cp output.xtc "$out/co2_sI_320K.xtc"
cp output.gro "$out/co2_sI_320K.gro"
