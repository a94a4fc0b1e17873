"""The starting geometry shared by the LAMMPS and GROMACS runs: an sI slab
beside a layer of liquid sites.

The slab is cut out of a periodic sI crystal (`hydrate_frames.build_frame`)
as whole cages: every cage whose centre lies in a z window, with all its
waters (those within CAGE_MEMBER_NM of the centre: 20 for a 5^12, 24 for a
5^12 6^2) and its methane. A slab cut at a plane instead would leave half
cages with a methane in an open bowl on both faces. Water bonds, and so the
hydrogens, come from the periodic crystal, where the ice rules hold.

`build` adds the mW runs' liquid: a lattice of sites at liquid density filling
the rest of the box along z, melted before anything is recorded (the GROMACS
run takes its liquid from gmx solvate instead).
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .. import hydrate_frames as hf

# A 5^12 cage's waters lie 0.397 nm from its centre, a 5^12 6^2 cage's 0.447-0.466 nm; the next waters
# are 0.66 nm away or more.
CAGE_MEMBER_NM = 0.55
# The window of cage centres, in nm of the periodic crystal (centres sit on planes a/4 = 0.3 nm apart).
WINDOW_NM = (0.6, 3.0)
CELLS = (3, 3, 5)
# Liquid water sites per nm^3 (1.0 g/cm^3) and the gap between the slab's outermost oxygens and the
# first liquid layer on either side.
LIQUID_SITES_PER_NM3 = 33.4
GAP_NM = 0.25


@dataclass
class Slab:
    """Hydrate waters (O, H, H) and guests in a box of lengths `box` (nm), plus liquid sites."""

    waters: np.ndarray      # (W, 3, 3): oxygen, hydrogen, hydrogen per hydrate water, nm
    guests: np.ndarray      # (G, 3): methane at the centres of the slab's cages
    cage_types: list[str]   # type of each guest's cage
    liquid: np.ndarray      # (S, 3): liquid sites (water or dissolved methane)
    box: np.ndarray         # (3,)


def hydrate_slab(seed: int = 0,
                 lattice_nm: float | None = None) -> tuple[np.ndarray, np.ndarray, list[str], np.ndarray]:
    """(waters (W, 3, 3), guest positions (G, 3), guest cage types, xy lengths) of the slab,
    shifted so its lowest oxygen sits at z = 0; hydrogens are taken whole across the cell edge.

    `lattice_nm` rescales the crystal (and the box) to the water model's own sI cell edge; the O-H
    length is kept."""
    built = hf.build_frame("sI", CELLS, seed=seed, guests="all")
    lengths = built.box_lengths
    count = built.n_waters
    atoms = built.frame["positions"][: 3 * count].reshape(count, 3, 3)
    oxygens = atoms[:, 0]
    hydrogens = oxygens[:, None, :] + hf.minimum_image(atoms[:, 1:] - atoms[:, :1], lengths)
    centres = built.cage_centres
    chosen = np.flatnonzero((centres[:, 2] > WINDOW_NM[0] - 1e-6) & (centres[:, 2] < WINDOW_NM[1] + 1e-6))
    member = np.zeros(count, dtype=bool)
    for centre in centres[chosen]:
        distance = np.linalg.norm(hf.minimum_image(oxygens - centre, lengths), axis=1)
        member |= distance < CAGE_MEMBER_NM
    waters = np.concatenate([oxygens[member, None, :], hydrogens[member]], axis=1)
    guests = centres[chosen].copy()
    low = waters[:, 0, 2].min()
    waters[..., 2] -= low
    guests[:, 2] -= low
    xy = lengths[:2].copy()
    if lattice_nm is not None:
        factor = lattice_nm / float(hf.load_structure("sI")["cell_nm"]["a"])
        bonds = waters[:, 1:] - waters[:, :1]
        waters[:, 0] *= factor
        waters[:, 1:] = waters[:, :1] + bonds
        guests *= factor
        xy *= factor
    return waters, guests, [built.cage_types[k] for k in chosen], xy


def build(liquid_layers: int, seed: int = 0, lattice_nm: float | None = None) -> Slab:
    """The slab and `liquid_layers` layers of liquid sites above it (periodic along z: the liquid
    touches the slab's lower face through the box edge)."""
    waters, guests, cage_types, xy = hydrate_slab(seed, lattice_nm)
    # Sites on a square grid of about the liquid spacing in x and y; the layer spacing then gives the density.
    per_axis = np.round(xy / LIQUID_SITES_PER_NM3 ** (-1.0 / 3.0)).astype(int)
    spacing_xy = xy / per_axis
    spacing_z = 1.0 / (LIQUID_SITES_PER_NM3 * spacing_xy[0] * spacing_xy[1])
    top = waters[:, 0, 2].max()
    grid = np.array([[i, j, k] for k in range(liquid_layers) for i in range(per_axis[0]) for j in range(per_axis[1])],
                    dtype=float)
    # Odd layers are shifted by half a spacing, so neighbouring layers do not stack site over site.
    grid[:, :2] += 0.5 * (grid[:, 2:3] % 2)
    liquid = np.column_stack([(grid[:, 0] + 0.25) * spacing_xy[0], (grid[:, 1] + 0.25) * spacing_xy[1],
                              top + GAP_NM + grid[:, 2] * spacing_z])
    box = np.array([xy[0], xy[1], top + 2 * GAP_NM + (liquid_layers - 1) * spacing_z])
    return Slab(waters, guests, cage_types, liquid, box)
