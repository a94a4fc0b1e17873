"""Profiles of a frame along one axis: where the hydrate is in a slab.

The axis is cut into `bins` equal slabs. On a periodic axis they span the box
[0, L) (from the box's lower corner where the frame gives one, "origin") and
every point is wrapped into it first (oxygens, guest points, and
cage centres, which follow their unwrapped cages and may lie outside the
box). On an axis without a box they span the range of the oxygens.

Per bin:
- `f4_mean`: mean F4 of the waters whose oxygen is in the bin (NaN when none
  has a value), `f4_waters` how many had one;
- `waters` and `water_density` (waters per nm^3; the bin's cross-section is
  the box on periodic axes and the oxygens' extent on the others);
- `cages`: cages whose centre is in the bin;
- `guests` and `enclathrated`: guests (at the point the core uses: the centre
  atom, else the mean of the guest's atoms) and those inside a cage;
- `cage_waters`: waters (by oxygen) that belong to at least one cage;
- `cage_types`: the cages of each type whose centre is in the bin (the
  profile table has a column for each type of `TABLE_CAGE_TYPES`, the rest in
  `cages_other`);
- `chillplus`: with the frame's CHILL+ class codes, the waters of each class
  (rows in the order of `CHILLPLUS_CLASSES`).

In a triclinic cell, axis x, y or z means the cell vector a, b or c: the bins
are equal slices of that vector's fractional coordinate (planes parallel to
the other two vectors), every point wrapped into the cell first. Each bin
holds a cell volume / bins; its edges are given in nm along the cell's height
perpendicular to the other two vectors (volume / |b x c| for a), so that
width x cross-section (|b x c|) is the bin volume as for a box.
"""

from __future__ import annotations

import csv
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field

import numpy as np

from .._cages import (
    Record,
    cage_arrays,
    cell_matrix,
    cell_widths,
    f4_values,
    fractional_points,
    guest_points,
    is_triclinic,
    periodic_lengths,
    wrap_points,
)

AXES = {"x": 0, "y": 1, "z": 2}
PROFILE_COLUMNS = ("bin", "from_nm", "to_nm", "f4_mean", "f4_waters", "waters", "water_density_nm3",
                   "cages", "guests", "enclathrated")
# The cage types with a column of their own in the profile table, whatever the run finds, so that every
# frame's rows share one header; the cages of any other type are counted in `cages_other`.
TABLE_CAGE_TYPES = ("512", "51262", "51263", "51264", "51268", "435663")
# CHILL+ classes as the profile table names its columns (the codes of zelcore.analyses.structure).
CHILLPLUS_NAMES = ("liquid", "hexagonal_ice", "cubic_ice", "interfacial_ice", "clathrate",
                   "interfacial_clathrate")
TYPE_COLUMNS = ("cage_waters", *(f"cages_{name}" for name in TABLE_CAGE_TYPES), "cages_other")
CHILLPLUS_COLUMNS = tuple(f"chillplus_{name}" for name in CHILLPLUS_NAMES)


@dataclass(frozen=True)
class Profile:
    """Per-bin values along one axis (arrays of length `bins`; `edges` has bins + 1 entries, nm).

    For an average over frames the counts are means per frame, so they may be fractional.
    """

    axis: str
    edges: np.ndarray
    f4_mean: np.ndarray
    f4_waters: np.ndarray
    waters: np.ndarray
    water_density: np.ndarray
    cages: np.ndarray
    guests: np.ndarray
    enclathrated: np.ndarray
    cage_waters: np.ndarray | None = None
    cage_types: Mapping[str, np.ndarray] = field(default_factory=dict)
    chillplus: np.ndarray | None = None  # (classes, bins), None without CHILL+ classes
    periodic: bool = True  # the axis is periodic: the bins span the box

    @property
    def bins(self) -> int:
        return len(self.edges) - 1

    @property
    def centers(self) -> np.ndarray:
        return 0.5 * (self.edges[:-1] + self.edges[1:])

    def rows(self) -> list[dict]:
        return [
            {"bin": k, "from_nm": float(self.edges[k]), "to_nm": float(self.edges[k + 1]),
             "f4_mean": float(self.f4_mean[k]), "f4_waters": self.f4_waters[k].item(),
             "waters": self.waters[k].item(), "water_density_nm3": float(self.water_density[k]),
             "cages": self.cages[k].item(), "guests": self.guests[k].item(),
             "enclathrated": self.enclathrated[k].item(), **self._type_cells(k), **self._class_cells(k)}
            for k in range(self.bins)
        ]

    def columns(self) -> tuple[str, ...]:
        """The columns of `rows`: the CHILL+ classes only where the profile has them."""
        return PROFILE_COLUMNS + TYPE_COLUMNS + (CHILLPLUS_COLUMNS if self.chillplus is not None else ())

    def _type_cells(self, k: int) -> dict[str, float]:
        other = sum(counts[k].item() for name, counts in self.cage_types.items() if name not in TABLE_CAGE_TYPES)
        cells = {"cage_waters": np.nan if self.cage_waters is None else self.cage_waters[k].item()}
        cells.update({f"cages_{name}": self.cage_types[name][k].item() if name in self.cage_types else 0
                      for name in TABLE_CAGE_TYPES})
        cells["cages_other"] = other
        return cells

    def _class_cells(self, k: int) -> dict[str, float]:
        if self.chillplus is None:
            return {}
        return {column: self.chillplus[code, k].item() for code, column in enumerate(CHILLPLUS_COLUMNS)}


