"""Trajectories for the cluster, tracking and profile tests.

- Real liquid water: the SPC/E water box shipped with MDAnalysisTests (LAMMPS
  rdf example: 1500 molecules in a periodic 3.55 nm box, 11 frames).
- sI slabs: hydrate layers built from the crystal facts stacked along z with
  layers of that liquid; x and y hold 3 x 3 sI cells (3.6 nm), to which the
  liquid's 3.55 nm is stretched by 1.4 %. Liquid molecules that would touch a
  hydrate water or a guest are left out, the same ones in every frame, so the
  atoms keep their identity through the trajectory.
- Vibrating crystals: every water moves with a time-correlated Gaussian
  displacement of a given rms amplitude per axis (the hydrogens move along
  with their oxygen); a growing amplitude is a hotter crystal, and beyond
  about 0.03 nm hydrogen bonds and then cages break.

Each frame is a dictionary for `_zel_cpp.analyze`; atoms are waters (O, H, H)
first, then one CH4 atom per guest. MDAnalysis and MDAnalysisTests are needed
for the liquid only.
"""

from __future__ import annotations

import importlib.util
import tempfile
from collections.abc import Sequence
from dataclasses import dataclass, field
from functools import cache, lru_cache
from pathlib import Path

import numpy as np

from . import hydrate_frames as hf

NM_PER_ANGSTROM = 0.1
LIQUID_FRAMES = 11
SLAB_CELLS_XY = 3
# Nearest approach kept between a liquid oxygen and a hydrate oxygen / a guest.
CLASH_OO_NM = 0.25
CLASH_GUEST_NM = 0.30
LIQUID_DEPTH_STEP_NM = 1.7


# --------------------------------------------------------------------------
# real liquid water


def liquid_available() -> bool:
    """Whether MDAnalysis and its test data (the liquid water) are installed."""
    return all(importlib.util.find_spec(name) is not None for name in ("MDAnalysis", "MDAnalysisTests"))


@lru_cache(maxsize=1)
def _liquid_universe():
    import warnings

    import MDAnalysis as mda
    from MDAnalysisTests.datafiles import LAMMPSDUMP_allcoords

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the dump has no time step; frames are simply numbered here
        universe = mda.Universe(LAMMPSDUMP_allcoords, format="LAMMPSDUMP")
    types = universe.atoms.types
    if not (np.all(types[0::3] == "1") and np.all(types[1::3] == "2") and np.all(types[2::3] == "2")):
        raise RuntimeError("the liquid water file no longer lists its atoms as O, H, H per molecule")
    return universe


@cache
def _liquid_frame(index: int) -> tuple[np.ndarray, np.ndarray]:
    import warnings

    universe = _liquid_universe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        universe.trajectory[index]
    lengths = np.asarray(universe.dimensions[:3], dtype=float) * NM_PER_ANGSTROM
    atoms = np.asarray(universe.atoms.positions, dtype=float).reshape(-1, 3, 3) * NM_PER_ANGSTROM
    oxygens = hf.wrap(atoms[:, 0], lengths)
    hydrogens = oxygens[:, None, :] + hf.minimum_image(atoms[:, 1:] - atoms[:, :1], lengths)
    return np.concatenate([oxygens[:, None, :], hydrogens], axis=1), lengths


def liquid_molecules(index: int = 0) -> tuple[np.ndarray, np.ndarray]:
    """(molecules (1500, 3, 3) as O, H, H in nm, whole; box lengths (3,) in nm) of one liquid frame."""
    molecules, lengths = _liquid_frame(index % LIQUID_FRAMES)
    return molecules.copy(), lengths.copy()


def molecules_frame(molecules: np.ndarray, box, guests: np.ndarray | None = None) -> dict:
    """Frame dictionary of whole water molecules (N, 3, 3) and optional CH4 guest atoms (G, 3)."""
    n = len(molecules)
    guests = np.zeros((0, 3)) if guests is None else np.asarray(guests, dtype=float).reshape(-1, 3)
    positions = np.concatenate([molecules.reshape(-1, 3), guests])
    frame: dict = {
        "positions": np.ascontiguousarray(positions, dtype=np.float64),
        "waters": [{"oxygen": 3 * i, "hydrogens": [3 * i + 1, 3 * i + 2]} for i in range(n)],
        "guests": [
            {"resid": k + 1, "resname": hf.GUEST_RESNAME, "atoms": [3 * n + k], "center_atom": 3 * n + k}
            for k in range(len(guests))
        ],
    }
    if box is not None:
        frame["box"] = np.asarray(box, dtype=float).copy()
    return frame


def liquid_frame(index: int = 0) -> dict:
    """One frame of the real liquid, periodic."""
    molecules, lengths = liquid_molecules(index)
    return molecules_frame(molecules, lengths)


# --------------------------------------------------------------------------
# vibrating crystals


def _unit_noise(shape: tuple[int, ...], frames: int, correlation: float, rng: np.random.Generator):
    """Unit-variance Gaussian noise per frame, correlated between consecutive frames."""
    state = rng.normal(size=shape)
    keep = np.sqrt(1.0 - correlation**2)
    for _ in range(frames):
        yield state
        state = correlation * state + keep * rng.normal(size=shape)


