"""The zel-analyze command: options, the run over frames, and its outputs as it goes."""

from .run import main

__all__ = ["main"]
