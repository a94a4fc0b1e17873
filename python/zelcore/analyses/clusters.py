"""Hydrate clusters: cages joined through shared faces.

Two cages are neighbours when they share a face, that is a ring index that
appears in both `ring_indices`. The clusters are the connected components of
that neighbour graph. With the cage-by-ring incidence matrix M, M @ M.T holds
a non-zero entry for every pair of cages with a common face, so the whole
computation is a sparse product and `scipy.sparse.csgraph.connected_components`:
no loop over cage pairs, fast at 10^5 cages.

Cluster ids are ranks: 0 is the largest cluster (most cages, then most waters,
then the one holding the earliest cage of the result), 1 the next, and so on.
"""

from __future__ import annotations

from collections import Counter
from dataclasses import dataclass

import numpy as np
from scipy.sparse import coo_matrix  # type: ignore[import-untyped]
from scipy.sparse.csgraph import connected_components  # type: ignore[import-untyped]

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

    faces = cages.rings.incidence(ring_count(result))
    shared = faces @ faces.T
    _, component = connected_components(shared, directed=False)

    # waters: (cage, water position) incidence, then distinct (component, water) pairs
    water_rows = cages.waters.row_of_value()
    water_cols = water_positions(cages.waters.values, oxygens)
    n_waters = len(oxygens)
    components = int(component.max()) + 1
    # distinct waters per component: the duplicates of a component-by-water matrix are summed away
    members = coo_matrix((np.ones(len(water_cols), dtype=np.int32), (component[water_rows], water_cols)),
                         shape=(components, n_waters)).tocsr()
    waters_per_component = np.diff(members.indptr)
    cages_per_component = np.bincount(component, minlength=components)
    first_cage = np.full(components, cages.count, dtype=np.int64)
    np.minimum.at(first_cage, component, np.arange(cages.count))

    # rank: most cages, then most waters, then earliest cage in the result
    order = np.lexsort((first_cage, -waters_per_component, -cages_per_component))
    rank = np.empty(components, dtype=np.int64)
    rank[order] = np.arange(components)
    cage_cluster = rank[component]

    water_cluster = np.full(n_waters, components, dtype=np.int64)
    np.minimum.at(water_cluster, water_cols, cage_cluster[water_rows])
    water_cluster[water_cluster == components] = -1

    in_largest = np.flatnonzero(cage_cluster == 0)
    composition = Counter(cages.types[i] for i in in_largest)
    return CageClusters(
        cage_cluster=cage_cluster,
        cluster_cages=cages_per_component[order],
        cluster_waters=waters_per_component[order],
        water_cluster=water_cluster,
        largest_composition=dict(sorted(composition.items())),
    )