def vibrate(molecules: np.ndarray, amplitudes: Sequence[float], *, correlation: float = 0.5,
            seed: int = 0) -> list[np.ndarray]:
    """One copy of `molecules` (N, 3, 3) per amplitude, each molecule displaced rigidly."""
    rng = np.random.default_rng(seed)
    noise = _unit_noise((len(molecules), 1, 3), len(amplitudes), correlation, rng)
    return [molecules + float(sigma) * step for sigma, step in zip(amplitudes, noise)]


@dataclass
class Trajectory:
    frames: list[dict]
    times_ps: list[float]
    box: np.ndarray
    layers: list[tuple[str, float, float]] = field(default_factory=list)  # (kind, z from, z to) nm

    def write_gro(self, path) -> None:
        """All frames into one multi-frame .gro file, each title carrying its time."""
        titles = [f"zel test trajectory t= {t:.3f} step= {k}" for k, t in enumerate(self.times_ps)]
        write_gro_frames(path, self.frames, titles)


def vibrating_crystal(structure: str, reps: tuple[int, int, int], amplitudes: Sequence[float], *,
                      dt_ps: float = 1.0, correlation: float = 0.5, seed: int = 0,
                      guests: bool = True) -> Trajectory:
    """A periodic crystal with one frame per entry of `amplitudes` (rms displacement per axis, nm).

    Guests stay at their cage centres. A constant amplitude is a crystal at
    one temperature; a rising one heats it until cages break up.
    """
    built = hf.build_frame(structure, reps, seed=seed, periodic=False, guests="all" if guests else None)
    n = built.n_waters
    molecules = built.frame["positions"][: 3 * n].reshape(n, 3, 3)
    guest_atoms = built.frame["positions"][3 * n:]
    frames = [molecules_frame(moved, built.box_lengths, guest_atoms)
              for moved in vibrate(molecules, amplitudes, correlation=correlation, seed=seed + 1)]
    return Trajectory(frames, [k * dt_ps for k in range(len(frames))], built.box_lengths.copy())


# --------------------------------------------------------------------------
# hydrate slabs beside liquid water


def _hydrate_layer(cells: int, seed: int) -> tuple[np.ndarray, np.ndarray, float, float]:
    built = hf.build_frame("sI", (SLAB_CELLS_XY, SLAB_CELLS_XY, cells), seed=seed, periodic=False, guests="all")
    n = built.n_waters
    molecules = built.frame["positions"][: 3 * n].reshape(n, 3, 3)
    return molecules, built.frame["positions"][3 * n:], float(built.box_lengths[0]), float(built.box_lengths[2])


