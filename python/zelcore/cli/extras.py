"""The command line's hydrate outputs: clusters, tracks, profiles, viewer files and run figures.

One `Extras` object follows a run: `frame()` takes every analysed frame in
frame order (tracking depends on that order, never on the thread count) and
writes the viewer files as it goes; `close()` writes what needs the whole run
(track table, profile table, figures), also after an interrupted or failed
run, for the frames analysed before it.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import warnings
from collections import Counter
from collections.abc import Callable
from pathlib import Path
from typing import Any

from .._cages import Record
from ..analyses import lifetimes
from ..analyses.clusters import CageClusters, find_clusters
from ..analyses.profiles import (
    AXES,
    BYTES_PER_BIN,
    TABLE_BYTES_PER_BIN,
    Profile,
    ProfileMean,
    axis_profile,
    write_profile_rows,
)
from ..analyses.tracking import DEFAULT_GAP, CageTracker, write_track_rows
from ..options import InputWarning
from ..outputs.export import PDB_FIELDS, CageCenterWriter, end_pdb, write_extxyz, write_pdb
from ..outputs.files import LockedFile

FIGURE_NAMES = {"series": "cages_and_largest_cluster.png", "composition": "cage_types_per_frame.png",
                "profile": "profile.png", "lifetimes": "cage_lifetimes.png"}


def add_arguments(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("hydrate clusters, cage tracking, profiles, files for VMD and OVITO")
    group.add_argument("--clusters", action="store_true",
                       help="print the cage clusters of every frame (cages sharing faces); the --table always "
                            "has the number of clusters and the size of the largest")
    group.add_argument("--tracks", metavar="TRACKS.csv",
                       help="follow every cage through the frames and write the track table as tracks end: track "
                            "id, type, first and last frame, frames, gaps, lifetimes in ps, censoring, occupancy")
    group.add_argument("--track-tolerance", type=_whole_number(0), metavar="N",
                       help="waters that may differ between a cage and its continuation "
                            "(default 0; implies tracking: born and died cages per frame in the --table)")
    group.add_argument("--track-gap", type=_whole_number(0), metavar="N",
                       help=f"frames a cage may be missing and still continue its track (default {DEFAULT_GAP}; "
                            "0 gives continuous tracks; implies tracking)")
    group.add_argument("--lifetimes", metavar="LIFETIMES.csv",
                       help="write the cage survival functions S(t) (Kaplan-Meier, continuous and intermittent) "
                            "and correlation functions C(t) per cage type (implies tracking)")
    group.add_argument("--profile", type=str.lower, choices=sorted(AXES), metavar="AXIS",
                       help="profile along x, y or z: F4, cages, guests and water density per bin")
    group.add_argument("--bins", type=_whole_number(1), default=20, metavar="N", help="profile bins (default 20)")
    group.add_argument("--profile-table", metavar="PROFILE.csv",
                       help="write the profile of every frame and their mean (without it the mean is printed)")
    group.add_argument("--xyz", metavar="OUT.xyz",
                       help="water oxygens and guest atoms labelled per frame (cages, cage types, cluster, F4, "
                            "enclathrated), extended XYZ for OVITO")
    group.add_argument("--pdb", metavar="OUT.pdb", help="the same as PDB for VMD, one MODEL per frame")
    group.add_argument("--pdb-columns", metavar="OCCUPANCY,BFACTOR", type=_pdb_columns, default=("cages", "f4"),
                       help=f"what the PDB occupancy and B-factor columns carry: two of {', '.join(PDB_FIELDS)} "
                            "(default cages,f4)")
    group.add_argument("--centers", metavar="OUT.xyz",
                       help="cage centres, one pseudo-atom per cage track in every frame with a present flag and "
                            "the cage type (extended XYZ, and a PDB of the same name beside it; implies tracking)")
    group.add_argument("--figures", metavar="DIR",
                       help="write PNG figures into DIR: cages and the largest cluster against time, cage types "
                            "over time, the mean profile with --profile, and cage lifetimes with tracking")


def _whole_number(minimum: int):
    """An argparse type: an integer of at least `minimum`."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"expected a whole number of at least {minimum}, got {text!r}")
        return value

    return parse


