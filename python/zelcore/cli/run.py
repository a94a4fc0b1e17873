"""Command line: analyse a frame or a trajectory.

    zel-analyze --version
    zel-analyze FILE [--topology TOP] [--options JSON] [--frames START:STOP:STEP] [--threads N]
                [--begin PS] [--end PS] [--dt PS] [--timestep-ps PS] [--lammps-units {real,metal}]
                [--water-resnames NAME ...] [--guest-resnames NAME ...] [--water-oxygen NAME]
                [--water SELECTION] [--guests SELECTION] [--index FILE.ndx] [--water-group NAME]
                [--guest-group NAME]
                [--json OUT] [--json-summary OUT] [--table SERIES.csv|SERIES.parquet] [--plot SERIES.png]
                [--clusters] [--tracks TRACKS.csv] [--track-tolerance N] [--track-gap N]
                [--track-gap-ps PS] [--track-faces F] [--lifetimes OUT.csv]
                [--left-censored {exclude,censor,delayed}] [--initial-age-ps PS] [--lifetime-populations LIST]
                [--profile AXIS] [--bins N] [--profile-table PROFILE.csv] [--fronts SOURCE] [--xyz OUT.xyz]
                [--pdb OUT.pdb]
                [--centers OUT.xyz] [--figures DIR] [--labels chillplus] [--chillplus-rules {published,ovito}]
                [--mcg] [--cage-search {complete,bounded}] [--complete-max-states-per-seed N] [--strict]
                [--scheduler ADDRESS | --workers N] [--block-frames N] [--resume] [--checkpoint-every S]
    python -m zelcore analyze FILE ...   (the same)
    zel-analyze kinetics RUN1.csv RUN2.csv ...   (nucleation rates over runs: zelcore.cli.kinetics)

.gro files (also .gro.gz, .gro.bz2 and .gro.xz, and multi-frame ones) are
read by the built-in reader; every other format goes through MDAnalysis
(LAMMPS data files and dumps included). Waters and guests are chosen by
residue names, MDAnalysis selections or index groups. Every frame of the file
is analysed unless --begin/--end/--dt (by time) and --frames (by position
among those) pick some. A file of one
frame prints a full summary; a trajectory prints a line per frame and a
closing line. Every output is checked and locked before the first frame and
holds each frame once it is done. Ctrl-C, SIGTERM and SIGHUP stop the run
with exit code 128 + the signal's number (130, 143, 129) after every output
is completed for the frames analysed before it.

A trajectory run keeps a checkpoint beside its first output (every
--checkpoint-every seconds, and when it is stopped or fails); after SIGTERM,
SIGKILL or a batch scheduler's time limit the same command with --resume
goes on from it and ends with the outputs of a run that was never cut.

The cage search is the complete one unless --cage-search bounded (or the
option "cage_search") asks for the bounded one. A frame whose search stopped
short says so in its line, its summary, its JSON records and table row, and
the run's closing line counts such frames; with --strict the run then exits
with code 3, every output written.
"""
from __future__ import annotations

import argparse
import signal
import sys
import warnings

from _zel_cpp import core_version

from ..options import CAGE_SEARCHES, PRODUCT_CAGE_SEARCH, InputWarning
from ..readers.trajectory import LAMMPS_UNITS
from . import distributed
from . import extras as cli_extras
from .session import (
    DEFAULT_CHECKPOINT_SECONDS,
    EXIT_ERROR,
    EXIT_INCOMPLETE,
    IncompleteSearch,
    Stopped,
    _leave_busy_workers,
    _positive_int,
    _Run,
    _seconds,
    _signals_ignored,
    _slice,
    _stop_signals,
    _Stopper,
    _time_ps,
    _timestep_ps,
    _warning_printer,
    chosen_atoms,
)

__all__ = ["EXIT_ERROR", "EXIT_INCOMPLETE", "chosen_atoms", "main"]


