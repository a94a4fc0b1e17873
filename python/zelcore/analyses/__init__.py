"""Analyses over results and series: summaries, cage clusters, cage tracks and lifetimes, profiles and the
fronts along them; the local structure of the waters (CHILL+, Steinhardt, clusters of ice-like and
hydrate-like waters, MCG)."""

from .clusters import CageClusters, find_clusters
from .completeness import cage_search_complete, search_limits
from .fronts import FrontReport, frame_fronts, front_report
from .lifetimes import correlation, median_lifetimes, survival
from .profiles import Profile, ProfileMean, average_profile, axis_profile
from .structure import (
    CHILLPLUS_CLASSES,
    HYDRATE_LIKE,
    ICE_LIKE,
    chillplus,
    chillplus_counts,
    mcg,
    steinhardt,
    structure_clusters,
)
from .summary import format_summary, summarize
from .tracking import CageTracker, Tracks, track_cages

__all__ = ["CHILLPLUS_CLASSES", "HYDRATE_LIKE", "ICE_LIKE", "CageClusters", "CageTracker", "FrontReport", "Profile",
           "ProfileMean", "Tracks", "average_profile", "axis_profile", "cage_search_complete", "chillplus",
           "chillplus_counts", "correlation", "find_clusters", "format_summary", "frame_fronts", "front_report",
           "mcg", "median_lifetimes", "search_limits", "steinhardt", "structure_clusters", "summarize", "survival",
           "track_cages"]