def _pdb_columns(text: str) -> tuple[str, str]:
    names = tuple(part.strip().lower() for part in text.split(","))
    if len(names) != 2 or any(name not in PDB_FIELDS for name in names):
        raise argparse.ArgumentTypeError(f"expected two of {', '.join(PDB_FIELDS)} joined by a comma, got {text!r}")
    return names[0], names[1]


# Outputs written frame by frame, and outputs made when the run ends.
STREAMED = ("tracks", "profile_table", "xyz", "pdb")
AT_END = ("centers", "lifetimes")
# Share of the available memory a profile may claim before it is refused.
MEMORY_SHARE = 0.5
# Bytes per frame of the profile table beyond which the run is warned about its size.
LARGE_TABLE_BYTES_PER_FRAME = 1 << 20


def tracking_wanted(args: argparse.Namespace) -> bool:
    return any(getattr(args, flag) is not None
               for flag in ("tracks", "track_tolerance", "track_gap", "lifetimes", "centers"))


def centers_pdb_path(xyz: str) -> str:
    """The centres' PDB beside their XYZ: OUT.xyz gives OUT.pdb."""
    root, extension = os.path.splitext(xyz)
    return (root if extension.lower() == ".xyz" else xyz) + ".pdb"


def output_paths(args: argparse.Namespace) -> list[tuple[str, str]]:
    """(flag, path) of every file or folder these options write."""
    paths = [(flag, getattr(args, flag)) for flag in (*STREAMED, *AT_END) if getattr(args, flag) is not None]
    if args.centers is not None:
        paths.append(("centers", centers_pdb_path(args.centers)))
    if args.figures is not None:
        paths.append(("figures", args.figures))
    return paths


def check_arguments(args: argparse.Namespace) -> None:
    """Refuse unusable options before the analysis starts."""
    if args.profile_table is not None and args.profile is None:
        raise ValueError("--profile-table needs --profile AXIS")
    if args.figures is not None and importlib.util.find_spec("matplotlib") is None:
        raise ValueError("--figures needs matplotlib: pip install 'zel-cpp[plots]'")
    if args.profile is not None:
        _check_profile_size(args.bins, args.profile_table is not None)


def _check_profile_size(bins: int, table: bool) -> None:
    needed = bins * BYTES_PER_BIN
    available = available_memory()
    if available is not None and needed > MEMORY_SHARE * available:
        raise ValueError(f"--bins {bins}: the profile would need about {_size(needed)} of memory, and this "
                         f"machine has {_size(available)} available; use fewer bins")
    per_frame = bins * TABLE_BYTES_PER_BIN
    if table and per_frame > LARGE_TABLE_BYTES_PER_FRAME:
        warnings.warn(f"--profile-table with --bins {bins} grows by about {_size(per_frame)} per frame",
                      InputWarning, stacklevel=2)


def available_memory() -> int | None:
    """Bytes of memory available to a new allocation (Linux MemAvailable), None where unknown."""
    try:
        with open("/proc/meminfo", encoding="ascii") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return None


def _size(count: float) -> str:
    for unit in ("B", "kB", "MB", "GB", "TB"):
        if count < 1000 or unit == "TB":
            return f"{count:.0f} {unit}" if unit == "B" else f"{count:.1f} {unit}"
        count /= 1000
    return f"{count:.1f} TB"