def axis_index(axis: str | int) -> int:
    if isinstance(axis, str) and axis.lower() in AXES:
        return AXES[axis.lower()]
    if isinstance(axis, int) and not isinstance(axis, bool) and 0 <= axis <= 2:
        return axis
    raise ValueError(f"axis must be x, y or z, got {axis!r}")


def axis_profile(result: Record, frame: Record, axis: str | int = "z", bins: int = 20,
                 labels: np.ndarray | None = None) -> Profile:
    """The profile of one frame (`frame` as given to `analyze`, `result` what it returned); `labels`,
    the CHILL+ class code of every water (`zelcore.analyses.structure.chillplus`), adds their profile."""
    index = axis_index(axis)
    if isinstance(bins, bool) or not isinstance(bins, int) or bins < 1:
        raise ValueError(f"bins must be a positive integer, got {bins!r}")
    positions = np.asarray(frame.get("positions", frame.get("coordinates")), dtype=np.float64).reshape(-1, 3)
    oxygens = positions[[water["oxygen"] for water in frame["waters"]]].reshape(-1, 3)
    # the lower corner of the input's box, where the reader keeps positions as the input has them
    origin = np.asarray(frame.get("origin") or (0.0, 0.0, 0.0), dtype=np.float64)
    cell, _ = cell_matrix(frame)
    if cell is not None and is_triclinic(cell):
        height = float(cell_widths(cell)[index])
        normal = np.cross(*np.delete(cell, index, axis=0))
        normal *= np.sign(normal @ cell[index]) / np.linalg.norm(normal)
        offset = float(origin @ normal)  # where the slabs start along the axis
        low_edge, high_edge = offset, offset + height
        cross = abs(float(np.linalg.det(cell))) / height
        periodic = True

        def along(points: np.ndarray) -> np.ndarray:
            fraction = np.mod(fractional_points(points - origin, cell)[:, index], 1.0)
            return np.where(fraction >= 1.0, 0.0, fraction) * height + offset
    else:
        lengths = periodic_lengths(frame)
        shift = np.where(lengths > 0, origin, 0.0)
        oxygens = wrap_points(oxygens - shift, lengths) + shift
        low, high = _span(oxygens, lengths, shift)
        low_edge, high_edge = low[index], high[index]
        cross = np.prod(np.delete(high - low, index))
        periodic = bool(lengths[index] > 0)

        def along(points: np.ndarray) -> np.ndarray:
            return (wrap_points(points - shift, lengths) + shift)[:, index]
    edges = np.linspace(low_edge, high_edge, bins + 1)
    volume = cross * (edges[1:] - edges[:-1])

    def which(points: np.ndarray) -> np.ndarray:
        return _bin_of(points, low_edge, high_edge, bins)

    f4 = f4_values(result)
    water_bin = which(along(oxygens))
    has_f4 = ~np.isnan(f4)
    f4_count = np.bincount(water_bin[has_f4], minlength=bins)
    f4_sum = np.bincount(water_bin[has_f4], weights=f4[has_f4], minlength=bins)
    waters = np.bincount(water_bin, minlength=bins)

    cages = cage_arrays(result)
    cage_bin = which(along(cages.centers))
    cage_count = np.bincount(cage_bin, minlength=bins)
    guest_bin = which(along(guest_points(frame)))
    inside = np.zeros(len(guest_bin), dtype=bool)
    inside[cages.guests.values] = True
    types = np.asarray(cages.types, dtype=object)
    cage_types = {str(name): np.bincount(cage_bin[types == name], minlength=bins) for name in sorted(set(cages.types))}
    in_cage = np.isin(np.asarray([water["oxygen"] for water in frame["waters"]], dtype=np.int64), cages.waters.values)
    classes = None
    if labels is not None:
        codes = np.asarray(labels, dtype=np.int64).reshape(-1)
        if codes.size != len(water_bin):
            raise ValueError(f"labels: expected one CHILL+ class per water ({len(water_bin)}), got {codes.size}")
        classes = np.zeros((len(CHILLPLUS_NAMES), bins), dtype=np.int64)
        np.add.at(classes, (codes, water_bin), 1)
    with np.errstate(invalid="ignore", divide="ignore"):
        f4_mean = np.where(f4_count > 0, f4_sum / np.maximum(f4_count, 1), np.nan)
        density = np.where(volume > 0, waters / np.where(volume > 0, volume, 1.0), np.nan)
    return Profile(
        axis="xyz"[index], edges=edges, f4_mean=f4_mean, f4_waters=f4_count, waters=waters,
        water_density=density, cages=cage_count, guests=np.bincount(guest_bin, minlength=bins),
        enclathrated=np.bincount(guest_bin[inside], minlength=bins),
        cage_waters=np.bincount(water_bin[in_cage], minlength=bins), cage_types=cage_types, chillplus=classes,
        periodic=periodic,
    )


