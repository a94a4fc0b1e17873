"""Whether a result's cage search walked everything it had to: the core says so only in its warnings.

The bounded search ("cage_search": "bounded") gives up a seed ring after
max_states_per_seed states, the whole call after max_total_states, and tries
at most max_boundary_candidates rings on an open edge; the complete search
("complete") gives up a seed ring only at its safety bound
complete_max_states_per_seed. Each of these can leave cages out, and each
says so in a warning of its own. "Cage search skipped ..." (skip_futile_seeds)
skips seed rings from which no cage can close: it leaves none out.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

# How each warning that says cages may be missing begins -> the option whose bound the search reached.
INCOMPLETE_WARNINGS: tuple[tuple[str, str], ...] = (
    ("Cage search reached max_states_per_seed=", "max_states_per_seed"),
    ("Cage search reached max_total_states=", "max_total_states"),
    ("Cage search ranked more shared-edge candidates than max_boundary_candidates=", "max_boundary_candidates"),
    ("Complete cage search stopped at complete_max_states_per_seed=", "complete_max_states_per_seed"),
)
BOUNDED_LIMITS = ("max_states_per_seed", "max_total_states", "max_boundary_candidates")


def search_limits(result: Mapping[str, Any]) -> list[str]:
    """The options whose bounds the cage search reached, once each, in the order of the warnings: why its
    cage list may be incomplete. `result` is a result of `analyze` or its `summarize` (both have "warnings")."""
    reached: list[str] = []
    for text in result["warnings"]:
        for start, option in INCOMPLETE_WARNINGS:
            if text.startswith(start) and option not in reached:
                reached.append(option)
    return reached


def cage_search_complete(result: Mapping[str, Any]) -> bool:
    """True when no warning of the result says that the cage search stopped short, so that no cage can be
    missing from it; a call without a cage search (cage_enabled false) is complete too."""
    return not search_limits(result)
