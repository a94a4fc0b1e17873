"""Readers: frame dictionaries from .gro files, MDAnalysis universes and trajectories."""

from .gro import GroFormatError, iter_gro, iter_gro_frames, read_gro
from .trajectory import FrameSource, TrajectoryFrame, open_frames

__all__ = ["FrameSource", "GroFormatError", "TrajectoryFrame", "iter_gro", "iter_gro_frames", "open_frames",
           "read_gro"]