def _span(oxygens: np.ndarray, lengths: np.ndarray, start: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Lower and upper bound per axis: the box (from `start`) where periodic, else the oxygens' extent."""
    if len(oxygens):
        low, high = oxygens.min(axis=0), oxygens.max(axis=0)
    else:
        low, high = np.zeros(3), np.zeros(3)
    periodic = lengths > 0
    return np.where(periodic, start, low), np.where(periodic, start + lengths, high)


def _bin_of(values: np.ndarray, low: float, high: float, bins: int) -> np.ndarray:
    """Bin of each value; values outside [low, high] (guests or cages beyond the waters on an open
    axis) go to the nearest end bin."""
    width = high - low
    if width <= 0:
        return np.zeros(len(values), dtype=np.int64)
    return np.clip(np.floor((values - low) / width * bins).astype(np.int64), 0, bins - 1)


def average_profile(profiles: Sequence[Profile]) -> Profile:
    """Mean over frames: counts and densities per frame averaged, F4 over all waters with a value,
    bin edges averaged (they move when the box does)."""
    if not profiles:
        raise ValueError("no profiles to average")
    axes = {profile.axis for profile in profiles}
    sizes = {profile.bins for profile in profiles}
    if len(axes) != 1 or len(sizes) != 1:
        raise ValueError("profiles to average must share the axis and the number of bins")

    def mean(name: str) -> np.ndarray:
        return np.mean([getattr(profile, name) for profile in profiles], axis=0)

    f4_waters = np.sum([profile.f4_waters for profile in profiles], axis=0)
    f4_sum = np.sum([np.nan_to_num(profile.f4_mean) * profile.f4_waters for profile in profiles], axis=0)
    f4_mean = np.where(f4_waters > 0, f4_sum / np.maximum(f4_waters, 1), np.nan)
    running = ProfileMean()
    for profile in profiles:
        running.add(profile)
    extra = running.mean()
    return Profile(
        axis=profiles[0].axis, edges=mean("edges"), f4_mean=f4_mean, f4_waters=f4_waters / len(profiles),
        waters=mean("waters"), water_density=mean("water_density"), cages=mean("cages"),
        guests=mean("guests"), enclathrated=mean("enclathrated"), cage_waters=extra.cage_waters,
        cage_types=extra.cage_types, chillplus=extra.chillplus, periodic=extra.periodic,
    )


class ProfileMean:
    """The running mean of the profiles of a run, as `average_profile` of all of them, without
    holding them: memory stays a few arrays of `bins` values however long the run."""

    _MEANS = ("edges", "waters", "water_density", "cages", "guests", "enclathrated")

    def __init__(self) -> None:
        self.frames = 0
        self.axis: str | None = None
        self._sums: dict[str, np.ndarray] = {}
        self._types: dict[str, np.ndarray] = {}  # cages per type, summed over the frames
        self._classes: np.ndarray | None = None  # CHILL+ classes, while every frame has them
        self._classed = True
        self._waters_in_cages: np.ndarray | None = None
        self._periodic = True

    def add(self, profile: Profile) -> None:
        if self.axis is None:
            self.axis = profile.axis
            self._sums = {name: np.zeros(len(getattr(profile, name))) for name in self._MEANS}
            self._sums["f4_waters"] = np.zeros(profile.bins)
            self._sums["f4_sum"] = np.zeros(profile.bins)
        elif profile.axis != self.axis or profile.bins != len(self._sums["waters"]):
            raise ValueError("profiles to average must share the axis and the number of bins")
        for name in self._MEANS:
            self._sums[name] += getattr(profile, name)
        self._sums["f4_waters"] += profile.f4_waters
        self._sums["f4_sum"] += np.nan_to_num(profile.f4_mean) * profile.f4_waters
        for name, counts in profile.cage_types.items():
            self._types[name] = self._types.get(name, 0) + np.asarray(counts, dtype=np.float64)
        self._classed = self._classed and profile.chillplus is not None
        if self._classed and profile.chillplus is not None:
            classes = np.asarray(profile.chillplus, dtype=np.float64)
            self._classes = classes.copy() if self._classes is None else self._classes + classes
        if profile.cage_waters is not None:
            in_cages = np.asarray(profile.cage_waters, dtype=np.float64)
            held = self._waters_in_cages
            self._waters_in_cages = in_cages.copy() if held is None else held + in_cages
        self._periodic = profile.periodic
        self.frames += 1

    def mean(self) -> Profile:
        if not self.frames or self.axis is None:
            raise ValueError("no profiles to average")
        n = self.frames
        f4_waters = self._sums["f4_waters"]
        with np.errstate(invalid="ignore", divide="ignore"):
            f4_mean = np.where(f4_waters > 0, self._sums["f4_sum"] / np.maximum(f4_waters, 1), np.nan)
        classes = self._classes / n if self._classed and self._classes is not None else None
        in_cages = None if self._waters_in_cages is None else self._waters_in_cages / n
        return Profile(axis=self.axis, f4_mean=f4_mean, f4_waters=f4_waters / n,
                       cage_waters=in_cages, cage_types={name: sums / n for name, sums in sorted(self._types.items())},
                       chillplus=classes, periodic=self._periodic,
                       **{name: self._sums[name] / n for name in self._MEANS})


def write_profile_rows(handle, frame: str, time: str, profile: Profile, *, header: bool = False) -> None:
    """One frame's profile onto an open CSV stream (the columns of `write_profiles`)."""
    writer = csv.writer(handle, lineterminator="\n")
    if header:
        writer.writerow(("frame", "time_ps", *profile.columns()))
    _write_rows(writer, frame, time, profile)


# Bytes per bin while a run is profiled: the accumulated mean and one frame's arrays in flight
# (436 measured at the mean of an mW frame's 10^6-bin profile with CHILL+ classes and 3 cage types;
# each further type adds 24), with room for 9 more types.
BYTES_PER_BIN = 72 * 8
# Bytes per bin and frame of the profile table (one CSV row: 63-79 on the slab and mW runs).
TABLE_BYTES_PER_BIN = 100


def write_profiles(path, profiles: Iterable[tuple[int, float | None, Profile]],
                   average: Profile | None = None) -> None:
    """CSV of the profiles of several frames, (frame number, time ps, profile) each, one row per
    bin; with `average`, its rows follow with frame "mean"."""
    with open(path, "w", encoding="utf-8", newline="") as handle:
        writer = csv.writer(handle, lineterminator="\n")
        header = False
        for number, time, profile in profiles:
            if not header:
                writer.writerow(("frame", "time_ps", *profile.columns()))
                header = True
            _write_rows(writer, str(number), "" if time is None else f"{time:.6g}", profile)
        if average is not None:
            if not header:
                writer.writerow(("frame", "time_ps", *average.columns()))
                header = True
            _write_rows(writer, "mean", "", average)
        if not header:
            writer.writerow(("frame", "time_ps", *PROFILE_COLUMNS, *TYPE_COLUMNS))


def _write_rows(writer, frame: str, time: str, profile: Profile) -> None:
    columns = profile.columns()
    for row in profile.rows():
        writer.writerow([frame, time, row["bin"], *(_number(row[column]) for column in columns[1:])])


def _number(value) -> str:
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    if np.isnan(value):
        return ""
    return f"{value:.6g}"
