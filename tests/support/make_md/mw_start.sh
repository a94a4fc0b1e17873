# Sourced by run_mw.sh and run_mw_flicker.sh (inside WORKDIR, with here, tests and python set): defines
# lmp_run, writes the starting configuration and runs the equilibration on 4 MPI ranks; leaves the atom id
# variables for mw_run.lmp in the array ids.

# --bind-to none: Open MPI pins the ranks of every mpirun to the same first cores, so runs side by side would
# share them.
lmp_run() { local procs=$1; shift; mpirun --allow-run-as-root --bind-to none -np "$procs" lmp -var sw "$here/mW-M.sw" "$@"; }

# Starting configuration; the command prints the atom id ranges:
# atoms=3174 waters=2955 hydrate_waters=1188 hydrate_methane=171 seed_methane_first=2956 seed_methane_last=3126
eval "$(cd "$tests" && "$python" -m support.make_md.mw start "$PWD" | tail -1)"
# shellcheck disable=SC2034,SC2154  # read by the sourcing script; set by the eval above
ids=(-var seedwaters "$hydrate_waters" -var seedfirst "$seed_methane_first" -var seedlast "$seed_methane_last")

lmp_run 4 "${ids[@]}" -in "$here/mw_equilibrate.lmp" -log equilibrate.log > /dev/null
