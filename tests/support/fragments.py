"""Geometrically meaningful fragments: the waters (with hydrogens) of one or
two neighbouring cages cut out of hydrate crystals, so rings and cages are
really found.

Each entry of FRAGMENTS is (atoms, cage centres) in nm, centred on the first
cage: O, H, H per water, then one point per cage. Built once, on import;
tests jitter, shift and decorate copies.
"""

from __future__ import annotations

import numpy as np

from support import hydrate_frames as hf


def _fragments() -> list[tuple[np.ndarray, np.ndarray]]:
    out = []
    for structure, reps, sites, radius in [("sI", (2, 2, 2), [0], 0.5), ("sI", (2, 2, 2), [2], 0.55),
                                           ("sII", (1, 1, 1), [16], 0.55), ("sH", (1, 1, 1), [3], 0.5),
                                           ("sH", (1, 1, 2), [5], 0.7),
                                           ("sI", (2, 2, 2), "pair", 0.55)]:
        built = hf.build_frame(structure, reps, seed=3)
        lengths = built.box_lengths
        positions = built.frame["positions"]
        n = built.n_waters
        oxygens = positions[0 : 3 * n : 3]
        centres = built.cage_centres
        if sites == "pair":
            first = 0
            gaps = np.linalg.norm(hf.minimum_image(centres - centres[first], lengths), axis=1)
            gaps[first] = np.inf
            sites = [first, int(np.argmin(gaps))]
        anchor = centres[sites[0]]
        chosen = np.zeros(n, dtype=bool)
        for s in sites:
            chosen |= np.linalg.norm(hf.minimum_image(oxygens - centres[s], lengths), axis=1) < radius
        atoms = []
        for w in np.nonzero(chosen)[0]:
            o = anchor + hf.minimum_image(oxygens[w] - anchor, lengths)
            h = o + hf.minimum_image(positions[3 * w + 1 : 3 * w + 3] - oxygens[w], lengths)
            atoms.extend([o, h[0], h[1]])
        cage_points = [anchor + hf.minimum_image(centres[s] - anchor, lengths) for s in sites]
        out.append((np.asarray(atoms) - anchor, np.asarray(cage_points) - anchor))
    return out


FRAGMENTS = _fragments()
