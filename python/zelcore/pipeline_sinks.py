"""The outputs of a run as sinks of `zelcore.pipeline.Pipeline`: JSON Lines, the time-series table and
its plot, cage tracks, profiles, viewer files, cage centres, lifetimes and figures.

Each sink locks its file in `lock()` (the run locks every output before it opens any), creates,
empties or writes headers in `open()`, writes each frame in `take()` (on disk when it returns) and
makes what needs the whole run in `finish()`. `Tracking` adds the births and deaths of cages to each
record's table columns, so it is given the records before the table (`adds_columns`).
"""

from __future__ import annotations

import contextlib
import os
import pickle
from collections.abc import Callable
from pathlib import Path
from typing import IO, Any

from .analyses import lifetimes
from .analyses.fronts import FrontReport, front_report, report_row
from .analyses.profiles import ProfileMean, write_profile_rows
from .analyses.tracking import CageTracker, write_track_rows
from .outputs.export import CageCenterWriter, end_pdb
from .outputs.files import LockedFile, replace_atomically, replacing
from .outputs.series import TableWriter
from .pipeline import BaseSink, FrameRecord

FIGURE_NAMES = {"series": "cages_and_largest_cluster.png", "composition": "cage_types_per_frame.png",
                "profile": "profile.png", "lifetimes": "cage_lifetimes.png", "fronts": "fronts.png",
                "structure": "chillplus_and_mcg.png"}


def write_text_line(handle: IO[str], line: str) -> None:
    handle.write(line)
    handle.write("\n")
    # A record is on disk as soon as its frame is done: an interrupted or
    # failing run keeps every frame before it.
    handle.flush()


def _size(locked: LockedFile | None) -> dict[str, int]:
    if locked is None or locked.fd < 0:
        return {}
    locked.text().flush()
    return {str(locked.path): locked.length}


class _FrameFile(BaseSink):
    """A sink writing one file frame by frame, locked for the whole run (`path` None: no file); `frames`
    counts the frames written to it."""

    def __init__(self, option: str, path: str | None):
        self.option, self.path = option, path
        self.file: LockedFile | None = None
        self.frames = 0

    def lock(self) -> None:
        if self.path is not None:
            self.file = LockedFile(self.option, self.path, truncate=False)

    def open(self) -> None:
        if self.file is not None:
            self.file.empty()

    def write(self, text: str) -> None:
        """One frame's text, on disk when this returns."""
        if self.file is not None:
            self.file.text().write(text)
            self.file.text().flush()
            self.frames += 1

    def close(self) -> None:
        if self.file is not None:
            self.file.close()

    def abandon(self) -> None:
        if self.file is not None:
            self.file.abandon()

    def rewind(self, offsets: dict[str, int]) -> None:
        """Cut the file back to its length at a checkpoint (`offsets`)."""
        if self.file is not None:
            self.file.truncate(offsets[str(self.file.path)])

    def checkpoint(self) -> Any:
        return {"frames": self.frames}

    def restore(self, state: Any) -> None:
        self.frames = state["frames"]

    def offsets(self) -> dict[str, int]:
        return _size(self.file)


class JsonLines(_FrameFile):
    """--json (`summary=False`: the full result) or --json-summary: one JSON line per frame."""

    def __init__(self, option: str, path: str, *, summary: bool):
        super().__init__(option, path)
        self.summary = summary

    def take(self, record: FrameRecord) -> None:
        line = record.json_summary if self.summary else record.json
        if line is not None:
            self.write(line + "\n")

    def note(self, line: str) -> None:
        """A line that is no frame's record (the end of a file cut inside a frame)."""
        if self.file is not None and self.file.fd >= 0:
            write_text_line(self.file.text(), line)


class Table(BaseSink):
    """--table: the time-series table, a row per frame (CSV, or Parquet made when the run ends)."""

    option = "--table"

    def __init__(self, path: str):
        self.path = self.target = path
        self.writer: TableWriter | None = None
        self.state: Any = None  # a checkpoint's state, taken up by `rewind`

    def lock(self) -> None:
        self.writer = TableWriter(self.target, truncate=False)

    def open(self) -> None:
        assert self.writer is not None
        self.writer.file.empty()

    def take(self, record: FrameRecord) -> None:
        assert self.writer is not None
        self.writer.add(record.full_row)

    def finish(self) -> None:
        if self.writer is not None:
            self.writer.close()

    def holds_frames(self, frames: int) -> bool:
        return self.writer is not None and self.writer.rows > 0

    def close(self) -> None:
        if self.writer is not None:
            self.writer.file.close()

    def abandon(self) -> None:
        if self.writer is not None:
            self.writer.file.abandon()

    def checkpoint(self) -> Any:
        return None if self.writer is None else self.writer.state()

    def restore(self, state: Any) -> None:
        self.state = state
        if self.writer is not None and state is not None:
            self.writer.rows, self.writer._keys = state["rows"], list(state["keys"])
            self.writer._sizes, self.writer._types = set(state["sizes"]), set(state["types"])
            self.writer._columns = list(state["columns"])

    def rewind(self, offsets: dict[str, int]) -> None:
        """Back to the rows of the checkpoint (columns added after it dropped again)."""
        if self.writer is not None and self.state is not None:
            self.writer.restore(self.state)

    def offsets(self) -> dict[str, int]:
        return _size(None if self.writer is None else self.writer.file)


