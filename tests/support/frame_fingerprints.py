"""Fingerprints of the frames zelcore's readers give for the test trajectories.

`tests/data/reference/reader_frames.json` holds, for every source below, the
index, time and fingerprint of each frame's dictionary as the readers of
commit 65e3eef gave them (they built the dictionaries entry by entry, one
line or atom at a time). test_frame.py reads the same files with today's
readers and compares: the frames must be the same to the last bit.

A fingerprint is the SHA-256 of the dictionary in a form that keeps types:
the positions' dtype, shape and bytes, the waters and guests as JSON (which
refuses NumPy integers where Python ints belong), and the cell under its key.

Rewrite the file (only to record a deliberate change of the readers):

    cd tests && ../.venv/bin/python -m support.frame_fingerprints
"""

from __future__ import annotations

import hashlib
import json
import tempfile
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import numpy as np

from support.md_trajectories import RUNS

REFERENCE = Path(__file__).resolve().parents[1] / "data" / "reference" / "reader_frames.json"
BUNDLED = Path(__file__).resolve().parents[2] / "data" / "sI_2x2x2_methane.gro"
# Frames of the TIP4P/Ice run written as one .gro trajectory (every GRO_STEP-th frame).
GRO_STEP = 5


def fingerprint(frame: dict[str, Any]) -> str:
    """SHA-256 of a frame dictionary, its types included."""
    digest = hashlib.sha256()
    positions = frame["positions"]
    digest.update(f"{type(positions).__name__} {positions.dtype} {positions.shape}".encode())
    digest.update(np.ascontiguousarray(positions).tobytes())
    digest.update(json.dumps([frame["waters"], frame["guests"]]).encode())
    for key in ("box", "box_vectors"):
        if key in frame:
            value = frame[key]
            if isinstance(value, np.ndarray):
                digest.update(f"{key} {value.dtype} {value.shape}".encode() + value.tobytes())
            else:
                digest.update(f"{key} {json.dumps(value)}".encode())
    digest.update(json.dumps(sorted(frame)).encode())
    return digest.hexdigest()


def write_run_as_gro(path: Path, name: str = "tip4pice_300K", step: int = GRO_STEP) -> Path:
    """Every `step`-th frame of an MD run as a multi-frame .gro file (residue and atom names from
    its topology, "t=" in each title), as gmx trjconv writes one."""
    import MDAnalysis

    trajectory, topology = (str(p) for p in RUNS[name].paths)
    universe = MDAnalysis.Universe(topology, trajectory)
    atoms = universe.atoms
    head = [f"{resid % 100000:5d}{resname:<5.5s}{atom:>5.5s}{(k + 1) % 100000:5d}"
            for k, (resid, resname, atom) in enumerate(zip(atoms.resids, atoms.resnames, atoms.names))]
    parts = []
    for timestep in universe.trajectory[::step]:
        nm = atoms.positions / 10.0
        lines = [f"{name} t= {timestep.time:.5f}", f"{len(atoms):5d}"]
        lines += [f"{left}{x:8.3f}{y:8.3f}{z:8.3f}" for left, (x, y, z) in zip(head, nm)]
        lines.append("".join(f"{v / 10.0:10.5f}" for v in timestep.dimensions[:3]))
        parts.append("\n".join(lines) + "\n")
    path.write_text("".join(parts), encoding="ascii")
    return path


def open_run(name: str) -> Any:
    """The frame source of MD run `name` (LAMMPS runs name no residues: waters and methane by type)."""
    from zelcore.readers import open_frames

    trajectory, topology = (str(p) for p in RUNS[name].paths)
    if RUNS[name].engine == "LAMMPS":
        return open_frames(trajectory, topology, water_atoms="type 1", guest_atoms="type 2")
    return open_frames(trajectory, topology)


def _md(name: str) -> Callable[[Path], Iterator[Any]]:
    return lambda folder: iter(open_run(name).frames(slice(None)))


def _file(path: Callable[[], str], topology: Callable[[], str] | None = None,
          **selection: Any) -> Callable[[Path], Iterator[Any]]:
    def frames(folder: Path) -> Iterator[Any]:
        from zelcore.readers import open_frames

        return iter(open_frames(path(), None if topology is None else topology(), **selection).frames(slice(None)))
    return frames


def _datafile(name: str) -> Callable[[], str]:
    def path() -> str:
        from MDAnalysisTests import datafiles

        return str(getattr(datafiles, name))
    return path


def _bigbox() -> str:
    return str(Path(_datafile("GRO")()).with_name("bigbox.gro.bz2"))


def _tip4pice_gro(folder: Path) -> Iterator[Any]:
    from zelcore.readers import open_frames

    return iter(open_frames(str(write_run_as_gro(folder / "tip4pice.gro"))).frames(slice(None)))


# Every source: a name and how to read its frames into a fresh folder.
SOURCES: dict[str, Callable[[Path], Iterator[Any]]] = {
    **{f"md/{name}": _md(name) for name in RUNS},
    "gro/tip4pice_300K every 5th frame": _tip4pice_gro,
    "gro/sI_2x2x2_methane": _file(lambda: str(BUNDLED)),
    "gro/MDAnalysisTests GRO (triclinic)": _file(_datafile("GRO")),
    "gro/MDAnalysisTests bigbox.gro.bz2": _file(_bigbox),
    "mda/MDAnalysisTests PDB_sub_sol + XTC_sub_sol": _file(_datafile("XTC_sub_sol"), _datafile("PDB_sub_sol"),
                                                           guest_resnames=["NA", "CL"]),
    "mda/sI_water.tpr": _file(lambda: str(Path(__file__).resolve().parents[1] / "data" / "tpr" / "sI_water.tpr")),
}


def frames_of(name: str, folder: Path) -> list[dict[str, Any]]:
    """Index, time, counts and fingerprint of every frame of source `name`."""
    return [{"index": item.index, "time": item.time, "waters": len(item.frame["waters"]),
             "guests": len(item.frame["guests"]), "sha256": fingerprint(item.frame)}
            for item in SOURCES[name](folder)]


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        table = {name: frames_of(name, Path(folder)) for name in SOURCES}
    REFERENCE.write_text(json.dumps(table, indent=1) + "\n", encoding="ascii")
    print(f"{REFERENCE}: {sum(len(v) for v in table.values())} frames of {len(table)} sources")


if __name__ == "__main__":
    main()