def main(argv: list[str] | None = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv and argv[0] == "kinetics":  # a trajectory of that name: ./kinetics
        from .kinetics import main as kinetics

        return kinetics(argv[1:])
    if argv and argv[0] == "analyze":
        argv = argv[1:]
    args = _parser().parse_args(argv)
    stopper = _Stopper()
    with warnings.catch_warnings(), _stop_signals(stopper):
        warnings.simplefilter("always", InputWarning)
        # the readers check the units of every frame they build, naming the file; the same check
        # in analyze_frames would only say it again
        warnings.filterwarnings("ignore", message=r"frame \d+: coordinates look like Angstrom",
                                category=InputWarning)
        warnings.showwarning = _warning_printer()
        run = _run_for(args)
        run.stopper = stopper
        try:
            return run.execute()
        except IncompleteSearch as incomplete:
            print(f"zel-analyze: error: --strict: {incomplete}", file=sys.stderr)
            return EXIT_INCOMPLETE
        except KeyboardInterrupt as stop:
            signum = stop.signum if isinstance(stop, Stopped) else signal.SIGINT
            with _signals_ignored():
                run.keep_checkpoint()
                run.finish()
            what = "interrupted" if signum == signal.SIGINT else f"stopped by {signal.Signals(signum).name}"
            print(f"zel-analyze: {what}; {run.report()}", file=sys.stderr)
            run.print_search_lines()
            code = 128 + signum
            _leave_busy_workers(code)
            return code
        except (ValueError, OSError, RuntimeError, KeyError, TypeError, EOFError) as error:
            print(f"zel-analyze: error: {error}", file=sys.stderr)
            with _signals_ignored():
                run.keep_checkpoint()
                run.finish()
            if run.written:
                print(f"zel-analyze: {run.report()}", file=sys.stderr)
                run.print_search_lines()
            return EXIT_ERROR


def _run_for(args: argparse.Namespace) -> _Run:
    """The run these options ask for: on this machine, or on a Dask cluster."""
    return distributed.DistributedRun(args) if distributed.wanted(args) else _Run(args)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="zel-analyze", description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--version", action="version", version=f"%(prog)s {core_version()}")
    parser.add_argument("file", help="frame or trajectory (.gro, .gro.gz, .gro.bz2, or any format MDAnalysis reads)")
    parser.add_argument("--topology", help="topology file for trajectory formats without names (XTC, TRR, DCD)")
    parser.add_argument("--options", help="analysis options as a JSON object, or a path to a JSON file")
    parser.add_argument("--frames", metavar="START:STOP:STEP", type=_slice,
                        help="analyse these frames (Python slice syntax, e.g. 0:100:10 or ::5; default: all)")
    parser.add_argument("--threads", type=_positive_int, metavar="N",
                        help="threads (default 1): on the frames of a trajectory, inside the call for one frame")
    parser.add_argument("--json", metavar="OUT",
                        help="write one JSON record per frame (frame, time, source, box, options, result)")
    parser.add_argument("--json-summary", metavar="OUT",
                        help="write one JSON record per frame with the summary in place of the full result")
    parser.add_argument("--table", metavar="SERIES",
                        help="write one row per frame: CSV, or Parquet for a name ending in .parquet")
    parser.add_argument("--plot", metavar="SERIES.png", help="plot cage counts by type and mean F4 against time")
    times = parser.add_argument_group("frames by time (as gmx -b, -e, -dt; --frames then counts the frames "
                                      "inside the window)")
    times.add_argument("--begin", type=_time_ps, metavar="PS", help="first time to analyse (ps)")
    times.add_argument("--end", type=_time_ps, metavar="PS", help="last time to analyse (ps)")
    times.add_argument("--dt", type=_time_ps, metavar="PS",
                       help="analyse only frames whose time is a multiple of PS (within rounding)")
    times.add_argument("--timestep-ps", "--dt-ps", dest="timestep_ps", type=_timestep_ps, metavar="PS",
                       help="times for a file that stores none: a LAMMPS dump's frame is at its TIMESTEP x PS "
                            "(the run's timestep in ps), another file's frame i at i x PS")
    times.add_argument("--lammps-units", choices=tuple(LAMMPS_UNITS), metavar="{real,metal}",
                       help="the LAMMPS units of the run (real: fs, metal: ps; lengths in Angstrom in both): "
                            "the time step of a LAMMPS DCD file is read in them (default real, with a warning)")
    chosen = parser.add_argument_group(
        "waters and guests", "by residue names (default: SOL, HOH, WAT, TIP3, ... are waters, every other "
        "residue a guest), by MDAnalysis selection or by index group. A water of one atom (mW, coarse-grained) "
        "has no hydrogens: waters are then bonded by O-O distance. Selected waters are grouped by residue "
        "(by bonded fragment, or one per atom, where a LAMMPS data file gives no molecule ids); the heaviest "
        "atom of each is its oxygen, atoms lighter than 2.5 u are hydrogens, massless ones virtual sites")
    chosen.add_argument("--water-resnames", nargs="+", metavar="NAME", help="residue names of waters")
    chosen.add_argument("--guest-resnames", nargs="+", metavar="NAME",
                        help="residue names of guests (default: every residue that is not a water)")
    chosen.add_argument("--water-oxygen", metavar="NAME",
                        help="atom name of the water oxygen where it is not OW, O, OH2, OW1 or OX")
    chosen.add_argument("--water", metavar="SELECTION",
                        help="the water atoms as an MDAnalysis selection, e.g. 'type 1 2' for a LAMMPS data file "
                             "or 'resname W' (the file is read by MDAnalysis)")
    chosen.add_argument("--guests", metavar="SELECTION",
                        help="the guest atoms as an MDAnalysis selection, e.g. 'type 3' (default: every molecule "
                             "without water atoms)")
    chosen.add_argument("--index", metavar="FILE.ndx", help="GROMACS index file for --water-group and --guest-group")
    chosen.add_argument("--water-group", metavar="NAME", help="index group of the water atoms (name or number)")
    chosen.add_argument("--guest-group", metavar="NAME", help="index group of the guest atoms (name or number)")
    search = parser.add_argument_group(
        "cage search", "the complete search finds every cage; the bounded one gives up at the limits "
        "max_states_per_seed, max_total_states and max_boundary_candidates (set them with --options), and "
        "cages can then be missing. Either way a frame whose search stopped short says so")
    search.add_argument("--cage-search", choices=CAGE_SEARCHES, metavar="{complete,bounded}",
                        help=f"which cage search runs (default {PRODUCT_CAGE_SEARCH}; the option \"cage_search\")")
    search.add_argument("--complete-max-states-per-seed", type=_positive_int, metavar="N",
                        help="the complete search's safety bound per seed ring, against hostile input (the option "
                             "\"complete_max_states_per_seed\"; default 10000000)")
    search.add_argument("--strict", action="store_true",
                        help=f"exit with code {EXIT_INCOMPLETE} when the cage search of any frame is incomplete "
                             "(after every frame is analysed and every output written)")
    resume = parser.add_argument_group(
        "resuming a run that was cut short",
        "a trajectory run keeps a checkpoint beside its first output (a hidden file named after it, ending in "
        ".zel-resume), removed when the run ends cleanly")
    resume.add_argument("--resume", action="store_true",
                        help="go on from the checkpoint of the same command that was stopped or killed; the "
                             "outputs then equal those of an uncut run. Without a checkpoint the run starts from "
                             "the first frame; a checkpoint of other options or input is refused")
    resume.add_argument("--checkpoint-every", type=_seconds, default=DEFAULT_CHECKPOINT_SECONDS, metavar="S",
                        help=f"seconds between checkpoints (default {DEFAULT_CHECKPOINT_SECONDS:g}; 0: after every "
                             "frame)")
    cli_extras.add_arguments(parser)
    distributed.add_arguments(parser)
    return parser
