"""The command line's hydrate outputs: clusters, tracks, profiles, viewer files and run figures, and the
local structure (CHILL+ classes, mutually coordinated guests).

One `Extras` object follows a run: `structure()` computes a frame's CHILL+
classes and MCG (with the run's threads inside the call), `frame()` takes
every analysed frame in frame order (tracking depends on that order, never on
the thread count) and writes the viewer files as it goes; `close()` writes
what needs the whole run (track table, profile table, figures), also after an
interrupted or failed run, for the frames analysed before it.
"""

from __future__ import annotations

import argparse
import importlib.util
import io
import os
import warnings
from collections import Counter
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from .._cages import Record
from ..analyses import lifetimes, structure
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
from ..outputs.export import PDB_FIELDS, AtomColumn, CageCenterWriter, end_pdb, write_extxyz, write_pdb
from ..outputs.files import LockedFile

FIGURE_NAMES = {"series": "cages_and_largest_cluster.png", "composition": "cage_types_per_frame.png",
                "profile": "profile.png", "lifetimes": "cage_lifetimes.png"}
# PDB columns that --labels chillplus and --mcg add, and what each needs.
STRUCTURE_PDB_FIELDS = {"chillplus": "--labels chillplus", "mcg_links": "--mcg", "mcg1_cluster": "--mcg"}
# CHILL+ class names as they are written in files and column names: code k is CHILLPLUS_CODES[k].
CHILLPLUS_CODES = tuple(name.replace(" ", "_") for name in structure.CHILLPLUS_CLASSES)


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
    group.add_argument("--pdb-columns", metavar="OCCUPANCY,BFACTOR", type=_pdb_columns,
                       help="what the PDB occupancy and B-factor columns carry: two of "
                            f"{', '.join([*PDB_FIELDS, *STRUCTURE_PDB_FIELDS])} (default cages,f4; cages,chillplus "
                            "with --labels chillplus; cages,mcg1_cluster with --mcg alone)")
    group.add_argument("--centers", metavar="OUT.xyz",
                       help="cage centres, one pseudo-atom per cage track in every frame with a present flag and "
                            "the cage type (extended XYZ, and a PDB of the same name beside it; implies tracking)")
    group.add_argument("--figures", metavar="DIR",
                       help="write PNG figures into DIR: cages and the largest cluster against time, cage types "
                            "over time, the mean profile with --profile, and cage lifetimes with tracking")
    local = parser.add_argument_group(
        "local structure of the waters and guests",
        "per frame, with the same --threads: CHILL+ classes of the waters (codes 0 liquid, 1 hexagonal ice, "
        "2 cubic ice, 3 interfacial ice, 4 clathrate, 5 interfacial clathrate) and mutually coordinated guests")
    local.add_argument("--labels", choices=("chillplus",),
                       help="chillplus: the CHILL+ class of every water. The --table gains the waters of each class "
                            "(chillplus_liquid, chillplus_hexagonal_ice, ..., chillplus_interfacial_clathrate) and "
                            "largest_hydrate_cluster and largest_ice_cluster: waters in the largest cluster of "
                            "hydrate-like (4, 5) or ice-like (1, 2, 3) waters bonded in the frame's analysed graph; "
                            "--xyz gains a chillplus column (-1 on guest atoms), --pdb carries the class in its "
                            "B-factor, the JSON records a \"structure\" entry")
    local.add_argument("--chillplus-rules", choices=structure.CHILLPLUS_RULES,
                       help="published (default): Nguyen and Molinero 2015, a water needs exactly 4 neighbours "
                            "within 0.35 nm, q3 over those 4; ovito: the rules of OVITO's ChillPlus modifier, every "
                            "neighbour within 0.35 nm is a bond")
    local.add_argument("--mcg", action="store_true",
                       help="mutually coordinated guests: two guests within 0.9 nm are linked when at least 5 "
                            "waters lie within 0.6 nm of both, inside 45 degree cones about the line between them; "
                            "MCG-1 and MCG-3 keep the guests with at least 1 and 3 links. The --table gains "
                            "mcg1_largest and mcg3_largest (guests in the largest cluster), --xyz mcg_links and "
                            "mcg1_cluster on guest atoms (-1 on waters), the JSON records a \"structure\" entry")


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
    fields = (*PDB_FIELDS, *STRUCTURE_PDB_FIELDS)
    if len(names) != 2 or any(name not in fields for name in names):
        raise argparse.ArgumentTypeError(f"expected two of {', '.join(fields)} joined by a comma, got {text!r}")
    return names[0], names[1]


