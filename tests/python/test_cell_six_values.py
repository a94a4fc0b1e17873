"""How well six values [a, b, c, alpha, beta, gamma] hold a cell: the cell rebuilt from the lengths and
angles of its vectors, as the core builds it, against the vectors themselves. Rounding in the angles'
cosines grows steeply as the cell's smallest angle closes (a needle); the README's subsection "The cell
in the frame" gives these figures."""

from __future__ import annotations

import math

import numpy as np
import pytest

from zelcore._cages import cell_lengths_angles, vectors_from_dimensions

EDGE = 3.0  # nm
C_VECTORS = ([0.0, 0.0, 3.0], [0.1, 0.2, 3.0], [0.5, -0.3, 2.5])


def rebuilt_error(gamma_degrees: float) -> float:
    """The largest error (nm) of any entry of the cells of edge EDGE whose a and b meet at `gamma_degrees`,
    over C_VECTORS, when given as six values."""
    worst = 0.0
    gamma = math.radians(gamma_degrees)
    for c in C_VECTORS:
        cell = np.array([[EDGE, 0.0, 0.0], [EDGE * math.cos(gamma), EDGE * math.sin(gamma), 0.0], c])
        lengths, angles = cell_lengths_angles(cell)
        worst = max(worst, float(np.abs(vectors_from_dimensions([*lengths, *angles]) - cell).max()))
    return worst


@pytest.mark.parametrize(("gamma", "at_most"), [
    (90.0, 1e-14), (60.0, 1e-14), (1.0, 1e-12), (0.1, 1e-11), (0.01, 2e-9), (0.005, 1e-8),
])
def test_six_values_hold_a_cell_to_within_the_rounding_of_its_angles(gamma, at_most):
    assert rebuilt_error(gamma) <= at_most

