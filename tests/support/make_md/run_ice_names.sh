#!/usr/bin/env bash
# Makes tests/data/md/ice_names.tpr, ice_names.xtc and ice_names.gro: the sI 2x2x2 crystal with methane in
# every cage, TIP4P/Ice waters whose moleculetype and residue are named ICE (as GenIce names them), 200 steps.
#   bash tests/support/make_md/run_ice_names.sh [WORKDIR]
# Needs Debian's gromacs package (GROMACS 2022.5) and the project's .venv (numpy). A few seconds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tests=$(cd "$here/../.." && pwd)
python=${PYTHON:-$tests/../.venv/bin/python}
out=${OUT:-$tests/data/md}
work=${1:-$(mktemp -d)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
(cd "$tests" && "$python" -m support.make_md.ice_names "$work")
cd "$work"
cat "$here/gmx_common.mdp" "$here/ice_names.mdp" > run.mdp
gmx grompp -maxwarn 0 -f run.mdp -c start.gro -p "$here/ice_names.top" -o ice_names.tpr > grompp.log 2>&1
gmx mdrun -nt 2 -deffnm ice_names > mdrun.log 2>&1
echo 0 | gmx trjconv -s ice_names.tpr -f ice_names.xtc -dump 0 -o ice_names.gro > trjconv.log 2>&1
cp ice_names.tpr ice_names.xtc ice_names.gro "$out/"