def pdb_columns(args: argparse.Namespace) -> tuple[str, str]:
    """The PDB occupancy and B-factor columns: as given, else cages and what the run labels."""
    if args.pdb_columns is not None:
        return args.pdb_columns
    if args.labels == "chillplus":
        return "cages", "chillplus"
    return ("cages", "mcg1_cluster") if args.mcg else ("cages", "f4")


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
    if args.chillplus_rules is not None and args.labels != "chillplus":
        raise ValueError("--chillplus-rules needs --labels chillplus")
    for name in args.pdb_columns or ():
        needed = STRUCTURE_PDB_FIELDS.get(name)
        if needed is not None and not (args.mcg if needed == "--mcg" else args.labels == "chillplus"):
            raise ValueError(f"--pdb-columns {name} needs {needed}")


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


@dataclass(frozen=True)
class FrameStructure:
    """The local structure of one frame as the command writes it: CHILL+ classes and their clusters
    (with --labels chillplus), mutually coordinated guests (with --mcg)."""

    rules: str | None                # CHILL+ rule set, None without --labels chillplus
    labels: np.ndarray | None        # (waters,) class codes
    clusters: dict[str, Any] | None  # structure_clusters over the analysed graph
    mcg: dict[str, Any] | None       # the mcg dictionary
    guests: int

    def columns(self) -> dict[str, Any]:
        """The columns of the time-series table."""
        columns: dict[str, Any] = {}
        if self.labels is not None and self.clusters is not None:
            counts = structure.chillplus_counts(self.labels)
            columns.update({f"chillplus_{code}": counts[name]
                            for code, name in zip(CHILLPLUS_CODES, structure.CHILLPLUS_CLASSES)})
            columns["largest_hydrate_cluster"] = self.clusters["largest_hydrate"]
            columns["largest_ice_cluster"] = self.clusters["largest_ice"]
        if self.mcg is not None:
            columns["mcg1_largest"] = self.mcg["largest_mcg1"]
            columns["mcg3_largest"] = self.mcg["largest_mcg3"]
        return columns

    def record(self, *, per_atom: bool) -> dict[str, Any]:
        """The "structure" entry of a JSON record; `per_atom` adds the class of every water and the links
        and MCG-1 cluster of every guest (the full --json record)."""
        entry: dict[str, Any] = {}
        if self.labels is not None and self.clusters is not None:
            chill: dict[str, Any] = {"rules": self.rules, "counts": structure.chillplus_counts(self.labels),
                                     "largest_hydrate_cluster": self.clusters["largest_hydrate"],
                                     "largest_ice_cluster": self.clusters["largest_ice"]}
            if per_atom:
                chill["labels"] = self.labels.tolist()
            entry["chillplus"] = chill
        if self.mcg is not None:
            mcg: dict[str, Any] = {"guests": self.guests, "linked_pairs": len(self.mcg["pairs"]),
                                   "mcg1_largest": self.mcg["largest_mcg1"],
                                   "mcg3_largest": self.mcg["largest_mcg3"]}
            if per_atom:
                mcg["links"] = np.asarray(self.mcg["links"]).tolist()
                mcg["mcg1_cluster"] = np.asarray(self.mcg["mcg1_cluster"]).tolist()
            entry["mcg"] = mcg
        return entry

    def atom_columns(self, waters: int) -> list[AtomColumn]:
        """The further columns of the viewer files: -1 where a column does not apply."""
        columns = []
        if self.labels is not None:
            columns.append(AtomColumn("chillplus", self.labels, np.full(self.guests, -1), CHILLPLUS_CODES))
        if self.mcg is not None:
            for name, key in (("mcg_links", "links"), ("mcg1_cluster", "mcg1_cluster")):
                columns.append(AtomColumn(name, np.full(waters, -1), np.asarray(self.mcg[key])))
        return columns

    def text(self) -> str:
        """What a trajectory's line per frame adds."""
        text = ""
        if self.labels is not None and self.clusters is not None:
            codes = np.bincount(self.labels.astype(np.int64), minlength=len(structure.CHILLPLUS_CLASSES))
            ice = sum(int(codes[code]) for code in structure.ICE_LIKE)
            hydrate = sum(int(codes[code]) for code in structure.HYDRATE_LIKE)
            text += (f" chillplus liquid {int(codes[0])} ice {ice} hydrate {hydrate} largest hydrate "
                     f"{self.clusters['largest_hydrate']} ice {self.clusters['largest_ice']}")
        if self.mcg is not None:
            text += f" mcg1 {self.mcg['largest_mcg1']} mcg3 {self.mcg['largest_mcg3']}"
        return text

    def summary_lines(self) -> list[str]:
        """Lines under the summary of a single frame."""
        lines = []
        if self.labels is not None and self.clusters is not None:
            counts = ", ".join(f"{name} {count}" for name, count in structure.chillplus_counts(self.labels).items())
            lines.append(f"{'CHILL+ ' + str(self.rules):<18}{counts}")
            lines.append(f"{'largest clusters':<18}hydrate-like {self.clusters['largest_hydrate']} waters, "
                         f"ice-like {self.clusters['largest_ice']} waters")
        if self.mcg is not None:
            lines.append(f"{'MCG':<18}largest MCG-1 {self.mcg['largest_mcg1']} and MCG-3 "
                         f"{self.mcg['largest_mcg3']} of {self.guests} guests; {len(self.mcg['pairs'])} linked pairs")
        return lines