class _AtEnd(BaseSink):
    """An output made when the run ends, locked through a lock file beside it for the whole run."""

    def __init__(self, option: str, path: str, lock_path: str | Path | None = None):
        self.option, self.path = option, path
        self.target = path
        self._lock_path = lock_path if lock_path is not None else path + ".lock"
        self.lock_file: LockedFile | None = None

    def lock(self) -> None:
        self.lock_file = LockedFile(self.option, self._lock_path, remove_on_close=True, name=self.path)

    def close(self) -> None:
        if self.lock_file is not None:
            self.lock_file.close()

    def abandon(self) -> None:
        if self.lock_file is not None:
            self.lock_file.abandon()


class Plot(_AtEnd):
    """--plot: cage counts by type and mean F4 against time, drawn when the run ends."""

    def __init__(self, path: str, title: str):
        super().__init__("--plot", path)
        self.title = title
        self.rows: list[dict[str, Any]] = []

    def take(self, record: FrameRecord) -> None:
        self.rows.append(record.full_row)

    def finish(self) -> None:
        if self.rows:
            from .outputs.plots import plot_series

            with replacing(self.target) as temporary:
                plot_series(self.rows, temporary, title=self.title)

    def holds_frames(self, frames: int) -> bool:
        return bool(self.rows)

    def checkpoint(self) -> Any:
        return pickle.dumps(self.rows)

    def restore(self, state: Any) -> None:
        self.rows = pickle.loads(state)


class Tracking(_FrameFile):
    """Cage tracking (--tracks, --track-tolerance, --track-gap, --track-gap-ps, --track-faces, --lifetimes,
    --centers): adds the births
    and deaths of cages to the table columns of each record; with a path, writes the track table as
    tracks end (those still open when the run ends as censored)."""

    adds_columns = True

    def __init__(self, tolerance: int, gap: int, path: str | None = None, *, gap_ps: float | None = None,
                 faces: float | None = None):
        super().__init__("--tracks", path)
        self.tracker = CageTracker(tolerance, gap=gap, gap_ps=gap_ps, faces=faces)
        self.track_rows: list[dict[str, Any]] = []
        self.track_ids: Any = None  # the track ids of the last record's cages
        self._finished = False

    def open(self) -> None:
        super().open()
        if self.file is not None:
            write_track_rows(self.file.text(), [], header=True)
            self.file.text().flush()

    def take(self, record: FrameRecord) -> None:
        if record.extras.clusters is None:
            return
        if record.extras.tracked is None:
            raise ValueError("tracking needs every frame's cages on this machine")
        tracker = self.tracker
        self.track_ids = tracker.add(record.extras.tracked[1], frame=record.index, time_ps=record.time)
        record.columns.update({"cages_born": tracker.born[-1], "cages_died": tracker.died[-1],
                               "cages_vanished": tracker.vanished[-1], "cages_returned": tracker.returned[-1]})
        self._ended(tracker.ended())
        if self.file is not None:
            self.file.text().flush()

    def checkpoint(self) -> Any:
        # the tracker is plain Python and NumPy state: a deep copy through pickle
        return pickle.dumps((self.tracker, self.track_rows, self.track_ids, self.frames))

    def restore(self, state: Any) -> None:
        self.tracker, self.track_rows, self.track_ids, self.frames = pickle.loads(state)

    def _ended(self, rows: list[dict[str, Any]]) -> None:
        self.track_rows += rows
        if rows and self.file is not None:
            write_track_rows(self.file.text(), rows, header=False)

    def finish(self) -> None:
        if self._finished:
            return
        self._finished = True
        self._ended(self.tracker.finish())
        if self.file is not None:
            self.file.text().flush()


