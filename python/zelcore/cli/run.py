"""Command line: analyse a frame or a trajectory.

    zel-analyze FILE [--topology TOP] [--options JSON] [--frames START:STOP:STEP] [--threads N]
                [--begin PS] [--end PS] [--dt PS]
                [--water-resnames NAME ...] [--guest-resnames NAME ...] [--water-oxygen NAME]
                [--water SELECTION] [--guests SELECTION] [--index FILE.ndx] [--water-group NAME]
                [--guest-group NAME]
                [--json OUT] [--json-summary OUT] [--table SERIES.csv|SERIES.parquet] [--plot SERIES.png]
                [--clusters] [--tracks TRACKS.csv] [--track-tolerance N] [--track-gap N] [--lifetimes OUT.csv]
                [--profile AXIS] [--bins N] [--profile-table PROFILE.csv] [--xyz OUT.xyz] [--pdb OUT.pdb]
                [--centers OUT.xyz] [--figures DIR] [--labels chillplus] [--chillplus-rules {published,ovito}]
                [--mcg] [--cage-search {complete,bounded}] [--complete-max-states-per-seed N] [--strict]
                [--scheduler ADDRESS | --workers N] [--block-frames N]
    python -m zelcore analyze FILE ...   (the same)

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

The cage search is the complete one unless --cage-search bounded (or the
option "cage_search") asks for the bounded one. A frame whose search stopped
short says so in its line, its summary, its JSON records and table row, and
the run's closing line counts such frames; with --strict the run then exits
with code 3, every output written.
"""

from __future__ import annotations

import argparse
import contextlib
import itertools
import json
import math
import os
import signal
import sys
import threading
import time
import warnings
from collections import deque
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any

from ..analyses.completeness import cage_search_complete
from ..analyses.summary import format_summary, hints, search_note, summarize
from ..options import (
    CAGE_SEARCHES,
    PRODUCT_CAGE_SEARCH,
    InputWarning,
    check_option_types,
    cutoff_messages,
    unknown_option_messages,
)
from ..outputs.files import LockedFile, OutputError, probe_output
from ..outputs.series import TableWriter, series_row
from ..parallel import analyze_frames
from ..readers.index import index_group
from ..readers.trajectory import FrameSource, TimeWindow, TrajectoryFrame, open_frames
from . import extras as cli_extras

if TYPE_CHECKING:
    from ..result import ResultLike as Result

EXIT_ERROR = 1
# --strict: the run went through, every output is written, but the cage search of some frame stopped short.
# Not 1, which is a run that failed, nor 2, argparse's refused command line.
EXIT_INCOMPLETE = 3
# Signals that end a run the way Ctrl-C does: the frames in flight are
# dropped, every output is completed for the frames analysed, and the exit
# code is the shell's 128 + signal number. SIGTERM is what batch schedulers
# send at the wall-time limit, SIGHUP what a closed terminal sends.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class IncompleteSearch(Exception):
    """--strict and a frame whose cage search is incomplete; raised once every output is written."""


