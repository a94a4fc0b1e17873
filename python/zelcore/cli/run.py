"""Command line: analyse a frame or a trajectory.

    zel-analyze FILE [--topology TOP] [--options JSON] [--frames START:STOP:STEP] [--threads N]
                [--json OUT] [--json-summary OUT] [--table SERIES.csv|SERIES.parquet] [--plot SERIES.png]
                [--clusters] [--tracks TRACKS.csv] [--track-tolerance N] [--profile AXIS] [--bins N]
                [--profile-table PROFILE.csv] [--xyz OUT.xyz] [--pdb OUT.pdb] [--centers OUT.xyz] [--figures DIR]
    python -m zelcore analyze FILE ...   (the same)

.gro files (also .gro.gz, .gro.bz2 and .gro.xz, and multi-frame ones) are
read by the built-in reader; every other format goes through MDAnalysis.
Every frame of the file is analysed unless --frames picks some. A file of one
frame prints a full summary; a trajectory prints a line per frame and a
closing line. Ctrl-C stops the run with exit code 130; the frames analysed
before it are written.
"""

from __future__ import annotations

import argparse
import itertools
import json
import os
import sys
import threading
import time
import warnings
from collections import deque
from collections.abc import Iterator
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any

from ..analyses.summary import LIMIT_HINT, format_summary, hints, summarize
from ..options import InputWarning, check_option_types, cutoff_messages, unknown_option_messages
from ..outputs.series import series_row, write_table
from ..parallel import analyze_frames
from ..readers.trajectory import FrameSource, TrajectoryFrame, open_frames
from . import extras as cli_extras

if TYPE_CHECKING:
    from _zel_cpp import Result

EXIT_ERROR = 1
EXIT_INTERRUPTED = 128 + 2  # the shell's code for a run ended by SIGINT


