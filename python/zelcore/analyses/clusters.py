"""Hydrate clusters: cages joined through shared faces.

Two cages are neighbours when they share a face, that is a ring index that
appears in both `ring_indices`. The clusters are the connected components of
that neighbour graph, found natively (`_native.cage_clusters`) by a union of
cages over each ring's list of cages: no loop over cage pairs, linear in the
result's size, and no per-call overhead of sparse matrices on a small frame.

Cluster ids are ranks: 0 is the largest cluster (most cages, then most waters,
then the one holding the earliest cage of the result), 1 the next, and so on.
"""

from __future__ import annotations

from collections import Counter
from dataclasses import dataclass

import numpy as np

from .. import _native
from .._cages import Record, cage_arrays, ring_count, water_oxygens, water_positions


@dataclass(frozen=True)
class CageClusters:
    """The clusters of one result."""

    cage_cluster: np.ndarray    # (cages,) cluster id of each cage, in the result's cage order
    cluster_cages: np.ndarray   # (clusters,) cages in each cluster, descending
    cluster_waters: np.ndarray  # (clusters,) distinct waters in each cluster
    water_cluster: np.ndarray   # (waters,) per water of the frame: the largest cluster holding it, or -1
    largest_composition: dict[str, int]  # cage type -> cages of that type in cluster 0

    @property
    def count(self) -> int:
        return len(self.cluster_cages)

    @property
    def largest_cages(self) -> int:
        return int(self.cluster_cages[0]) if self.count else 0

    @property
    def largest_waters(self) -> int:
        return int(self.cluster_waters[0]) if self.count else 0

    def summary(self) -> dict:
        """The numbers of a table row: clusters, the largest in cages and waters, its composition."""
        return {
            "clusters": self.count,
            "largest_cluster_cages": self.largest_cages,
            "largest_cluster_waters": self.largest_waters,
            "largest_cluster_composition": dict(self.largest_composition),
        }


def find_clusters(result: Record) -> CageClusters:
    """Label every cage of `result` (a dictionary returned by `analyze`) with its cluster."""
    cages = cage_arrays(result)
    oxygens = water_oxygens(result)
    if cages.count == 0:
        empty = np.zeros(0, dtype=np.int64)
        return CageClusters(empty, empty, empty, np.full(len(oxygens), -1, dtype=np.int64), {})

    cage_cluster, cluster_cages, cluster_waters, water_cluster = _native.cage_clusters(
        cages.rings.offsets, cages.rings.values, ring_count(result),
        cages.waters.offsets, water_positions(cages.waters.values, oxygens), len(oxygens))

    in_largest = np.flatnonzero(cage_cluster == 0)
    composition = Counter(cages.types[i] for i in in_largest)
    return CageClusters(
        cage_cluster=cage_cluster,
        cluster_cages=cluster_cages,
        cluster_waters=cluster_waters,
        water_cluster=water_cluster,
        largest_composition=dict(sorted(composition.items())),
    )
