"""A hand-built pentagonal dodecahedron of waters, and a frame around it with guests."""

from __future__ import annotations

import numpy as np

CENTRE = np.array([1.5, 1.5, 1.5])


def dodecahedron(centre=CENTRE, edge=0.28):
    """The twenty vertices of a regular pentagonal dodecahedron."""
    phi = (1 + 5**0.5) / 2
    points = [(x, y, z) for x in (-1, 1) for y in (-1, 1) for z in (-1, 1)]
    for s in (-1, 1):
        for t in (-1, 1):
            points += [(0, s / phi, t * phi), (s / phi, t * phi, 0), (t * phi, 0, s / phi)]
    return np.array(points, dtype=float) * (edge / (2 / phi)) + np.asarray(centre)


def cage_frame(waters=None, guests=(), box=None):
    """Twenty waters (atoms 0..19) followed by one atom per guest position;
    each guest is (resid, positions of its atoms, use a centre atom)."""
    waters = dodecahedron() if waters is None else waters
    positions = [np.asarray(waters)]
    guest_entries = []
    atom = len(waters)
    for resid, atoms, centred in guests:
        atoms = np.asarray(atoms, dtype=float).reshape(-1, 3)
        positions.append(atoms)
        indices = list(range(atom, atom + len(atoms)))
        entry = {"resid": resid, "resname": "CH4", "atoms": indices}
        if centred:
            entry["center_atom"] = indices[0]
        guest_entries.append(entry)
        atom += len(atoms)
    frame = {"positions": np.vstack(positions), "waters": [{"oxygen": i} for i in range(len(waters))]}
    if guest_entries:
        frame["guests"] = guest_entries
    if box is not None:
        frame["box"] = box
    return frame
