"""The command line's hydrate options: clusters, tracks, profiles, viewer files and run figures, and the
local structure (CHILL+ classes, mutually coordinated guests): their arguments, their checks before
the first frame, and the sinks of `zelcore.pipeline_sinks` that write them (`sinks`), in frame order.
"""

from __future__ import annotations

import argparse
import importlib.util
import math
import os
import warnings
from typing import Any

from ..analyses import fronts, lifetimes, structure
from ..analyses.profiles import AXES, BYTES_PER_BIN, TABLE_BYTES_PER_BIN, Profile
from ..analyses.tracking import DEFAULT_FACES, DEFAULT_GAP
from ..options import InputWarning
from ..outputs.export import PDB_FIELDS
from ..pipeline_sinks import Centers, Figures, Fronts, Lifetimes, Profiles, Tracking, Viewer

# PDB columns that --labels chillplus and --mcg add, and what each needs.
STRUCTURE_PDB_FIELDS = {"chillplus": "--labels chillplus", "mcg_links": "--mcg", "mcg1_cluster": "--mcg"}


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
    group.add_argument("--track-gap-ps", type=_time_ps, metavar="PS",
                       help="the same gap as a time: a cage may be missing for up to PS ps after it was last seen "
                            "(needs frame times; instead of --track-gap; implies tracking)")
    group.add_argument("--track-faces", type=_fraction, metavar="F",
                       help="face persistence: a missing cage's track stays open, without spending its gap, while "
                            f"its waters still close a fraction F of its faces as rings (default {DEFAULT_FACES:g}; "
                            "0 turns it off; implies tracking)")
    group.add_argument("--lifetimes", metavar="LIFETIMES.csv",
                       help="write the cage survival functions S(t) (Kaplan-Meier, continuous and intermittent) "
                            "of the cages born during the run and of the first frame's cages, and correlation "
                            "functions C(t) per cage type (implies tracking)")
    group.add_argument("--left-censored", choices=lifetimes.LEFT_CENSORED,
                       help="how the tracks of the first frame, born before the run, enter the lifetimes of the "
                            "born cages: exclude (default: the lifetimes are those of cages born during the run), "
                            "censor (right-censored at their observed length: they never die), delayed (delayed "
                            "entry: at risk from their age at the first frame, --initial-age-ps, on). Their own "
                            "survival from the first frame is reported apart (implies tracking)")
    group.add_argument("--initial-age-ps", type=_time_ps, metavar="PS",
                       help="with --left-censored delayed: the age of the first frame's cages at that frame "
                            "(default 0, cages of a crystal set free at the first frame)")
    group.add_argument("--lifetime-populations", type=_populations, metavar="LIST",
                       help="which survivals the closing lines, --lifetimes and the figure report, comma "
                            "separated: initial (the first frame's cages, N(t)/N(0) from the first frame), born "
                            "(the lifetimes of cages born during the run); default initial,born (implies tracking)")
    group.add_argument("--profile", type=str.lower, choices=sorted(AXES), metavar="AXIS",
                       help="profile along x, y or z: F4, cages, guests and water density per bin")
    group.add_argument("--bins", type=_whole_number(1), default=20, metavar="N", help="profile bins (default 20)")
    group.add_argument("--profile-table", metavar="PROFILE.csv",
                       help="write the profile of every frame and their mean (without it the mean is printed)")
    group.add_argument("--fronts", choices=fronts.SOURCES, metavar="SOURCE",
                       help="interfaces along the --profile axis: hydrate (CHILL+ hydrate-like waters, needs "
                            "--labels chillplus), ice (ice-like waters, likewise) or cages (waters in cages). The "
                            "--table gains front_1_nm and front_2_nm (lower and upper end of the solid, where its "
                            "smoothed share of the waters crosses 0.5); at the end the front velocities and the "
                            "rates of hydrate-like waters, cages and MCG-1 per ns are printed")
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
                            "over time, the mean profile with --profile, cage lifetimes with tracking, the fronts "
                            "with --fronts, CHILL+ classes and MCG clusters against time with --labels chillplus "
                            "or --mcg")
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


def _number(what: str, maximum: float) -> Any:
    """An argparse type: a number from 0 to `maximum` (finite), described as `what`."""

    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if not 0.0 <= value <= maximum or math.isinf(value):
            raise argparse.ArgumentTypeError(f"expected {what}, got {text!r}")
        return value

    return parse


_time_ps = _number("a finite time of at least 0 ps", math.inf)
_fraction = _number("a fraction between 0 and 1", 1.0)


