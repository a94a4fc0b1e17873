"""Command line: analyse a frame or a trajectory.

    zel-analyze FILE [--topology TOP] [--options JSON] [--json OUT]
                [--frames START:STOP:STEP] [--threads N]
    python -m zelcore analyze FILE ...   (the same)

.gro files are read by the built-in reader (also multi-frame .gro
trajectories); every other format goes through MDAnalysis.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from pathlib import Path

import _zel_cpp

from .gro import GroFormatError, iter_gro
from .parallel import analyze_frames
from .summary import format_summary, summarize


def main(argv: list[str] | None = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv and argv[0] == "analyze":
        argv = argv[1:]
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        options = _options(args.options)
        selection = {"water_resnames": args.water_resnames, "guest_resnames": args.guest_resnames}
        if args.frames is None and not _is_trajectory(args):
            return _single(args, options, selection)
        return _trajectory(args, options, selection)
    except (GroFormatError, ValueError, OSError, RuntimeError, KeyError, TypeError) as error:
        print(f"zel-analyze: error: {error}", file=sys.stderr)
        return 1


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="zel-analyze", description=__doc__.split("\n\n")[0])
    parser.add_argument("file", help="frame or trajectory (.gro, or any format MDAnalysis reads)")
    parser.add_argument("--topology", help="topology file for trajectory formats without names (XTC, TRR, DCD)")
    parser.add_argument("--options", help="analysis options as a JSON object, or a path to a JSON file")
    parser.add_argument("--json", metavar="OUT", help="write the full result as JSON (JSON Lines for --frames)")
    parser.add_argument("--frames", metavar="START:STOP:STEP", type=_slice,
                        help="analyse these frames of a trajectory (Python slice syntax, e.g. 0:100:10 or ::5)")
    parser.add_argument("--threads", type=int, default=1, help="frames analysed in parallel (default 1)")
    parser.add_argument("--water-resnames", nargs="+", metavar="NAME", help="residue names of waters")
    parser.add_argument("--guest-resnames", nargs="+", metavar="NAME",
                        help="residue names of guests (default: every residue that is not a water)")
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


def _options(text: str | None) -> dict:
    if text is None:
        return {}
    source = text
    if not text.lstrip().startswith("{") and Path(text).is_file():
        source = Path(text).read_text(encoding="utf-8")
    try:
        options = json.loads(source)
    except json.JSONDecodeError as error:
        raise ValueError(f"--options is neither a JSON object nor a JSON file: {error}") from None
    if not isinstance(options, dict):
        raise ValueError("--options must be a JSON object")
    return options


def _is_gro(path: str) -> bool:
    return path.lower().endswith(".gro")


def _is_trajectory(args) -> bool:
    return args.topology is not None


def _frames(args, selection, frame_slice: slice):
    """(frame number, frame dictionary) pairs of the requested frames."""
    if _is_gro(args.file) and args.topology is None:
        numbered = enumerate(iter_gro(args.file, **selection))
        start, stop, step = frame_slice.start or 0, frame_slice.stop, frame_slice.step or 1
        if start < 0 or (stop is not None and stop < 0):
            raise ValueError("negative frame numbers need a trajectory reader: use MDAnalysis formats")
        for number, frame in numbered:
            if stop is not None and number >= stop:
                return
            if number >= start and (number - start) % step == 0:
                yield number, frame
        return
    from .mda import iter_frames

    universe = _universe(args)
    yield from iter_frames(universe, frame_slice.start, frame_slice.stop, frame_slice.step, **selection)


def _universe(args):
    try:
        import MDAnalysis
    except ImportError:
        raise ValueError(
            f"reading {args.file!r} needs MDAnalysis (pip install MDAnalysis); .gro files are read without it"
        ) from None
    if args.topology is not None:
        return MDAnalysis.Universe(args.topology, args.file)
    return MDAnalysis.Universe(args.file)


def _single(args, options, selection) -> int:
    number, frame = next(iter(_frames(args, selection, slice(0, 1))), (None, None))
    if frame is None:
        raise ValueError(f"{args.file}: no frame found")
    started = time.perf_counter()
    result = _zel_cpp.analyze(frame, options)
    seconds = time.perf_counter() - started
    print(f"{args.file} (frame {number})")
    print(format_summary(result, frame, seconds))
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump(result, out)
            out.write("\n")
    return 0


def _trajectory(args, options, selection) -> int:
    frame_slice = args.frames or slice(None)
    numbered = _frames(args, selection, frame_slice)
    numbers: list[int] = []

    def frames():
        for number, frame in numbered:
            numbers.append(number)
            yield frame

    out = open(args.json, "w", encoding="utf-8") if args.json else None
    progress = _progress(args)
    started = time.perf_counter()
    count = 0
    try:
        for index, result in enumerate(analyze_frames(frames(), options, threads=max(1, args.threads))):
            number = numbers[index]
            if out is not None:
                out.write(json.dumps({"frame": number, "result": result}))
                out.write("\n")
            else:
                s = summarize(result)
                cages = " ".join(f"{name}:{entry['count']}" for name, entry in s["cages"].items()) or "-"
                f4 = "n/a" if s["f4_mean"] is None else f"{s['f4_mean']:.4f}"
                progress.write(f"frame {number}: waters {s['waters']} edges {s['edges']} cages {cages} F4 {f4}")
            progress.update(1)
            count += 1
    finally:
        progress.close()
        if out is not None:
            out.close()
    seconds = time.perf_counter() - started
    rate = count / seconds if seconds > 0 else float("inf")
    print(f"{count} frames in {seconds:.2f} s ({rate:.2f} frames/s, {max(1, args.threads)} threads)", file=sys.stderr)
    return 0


def _progress(args):
    try:
        from tqdm import tqdm
    except ImportError:
        return _NoProgress()
    return tqdm(unit="frame", desc=os.path.basename(args.file), file=sys.stderr, disable=not sys.stderr.isatty())


class _NoProgress:
    def update(self, n):
        pass

    def write(self, text):
        print(text)

    def close(self):
        pass
