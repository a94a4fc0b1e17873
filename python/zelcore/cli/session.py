"""The command's run: its checks, its outputs as sinks of the frame pipeline and its messages, shared by
the local run and the run on a Dask cluster (zelcore.cli.distributed)."""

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
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from .. import __version__
from ..analyses.summary import format_summary
from ..options import (
    InputWarning,
    check_option_types,
    product_options,
    unknown_option_messages,
    warn_unknown_options,
)
from ..outputs import checkpoint as checkpoints
from ..outputs.export import center_spool_path
from ..outputs.files import OutputError, probe_output, remove_leftovers
from ..pipeline import FrameRecord, Pipeline, RecordPlan, local_records
from ..pipeline_dask import slice_text as _slice_text
from ..pipeline_sinks import FIGURE_NAMES, Centers, JsonLines, Plot, Table
from ..readers.index import index_group
from ..readers.trajectory import FrameSource, TimeWindow, TrajectoryFrame, open_frames
from . import extras as cli_extras

EXIT_ERROR = 1
# --strict: the run went through, every output is written, but the cage search of some frame stopped short.
# Not 1, which is a run that failed, nor 2, argparse's refused command line.
EXIT_INCOMPLETE = 3
# Signals that end a run the way Ctrl-C does: the frames in flight are
# dropped, every output is completed for the frames analysed, and the exit
# code is the shell's 128 + signal number. SIGTERM is what batch schedulers
# send at the wall-time limit, SIGHUP what a closed terminal sends.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Seconds between checkpoints: pickling the run's state costs milliseconds, a minute of lost work is cheap.
DEFAULT_CHECKPOINT_SECONDS = 60.0
# Options that change no output: a run resumed with other values goes on all the same.
RESUME_FREE = ("resume", "checkpoint_every", "threads")


class IncompleteSearch(Exception):
    """--strict and a frame whose cage search is incomplete; raised once every output is written."""


class Stopped(KeyboardInterrupt):
    """The run was stopped by a signal; raised on the main thread, also out of a native call."""

    def __init__(self, signum: int):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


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


class _Stopper:
    """The handler of the stopping signals: SIGTERM and SIGHUP raise `Stopped` on the main thread, as
    SIGINT raises KeyboardInterrupt. While held (`with stopper:`, around the writing of one frame) a
    signal only waits and takes effect when the block ends, so that every output takes a frame, and a
    checkpoint records it, whole or not at all; wherever the signal was delivered, its handler runs
    on the main thread."""

    def __init__(self) -> None:
        self.holding = False
        self.caught: int | None = None

    def handle(self, signum: int, _frame: Any = None) -> None:
        if self.holding:
            self.caught = signum if self.caught is None else self.caught
            return
        if signum == signal.SIGINT:
            raise KeyboardInterrupt
        raise Stopped(signum)

    def __enter__(self) -> None:
        self.holding = True

    def __exit__(self, *exc: object) -> None:
        self.holding = False
        if self.caught is not None:
            signum, self.caught = self.caught, None
            self.handle(signum)


def _stop_signals(stopper: _Stopper) -> contextlib.AbstractContextManager[None]:
    """Within the block the stopping signals go to `stopper`."""

    def handler_of(signum: int, previous: Any) -> Any:
        if previous == signal.SIG_IGN:  # nohup's SIGHUP stays ignored
            return previous
        if signum == signal.SIGINT and previous is not signal.default_int_handler:
            return previous  # a caller's own Ctrl-C handler
        return stopper.handle

    return _handle_signals(handler_of)


def _signals_ignored() -> contextlib.AbstractContextManager[None]:
    """While outputs are being completed, a second signal must not cut them in half."""
    return _handle_signals(lambda signum, previous: signal.SIG_IGN)


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected seconds, got {text!r}") from None
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"expected a finite number of seconds of at least 0, got {text!r}")
    return value