def _liquid_layer(frames: int, width: float, thickness: float, depth: float) -> list[np.ndarray]:
    """The liquid molecules whose oxygens lie in z [depth, depth + thickness) in liquid frame 0, moved
    down by `depth`, in each of `frames` frames, stretched to `width` in x and y. Later frames place
    each molecule at the periodic image nearest to where it was in frame 0, so that it moves continuously."""
    first, lengths = liquid_molecules(0)
    copies = int(np.ceil((depth + thickness) / lengths[2]))
    offsets = np.array([[0.0, 0.0, k * lengths[2] - depth] for k in range(copies)])
    stacked = (first[None] + offsets[:, None, None, :]).reshape(-1, 3, 3)
    chosen = np.flatnonzero((stacked[:, 0, 2] >= 0.0) & (stacked[:, 0, 2] < thickness))
    source = chosen % len(first)
    offset = offsets[chosen // len(first)][:, None, :]
    scale = np.array([width / lengths[0], width / lengths[1], 1.0])
    layers = []
    for k in range(frames):
        molecules = liquid_molecules(k)[0][source]
        moved = molecules[:, :1] - first[source][:, :1]
        molecules += hf.minimum_image(moved, lengths) - moved + offset
        # stretch the oxygens; hydrogens keep their bond vectors
        layers.append(molecules + (molecules[:, :1] * scale - molecules[:, :1]))
    return layers


def slab_trajectory(layers: Sequence[tuple[str, float]] = (("hydrate", 2), ("liquid", 2.0),
                                                           ("hydrate", 2), ("liquid", 2.0)),
                    *, frames: int = 1, amplitude: float = 0.0, dt_ps: float = 1.0,
                    seed: int = 0) -> Trajectory:
    """sI hydrate layers (("hydrate", cells along z)) and liquid layers (("liquid", nm)) stacked along z.

    The box is periodic, 3 x 3 sI cells across. Frame k takes the liquid of
    liquid frame k (mod 11), so the liquid moves as it did in its simulation;
    the hydrate waters vibrate with rms `amplitude` nm per axis. Guests: one
    CH4 at every cage centre of the hydrate layers.
    """
    width = SLAB_CELLS_XY * float(hf.unit_cell("sI").lengths[0])
    hydrate_parts, guest_parts, liquid_parts, spans = [], [], [], []
    z = 0.0
    for number, (kind, size) in enumerate(layers):
        shift = np.array([0.0, 0.0, z])
        if kind == "hydrate":
            molecules, guest_atoms, _, height = _hydrate_layer(int(size), seed + number)
            hydrate_parts.append(molecules + shift)
            guest_parts.append(guest_atoms + shift)
        elif kind == "liquid":
            height = float(size)
            # each liquid layer starts at another depth of the liquid box
            depth = LIQUID_DEPTH_STEP_NM * len(liquid_parts)
            liquid_parts.append([part + shift for part in _liquid_layer(frames, width, height, depth)])
        else:
            raise ValueError(f"unknown layer kind {kind!r}")
        spans.append((kind, z, z + height))
        z += height
    box = np.array([width, width, z])
    hydrate = np.concatenate(hydrate_parts) if hydrate_parts else np.zeros((0, 3, 3))
    guests = np.concatenate(guest_parts) if guest_parts else np.zeros((0, 3))
    liquid_by_frame = [np.concatenate([part[k] for part in liquid_parts]) if liquid_parts else np.zeros((0, 3, 3))
                       for k in range(frames)]
    keep = _free_liquid(hydrate, guests, liquid_by_frame, box)
    hydrate_by_frame = vibrate(hydrate, [amplitude] * frames, seed=seed + 101)
    built = []
    for k in range(frames):
        molecules = np.concatenate([hydrate_by_frame[k], liquid_by_frame[k][keep]])
        built.append(molecules_frame(_wrap_molecules(molecules, box), box, hf.wrap(guests, box)))
    return Trajectory(built, [k * dt_ps for k in range(frames)], box, spans)


def _free_liquid(hydrate: np.ndarray, guests: np.ndarray, liquid_by_frame: list[np.ndarray],
                 box: np.ndarray) -> np.ndarray:
    """Liquid molecules that touch no hydrate oxygen or guest in any frame."""
    fixed = len(hydrate)
    keep = np.ones(len(liquid_by_frame[0]), dtype=bool)
    for liquid in liquid_by_frame:
        points = np.concatenate([hydrate[:, 0], guests, liquid[:, 0]])
        ii, jj, dist = hf.close_pairs(points, box, CLASH_GUEST_NM)
        first_liquid = fixed + len(guests)
        for a, b in ((ii, jj), (jj, ii)):
            clash = (a < first_liquid) & (b >= first_liquid)
            limit = np.where(a < fixed, CLASH_OO_NM, CLASH_GUEST_NM)
            keep[b[clash & (dist < limit)] - first_liquid] = False
    return keep


def _wrap_molecules(molecules: np.ndarray, box: np.ndarray) -> np.ndarray:
    """Oxygens wrapped into the box, hydrogens beside them."""
    return molecules + (hf.wrap(molecules[:, :1], box) - molecules[:, :1])


# --------------------------------------------------------------------------
# files


def write_gro_frames(path, frames: Sequence[dict], titles: Sequence[str]) -> None:
    """Several frames into one .gro file (the format simply concatenates frames)."""
    parts = []
    with tempfile.TemporaryDirectory() as folder:
        one = Path(folder) / "frame.gro"
        for frame, title in zip(frames, titles):
            hf.write_gro(one, frame, title=title)
            parts.append(one.read_text(encoding="ascii"))
    Path(path).write_text("".join(parts), encoding="ascii")


def main(argv: list[str] | None = None) -> None:
    """Command line: write a heated crystal or a slab trajectory as a multi-frame .gro file."""
    import argparse

    parser = argparse.ArgumentParser(description="Write a test trajectory as a multi-frame .gro file.")
    kinds = parser.add_subparsers(dest="kind", required=True)
    heated = kinds.add_parser("heated", help="sI crystal whose rms displacement rises frame by frame")
    heated.add_argument("output")
    heated.add_argument("--reps", type=int, nargs=3, default=(3, 3, 3))
    heated.add_argument("--frames", type=int, default=30)
    heated.add_argument("--amplitude", type=float, nargs=2, default=(0.005, 0.032), metavar=("FIRST", "LAST"),
                        help="rms displacement per axis in the first and the last frame, nm")
    heated.add_argument("--dt", type=float, default=2.0, help="ps between frames")
    slab = kinds.add_parser("slab", help="two sI layers and two layers of liquid water along z")
    slab.add_argument("output")
    slab.add_argument("--frames", type=int, default=LIQUID_FRAMES)
    slab.add_argument("--amplitude", type=float, default=0.008, help="rms displacement of the hydrate waters, nm")
    slab.add_argument("--dt", type=float, default=1.0, help="ps between frames")
    args = parser.parse_args(argv)
    if args.kind == "heated":
        amplitudes = np.linspace(args.amplitude[0], args.amplitude[1], args.frames)
        trajectory = vibrating_crystal("sI", tuple(args.reps), amplitudes, dt_ps=args.dt, seed=2)
    else:
        trajectory = slab_trajectory(frames=args.frames, amplitude=args.amplitude, dt_ps=args.dt, seed=1)
    trajectory.write_gro(args.output)


if __name__ == "__main__":
    main()