class Stopped(KeyboardInterrupt):
    """The run was stopped by a signal; raised on the main thread, also out of a native call."""

    def __init__(self, signum: int):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def main(argv: list[str] | None = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv and argv[0] == "analyze":
        argv = argv[1:]
    args = _parser().parse_args(argv)
    with warnings.catch_warnings(), _stop_signals():
        warnings.simplefilter("always", InputWarning)
        # the readers check the units of every frame they build, naming the file; the same check
        # in analyze_frames would only say it again
        warnings.filterwarnings("ignore", message=r"frame \d+: coordinates look like Angstrom",
                                category=InputWarning)
        warnings.showwarning = _warning_printer()
        run = _run_for(args)
        try:
            return run.execute()
        except IncompleteSearch as incomplete:
            print(f"zel-analyze: error: --strict: {incomplete}", file=sys.stderr)
            return EXIT_INCOMPLETE
        except KeyboardInterrupt as stop:
            signum = stop.signum if isinstance(stop, Stopped) else signal.SIGINT
            with _signals_ignored():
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
                run.finish()
            if run.written:
                print(f"zel-analyze: {run.report()}", file=sys.stderr)
                run.print_search_lines()
            return EXIT_ERROR


def _run_for(args: argparse.Namespace) -> _Run:
    """The run these options ask for: on this machine, or on a Dask cluster."""
    from . import distributed

    return distributed.DistributedRun(args) if distributed.wanted(args) else _Run(args)


def _handle_signals(handler_of: Any) -> contextlib.AbstractContextManager[None]:
    """Within the block each stopping signal goes to `handler_of(signum, previous handler)`;
    the previous handlers come back after it. Outside the main thread (the command run from a
    test's thread) handlers cannot be set, and nothing changes."""

    @contextlib.contextmanager
    def handled() -> Iterator[None]:
        if threading.current_thread() is not threading.main_thread():
            yield
            return
        previous = {signum: signal.getsignal(signum) for signum in STOP_SIGNALS}
        for signum, handler in previous.items():
            signal.signal(signum, handler_of(signum, handler))
        try:
            yield
        finally:
            for signum, handler in previous.items():
                if handler is not None:
                    signal.signal(signum, handler)

    return handled()


def _stop_signals() -> contextlib.AbstractContextManager[None]:
    """SIGTERM and SIGHUP raise `Stopped` on the main thread, as SIGINT raises KeyboardInterrupt."""

    def stop(signum: int, _frame: Any) -> None:
        raise Stopped(signum)

    def handler_of(signum: int, previous: Any) -> Any:
        if signum == signal.SIGINT or previous == signal.SIG_IGN:  # nohup's SIGHUP stays ignored
            return previous
        return stop

    return _handle_signals(handler_of)


def _signals_ignored() -> contextlib.AbstractContextManager[None]:
    """While outputs are being completed, a second signal must not cut them in half."""
    return _handle_signals(lambda signum, previous: signal.SIG_IGN)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="zel-analyze", description=(__doc__ or "").split("\n\n")[0])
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
    cli_extras.add_arguments(parser)
    from . import distributed

    distributed.add_arguments(parser)
    return parser