def _time_ps(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a time in ps, got {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"expected a finite time in ps, got {text!r}")
    return value


def _timestep_ps(text: str) -> float:
    value = _time_ps(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"expected a positive time step in ps, got {text!r}")
    return value


def _time_window(args: argparse.Namespace) -> TimeWindow | None:
    if args.begin is None and args.end is None and args.dt is None:
        return None
    try:
        return TimeWindow(args.begin, args.end, args.dt)
    except ValueError as error:
        raise ValueError(f"--begin/--end/--dt: {error}") from None


def chosen_atoms(args: argparse.Namespace) -> dict[str, Any]:
    """The reader's keywords: the waters and guests the options choose (conflicting choices refused),
    and the time step and LAMMPS units."""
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
            "water_oxygen": args.water_oxygen, "water_atoms": water, "guest_atoms": guests,
            "timestep_ps": getattr(args, "timestep_ps", None), "lammps_units": getattr(args, "lammps_units", None)}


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


def record_plan(args: argparse.Namespace, options: dict[str, Any], threads: int) -> RecordPlan:
    """What each frame's record holds for the outputs these options ask for; `threads` run inside each
    CHILL+ and MCG call."""
    return RecordPlan(source=args.file, options=options, json=args.json is not None,
                      json_summary=args.json_summary is not None,
                      chillplus_rules=(args.chillplus_rules or "published") if args.labels == "chillplus" else None,
                      mcg=args.mcg, threads=threads, clusters=cli_extras.clusters_wanted(args),
                      profile=args.profile, bins=args.bins, fronts=args.fronts, xyz=args.xyz is not None,
                      pdb=cli_extras.pdb_columns(args) if args.pdb is not None else None,
                      figures=args.figures is not None, tracking=cli_extras.tracking_wanted(args))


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
        self.totals = _RunTotals()
        self.source: FrameSource | None = None
        self.pipeline = Pipeline(cli_extras.sinks(args, run_sinks(args)))
        self._progress: Any = None
        self._opened = False
        self.incomplete = 0  # frames whose cage search stopped short
        self._hint_frames: dict[str, int] = {}  # each hint, in the order first given -> frames it was given for
        self._cutoffs_seen: set[str] = set()
        self.last: FrameRecord | None = None
        self.bonds_note: str | None = None
        self.stopper = _Stopper()  # the command's own (main sets it), which holds the signals around each frame
        self._checkpoint: Path | None = None  # where this run keeps its checkpoint; None: it keeps none
        self._checkpoint_settings: dict[str, Any] = {}
        self._schedule = checkpoints.Schedule(args.checkpoint_every)

    @property
    def written(self) -> int:
        return self.pipeline.taken

    def prepare(self) -> tuple[dict[str, Any], TimeWindow | None, FrameSource]:
        """Checks before any frame: options, outputs, the time window; then the source is opened."""
        args = self.args
        options = _search_options(args, _options(args.options))
        check_option_types(options)
        for message in unknown_option_messages(options):
            warnings.warn(message, InputWarning, stacklevel=1)
        _check_outputs(args)
        cli_extras.check_arguments(args)
        check_cluster_arguments(args)
        if args.resume and cluster_wanted(args):
            raise ValueError("--resume goes on from a run on this machine: leave out --scheduler and --workers")
        window = _time_window(args)
        source = open_frames(args.file, args.topology, **chosen_atoms(args))
        self.source = source
        return options, window, source

    def execute(self) -> int:
        args = self.args
        options, window, source = self.prepare()
        selected = args.frames or slice(None)
        resumed = self._resume_point(options)
        frames = _frames_after(source, selected, window, 0 if resumed is None else resumed.frames)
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
        if not head and resumed is None:
            raise ValueError(self._nothing_selected(source))
        threads = args.threads or int(options.get("threads") or 1)
        # One frame gets every thread inside the native call; many frames
        # get a thread each, every call on one thread.
        one_frame = len(head) == 1 and deferred is None and resumed is None
        call_options = product_options({**options, "threads": threads if one_frame else 1})
        warn_unknown_options(call_options)
        # CHILL+ and MCG: inside the call on every thread for one frame or frames on one thread; one
        # thread each where the frames share the threads
        frame_threads = 1 if one_frame else threads
        plan = record_plan(args, options, threads if frame_threads == 1 else 1)
        summary_mode = one_frame and args.frames is None and window is None
        if not summary_mode:
            self._checkpoint = self._checkpoint_file()
        self._open_outputs(resumed)
        progress = _NoProgress() if summary_mode else _progress(args, source, None if window else selected)
        self._progress = progress

        def items() -> Iterator[TrajectoryFrame]:
            yield from head
            if deferred is not None:
                raise deferred
            yield from frames

        started = time.perf_counter()

        def each(record: FrameRecord) -> None:
            self.took(record)
            if summary_mode:
                print(f"{args.file} (frame {record.index})")
                print(format_summary(record.result, record.frame, time.perf_counter() - started, options))
                if record.bonds_note is not None:
                    print(f"{'bond mode':<18}{record.bonds_note}")
                for line in self.summary_lines(record):
                    print(line)
            elif args.json is None or args.clusters:
                progress.write(self.frame_text(record))
            progress.update(1)
            if self._schedule.due():
                self.save_checkpoint()

        records = local_records(items(), call_options, plan, threads=frame_threads, first=self.written)
        self.pipeline.run(records, each, hold=self.stopper)
        self.save_checkpoint()  # a run killed while it completes its outputs goes on from here
        self.finish()
        if not self.pipeline.failed and self._checkpoint is not None:
            checkpoints.remove_checkpoint(self._checkpoint)
            if args.centers is not None:  # kept for the checkpoint
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(center_spool_path(args.centers))
        if not summary_mode:
            self.closing(time.perf_counter() - started, count(threads, "thread"))
        self.end()
        return 0

    def took(self, record: FrameRecord) -> None:
        """After the sinks took a record: the run's messages and totals."""
        for message in record.cutoffs:
            if message.split()[0] not in self._cutoffs_seen:
                self._cutoffs_seen.add(message.split()[0])
                warnings.warn(message, InputWarning, stacklevel=1)
        if self.written == 1:
            self.bonds_note = record.bonds_note
        self.last = record
        self.totals.add(record.row)
        if not record.search_complete:
            self.incomplete += 1
            for hint in record.hints:
                self._hint_frames[hint] = self._hint_frames.get(hint, 0) + 1

    def frame_text(self, record: FrameRecord) -> str:
        """A trajectory's line for a frame just taken."""
        columns = record.columns
        text = record.line
        if self.args.clusters and columns:
            text += f" clusters {columns['clusters']} largest {columns['largest_cluster_cages']}"
        if "cages_born" in columns:
            text += f" born {columns['cages_born']} died {columns['cages_died']}"
        if record.extras.local is not None:
            text += record.extras.local.text()
        return text + ("" if record.search_note is None else f"; cage search {record.search_note}")

    def summary_lines(self, record: FrameRecord) -> list[str]:
        """Lines under the summary of a single frame."""
        local = record.extras.local.summary_lines() if record.extras.local is not None else []
        clusters = record.extras.clusters
        if not self.args.clusters or clusters is None:
            return local
        if not clusters.count:
            return ["clusters          none", *local]
        composition = ", ".join(f"{name} {count}" for name, count in clusters.largest_composition.items())
        return [f"clusters          {clusters.count}; the largest has {clusters.largest_cages} cages "
                f"({composition}) and {clusters.largest_waters} waters", *local]

    def end(self) -> None:
        """After the outputs are completed: outputs that failed fail the run, then --strict an incomplete search."""
        if self.pipeline.failed:
            raise OutputError("could not write " + "; ".join(self.pipeline.failed))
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

    def closing(self, seconds: float, how: str) -> None:
        """The lines after a trajectory, on stderr: frames, time, rate (`how` says on what) and totals, the
        frames whose cage search is incomplete and the hints for them, the bond mode, the cage lifetimes."""
        rate = self.written / seconds if seconds > 0 else float("inf")
        print(f"{count(self.written, 'frame')} in {seconds:.2f} s ({rate:.2f} frames/s, {how})" + self.totals.text(),
              file=sys.stderr)
        self.print_search_lines()
        bonds = self.bonds_note if self.written else None
        if bonds is not None:
            print(f"zel-analyze: bond mode {bonds}", file=sys.stderr)
        for line in cli_extras.closing_lines(self.pipeline.sinks):
            print(f"zel-analyze: {line}", file=sys.stderr)

    def _open_outputs(self, resumed: checkpoints.Checkpoint | None = None) -> None:
        """Lock every output, then empty the streamed ones: a run refused on one file (another
        run is writing it) leaves every other file as it was, and creates none. A resumed run cuts
        them back to the checkpoint instead and takes up its states."""
        self.pipeline.lock()
        for path in self._replaced_paths():
            remove_leftovers(path)
        for sink in self.pipeline.sinks:
            if isinstance(sink, Centers):
                sink.keep_spool = self._checkpoint is not None
        if resumed is None:
            self.pipeline.open()
        else:
            self._restore(resumed)
        self._opened = True

    def _replaced_paths(self) -> list[str]:
        """Every file this run writes whole through a temporary file, its checkpoint included."""
        paths = [path for flag, path in _output_paths(self.args) if flag != "figures"]
        if self.args.figures is not None:
            paths += [os.path.join(self.args.figures, name) for name in FIGURE_NAMES.values()]
        return paths + ([] if self._checkpoint is None else [os.fspath(self._checkpoint)])

    # --- checkpoints -------------------------------------------------------------------------

    def _checkpoint_file(self) -> Path | None:
        """Beside the first output; None for a run without output files."""
        paths = _output_paths(self.args)
        if not paths:
            return None
        flag, path = paths[0]
        return checkpoints.checkpoint_path(path, folder_output=flag == "figures")

    def _settings(self, options: dict[str, Any]) -> dict[str, Any]:
        """What the outputs depend on: every option but those that change none, the analysis
        options, the input files as they are now, this version."""
        args = self.args
        settings = {key: value for key, value in sorted(vars(args).items()) if key not in RESUME_FREE}
        if args.frames is not None:
            settings["frames"] = _slice_text(args.frames)  # as it was given
        settings["analysis options"] = options
        for key in ("file", "topology", "index"):
            settings[f"{key} on disk"] = checkpoints.file_identity(getattr(args, key))
        settings["version"] = __version__
        return settings

    def _resume_point(self, options: dict[str, Any]) -> checkpoints.Checkpoint | None:
        """With --resume, the checkpoint to go on from (checked against this command); None to start
        from the first frame."""
        self._checkpoint_settings = self._settings(options)
        path = self._checkpoint_file()
        if not self.args.resume:
            return None
        if path is None:
            raise ValueError("--resume goes on from a run's outputs: this command writes none")
        found = checkpoints.read_checkpoint(path)
        if found is None:
            print(f"zel-analyze: --resume: no checkpoint {path} (the run ended, or never began): starting from "
                  "the first frame", file=sys.stderr)
            return None
        if found.key != checkpoints.run_key(self._checkpoint_settings):
            changed = checkpoints.differences(found.settings, self._checkpoint_settings)
            raise ValueError(f"--resume: the checkpoint {path} is of another run; "
                             f"what differs: {'; '.join(changed)}. Run the same command, or remove the "
                             "checkpoint to start afresh")
        return found

    def save_checkpoint(self) -> None:
        """Checkpoint the frames taken so far (between frames only; every per-frame file is flushed)."""
        if self._checkpoint is None or not self._opened or self.pipeline._finished:
            return
        state = {"pipeline": self.pipeline.checkpoint(), "totals": self.totals, "incomplete": self.incomplete,
                 "hints": self._hint_frames, "bonds_note": self.bonds_note}
        checkpoints.write_checkpoint(self._checkpoint, checkpoints.Checkpoint(
            checkpoints.run_key(self._checkpoint_settings), self._checkpoint_settings, self.written,
            None if self.last is None else self.last.index, self.pipeline.offsets(), state))

    def keep_checkpoint(self) -> None:
        """On the way out of a stopped or failed run: the checkpoint to --resume from, if it can be
        written (a full disk may refuse it too; the outputs are completed all the same)."""
        if self._checkpoint is None or not self._opened:
            return  # refused before it wrote anything: a checkpoint there is another run's
        try:
            self.save_checkpoint()
        except (OSError, ValueError) as error:
            print(f"zel-analyze: no checkpoint kept: {error}", file=sys.stderr)
            return
        if self._checkpoint.exists():
            print(f"zel-analyze: checkpoint kept in {self._checkpoint}: the same command with --resume goes on "
                  "from it", file=sys.stderr)

    def _restore(self, resumed: checkpoints.Checkpoint) -> None:
        """Cut every per-frame file back to the checkpoint and take up its states."""
        state = resumed.state
        self.pipeline.restore(state["pipeline"])
        self.pipeline.rewind(resumed.lengths)
        self.pipeline.taken = resumed.frames
        self.totals, self.incomplete = state["totals"], state["incomplete"]
        self._hint_frames, self.bonds_note = state["hints"], state["bonds_note"]

    def finish(self) -> None:
        """Complete every output for the frames analysed so far; safe to call again."""
        if self._progress is not None:
            self._progress.close()
            self._progress = None
        if not self._opened:
            self.pipeline.close()
            return
        self._end_of_file_note()
        self.pipeline.finish()

    def _end_of_file_note(self) -> None:
        """A trajectory that ends inside a frame: said in the summary records too."""
        truncation = getattr(self.source, "truncation", None)
        if truncation is None:
            return
        note = truncation if isinstance(truncation, dict) else {"message": str(truncation)}
        for sink in self.pipeline.sinks:
            if isinstance(sink, JsonLines) and sink.summary:
                with contextlib.suppress(OSError):
                    sink.note(json.dumps({"source": self.args.file, "end_of_file": note}))

    def report(self) -> str:
        """What was kept: frames written and where (only outputs that really hold them)."""
        kept, failed = self.pipeline.kept, self.pipeline.failed
        frames = "frame" if self.written == 1 else "frames"
        where = f" to {', '.join(kept)}" if kept else ""
        text = f"the {self.written} {frames} analysed before this are written{where}"
        if not kept:
            text = f"{self.written} {frames} analysed before this; no output holds them"
        if failed:
            text += "; not written: " + "; ".join(failed)
        return text

    def _nothing_selected(self, source: FrameSource) -> str:
        try:
            total = f"{source.count()} frames"
        except (OSError, ValueError, EOFError):
            total = "frames"
        if self.args.frames is None:
            return f"{self.args.file}: no frame found"
        return f"--frames {_slice_text(self.args.frames)} selects no frame: {self.args.file} has {total}"


