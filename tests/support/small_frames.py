"""Tiny hand-made frames for behaviour tests."""

import numpy as np


def oxygen_frame(coordinates, box=None, **extra):
    """Waters without hydrogens, one oxygen atom each, in the given order."""
    positions = np.asarray(coordinates, dtype=float).reshape(-1, 3)
    frame = {"positions": positions, "waters": [{"oxygen": i} for i in range(len(positions))]}
    if box is not None:
        frame["box"] = box
    frame.update(extra)
    return frame


def square_with_chord():
    """Four waters 0.28 nm apart on a square, plus the diagonal 0-2 bonded by
    an explicit pair list: sizes (3, 4) then give two triangles or also the square."""
    frame = oxygen_frame([[0, 0, 0], [0.28, 0, 0], [0.28, 0.28, 0], [0, 0.28, 0]])
    frame["pair_edges"] = [(0, 1), (1, 2), (2, 3), (3, 0), (0, 2)]
    return frame
