"""Overdamped Langevin walkers over a known free-energy barrier, for the nucleation-kinetics tests.

The walker's coordinate x plays the size of the largest nucleus. Its free energy is the cubic

    beta G(x) = h [3 (x / x*)^2 - 2 (x / x*)^3],

a well at 0 and a barrier of height h (in kT) at the critical size x*, with
beta G''(x*) = -6 h / x*^2, so the Zeldovich factor is Z = sqrt(6 h / x*^2 / (2 pi)).
Walkers start at 0 and move by Euler-Maruyama steps dx = -D beta G'(x) dt + sqrt(2 D dt) xi
until they pass `end`. With a reflecting wall far to the left (G rises there), the exact mean
first-passage time to n is

    tau(n) = (1/D) int_0^n dy exp(beta G(y)) int_-inf^y exp(-beta G(z)) dz,

computed by `exact_mfpt`.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from scipy import integrate


@dataclass(frozen=True)
class Barrier:
    height: float     # h, in kT
    critical: float   # x*
    diffusion: float = 1.0

    def beta_g(self, x: np.ndarray) -> np.ndarray:
        u = np.asarray(x) / self.critical
        return self.height * (3 * u**2 - 2 * u**3)

    def force(self, x: np.ndarray) -> np.ndarray:
        """-beta G'(x)."""
        return -6 * self.height * (x / self.critical**2 - x**2 / self.critical**3)

    @property
    def zeldovich(self) -> float:
        return math.sqrt(6 * self.height / self.critical**2 / (2 * math.pi))

    def exact_mfpt(self, sizes: np.ndarray) -> np.ndarray:
        """tau(n) for every n in `sizes` (>= 0), by the double integral on a fine grid."""
        z = np.linspace(-self.critical, float(np.max(sizes)), 400_001)
        inner = integrate.cumulative_trapezoid(np.exp(-self.beta_g(z)), z, initial=0.0)
        outer = integrate.cumulative_trapezoid(np.exp(self.beta_g(z)) * inner / self.diffusion, z, initial=0.0)
        return np.interp(sizes, z, outer) - np.interp(0.0, z, outer)


def walk(barrier: Barrier, walkers: int, *, dt: float, every: int, end: float,
         seed: int) -> list[tuple[np.ndarray, np.ndarray]]:
    """(times, positions) of every walker, a sample every `every` steps from time 0 (at x = 0) up to the first
    sample past `end`."""
    rng = np.random.default_rng(seed)
    x = np.zeros(walkers)
    moving = np.ones(walkers, dtype=bool)
    kick = math.sqrt(2 * barrier.diffusion * dt)
    samples = [x.astype(np.float32)]
    last = np.full(walkers, -1)
    while moving.any():
        for _ in range(every):
            x += np.where(moving, barrier.diffusion * barrier.force(x) * dt + kick * rng.standard_normal(walkers), 0.0)
        samples.append(x.astype(np.float32))
        passed = moving & (x >= end)
        last[passed] = len(samples) - 1
        moving &= ~passed
    path = np.array(samples)
    times = np.arange(len(samples)) * every * dt
    return [(times[: last[i] + 1], path[: last[i] + 1, i].astype(np.float64)) for i in range(walkers)]
