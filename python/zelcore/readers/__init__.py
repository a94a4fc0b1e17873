"""Readers: Frames (and frame dictionaries) from .gro files, MDAnalysis universes, ASE atoms and trajectories."""

from .gro import GroFormatError, iter_gro, iter_gro_frames, read_gro
from .index import IndexGroup, index_group, read_index
from .trajectory import FrameSource, TimeWindow, TrajectoryFrame, open_frames

__all__ = ["FrameSource", "GroFormatError", "IndexGroup", "TimeWindow", "TrajectoryFrame", "index_group", "iter_gro",
           "iter_gro_frames", "open_frames", "read_gro", "read_index"]