def run_sinks(args: argparse.Namespace) -> list[Any]:
    """The run's own outputs, in the order their completion is reported: JSON Lines, table, plot."""
    sinks: list[Any] = []
    if args.json is not None:
        sinks.append(JsonLines("--json", args.json, summary=False))
    if args.json_summary is not None:
        sinks.append(JsonLines("--json-summary", args.json_summary, summary=True))
    if args.table is not None:
        sinks.append(Table(args.table))
    if args.plot is not None:
        sinks.append(Plot(args.plot, os.path.basename(args.file)))
    return sinks


# Options that cannot run on a Dask cluster, and why.
REFUSED = {
    name: "frames picked by time are known only once every frame before them is read: pick them by number "
          "with --frames" for name in ("begin", "end", "dt")
}


def cluster_wanted(args: argparse.Namespace) -> bool:
    return args.scheduler is not None or args.workers is not None


def flag_of(name: str) -> str:
    return "--" + name.replace("_", "-")


def check_cluster_arguments(args: argparse.Namespace) -> None:
    """Refuse what a cluster run cannot do as the local run does it, and a cluster's options without one."""
    if not cluster_wanted(args):
        if args.block_frames is not None:
            raise ValueError("--block-frames needs a cluster: --scheduler ADDRESS or --workers N")
        return
    if args.scheduler is not None and args.workers is not None:
        raise ValueError("--scheduler and --workers both choose the cluster: give one of them")
    given = [name for name in REFUSED if getattr(args, name, None) is not None]
    if given:
        reasons: dict[str, list[str]] = {}
        for name in given:
            reasons.setdefault(REFUSED[name], []).append(flag_of(name))
        text = "; ".join(f"{', '.join(flags)}: {reason}" for reason, flags in reasons.items())
        raise ValueError(f"not on a Dask cluster ({'--scheduler' if args.scheduler else '--workers'}): {text}")

def _frames_after(source: FrameSource, selected: slice, window: TimeWindow | None,
                  done: int) -> Iterator[TrajectoryFrame]:
    """The picked frames after the first `done` of them: by number where frames are picked by number
    (the reader skips the others unread), else read and dropped."""
    if not done:
        return source.frames(selected, window)
    if window is None:
        rest = range(*selected.indices(source.count()))[done:]
        return source.frames(slice(rest.start, rest.stop, rest.step))
    return itertools.islice(source.frames(selected, window), done, None)


def count(number: int, noun: str) -> str:
    """"1 frame", "2 frames"."""
    return f"{number} {noun}{'' if number == 1 else 's'}"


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
