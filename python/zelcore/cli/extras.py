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
from collections import Counter
from pathlib import Path
from typing import IO, Any

from .._cages import Record
from ..analyses.clusters import CageClusters, find_clusters
from ..analyses.profiles import AXES, Profile, average_profile, axis_profile, write_profiles
from ..analyses.tracking import CageTracker
from ..outputs.export import PDB_FIELDS, end_pdb, write_cage_centers, write_extxyz, write_pdb

FIGURE_NAMES = {"series": "cages_and_largest_cluster.png", "composition": "cage_types_per_frame.png",
                "profile": "profile.png"}


def add_arguments(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("hydrate clusters, cage tracking, profiles, files for VMD and OVITO")
    group.add_argument("--clusters", action="store_true",
                       help="print the cage clusters of every frame (cages sharing faces); the --table always "
                            "has the number of clusters and the size of the largest")
    group.add_argument("--tracks", metavar="TRACKS.csv",
                       help="follow every cage through the frames and write the track table: track id, type, "
                            "first and last frame, frames, lifetime in ps, mean occupancy")
    group.add_argument("--track-tolerance", type=_whole_number(0), metavar="N",
                       help="waters that may differ between a cage and its continuation in the next frame "
                            "(default 0; implies tracking: born and died cages per frame in the --table)")
    group.add_argument("--profile", choices=sorted(AXES), metavar="AXIS",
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
                       help="cage centres as pseudo-atoms named by cage type, per frame (extended XYZ)")
    group.add_argument("--figures", metavar="DIR",
                       help="write PNG figures into DIR: cages and the largest cluster against time, cage types "
                            "per frame, and the mean profile with --profile")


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


OUTPUT_FLAGS = ("tracks", "profile_table", "xyz", "pdb", "centers")


def check_arguments(args: argparse.Namespace) -> None:
    """Refuse unusable outputs before the analysis starts."""
    for flag in OUTPUT_FLAGS:
        name = getattr(args, flag)
        if name is None:
            continue
        option = "--" + flag.replace("_", "-")
        if not Path(name).parent.is_dir():
            raise ValueError(f"{option} {name}: folder {Path(name).parent} does not exist")
        if Path(name).is_dir():
            raise ValueError(f"{option} {name} is a folder")
    if args.profile_table is not None and args.profile is None:
        raise ValueError("--profile-table needs --profile AXIS")
    if args.figures is not None:
        if Path(args.figures).exists() and not Path(args.figures).is_dir():
            raise ValueError(f"--figures {args.figures} is a file, not a folder")
        if importlib.util.find_spec("matplotlib") is None:
            raise ValueError("--figures needs matplotlib: pip install 'zel-cpp[plots]'")


class Extras:
    """What the hydrate options ask for, frame by frame."""

    def __init__(self, args: argparse.Namespace):
        self.args = args
        tracking = args.tracks is not None or args.track_tolerance is not None
        self.tracker = CageTracker(args.track_tolerance or 0) if tracking else None
        self.profiles: list[tuple[int, float | None, Profile]] = []
        self.times: list[float | None] = []
        self.numbers: list[int] = []
        self.compositions: list[dict[str, int]] = []
        self.largest: list[int] = []
        self.last_clusters: CageClusters | None = None
        self._files: dict[str, IO[str]] = {}
        # the table's cluster columns, printed clusters, files and figures all need the clusters
        self.wanted = tracking or any(
            getattr(args, flag, None) for flag in ("clusters", "profile", "figures", "table", "plot", *OUTPUT_FLAGS))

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
        if self.args.profile is not None:
            self.profiles.append((index, time, axis_profile(result, frame, self.args.profile, self.args.bins)))
        self._write_files(index, time, frame, result, clusters, track_ids)
        self.numbers.append(index)
        self.times.append(time)
        self.compositions.append(dict(sorted(Counter(cage["cage_type"] for cage in result["cages"]).items())))
        self.largest.append(clusters.largest_cages)
        self.last_clusters = clusters
        return columns

    def _write_files(self, index: int, time: float | None, frame: Record, result: Record,
                     clusters: CageClusters, track_ids: Any) -> None:
        args = self.args
        if args.xyz is not None:
            write_extxyz(self._file("xyz"), result, frame, clusters, frame_number=index, time_ps=time)
        if args.pdb is not None:
            occupancy, beta = args.pdb_columns
            write_pdb(self._file("pdb"), result, frame, clusters, occupancy=occupancy, beta=beta,
                      model=len(self.numbers) + 1)
        if args.centers is not None:
            write_cage_centers(self._file("centers"), result, frame, clusters, track_ids=track_ids,
                               frame_number=index, time_ps=time)
        for handle in self._files.values():
            handle.flush()  # a frame is on disk once it is done

    def _file(self, flag: str) -> IO[str]:
        if flag not in self._files:
            self._files[flag] = open(getattr(self.args, flag), "w", encoding="utf-8", newline="\n")
        return self._files[flag]

    def frame_text(self, columns: dict[str, Any]) -> str:
        """What a trajectory's line per frame adds."""
        text = ""
        if self.args.clusters:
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

    def outputs(self) -> list[str]:
        names = [getattr(self.args, flag) for flag in OUTPUT_FLAGS if getattr(self.args, flag)]
        return names + ([self.args.figures] if self.args.figures else [])

    def close(self) -> None:
        """Write what needs the whole run; close the files."""
        if "pdb" in self._files:
            end_pdb(self._files["pdb"])
        for handle in self._files.values():
            handle.close()
        self._files.clear()
        if not self.numbers:
            return
        if self.tracker is not None and self.args.tracks is not None:
            self.tracker.write_tracks(self.args.tracks)
        mean = average_profile([profile for _, _, profile in self.profiles]) if self.profiles else None
        if mean is not None:
            if self.args.profile_table is not None:
                write_profiles(self.args.profile_table, self.profiles, mean)
            else:
                print(format_profile(mean, len(self.profiles)))
        if self.args.figures is not None:
            self._figures(mean)

    def _figures(self, mean: Profile | None) -> None:
        from ..outputs.figures import plot_cage_series, plot_composition, plot_profile

        folder = Path(self.args.figures)
        folder.mkdir(parents=True, exist_ok=True)
        title = os.path.basename(self.args.file)
        times = [time for time in self.times if time is not None]
        timed = len(times) == len(self.times)
        axis = times if timed else [float(n) for n in self.numbers]
        types = sorted({name for composition in self.compositions for name in composition})
        counts = {name: [composition.get(name, 0) for composition in self.compositions] for name in types}
        plot_cage_series(axis, counts, folder / FIGURE_NAMES["series"], largest_cluster=self.largest, title=title,
                         xlabel="time / ps" if timed else "frame")
        plot_composition([f"{t:g}" for t in axis], self.compositions, folder / FIGURE_NAMES["composition"],
                         xlabel="time / ps" if timed else "frame", title=title)
        if mean is not None:
            frames = "1 frame" if len(self.profiles) == 1 else f"mean of {len(self.profiles)} frames"
            plot_profile(mean, folder / FIGURE_NAMES["profile"], title=f"{title}, {frames}")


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