def main(argv: list[str] | None = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv and argv[0] == "analyze":
        argv = argv[1:]
    args = _parser().parse_args(argv)
    with warnings.catch_warnings():
        warnings.simplefilter("always", InputWarning)
        warnings.showwarning = _warning_printer(warnings.showwarning)
        run = _Run(args)
        try:
            return run.execute()
        except KeyboardInterrupt:
            print(f"zel-analyze: interrupted; {run.report()}", file=sys.stderr)
            _leave_busy_workers(EXIT_INTERRUPTED)
            return EXIT_INTERRUPTED
        except (ValueError, OSError, RuntimeError, KeyError, TypeError) as error:
            print(f"zel-analyze: error: {error}", file=sys.stderr)
            if run.written:
                print(f"zel-analyze: {run.report()}", file=sys.stderr)
            return EXIT_ERROR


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
    parser.add_argument("--water-resnames", nargs="+", metavar="NAME", help="residue names of waters")
    parser.add_argument("--guest-resnames", nargs="+", metavar="NAME",
                        help="residue names of guests (default: every residue that is not a water)")
    cli_extras.add_arguments(parser)
    return parser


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


def _check_outputs(args: argparse.Namespace) -> None:
    """Refuse unusable output paths before the analysis starts, not after it."""
    for flag in ("json", "json_summary", "table", "plot"):
        name = getattr(args, flag)
        if name is None:
            continue
        option = "--" + flag.replace("_", "-")
        path = Path(name)
        folder = path.parent
        if not folder.is_dir():
            raise ValueError(f"{option} {name}: folder {folder} does not exist")
        if path.is_dir():
            raise ValueError(f"{option} {name} is a folder")
    if args.table is not None and args.table.lower().endswith(".parquet"):
        _needs(("pandas", "pyarrow"), f"--table {args.table} (Parquet) needs pandas and pyarrow: "
                                      "pip install 'zel-cpp[parquet]', or write .csv")
    if args.plot is not None:
        _needs(("matplotlib",), "--plot needs matplotlib: pip install 'zel-cpp[plots]'")


def _needs(modules: tuple[str, ...], message: str) -> None:
    import importlib.util

    if any(importlib.util.find_spec(module) is None for module in modules):
        raise ValueError(message)


class _Run:
    """One command: reads frames, analyses them, writes every output as it goes."""

    def __init__(self, args: argparse.Namespace):
        self.args = args
        self.written = 0
        self.rows: list[dict[str, Any]] = []
        self.outputs: list[str] = []
        self.extras = cli_extras.Extras(args)

    def execute(self) -> int:
        args = self.args
        options = _options(args.options)
        check_option_types(options)
        for message in unknown_option_messages(options):
            warnings.warn(message, InputWarning, stacklevel=1)
        _check_outputs(args)
        cli_extras.check_arguments(args)
        source = open_frames(args.file, args.topology, water_resnames=args.water_resnames,
                             guest_resnames=args.guest_resnames)
        selected = args.frames or slice(None)
        frames = source.frames(selected)
        head = list(itertools.islice(frames, 2))
        if not head:
            raise ValueError(self._nothing_selected(source))
        threads = args.threads or int(options.get("threads") or 1)
        # One frame gets every thread inside the native call; many frames
        # get a thread each, every call on one thread.
        one_frame = len(head) == 1
        call_options = {**options, "threads": threads if one_frame else 1}
        summary_mode = one_frame and args.frames is None
        json_out = _open_output(args.json)
        summary_out = _open_output(args.json_summary)
        progress = _NoProgress() if summary_mode else _progress(args, source, selected)
        pending: deque[TrajectoryFrame] = deque()
        cutoffs_seen: set[str] = set()

        def feed() -> Iterator[dict[str, Any]]:
            for item in itertools.chain(head, frames):
                for message in cutoff_messages(options, item.frame.get("box")):
                    if message.split()[0] not in cutoffs_seen:
                        cutoffs_seen.add(message.split()[0])
                        warnings.warn(message, InputWarning, stacklevel=1)
                pending.append(item)
                yield item.frame

        started = time.perf_counter()
        limited = 0
        try:
            for result in analyze_frames(feed(), call_options, threads=1 if one_frame else threads):
                item = pending.popleft()
                seconds = time.perf_counter() - started
                if json_out is not None:
                    _write_line(json_out, self._record(item, options, "result", result))
                if summary_out is not None:
                    _write_line(summary_out, self._record(item, options, "summary",
                                                          summarize(result, item.frame, options)))
                extra_columns = self.extras.frame(item.index, item.time, item.frame, result)
                if args.table is not None or args.plot is not None:
                    self.rows.append({**series_row(item.index, item.time, item.frame, result), **extra_columns})
                self.written += 1
                limited += bool(hints(result))
                if summary_mode:
                    print(f"{args.file} (frame {item.index})")
                    print(format_summary(result, item.frame, seconds, options))
                    for line in self.extras.summary_lines():
                        print(line)
                elif json_out is None:
                    progress.write(_frame_line(item, result) + self.extras.frame_text(extra_columns))
                progress.update(1)
        finally:
            progress.close()
            for handle in (json_out, summary_out):
                if handle is not None:
                    handle.close()
            self._write_series()
            self.extras.close()
        if not summary_mode:
            seconds = time.perf_counter() - started
            print(self._closing_line(seconds, threads), file=sys.stderr)
            if limited:
                print(f"zel-analyze: hint: in {limited} of {self.written} frames {LIMIT_HINT}", file=sys.stderr)
        return 0

    def report(self) -> str:
        """What was kept: frames written and where."""
        places = [name for name in (self.args.json, self.args.json_summary, self.args.table, self.args.plot) if name]
        places += self.extras.outputs()
        where = f" to {', '.join(places)}" if places else ""
        frames = "frame" if self.written == 1 else "frames"
        return f"the {self.written} {frames} analysed before this are written{where}"

    def _record(self, item: TrajectoryFrame, options: dict[str, Any], key: str, body: Any) -> dict[str, Any]:
        box = item.frame.get("box")
        return {"frame": item.index, "time": item.time, "source": self.args.file,
                "box": None if box is None else [float(v) for v in list(box)[:3]],
                "options": options, key: body}

    def _write_series(self) -> None:
        if not self.rows:
            return
        if self.args.table is not None:
            write_table(self.rows, self.args.table)
        if self.args.plot is not None:
            from ..outputs.plots import plot_series

            plot_series(self.rows, self.args.plot, title=os.path.basename(self.args.file))

    def _closing_line(self, seconds: float, threads: int) -> str:
        rate = self.written / seconds if seconds > 0 else float("inf")
        frames = "frame" if self.written == 1 else "frames"
        line = (f"{self.written} {frames} in {seconds:.2f} s ({rate:.2f} frames/s, "
                f"{threads} {'thread' if threads == 1 else 'threads'})")
        if not self.rows:
            return line
        times = [row["time_ps"] for row in self.rows if row["time_ps"] is not None]
        if times:
            line += f"; t = {min(times):g} to {max(times):g} ps"
        types = sorted({name for row in self.rows for name in row["cages"]}, key=lambda name: name.encode())
        means = ", ".join(
            f"{name} {sum(row['cages'].get(name, {}).get('count', 0) for row in self.rows) / len(self.rows):.2f}"
            for name in types)
        line += f"; mean cages per frame: {means or 'none'}"
        f4 = [row["f4_mean"] for row in self.rows if row["f4_mean"] is not None]
        line += f"; mean F4 {sum(f4) / len(f4):.4f}" if f4 else "; mean F4 n/a"
        return line

    def _nothing_selected(self, source: FrameSource) -> str:
        try:
            total = f"{source.count()} frames"
        except (OSError, ValueError, EOFError):
            total = "frames"
        if self.args.frames is None:
            return f"{self.args.file}: no frame found"
        return f"--frames {_slice_text(self.args.frames)} selects no frame: {self.args.file} has {total}"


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


def _open_output(name: str | None) -> IO[str] | None:
    return None if name is None else open(name, "w", encoding="utf-8")


def _write_line(handle: IO[str], record: dict[str, Any]) -> None:
    handle.write(json.dumps(record))
    handle.write("\n")
    # A record is on disk as soon as its frame is done: an interrupted or
    # failing run keeps every frame before it.
    handle.flush()


def _warning_printer(fallback: Any) -> Any:
    shown: set[str] = set()

    def show(message: Warning | str, category: type[Warning], filename: str, lineno: int,
             file: Any = None, line: str | None = None) -> None:
        if not issubclass(category, InputWarning):
            fallback(message, category, filename, lineno, file, line)
            return
        text = str(message)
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


def _progress(args: argparse.Namespace, source: FrameSource, selected: slice) -> Any:
    try:
        from tqdm import tqdm
    except ImportError:
        return _NoProgress()
    if not sys.stderr.isatty():
        return tqdm(disable=True)
    try:
        total: int | None = len(range(*selected.indices(source.count())))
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
