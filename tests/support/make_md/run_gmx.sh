#!/usr/bin/env bash
# Makes the TIP4P/Ice + methane trajectory of tests/data/md (tip4pice_300K.xtc, .tpr, .top):
#   bash tests/support/make_md/run_gmx.sh [WORKDIR]
# Needs Debian's gromacs package (GROMACS 2022.5, mixed precision) and the project's .venv (numpy).
# About 25 minutes on 3 threads; mdrun's dynamics are not bit-for-bit repeatable, the statistics are.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tests=$(cd "$here/../.." && pwd)
python=${PYTHON:-$tests/../.venv/bin/python}
threads=${THREADS:-3}
work=${1:-$(mktemp -d)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
cd "$work"
for stage in em nvt_frozen npt_restrained npt_free production; do
  cat "$here/gmx_common.mdp" "$here/gmx_$stage.mdp" > "$stage.mdp"
done

# The slab (whole sI cages, TIP4P/Ice geometry) and a liquid box of the slab's cross-section from GROMACS'
# own equilibrated TIP4P water, joined along z.
box=$(cd "$tests" && "$python" -m support.make_md.gmx slab "$work")
gmx solvate -cs tip4p.gro -box $box -o liquid.gro > solvate.log 2>&1
(cd "$tests" && "$python" -m support.make_md.gmx merge "$work")

grompp() { gmx grompp -maxwarn 0 "$@" >> grompp.log 2>&1; }
mdrun() { gmx mdrun -nt "$threads" -deffnm "$1" > "$1.out" 2>&1; }
grompp -f em.mdp -c start.gro -p equilibration.top -n index.ndx -o em.tpr
mdrun em
grompp -f nvt_frozen.mdp -c em.gro -p equilibration.top -n index.ndx -o nvt_frozen.tpr
mdrun nvt_frozen
grompp -f npt_restrained.mdp -c nvt_frozen.gro -r nvt_frozen.gro -t nvt_frozen.cpt -p equilibration.top \
  -n index.ndx -o npt_restrained.tpr
mdrun npt_restrained
grompp -f npt_free.mdp -c npt_restrained.gro -t npt_restrained.cpt -p topol.top -o npt_free.tpr
mdrun npt_free
grompp -f production.mdp -c npt_free.gro -t npt_free.cpt -p topol.top -o production.tpr
mdrun production

# The version that made the files, for the README.
gmx --version 2>/dev/null | grep -E "GROMACS version|Precision" > versions.txt
cp production.xtc "$tests/data/md/tip4pice_300K.xtc"
cp production.tpr "$tests/data/md/tip4pice_300K.tpr"
cp topol.top "$tests/data/md/tip4pice_300K.top"