class Profiles(_FrameFile):
    """--profile: the mean profile, and with --profile-table the profile of every frame and the mean."""

    def __init__(self, path: str | None, printer: Callable[[ProfileMean], None]):
        super().__init__("--profile-table", path)
        self.mean = ProfileMean()
        self.printer = printer  # shows the mean when no table holds it

    def checkpoint(self) -> Any:
        return pickle.dumps((self.mean, self.frames))

    def restore(self, state: Any) -> None:
        self.mean, self.frames = pickle.loads(state)

    def take(self, record: FrameRecord) -> None:
        profile = record.extras.profile
        if profile is None:
            return
        self.mean.add(profile)
        if self.file is not None:
            write_profile_rows(self.file.text(), str(record.index),
                               "" if record.time is None else f"{record.time:.6g}", profile,
                               header=self.mean.frames == 1)
            self.file.text().flush()

    def finish(self) -> None:
        if self.file is None:
            if self.mean.frames:
                self.printer(self.mean)
            return
        if self.mean.frames:
            write_profile_rows(self.file.text(), "mean", "", self.mean.mean())
            self.file.text().flush()


class Fronts(BaseSink):
    """--fronts: keeps what the front velocities and rates need of every frame (the table holds the
    positions) and, when the run ends, shows them through `printer`."""

    option = "--fronts"

    def __init__(self, axis: str, source: str, printer: Callable[[FrontReport], None]):
        self.axis, self.source, self.printer = axis, source, printer
        self.rows: list[dict[str, Any]] = []

    def take(self, record: FrameRecord) -> None:
        self.rows.append(report_row(record.full_row, self.axis))

    def report(self) -> FrontReport:
        return front_report(self.rows, axis=self.axis, source=self.source)

    def finish(self) -> None:
        if self.rows:
            self.printer(self.report())

    def checkpoint(self) -> Any:
        return pickle.dumps(self.rows)

    def restore(self, state: Any) -> None:
        self.rows = pickle.loads(state)


class Viewer(_FrameFile):
    """--xyz or --pdb: every frame's labelled atoms, written as it comes."""

    def take(self, record: FrameRecord) -> None:
        text = record.extras.xyz if self.option == "--xyz" else record.extras.pdb
        if text is not None:
            self.write(text)

    def finish(self) -> None:
        if self.file is None:
            return
        if self.option == "--pdb" and self.frames:
            end_pdb(self.file.text())
        self.file.text().flush()


class Centers(_AtEnd):
    """--centers: one pseudo-atom per cage track in every frame, XYZ and a PDB beside it."""

    def __init__(self, path: str, pdb_path: str, tracking: Tracking):
        super().__init__("--centers", path)
        self.pdb_path = pdb_path
        self.tracking = tracking
        self.writer: CageCenterWriter | None = None
        self.keep_spool = False  # the spool outlives the run's end while a checkpoint may need it
        self.state: Any = None

    def open(self) -> None:
        self.writer = CageCenterWriter(self.path, self.pdb_path)

    @property
    def beside(self) -> tuple[str, ...]:
        """The PDB of the centres, written beside their XYZ when the XYZ is."""
        return (self.pdb_path,) if self.pdb_path and os.path.exists(self.pdb_path) else ()

    def checkpoint(self) -> Any:
        return None if self.writer is None else self.writer.state()

    def restore(self, state: Any) -> None:
        self.state = state

    def rewind(self, offsets: dict[str, int]) -> None:
        self.writer = CageCenterWriter(self.path, self.pdb_path)
        if self.state is not None:
            self.writer.restore(self.state)

    def take(self, record: FrameRecord) -> None:
        if self.writer is None or record.extras.tracked is None or record.extras.clusters is None:
            return
        frame, result = record.extras.tracked
        self.writer.add(result, frame, record.extras.clusters, self.tracking.track_ids, frame_number=record.index,
                        time_ps=record.time)

    def finish(self) -> None:
        if self.writer is not None:
            self.writer.close(keep_spool=self.keep_spool)


def lifetime_tables(tracking: Tracking, choices: lifetimes.Choices | None = None) -> lifetimes.Tables:
    """Survival, initial-population survival, correlation and summary of the finished tracks (default
    choices: those of `lifetimes.Choices`)."""
    tracking.finish()
    return lifetimes.lifetime_tables(tracking.track_rows, tracking.tracker, choices or lifetimes.Choices())


class Lifetimes(_AtEnd):
    """--lifetimes: survival and correlation functions per cage type, written whole when the run ends. With
    tracking but no path, it writes nothing and holds the tables for the closing lines and the figures."""

    def __init__(self, path: str | None, tracking: Tracking, choices: lifetimes.Choices | None = None):
        super().__init__("--lifetimes", path or "")
        self.path = path  # None: no file (the lock and the write are skipped)
        self.tracking, self.choices = tracking, choices or lifetimes.Choices()
        self.tables: lifetimes.Tables | None = None

    def lock(self) -> None:
        if self.path is not None:
            super().lock()

    def computed(self) -> lifetimes.Tables:
        if self.tables is None:
            self.tables = lifetime_tables(self.tracking, self.choices)
        return self.tables

    def finish(self) -> None:
        tables = self.computed()
        if self.path is not None:
            replace_atomically(self.path, lambda handle: lifetimes.write_lifetimes(
                handle, tables.survival + tables.initial, tables.correlation))

    def closing_lines(self) -> list[str]:
        """The closing lines of the command: per cage type, the fate of the first frame's cages and the
        median lifetime of those born during the run."""
        if not self.tracking.track_rows:
            return []
        return lifetimes.format_survival(self.computed().summary, populations=self.choices.populations)