def _time_ps(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a time in ps, got {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"expected a finite time in ps, got {text!r}")
    return value


def _time_window(args: argparse.Namespace) -> TimeWindow | None:
    if args.begin is None and args.end is None and args.dt is None:
        return None
    try:
        return TimeWindow(args.begin, args.end, args.dt)
    except ValueError as error:
        raise ValueError(f"--begin/--end/--dt: {error}") from None


def chosen_atoms(args: argparse.Namespace) -> dict[str, Any]:
    """The reader's keywords for the waters and guests the options choose; conflicting choices refused."""
    for role, selection, group, resnames in (("water", args.water, args.water_group, args.water_resnames),
                                             ("guest", args.guests, args.guest_group, args.guest_resnames)):
        given = [flag for flag, value in ((f"--{role}s" if role == "guest" else "--water", selection),
                                          (f"--{role}-group", group), (f"--{role}-resnames", resnames))
                 if value is not None]
        if len(given) > 1:
            raise ValueError(f"{' and '.join(given)} both choose the {role}s: give one of them")
    groups = [flag for flag in ("water_group", "guest_group") if getattr(args, flag) is not None]
    if groups and args.index is None:
        raise ValueError(f"{_option_name(groups[0])} names a group of an index file: pass --index FILE.ndx")
    if args.index is not None and not groups:
        raise ValueError("--index needs --water-group NAME and/or --guest-group NAME")
    if args.index is not None and not os.path.isfile(args.index):
        raise FileNotFoundError(f"No such index file: {args.index}")
    water: Any = args.water
    guests: Any = args.guests
    if args.water_group is not None:
        water = index_group(args.index, args.water_group, "waters")
    if args.guest_group is not None:
        guests = index_group(args.index, args.guest_group, "guests")
    return {"water_resnames": args.water_resnames, "guest_resnames": args.guest_resnames,
            "water_oxygen": args.water_oxygen, "water_atoms": water, "guest_atoms": guests}


def _slice(text: str) -> slice:
    parts = text.split(":")
    if len(parts) > 3:
        raise argparse.ArgumentTypeError(f"expected START:STOP:STEP, got {text!r}")
    try:
        values = [int(p) if p.strip() else None for p in parts]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected integers in START:STOP:STEP, got {text!r}") from None
    values += [None] * (3 - len(values))
    if len(parts) == 1 and values[0] is not None:
        values = [values[0], values[0] + 1, None]  # a single frame number
    if values[2] is not None and values[2] <= 0:
        raise argparse.ArgumentTypeError("STEP must be positive")
    return slice(*values)


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


# --cage-search and --complete-max-states-per-seed set these options.
SEARCH_FLAGS = (("cage_search", "--cage-search"), ("complete_max_states_per_seed", "--complete-max-states-per-seed"))


def _search_options(args: argparse.Namespace, options: dict[str, Any]) -> dict[str, Any]:
    """The options with what the cage search flags set; a flag and --options that disagree are refused."""
    merged = dict(options)
    for key, flag in SEARCH_FLAGS:
        value = getattr(args, key)
        if value is None:
            continue
        if options.get(key) is not None and options[key] != value:
            raise ValueError(f"{flag} {value} and --options' {key} {options[key]!r} disagree: give one of them")
        merged[key] = value
    return merged


def _options(text: str | None) -> dict[str, Any]:
    if text is None:
        return {}
    source = text
    if not text.lstrip().startswith(("{", "[")):
        path = Path(text)
        if not path.exists():
            raise ValueError(f"--options: file not found: {text} (give a JSON object or the path of a JSON file)")
        source = path.read_text(encoding="utf-8")
    try:
        options = json.loads(source)
    except json.JSONDecodeError as error:
        raise ValueError(f"--options is neither a JSON object nor a JSON file: {error}") from None
    if not isinstance(options, dict):
        raise ValueError("--options must be a JSON object")
    return options


# Path options of the run itself; the hydrate options add theirs (extras).
RUN_OUTPUTS = ("json", "json_summary", "table", "plot")


def _check_outputs(args: argparse.Namespace) -> None:
    """Refuse unusable output paths before the analysis starts, not after it."""
    named: dict[str, str] = {}
    for flag, path in _output_paths(args):
        option = _option_name(flag)
        probe_output(option, path, folder_output=flag == "figures")
        key = os.path.realpath(path)
        if key in named:
            raise OutputError(f"{named[key]} and {option} both name {path}")
        named[key] = option
    if args.table is not None and args.table.lower().endswith(".parquet"):
        _needs(("pandas", "pyarrow"), f"--table {args.table} (Parquet) needs pandas and pyarrow: "
                                      "pip install 'zel-cpp[parquet]', or write .csv")
    if args.plot is not None:
        _needs(("matplotlib",), "--plot needs matplotlib: pip install 'zel-cpp[plots]'")


def _output_paths(args: argparse.Namespace) -> list[tuple[str, str]]:
    paths = [(flag, getattr(args, flag)) for flag in RUN_OUTPUTS if getattr(args, flag) is not None]
    return paths + cli_extras.output_paths(args)


def _option_name(flag: str) -> str:
    return "--" + flag.replace("_", "-")


def _needs(modules: tuple[str, ...], message: str) -> None:
    import importlib.util

    if any(importlib.util.find_spec(module) is None for module in modules):
        raise ValueError(message)


@dataclass(frozen=True)
class FrameRecord:
    """One analysed frame as the outputs take it: the JSON lines, the table row, what the hydrate outputs
    computed, the line printed for it. Small next to the frame, so a Dask worker sends it back instead."""

    index: int
    time: float | None
    json: str | None     # the --json line
    summary: str | None  # the --json-summary line
    row: dict[str, Any]  # the table row of the core's result (the hydrate outputs add their columns)
    extras: cli_extras.FrameExtras
    line: str            # the trajectory's line for this frame
    search_note: str     # its end where the cage search is incomplete, else ""
    search_complete: bool
    hints: tuple[str, ...]  # the advice for an incomplete cage search
    bonds_note: str | None


class _Run:
    """One command: reads frames, analyses them, writes every output as it goes.

    Every output is checked and locked before the first frame. Streamed
    outputs (JSON Lines, the table, tracks, profiles, viewer files) have each
    frame on disk once it is done; outputs that need the whole run (plot,
    figures, lifetimes, Parquet, cage centres) are made by `finish`, which
    runs after the last frame, after a failing frame and after a signal.
    """

    def __init__(self, args: argparse.Namespace):
        self.args = args
        self.written = 0
        self.rows: list[dict[str, Any]] = []  # kept for --plot only
        self.totals = _RunTotals()
        self.extras = cli_extras.Extras(args)
        self.source: FrameSource | None = None
        self._json: LockedFile | None = None
        self._summary: LockedFile | None = None
        self._table: TableWriter | None = None
        self._plot_lock: LockedFile | None = None
        self._kept: list[str] = []      # outputs holding every frame analysed, in option order
        self._failed: list[str] = []    # outputs that could not be completed, with the reason
        self._progress: Any = None
        self._finished = False
        self.incomplete = 0  # frames whose cage search stopped short
        self._hint_frames: dict[str, int] = {}  # each hint, in the order first given -> frames it was given for

    def prepare(self) -> tuple[dict[str, Any], TimeWindow | None, FrameSource]:
        """Checks before any frame: options, outputs, the time window; then the source is opened."""
        args = self.args
        options = _search_options(args, _options(args.options))
        check_option_types(options)
        for message in unknown_option_messages(options):
            warnings.warn(message, InputWarning, stacklevel=1)
        _check_outputs(args)
        cli_extras.check_arguments(args)
        from . import distributed

        distributed.check_arguments(args)
        window = _time_window(args)
        source = open_frames(args.file, args.topology, **chosen_atoms(args))
        self.source = source
        return options, window, source

    def execute(self) -> int:
        args = self.args
        options, window, source = self.prepare()
        selected = args.frames or slice(None)
        frames = source.frames(selected, window)
        # Two frames are looked at before the run starts, to know whether it is one frame or a
        # trajectory; a second frame that cannot be read must not cost the first one.
        head: list[TrajectoryFrame] = []
        deferred: BaseException | None = None
        try:
            head.append(next(frames))
            head.append(next(frames))
        except StopIteration:
            pass
        except (ValueError, OSError, RuntimeError, KeyError, TypeError, EOFError) as error:
            if not head:
                raise
            deferred = error
        if not head:
            raise ValueError(self._nothing_selected(source))
        threads = args.threads or int(options.get("threads") or 1)
        # One frame gets every thread inside the native call; many frames
        # get a thread each, every call on one thread.
        one_frame = len(head) == 1 and deferred is None
        call_options = {**options, "threads": threads if one_frame else 1}
        # CHILL+ and MCG run frame by frame on this thread, each call on every thread
        self.extras.threads = threads
        summary_mode = one_frame and args.frames is None and window is None
        self._open_outputs()
        progress = _NoProgress() if summary_mode else _progress(args, source, None if window else selected)
        self._progress = progress
        pending: deque[TrajectoryFrame] = deque()
        cutoffs_seen: set[str] = set()

        def feed() -> Iterator[dict[str, Any]]:
            rest = iter(()) if deferred is not None else frames
            for item in itertools.chain(head, rest):
                for message in cutoff_messages(options, item.frame):
                    if message.split()[0] not in cutoffs_seen:
                        cutoffs_seen.add(message.split()[0])
                        warnings.warn(message, InputWarning, stacklevel=1)
                pending.append(item)
                yield item.frame
            if deferred is not None:
                raise deferred

        started = time.perf_counter()
        bonds_note = None
        for result in analyze_frames(feed(), call_options, threads=1 if one_frame else threads):
            item = pending.popleft()
            seconds = time.perf_counter() - started
            record = self.frame_record(item, options, result, position=self.written)
            self.take(record)
            if self.written == 1:
                bonds_note = record.bonds_note
            if summary_mode:
                print(f"{args.file} (frame {item.index})")
                print(format_summary(result, item.frame, seconds, options))
                if bonds_note is not None:
                    print(f"{'bond mode':<18}{bonds_note}")
                for line in self.extras.summary_lines():
                    print(line)
            elif self._json is None or args.clusters:
                progress.write(self.frame_text(record))
            progress.update(1)
        self.finish()
        if not summary_mode:
            self.closing(time.perf_counter() - started, count(threads, "thread"), bonds_note)
        self.end()
        return 0

    def frame_text(self, record: FrameRecord) -> str:
        """A trajectory's line for a frame just taken."""
        return record.line + self.extras.frame_text() + record.search_note

    def end(self) -> None:
        """After the outputs are completed: outputs that failed fail the run, then --strict an incomplete search."""
        self._raise_failures()
        if self.args.strict and self.incomplete:
            raise IncompleteSearch(self.incomplete_text())

    def incomplete_text(self) -> str:
        return f"cage search incomplete in {self.incomplete} of {self.written} frames"

    def search_lines(self) -> list[str]:
        """How many frames' cage searches stopped short, and the advice for them; nothing when none did."""
        if not self.incomplete:
            return []
        return [self.incomplete_text(),
                *(f"hint: in {frames} of {self.written} frames {hint}" for hint, frames in self._hint_frames.items())]

    def print_search_lines(self) -> None:
        for line in self.search_lines():
            print(f"zel-analyze: {line}", file=sys.stderr)

    def closing(self, seconds: float, how: str, bonds_note: str | None) -> None:
        """The lines after a trajectory, on stderr: frames, time, rate (`how` says on what) and totals, the
        frames whose cage search is incomplete and the hints for them, the bond mode, the cage lifetimes."""
        rate = self.written / seconds if seconds > 0 else float("inf")
        print(f"{count(self.written, 'frame')} in {seconds:.2f} s ({rate:.2f} frames/s, {how})" + self.totals.text(),
              file=sys.stderr)
        self.print_search_lines()
        if bonds_note is not None:
            print(f"zel-analyze: bond mode {bonds_note}", file=sys.stderr)
        for line in self.extras.closing_lines():
            print(f"zel-analyze: {line}", file=sys.stderr)

    def _open_outputs(self) -> None:
        """Lock every output, then empty the streamed ones: a run refused on one file (another
        run is writing it) leaves every other file as it was."""
        args = self.args
        if args.json is not None:
            self._json = LockedFile("--json", args.json, truncate=False)
        if args.json_summary is not None:
            self._summary = LockedFile("--json-summary", args.json_summary, truncate=False)
        if args.table is not None:
            self._table = TableWriter(args.table, truncate=False)
        if args.plot is not None:
            self._plot_lock = LockedFile("--plot", args.plot + ".lock", remove_on_close=True, name=args.plot)
        streamed = [*self.extras.lock(), *(locked for locked in (self._json, self._summary) if locked is not None)]
        if self._table is not None:
            streamed.append(self._table.file)
        for locked in streamed:
            locked.empty()
        self.extras.start()

    def frame_record(self, item: TrajectoryFrame, options: dict[str, Any], result: Result, *,
                     position: int) -> FrameRecord:
        """Everything the outputs take from one analysed frame, made without writing anything (on a
        Dask worker too); `position` is the frame's place among the analysed ones."""
        local = self.extras.structure(item.frame, result)
        json_line = summary_line = None
        if self.args.json is not None:
            record = self._record(item, options, result, "result", dict(result))
            if local is not None:
                record["structure"] = local.record(per_atom=True)
            json_line = json.dumps(record)
        if self.args.json_summary is not None:
            record = self._record(item, options, result, "summary", summarize(result, item.frame, options))
            if local is not None:
                record["structure"] = local.record(per_atom=False)
            summary_line = json.dumps(record)
        computed = self.extras.compute(item.index, item.time, item.frame, result, local, position=position)
        note = search_note(result)
        return FrameRecord(item.index, item.time, json_line, summary_line,
                           series_row(item.index, item.time, item.frame, result), computed,
                           _frame_line(item, result), "" if note is None else f"; cage search {note}",
                           note is None, tuple(hints(result)), _bonds_note(item.frame, result, options))

    def take(self, record: FrameRecord) -> None:
        """Write one frame's record to every output; records come in frame order."""
        for locked, line in ((self._json, record.json), (self._summary, record.summary)):
            if locked is not None and line is not None:
                _write_text_line(locked.text(), line)
        extra_columns = self.extras.take(record.extras)
        row = {**record.row, **extra_columns}
        if self._table is not None:
            self._table.add(row)
        if self.args.plot is not None:
            self.rows.append(row)
        self.totals.add(row)
        self.written += 1
        if not record.search_complete:
            self.incomplete += 1
            for hint in record.hints:
                self._hint_frames[hint] = self._hint_frames.get(hint, 0) + 1

    def finish(self) -> None:
        """Complete every output for the frames analysed so far; safe to call again."""
        if self._finished:
            return
        self._finished = True
        if self._progress is not None:
            self._progress.close()
        args = self.args
        self._end_of_file_note()
        for option, locked in (("--json", self._json), ("--json-summary", self._summary)):
            if locked is not None:
                self._complete(option, getattr(args, option[2:].replace("-", "_")), locked.close,
                               has_frames=self.written > 0)
        if self._table is not None:
            table = self._table
            self._complete("--table", args.table, table.close, has_frames=table.rows > 0)
        if self._plot_lock is not None:
            if self.rows:
                self._complete("--plot", args.plot, self._write_plot)
            self._plot_lock.close()
        for option, path, action, has_frames in self.extras.finishers(self.written):
            self._complete(option, path, action, has_frames=has_frames)

    def _complete(self, option: str, path: str, action: Any, *, has_frames: bool = True) -> None:
        try:
            action()
        except Exception as error:  # an output that fails must not take the others with it
            self._failed.append(f"{option} {path}: {error}")
            return
        if has_frames:
            self._kept.append(path)

    def _raise_failures(self) -> None:
        if self._failed:
            raise OutputError("could not write " + "; ".join(self._failed))

    def _write_plot(self) -> None:
        from ..outputs.plots import plot_series

        plot_series(self.rows, self.args.plot, title=os.path.basename(self.args.file))

    def _end_of_file_note(self) -> None:
        """A trajectory that ends inside a frame: said in the summary records too."""
        truncation = getattr(self.source, "truncation", None)
        if truncation is None or self._summary is None:
            return
        note = truncation if isinstance(truncation, dict) else {"message": str(truncation)}
        with contextlib.suppress(OSError):
            _write_line(self._summary.text(), {"source": self.args.file, "end_of_file": note})

    def report(self) -> str:
        """What was kept: frames written and where (only outputs that really hold them)."""
        frames = "frame" if self.written == 1 else "frames"
        where = f" to {', '.join(self._kept)}" if self._kept else ""
        text = f"the {self.written} {frames} analysed before this are written{where}"
        if not self._kept:
            text = f"{self.written} {frames} analysed before this; no output holds them"
        if self._failed:
            text += "; not written: " + "; ".join(self._failed)
        return text

    def _record(self, item: TrajectoryFrame, options: dict[str, Any], result: Result, key: str,
                body: Any) -> dict[str, Any]:
        """One JSON record: "box" holds the lengths of an orthorhombic box; a triclinic cell is
        "box": null beside "box_vectors", its rows a, b, c in nm; "cage_search_complete" is false where
        the cage search stopped short."""
        box = item.frame.get("box")
        record: dict[str, Any] = {"frame": item.index, "time": item.time, "source": self.args.file,
                                  "box": None if box is None else [float(v) for v in list(box)[:3]]}
        vectors = item.frame.get("box_vectors")
        if vectors is not None:
            record["box_vectors"] = [[float(v) for v in row] for row in vectors]
        return {**record, "options": options, "cage_search_complete": cage_search_complete(result), key: body}

    def _nothing_selected(self, source: FrameSource) -> str:
        try:
            total = f"{source.count()} frames"
        except (OSError, ValueError, EOFError):
            total = "frames"
        if self.args.frames is None:
            return f"{self.args.file}: no frame found"
        return f"--frames {_slice_text(self.args.frames)} selects no frame: {self.args.file} has {total}"


def count(number: int, noun: str) -> str:
    """"1 frame", "2 frames"."""
    return f"{number} {noun}{'' if number == 1 else 's'}"


def _bonds_note(frame: dict[str, Any], result: Result, options: dict[str, Any]) -> str | None:
    """Why "auto" bonded by O-O distance: the waters have no hydrogens (single-site models)."""
    if options.get("bond_mode") not in (None, "auto") or result["effective_bond_mode"] != "oo":
        return None
    if any(water.get("hydrogens") for water in frame["waters"]):
        return None
    return "oo: waters have no hydrogens: bonds by O-O distance (oo_cutoff_nm); F4 needs hydrogens"


class _RunTotals:
    """What the closing line says of a run, summed frame by frame instead of kept per frame."""

    def __init__(self) -> None:
        self.frames = 0
        self.first_time: float | None = None
        self.last_time: float | None = None
        self.cages: dict[str, int] = {}
        self.f4_sum = 0.0
        self.f4_frames = 0

    def add(self, row: dict[str, Any]) -> None:
        self.frames += 1
        time = row["time_ps"]
        if time is not None:
            self.first_time = time if self.first_time is None else min(self.first_time, time)
            self.last_time = time if self.last_time is None else max(self.last_time, time)
        for name, entry in row["cages"].items():
            self.cages[name] = self.cages.get(name, 0) + entry.get("count", 0)
        if row["f4_mean"] is not None:
            self.f4_sum += row["f4_mean"]
            self.f4_frames += 1

    def text(self) -> str:
        if not self.frames:
            return ""
        text = ""
        if self.first_time is not None:
            text += f"; t = {self.first_time:g} to {self.last_time:g} ps"
        means = ", ".join(f"{name} {self.cages[name] / self.frames:.2f}"
                          for name in sorted(self.cages, key=lambda name: name.encode()))
        text += f"; mean cages per frame: {means or 'none'}"
        text += f"; mean F4 {self.f4_sum / self.f4_frames:.4f}" if self.f4_frames else "; mean F4 n/a"
        return text


def _frame_line(item: TrajectoryFrame, result: Result) -> str:
    s = summarize(result)
    cages = " ".join(f"{name}:{entry['count']}" for name, entry in s["cages"].items()) or "-"
    f4 = "n/a" if s["f4_mean"] is None else f"{s['f4_mean']:.4f}"
    return f"frame {item.index}: waters {s['waters']} edges {s['edges']} cages {cages} F4 {f4}"


def _slice_text(selected: slice) -> str:
    start, stop, step = selected.start, selected.stop, selected.step
    if start is not None and stop == start + 1 and step is None:
        return str(start)
    text = f"{'' if start is None else start}:{'' if stop is None else stop}"
    return text + (f":{step}" if step is not None else "")


def _write_line(handle: IO[str], record: dict[str, Any]) -> None:
    _write_text_line(handle, json.dumps(record))


def _write_text_line(handle: IO[str], line: str) -> None:
    handle.write(line)
    handle.write("\n")
    # A record is on disk as soon as its frame is done: an interrupted or
    # failing run keeps every frame before it.
    handle.flush()


def _warning_printer() -> Any:
    """Every warning as one line of the command's own, each text once (no source lines)."""
    shown: set[str] = set()

    def show(message: Warning | str, category: type[Warning], filename: str, lineno: int,
             file: Any = None, line: str | None = None) -> None:
        text = " ".join(str(message).split())
        if text not in shown:
            shown.add(text)
            print(f"zel-analyze: warning: {text}", file=sys.stderr)

    return show


def _leave_busy_workers(code: int) -> None:
    """A native call on a worker thread runs to its end; the process must not
    wait for it on the way out."""
    busy = [t for t in threading.enumerate() if t is not threading.main_thread() and not t.daemon and t.is_alive()]
    if busy:
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(code)


def _progress(args: argparse.Namespace, source: FrameSource, selected: slice | None) -> Any:
    try:
        from tqdm import tqdm
    except ImportError:
        return _NoProgress()
    if not sys.stderr.isatty():
        return tqdm(disable=True)
    try:  # frames picked by time are known only once read
        total: int | None = None if selected is None else len(range(*selected.indices(source.count())))
    except (OSError, ValueError, EOFError):
        total = None
    return tqdm(total=total, unit="frame", desc=os.path.basename(args.file), file=sys.stderr)


class _NoProgress:
    def update(self, n: int) -> None:
        pass

    def write(self, text: str) -> None:
        print(text)

    def close(self) -> None:
        pass