class Extras:
    """What the hydrate options ask for, frame by frame."""

    def __init__(self, args: argparse.Namespace):
        self.args = args
        self.tracking = tracking_wanted(args)
        gap = DEFAULT_GAP if args.track_gap is None else args.track_gap
        self.tracker = CageTracker(args.track_tolerance or 0, gap=gap) if self.tracking else None
        self.track_rows: list[dict[str, Any]] = []
        self.profile_mean = ProfileMean() if args.profile is not None else None
        self.frames = 0
        self.times: list[float | None] = []
        self.numbers: list[int] = []
        self.compositions: list[dict[str, int]] = []
        self.largest: list[int] = []
        self.last_clusters: CageClusters | None = None
        self.last_columns: dict[str, Any] = {}
        self._files: dict[str, LockedFile] = {}
        self._locks: dict[str, LockedFile] = {}
        self._centers: CageCenterWriter | None = None
        self._finished_tracks = False
        self._lifetimes: tuple[list[dict[str, Any]], list[dict[str, Any]]] | None = None
        # the table's cluster columns, printed clusters, files and figures all need the clusters
        self.wanted = self.tracking or any(
            getattr(args, flag, None) for flag in ("clusters", "profile", "figures", "table", "plot", *STREAMED))

    def lock(self) -> list[LockedFile]:
        """Lock every output before the first frame; returns the streamed ones, to be emptied."""
        args = self.args
        for flag in STREAMED:
            if getattr(args, flag) is not None:
                self._files[flag] = LockedFile("--" + flag.replace("_", "-"), getattr(args, flag), truncate=False)
        for flag in AT_END:
            if getattr(args, flag) is not None:
                path = getattr(args, flag)
                self._locks[flag] = LockedFile("--" + flag, path + ".lock", remove_on_close=True, name=path)
        if args.figures is not None:
            Path(args.figures).mkdir(parents=True, exist_ok=True)
            self._locks["figures"] = LockedFile("--figures", Path(args.figures) / ".zel-analyze.lock",
                                                remove_on_close=True, name=args.figures)
        return list(self._files.values())

    def start(self) -> None:
        """Headers of the streamed outputs, once they are emptied."""
        if "tracks" in self._files:
            write_track_rows(self._files["tracks"].text(), [], header=True)
            self._files["tracks"].text().flush()
        if self.args.centers is not None:
            self._centers = CageCenterWriter(self.args.centers, centers_pdb_path(self.args.centers))

    def frame(self, index: int, time: float | None, frame: Record, result: Record) -> dict[str, Any]:
        """Take one analysed frame; returns the columns it adds to the time-series table."""
        if not self.wanted:
            return {}
        clusters = find_clusters(result)
        columns: dict[str, Any] = {
            "clusters": clusters.count,
            "largest_cluster_cages": clusters.largest_cages,
            "largest_cluster_waters": clusters.largest_waters,
        }
        track_ids = None
        if self.tracker is not None:
            track_ids = self.tracker.add(result, frame=index, time_ps=time)
            columns["cages_born"] = self.tracker.born[-1]
            columns["cages_died"] = self.tracker.died[-1]
            columns["cages_vanished"] = self.tracker.vanished[-1]
            columns["cages_returned"] = self.tracker.returned[-1]
            self._tracks_ended(self.tracker.ended())
        if self.profile_mean is not None:
            profile = axis_profile(result, frame, self.args.profile, self.args.bins)
            self.profile_mean.add(profile)
            if "profile_table" in self._files:
                handle = self._files["profile_table"].text()
                write_profile_rows(handle, str(index), "" if time is None else f"{time:.6g}", profile,
                                   header=self.profile_mean.frames == 1)
        self._write_files(index, time, frame, result, clusters, track_ids)
        self.frames += 1
        if self.args.figures is not None:  # the figures' series; nothing else needs every frame
            self.numbers.append(index)
            self.times.append(time)
            self.compositions.append(dict(sorted(Counter(cage["cage_type"] for cage in result["cages"]).items())))
            self.largest.append(clusters.largest_cages)
        self.last_clusters = clusters
        self.last_columns = columns
        return columns

    def _tracks_ended(self, rows: list[dict[str, Any]]) -> None:
        self.track_rows += rows
        if rows and "tracks" in self._files:
            write_track_rows(self._files["tracks"].text(), rows, header=False)

    def _write_files(self, index: int, time: float | None, frame: Record, result: Record,
                     clusters: CageClusters, track_ids: Any) -> None:
        args = self.args
        if args.xyz is not None:
            write_extxyz(self._files["xyz"].text(), result, frame, clusters, frame_number=index, time_ps=time)
        if args.pdb is not None:
            occupancy, beta = args.pdb_columns
            write_pdb(self._files["pdb"].text(), result, frame, clusters, occupancy=occupancy, beta=beta,
                      model=self.frames + 1)
        if self._centers is not None:
            self._centers.add(result, frame, clusters, track_ids, frame_number=index, time_ps=time)
        for handle in self._files.values():
            handle.text().flush()  # a frame is on disk once it is done

    def frame_text(self) -> str:
        """What a trajectory's line per frame adds."""
        columns = self.last_columns
        text = ""
        if self.args.clusters and columns:
            text += f" clusters {columns['clusters']} largest {columns['largest_cluster_cages']}"
        if "cages_born" in columns:
            text += f" born {columns['cages_born']} died {columns['cages_died']}"
        return text

    def summary_lines(self) -> list[str]:
        """Lines under the summary of a single frame."""
        clusters = self.last_clusters
        if not self.args.clusters or clusters is None:
            return []
        if not clusters.count:
            return ["clusters          none"]
        composition = ", ".join(f"{name} {count}" for name, count in clusters.largest_composition.items())
        return [f"clusters          {clusters.count}; the largest has {clusters.largest_cages} cages "
                f"({composition}) and {clusters.largest_waters} waters"]

    def closing_lines(self) -> list[str]:
        """Lines after a trajectory's closing line: the cage lifetimes."""
        if self.tracker is None or not self.track_rows:
            return []
        return lifetimes.format_lifetimes(lifetimes.median_lifetimes(self.track_rows))

    def finishers(self, frames: int) -> list[tuple[str, str, Callable[[], None], bool]]:
        """The steps that complete each output, in order: (option, path, step, whether it holds frames)."""
        args = self.args
        has = frames > 0
        steps: list[tuple[str, str, Callable[[], None], bool]] = []
        if self.tracker is not None:
            steps.append(("--tracks", args.tracks or "", self._finish_tracks, has and args.tracks is not None))
        if "profile_table" in self._files:
            steps.append(("--profile-table", args.profile_table, self._finish_profile_table, has))
        elif self.profile_mean is not None and self.profile_mean.frames:
            print(format_profile(self.profile_mean.mean(), self.profile_mean.frames))
        for flag in ("xyz", "pdb"):
            if flag in self._files:
                steps.append(("--" + flag, getattr(args, flag), self._closer(flag), has))
        if self._centers is not None:
            steps.append(("--centers", args.centers, self._finish_centers, has))
        if args.lifetimes is not None:
            steps.append(("--lifetimes", args.lifetimes, self._finish_lifetimes, has))
        if args.figures is not None:
            steps.append(("--figures", args.figures, self._finish_figures, has))
        return [(option, path, self._then_unlock(step, option), kept) for option, path, step, kept in steps]

    def _then_unlock(self, step: Callable[[], None], option: str) -> Callable[[], None]:
        flag = option[2:].replace("-", "_")

        def run() -> None:
            try:
                step()
            finally:
                for locks in (self._files, self._locks):
                    if flag in locks:
                        locks.pop(flag).close()

        return run

    def _closer(self, flag: str) -> Callable[[], None]:
        def close() -> None:
            if flag == "pdb" and self.frames:
                end_pdb(self._files["pdb"].text())
            self._files[flag].text().flush()

        return close

    def _finish_tracks(self) -> None:
        """Tracks still open when the run ends are closed as censored."""
        if self._finished_tracks or self.tracker is None:
            return
        self._finished_tracks = True
        self._tracks_ended(self.tracker.finish())
        if "tracks" in self._files:
            self._files["tracks"].text().flush()

    def _finish_profile_table(self) -> None:
        if self.profile_mean is None or not self.profile_mean.frames:
            return
        handle = self._files["profile_table"].text()
        write_profile_rows(handle, "mean", "", self.profile_mean.mean())
        handle.flush()

    def _finish_centers(self) -> None:
        if self._centers is not None:
            self._centers.close()

    def _finish_lifetimes(self) -> None:
        from ..outputs.files import replace_atomically

        survival, correlation = self._lifetime_tables()
        replace_atomically(self.args.lifetimes, lambda handle: lifetimes.write_lifetimes(handle, survival,
                                                                                         correlation))

    def _lifetime_tables(self) -> tuple[list[dict[str, Any]], list[dict[str, Any]]]:
        """Survival and correlation rows of the finished run, computed once for the table and the figure."""
        if self._lifetimes is None:
            self._finish_tracks()
            survival = (lifetimes.survival(self.track_rows, kind="continuous")
                        + lifetimes.survival(self.track_rows, kind="intermittent"))
            correlation = lifetimes.correlation(self.tracker) if self.tracker is not None else []
            self._lifetimes = (survival, correlation)
        return self._lifetimes

    def _finish_figures(self) -> None:
        if not self.numbers:
            return
        from ..outputs.figures import plot_cage_series, plot_composition, plot_lifetimes, plot_profile

        folder = Path(self.args.figures)
        title = os.path.basename(self.args.file)
        times = [time for time in self.times if time is not None]
        timed = len(times) == len(self.times)
        axis = times if timed else [float(n) for n in self.numbers]
        types = sorted({name for composition in self.compositions for name in composition})
        counts = {name: [composition.get(name, 0) for composition in self.compositions] for name in types}
        # times in ps are drawn in ps or ns; without times, against the frame numbers
        xlabel = None if timed else "frame"
        plot_cage_series(axis, counts, folder / FIGURE_NAMES["series"], largest_cluster=self.largest, title=title,
                         xlabel=xlabel)
        plot_composition(axis, self.compositions, folder / FIGURE_NAMES["composition"], xlabel=xlabel,
                         title=title)
        if self.profile_mean is not None and self.profile_mean.frames:
            frames = self.profile_mean.frames
            label = "1 frame" if frames == 1 else f"mean of {frames} frames"
            plot_profile(self.profile_mean.mean(), folder / FIGURE_NAMES["profile"], title=f"{title}, {label}")
        if self.tracker is not None:
            survival, correlation = self._lifetime_tables()
            plot_lifetimes(survival, correlation, folder / FIGURE_NAMES["lifetimes"], title=title)

    def close(self) -> None:
        """Release every lock (after `finishers` ran, or on the way out of a failed start)."""
        for locks in (self._files, self._locks):
            for locked in locks.values():
                locked.close()
            locks.clear()


def format_profile(profile: Profile, frames: int) -> str:
    """The mean profile as a text table."""
    lines = [f"profile along {profile.axis}, mean of {frames} {'frame' if frames == 1 else 'frames'}:",
             f"{profile.axis + ' from':>9} {'to':>7} {'F4':>7} {'cages':>7} {'guests':>7} {'in cage':>7} "
             f"{'waters/nm3':>10}"]
    for row in profile.rows():
        f4 = "n/a" if row["f4_mean"] != row["f4_mean"] else f"{row['f4_mean']:.3f}"
        lines.append(f"{row['from_nm']:9.3f} {row['to_nm']:7.3f} {f4:>7} {row['cages']:7.2f} {row['guests']:7.2f} "
                     f"{row['enclathrated']:7.2f} {row['water_density_nm3']:10.2f}")
    return "\n".join(lines)
