"""Analyses over results and series: summaries, cage clusters, cage tracks and lifetimes, profiles."""

from .clusters import CageClusters, find_clusters
from .lifetimes import correlation, median_lifetimes, survival
from .profiles import Profile, ProfileMean, average_profile, axis_profile
from .summary import format_summary, summarize
from .tracking import CageTracker, Tracks, track_cages

__all__ = ["CageClusters", "CageTracker", "Profile", "ProfileMean", "Tracks", "average_profile", "axis_profile",
           "correlation", "find_clusters", "format_summary", "median_lifetimes", "summarize", "survival",
           "track_cages"]
