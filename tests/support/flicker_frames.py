"""Trajectories of flickering cages whose true tracks are known.

The tracker reads only the cages of a result, so a trajectory is one analysed
crystal whose cages are left out of chosen frames: `presence[k, c]` says
whether cage c of the crystal is found in frame k. Every cage keeps its
waters, so the truth is one track per cage, whatever the holes.

For a check through the core itself, `pair_frames` gives the crystal's
frames in bond mode "pairs" with chosen hydrogen bonds left out of chosen
frames: the search really misses the cages around a missing bond.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from functools import cache

import numpy as np

import _zel_cpp

from . import hydrate_frames as hf


@cache
def crystal_result(reps: tuple[int, int, int] = (2, 2, 2)) -> dict:
    """The analysed periodic sI crystal (64 cages for 2 x 2 x 2 cells)."""
    return _zel_cpp.analyze(hf.build_frame("sI", reps, guests="all", seed=3).frame, {})


def presence_results(result: Mapping, presence: np.ndarray) -> list[dict]:
    """One result per row of `presence` (frames x cages, bool), holding the cages present in that frame."""
    cages = result["cages"]
    presence = np.asarray(presence, dtype=bool)
    if presence.shape[1] != len(cages):
        raise ValueError(f"presence has {presence.shape[1]} columns for {len(cages)} cages")
    return [{"cages": [cages[c] for c in np.flatnonzero(row)]} for row in presence]


def flickering(result: Mapping, frames: int, missing: Mapping[int, Sequence[int]]) -> list[dict]:
    """`frames` results of the crystal with cage c left out of the frames `missing[c]`."""
    presence = np.ones((frames, len(result["cages"])), dtype=bool)
    for cage, absent in missing.items():
        presence[list(absent), cage] = False
    return presence_results(result, presence)


@cache
def _pair_crystal(reps: tuple[int, int, int]) -> tuple[dict, tuple[tuple[int, int], ...]]:
    frame = hf.build_frame("sI", reps, guests="all", seed=3).frame
    edges = tuple((int(a), int(b)) for a, b in _zel_cpp.analyze(frame, {})["edges"])
    return frame, edges


def crystal_bonds(reps: tuple[int, int, int] = (2, 2, 2)) -> tuple[tuple[int, int], ...]:
    """The hydrogen bonds (water pairs) of the crystal, as the core finds them."""
    return _pair_crystal(reps)[1]


def pair_frames(frames: int, dropped: Mapping[int, Sequence[tuple[int, int]]],
                reps: tuple[int, int, int] = (2, 2, 2)) -> list[dict]:
    """`frames` frames of the crystal in bond mode "pairs", the bonds `dropped[k]` missing from frame k."""
    frame, edges = _pair_crystal(reps)
    out = []
    for k in range(frames):
        gone = set(dropped.get(k, ()))
        out.append({**frame, "pair_edges": [edge for edge in edges if edge not in gone]})
    return out
