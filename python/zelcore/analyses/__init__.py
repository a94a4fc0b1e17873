"""Analyses over results and series: summaries, cage clusters, cage tracks and lifetimes, profiles."""

from .clusters import CageClusters, find_clusters
from .profiles import Profile, average_profile, axis_profile
from .summary import format_summary, summarize
from .tracking import CageTracker, Tracks, track_cages

__all__ = ["CageClusters", "CageTracker", "Profile", "Tracks", "average_profile", "axis_profile", "find_clusters",
           "format_summary", "summarize", "track_cages"]