def _populations(text: str) -> tuple[str, ...]:
    """An argparse type: populations from lifetimes.POPULATIONS, comma separated, in that order."""
    names = {part.strip().lower() for part in text.split(",")}
    if not names or not names <= set(lifetimes.POPULATIONS):
        raise argparse.ArgumentTypeError(
            f"expected {' and/or '.join(lifetimes.POPULATIONS)} joined by a comma, got {text!r}")
    return tuple(name for name in lifetimes.POPULATIONS if name in names)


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


# Options of the lifetime estimates; each implies tracking.
LIFETIME_CHOICES = ("left_censored", "initial_age_ps", "lifetime_populations")


def lifetime_choices(args: argparse.Namespace) -> lifetimes.Choices:
    """The lifetime choices of the command: as given, else the defaults of `lifetimes.Choices`."""
    default = lifetimes.Choices()
    return lifetimes.Choices(
        left_censored=args.left_censored or default.left_censored,
        initial_age_ps=default.initial_age_ps if args.initial_age_ps is None else args.initial_age_ps,
        populations=args.lifetime_populations or default.populations)


def tracking_wanted(args: argparse.Namespace) -> bool:
    return any(getattr(args, flag) is not None
               for flag in ("tracks", "track_tolerance", "track_gap", "track_gap_ps", "track_faces", "lifetimes",
                            "centers", *LIFETIME_CHOICES))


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
    if args.track_gap is not None and args.track_gap_ps is not None:
        raise ValueError("--track-gap (frames) and --track-gap-ps (ps) give the same gap: give one of them")
    if args.initial_age_ps is not None and args.left_censored != "delayed":
        raise ValueError("--initial-age-ps needs --left-censored delayed")
    if args.fronts is not None and args.profile is None:
        raise ValueError("--fronts needs --profile AXIS, the axis the fronts move along")
    if args.fronts in ("hydrate", "ice") and args.labels != "chillplus":
        raise ValueError(f"--fronts {args.fronts} needs --labels chillplus (or use --fronts cages)")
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


def clusters_wanted(args: argparse.Namespace) -> bool:
    """The table's cluster columns, printed clusters, files, figures and tracking all need the clusters."""
    return tracking_wanted(args) or any(
        getattr(args, flag, None) for flag in ("clusters", "profile", "figures", "table", "plot", *STREAMED))


def sinks(args: argparse.Namespace, run_sinks: list[Any]) -> list[Any]:
    """Every output of the run as a sink, in the order their completion is reported: the run's own
    (`run_sinks`), then tracks, profile, viewer files, centres, lifetimes, figures."""
    found = list(run_sinks)
    tracking = None
    if tracking_wanted(args):
        gap = DEFAULT_GAP if args.track_gap is None else args.track_gap
        faces = DEFAULT_FACES if args.track_faces is None else args.track_faces
        tracking = Tracking(args.track_tolerance or 0, gap, args.tracks, gap_ps=args.track_gap_ps,
                            faces=faces or None)
        found.append(tracking)
    profiles = None
    if args.profile is not None:
        profiles = Profiles(args.profile_table, lambda mean: print(format_profile(mean.mean(), mean.frames)))
        found.append(profiles)
    front_sink = None
    if getattr(args, "fronts", None) is not None:
        front_sink = Fronts(args.profile, args.fronts, lambda report: print("\n".join(report.lines())))
        found.append(front_sink)
    for flag in ("xyz", "pdb"):
        if getattr(args, flag) is not None:
            found.append(Viewer("--" + flag, getattr(args, flag)))
    if args.centers is not None:
        assert tracking is not None
        found.append(Centers(args.centers, centers_pdb_path(args.centers), tracking))
    lifetimes_sink = None
    if tracking is not None:
        # without --lifetimes it writes nothing: it makes the tables of the closing lines and the figure
        lifetimes_sink = Lifetimes(args.lifetimes, tracking, lifetime_choices(args))
        found.append(lifetimes_sink)
    if args.figures is not None:
        found.append(Figures(args.figures, os.path.basename(args.file), profiles, tracking, lifetimes_sink,
                             front_sink))
    return found


def closing_lines(run_sinks: list[Any]) -> list[str]:
    """Lines after a trajectory's closing line: per cage type, how many of the first frame's cages survive
    the run, and the median lifetime of the cages born during it."""
    for sink in run_sinks:
        if isinstance(sink, Lifetimes):
            return sink.closing_lines()
    return []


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