def frame_structure(frame: Record, result: Record, chillplus_rules: str | None, *, mcg: bool,
                    threads: int = 1) -> FrameStructure | None:
    """The CHILL+ classes (with `chillplus_rules`, None for none) and the MCG (with `mcg`) of one analysed
    frame; None without either."""
    if chillplus_rules is None and not mcg:
        return None
    labels = clusters = found = None
    if chillplus_rules is not None:
        labels = structure.chillplus(frame, rules=chillplus_rules, threads=threads)
        # clusters over the graph the run analysed, its options included
        clusters = structure.structure_clusters(frame, labels, result, threads=threads)
    if mcg:
        found = structure.mcg(frame, threads=threads)
    return FrameStructure(chillplus_rules, labels, clusters, found, len(frame.get("guests") or ()))


def tracked_cages(frame: Record, result: Record) -> tuple[Record, Record]:
    """What cage tracking and the cage centres read of a frame and its result: the cell and the cages."""
    return {key: frame[key] for key in ("box", "box_vectors") if key in frame}, {"cages": result["cages"]}


@dataclass(frozen=True)
class FrameExtras:
    """What one analysed frame gives the hydrate outputs, as `Extras.compute` makes it (in this process
    or on a Dask worker) and `Extras.take` writes it, in frame order."""

    index: int
    time: float | None
    local: FrameStructure | None = None
    clusters: CageClusters | None = None     # None where no output needs clusters
    profile: Profile | None = None
    xyz: str | None = None                   # the frame's extended XYZ text
    pdb: str | None = None                   # the frame's PDB model
    composition: dict[str, int] | None = None  # cages by type, for the figures
    tracked: tuple[Record, Record] | None = None  # the cell and the cages, for tracking only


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
        self.threads = 1  # inside each structure call; the run sets it
        self.last_structure: FrameStructure | None = None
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

    def structure(self, frame: Record, result: Record) -> FrameStructure | None:
        """The CHILL+ classes and MCG of one frame, as --labels and --mcg ask; None without them."""
        args = self.args
        rules = (args.chillplus_rules or "published") if args.labels == "chillplus" else None
        return frame_structure(frame, result, rules, mcg=args.mcg, threads=self.threads)

    def frame(self, index: int, time: float | None, frame: Record, result: Record,
              local: FrameStructure | None = None) -> dict[str, Any]:
        """Take one analysed frame (and its `structure`); returns the columns it adds to the time-series table."""
        return self.take(self.compute(index, time, frame, result, local, position=self.frames))

    def compute(self, index: int, time: float | None, frame: Record, result: Record,
                local: FrameStructure | None = None, *, position: int = 0) -> FrameExtras:
        """What one frame gives these outputs, without touching the run's state, so that any process
        can compute it: clusters, profile, the viewer files' text (the PDB model numbered by
        `position`, the frame's place among the analysed ones), and for tracking, which takes the
        frames in order, the cell and the cages."""
        if not self.wanted:
            return FrameExtras(index, time, local)
        clusters = find_clusters(result)
        profile = axis_profile(result, frame, self.args.profile, self.args.bins) if self.args.profile else None
        columns = local.atom_columns(len(frame["waters"])) if local is not None else []
        xyz = pdb = None
        if self.args.xyz is not None:
            xyz = io.StringIO()
            write_extxyz(xyz, result, frame, clusters, frame_number=index, time_ps=time, columns=columns)
        if self.args.pdb is not None:
            occupancy, beta = pdb_columns(self.args)
            pdb = io.StringIO()
            write_pdb(pdb, result, frame, clusters, occupancy=occupancy, beta=beta, model=position + 1,
                      columns=columns)
        composition = None
        if self.args.figures is not None:  # the figures' series; nothing else needs every frame
            composition = dict(sorted(Counter(cage["cage_type"] for cage in result["cages"]).items()))
        return FrameExtras(index, time, local, clusters, profile, None if xyz is None else xyz.getvalue(),
                          None if pdb is None else pdb.getvalue(), composition,
                          tracked_cages(frame, result) if self.tracking else None)

    def take(self, computed: FrameExtras) -> dict[str, Any]:
        """Take what `compute` gave for one frame, in frame order; returns the columns it adds to the
        time-series table."""
        local = computed.local
        self.last_structure = local
        clusters = computed.clusters
        if not self.wanted or clusters is None:
            return local.columns() if local is not None else {}
        index, time = computed.index, computed.time
        columns: dict[str, Any] = {
            "clusters": clusters.count,
            "largest_cluster_cages": clusters.largest_cages,
            "largest_cluster_waters": clusters.largest_waters,
        }
        track_ids = None
        if self.tracker is not None:
            if computed.tracked is None:
                raise ValueError("tracking needs every frame's cages on this machine")
            track_ids = self.tracker.add(computed.tracked[1], frame=index, time_ps=time)
            columns["cages_born"] = self.tracker.born[-1]
            columns["cages_died"] = self.tracker.died[-1]
            columns["cages_vanished"] = self.tracker.vanished[-1]
            columns["cages_returned"] = self.tracker.returned[-1]
            self._tracks_ended(self.tracker.ended())
        if self.profile_mean is not None and computed.profile is not None:
            self.profile_mean.add(computed.profile)
            if "profile_table" in self._files:
                handle = self._files["profile_table"].text()
                write_profile_rows(handle, str(index), "" if time is None else f"{time:.6g}", computed.profile,
                                   header=self.profile_mean.frames == 1)
        self._write_files(computed, clusters, track_ids)
        self.frames += 1
        if computed.composition is not None:
            self.numbers.append(index)
            self.times.append(time)
            self.compositions.append(computed.composition)
            self.largest.append(clusters.largest_cages)
        self.last_clusters = clusters
        self.last_columns = columns
        return {**columns, **(local.columns() if local is not None else {})}

    def _tracks_ended(self, rows: list[dict[str, Any]]) -> None:
        self.track_rows += rows
        if rows and "tracks" in self._files:
            write_track_rows(self._files["tracks"].text(), rows, header=False)

    def _write_files(self, computed: FrameExtras, clusters: CageClusters, track_ids: Any) -> None:
        for flag, text in (("xyz", computed.xyz), ("pdb", computed.pdb)):
            if text is not None:
                self._files[flag].text().write(text)
        if self._centers is not None and computed.tracked is not None:
            frame, result = computed.tracked
            self._centers.add(result, frame, clusters, track_ids, frame_number=computed.index, time_ps=computed.time)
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
        if self.last_structure is not None:
            text += self.last_structure.text()
        return text

    def summary_lines(self) -> list[str]:
        """Lines under the summary of a single frame."""
        local = self.last_structure.summary_lines() if self.last_structure is not None else []
        clusters = self.last_clusters
        if not self.args.clusters or clusters is None:
            return local
        if not clusters.count:
            return ["clusters          none", *local]
        composition = ", ".join(f"{name} {count}" for name, count in clusters.largest_composition.items())
        return [f"clusters          {clusters.count}; the largest has {clusters.largest_cages} cages "
                f"({composition}) and {clusters.largest_waters} waters", *local]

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
