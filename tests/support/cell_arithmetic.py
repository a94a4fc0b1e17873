"""3-vector and 3x3-matrix arithmetic written out, for the test frames.

The frames are fingerprinted and the peers' stored results belong to one
fingerprint, so a frame must come out bit for bit the same on every machine.
NumPy's ``@``, ``np.dot`` and ``np.linalg`` hand the work to BLAS/LAPACK,
whose kernel is chosen per CPU (or by OPENBLAS_CORETYPE): the kernels sum in
different orders and some fuse multiply and add, so the last bits change with
the machine. Here every product and sum is an elementwise NumPy operation
(each correctly rounded) in a fixed order, which gives the same bits wherever
it runs.
"""

from __future__ import annotations

import numpy as np


def times(points, matrix) -> np.ndarray:
    """Row vectors `points` (..., 3) times the 3x3 `matrix`, the terms added in the order 0, 1, 2."""
    p = np.asarray(points, dtype=float)
    m = np.asarray(matrix, dtype=float)
    return p[..., 0:1] * m[0] + p[..., 1:2] * m[1] + p[..., 2:3] * m[2]


def dot(u, v) -> np.ndarray:
    """u . v over the last axis of (..., 3) arrays."""
    u = np.asarray(u, dtype=float)
    v = np.asarray(v, dtype=float)
    return u[..., 0] * v[..., 0] + u[..., 1] * v[..., 1] + u[..., 2] * v[..., 2]


def _cofactors(m: np.ndarray) -> np.ndarray:
    """C[i, j] = m[i+1, j+1] m[i+2, j+2] - m[i+1, j+2] m[i+2, j+1] (indices mod 3: the signs come with them)."""
    return np.array([[m[(i + 1) % 3, (j + 1) % 3] * m[(i + 2) % 3, (j + 2) % 3]
                      - m[(i + 1) % 3, (j + 2) % 3] * m[(i + 2) % 3, (j + 1) % 3] for j in range(3)] for i in range(3)])


def determinant(matrix) -> float:
    """det of a 3x3 matrix, expanded along the first row."""
    m = np.asarray(matrix, dtype=float)
    c = _cofactors(m)
    return float(m[0, 0] * c[0, 0] + m[0, 1] * c[0, 1] + m[0, 2] * c[0, 2])


def inverse(matrix) -> np.ndarray:
    """Inverse of a 3x3 matrix: the adjugate over the determinant."""
    m = np.asarray(matrix, dtype=float)
    det = determinant(m)
    if det == 0.0:
        raise ValueError("singular cell matrix")
    return _cofactors(m).T / det


def rotation_to_lower_triangular(vectors) -> np.ndarray:
    """Rotation R (columns e1, e2, e3) with `vectors` @ R lower-triangular and a positive diagonal.

    Gram-Schmidt on the rows a, b, c: e1 along a, e2 in the ab plane, e3 the
    rest of c. It is the Q of the QR factorisation of vectors.T with the signs
    chosen so that R's diagonal is positive.
    """
    a, b, c = (np.array(row, dtype=float) for row in np.asarray(vectors, dtype=float))
    e1 = a / np.sqrt(dot(a, a))
    b = b - dot(b, e1) * e1
    e2 = b / np.sqrt(dot(b, b))
    c = c - dot(c, e1) * e1
    c = c - dot(c, e2) * e2
    e3 = c / np.sqrt(dot(c, c))
    return np.stack([e1, e2, e3], axis=1)