class Figures(_AtEnd):
    """--figures DIR: cages and the largest cluster against time, cage types per frame, the mean profile,
    the cage lifetimes, the fronts, and the CHILL+ classes and MCG clusters against time."""

    def __init__(self, path: str, title: str, profiles: Profiles | None, tracking: Tracking | None,
                 lifetimes_sink: Lifetimes | None, fronts: Fronts | None = None):
        super().__init__("--figures", path, Path(path) / ".zel-analyze.lock")
        self.title = title
        self.profiles, self.tracking, self.lifetimes = profiles, tracking, lifetimes_sink
        self.fronts = fronts
        self.numbers: list[int] = []
        self.times: list[float | None] = []
        self.compositions: list[dict[str, int]] = []
        self.largest: list[int] = []
        self.structure: list[dict[str, Any]] = []  # the CHILL+ and MCG columns of each frame

    def lock(self) -> None:
        self.made_folder = not Path(self.target).exists()
        Path(self.target).mkdir(parents=True, exist_ok=True)
        super().lock()

    def abandon(self) -> None:
        super().abandon()
        if getattr(self, "made_folder", False):
            with contextlib.suppress(OSError):
                Path(self.target).rmdir()  # only if still empty

    def checkpoint(self) -> Any:
        return pickle.dumps((self.numbers, self.times, self.compositions, self.largest, self.structure))

    def restore(self, state: Any) -> None:
        self.numbers, self.times, self.compositions, self.largest, self.structure = pickle.loads(state)

    def take(self, record: FrameRecord) -> None:
        extras = record.extras
        if extras.composition is None or extras.clusters is None:
            return
        self.numbers.append(record.index)
        self.times.append(record.time)
        self.compositions.append(extras.composition)
        self.largest.append(extras.clusters.largest_cages)
        self.structure.append({**record.structure_columns, "waters": record.row["waters"],
                               "guests": record.row["guests"]})

    def finish(self) -> None:
        if not self.numbers:
            return
        from .outputs.figures import (
            plot_cage_series,
            plot_composition,
            plot_fronts,
            plot_lifetimes,
            plot_profile,
            plot_structure_series,
        )

        folder = Path(self.target)
        times = [time for time in self.times if time is not None]
        timed = len(times) == len(self.times)
        axis = times if timed else [float(n) for n in self.numbers]
        types = sorted({name for composition in self.compositions for name in composition})
        counts = {name: [composition.get(name, 0) for composition in self.compositions] for name in types}
        # times in ps are drawn in ps or ns; without times, against the frame numbers
        xlabel = None if timed else "frame"
        # each figure is drawn to a temporary file and renamed: a failure leaves the earlier figure
        with replacing(folder / FIGURE_NAMES["series"]) as path:
            plot_cage_series(axis, counts, path, largest_cluster=self.largest, title=self.title, xlabel=xlabel)
        with replacing(folder / FIGURE_NAMES["composition"]) as path:
            plot_composition(axis, self.compositions, path, xlabel=xlabel, title=self.title)
        mean = self.profiles.mean if self.profiles is not None else None
        if mean is not None and mean.frames:
            label = "1 frame" if mean.frames == 1 else f"mean of {mean.frames} frames"
            with replacing(folder / FIGURE_NAMES["profile"]) as path:
                plot_profile(mean.mean(), path, title=f"{self.title}, {label}")
        if self.tracking is not None:
            tables = self.lifetimes.computed() if self.lifetimes is not None else lifetime_tables(self.tracking)
            choices = self.lifetimes.choices if self.lifetimes is not None else lifetimes.Choices()
            initial = tables.initial if "initial" in choices.populations else None
            with replacing(folder / FIGURE_NAMES["lifetimes"]) as path:
                plot_lifetimes(tables.survival, tables.correlation, path, title=self.title, initial_rows=initial)
        if self.fronts is not None and self.fronts.rows:
            with replacing(folder / FIGURE_NAMES["fronts"]) as path:
                plot_fronts(self.fronts.report(), path, title=self.title)
        if self.structure and any(key.startswith(("chillplus_", "mcg")) for key in self.structure[0]):
            with replacing(folder / FIGURE_NAMES["structure"]) as path:
                plot_structure_series(axis, self.structure, path, title=self.title, xlabel=xlabel)
