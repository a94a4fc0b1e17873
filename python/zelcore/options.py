"""The analysis options as the core reads them: known keys, their types, and
checks that catch a typo or a wrong type before a long run starts.

The core itself ignores keys it does not know and reports a wrongly typed
value without naming the key; these checks name it.
"""

from __future__ import annotations

import difflib
import operator
import warnings
from collections.abc import Iterator, Mapping, Sequence
from typing import Any

from ._cages import cell_matrix, cell_widths, is_triclinic

# Key -> kind of value, in the order the core reads them. "threads" spreads
# one frame over native threads.
OPTION_KINDS: dict[str, str] = {
    "bond_mode": "string",
    "oo_cutoff_nm": "number",
    "hbond_distance_nm": "number",
    "hbond_angle_deg": "number",
    "ring_sizes": "integer list",
    "chordless": "boolean",
    "cage_enabled": "boolean",
    "max_faces": "integer",
    "cage_target_types": "string list",
    "cage_report_types": "string list",
    "max_states_per_seed": "integer",
    "max_total_states": "integer",
    "max_boundary_candidates": "integer",
    "skip_futile_seeds": "boolean",
    "cage_search": "string",
    "complete_max_states_per_seed": "integer",
    "scientific_validation": "boolean",
    "max_face_planarity_rms_nm": "number",
    "max_face_edge_cv": "number",
    "min_cage_volume_nm3": "number",
    "occupancy_mode": "string",
    "occupancy_radius": "number",
    "occupancy_radius_nm": "number",
    "compute_f3": "boolean",
    "compute_f4": "boolean",
    "threads": "integer",
}
KNOWN_OPTIONS = frozenset(OPTION_KINDS)
# The cage searches of "cage_search". The core's default is "bounded" (every call made on
# `_zel_cpp.analyze` itself); zelcore and zel-analyze run "complete" unless told otherwise, so that
# no cage is missing from a result without a warning that says so.
CAGE_SEARCHES = ("complete", "bounded")
PRODUCT_CAGE_SEARCH = "complete"
# Options that take a positive integer, where the core would refuse 0 or less.
POSITIVE_OPTIONS = ("threads", "complete_max_states_per_seed")

_INT32 = (-(2**31), 2**31 - 1)


class InputWarning(UserWarning):
    """Input that is accepted but probably not what was meant."""


class OptionError(ValueError):
    """An option value of the wrong type; the message names the key."""


def unknown_option_messages(options: Mapping[str, Any]) -> list[str]:
    """One message per key the core does not read, naming the closest known key."""
    messages = []
    for key in options:
        if key in KNOWN_OPTIONS:
            continue
        close = difflib.get_close_matches(str(key), sorted(KNOWN_OPTIONS), n=1, cutoff=0.6)
        hint = f"; did you mean {close[0]!r}?" if close else ""
        messages.append(f"unknown option {key!r} is ignored{hint}")
    return messages


def warn_unknown_options(options: Mapping[str, Any], stacklevel: int = 3) -> None:
    for message in unknown_option_messages(options):
        warnings.warn(message, InputWarning, stacklevel=stacklevel)


def check_option_types(options: Mapping[str, Any]) -> None:
    """Raise OptionError naming the first key whose value the core would refuse.

    Iterators (generators, map objects) are not looked into, so that checking
    never consumes a value the core still has to read.
    """
    for key, kind in OPTION_KINDS.items():
        value = options.get(key)
        if value is None:
            continue
        problem = _type_problem(kind, value)
        if problem is None and key in POSITIVE_OPTIONS and operator.index(value) < 1:
            problem = "must be a positive integer"
        if problem is not None:
            raise OptionError(f"option {key!r} {problem}, got {type(value).__name__} {value!r}")
    check_cage_search(options)


def check_cage_search(options: Mapping[str, Any]) -> None:
    """Raise OptionError unless "cage_search" is missing, None or one of CAGE_SEARCHES."""
    value = options.get("cage_search")
    if value is not None and _text(value) not in CAGE_SEARCHES:
        raise OptionError(f"option 'cage_search' must be \"complete\" or \"bounded\", "
                          f"got {type(value).__name__} {value!r}")


def product_options(options: Any) -> Any:
    """The options of a call made by zelcore: the given ones, with the complete cage search where
    "cage_search" is missing or None; the caller's mapping is left as it is. A "cage_search" other than
    the two is refused (OptionError); what is no mapping at all is left for the core to refuse."""
    if not isinstance(options, Mapping):
        return options
    check_cage_search(options)
    if options.get("cage_search") is not None:
        return dict(options)
    return {**options, "cage_search": PRODUCT_CAGE_SEARCH}


def cutoff_messages(options: Mapping[str, Any], box: Any) -> list[str]:
    """Cutoffs of at least half the shortest periodic box length (of a triclinic cell: its shortest
    width, volume / |a_j x a_k|).

    `box` is the frame itself (its "box" or "box_vectors"), or a box as a frame's "box" holds it.
    Under the minimum image a water then meets periodic copies of its own
    neighbours: the graph gains bonds that do not exist.
    """
    if box is None:
        return []
    try:
        cell, periodic = cell_matrix(box if isinstance(box, Mapping) else {"box": box})
    except ValueError:
        return []  # analyze refuses such a cell with its own message
    if cell is None or not periodic.any():
        return []
    triclinic = is_triclinic(cell)
    half = float(cell_widths(cell)[periodic].min()) / 2
    what = "periodic cell width" if triclinic else "periodic box length"
    messages = []
    for key, default in (("oo_cutoff_nm", 0.35), ("hbond_distance_nm", 0.35)):
        value = options.get(key)
        cutoff = default if value is None else _as_float(value)
        if cutoff is not None and cutoff >= half:
            messages.append(
                f"{key} {cutoff:g} nm is at least half the shortest {what} ({2 * half:g} nm): "
                "waters meet periodic images of their own neighbours"
            )
    return messages


def _text(value: Any) -> str | None:
    if isinstance(value, str):
        return value
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8", "replace")
    return None


def _as_float(value: Any) -> float | None:
    try:
        return float(value)
    except (TypeError, ValueError):
        return None


def _type_problem(kind: str, value: Any) -> str | None:
    if kind == "number":
        return None if _is_number(value) else "must be a number"
    if kind == "integer":
        return _integer_problem(value)
    if kind == "boolean":
        return None if _is_number(value) else "must be true or false"
    if kind == "string":
        return None if isinstance(value, (str, bytes, bytearray)) else "must be a text"
    if kind == "integer list":
        if isinstance(value, (str, bytes, bytearray)) or not _is_collection(value):
            return "must be a list of integers"
        if isinstance(value, Iterator):
            return None
        problems = [_integer_problem(item) for item in value]
        return "must be a list of integers" if any(problems) else None
    if kind == "string list":
        if isinstance(value, str):
            return None
        if isinstance(value, (bytes, bytearray)) or not _is_collection(value):
            return "must be a text or a list of texts"
        if isinstance(value, Iterator):
            return None
        if not all(isinstance(item, (str, bytes, bytearray)) for item in value):
            return "must be a text or a list of texts"
        return None
    raise AssertionError(kind)


def _is_number(value: Any) -> bool:
    if isinstance(value, (str, bytes, bytearray)):
        return False
    kind = type(value)
    return hasattr(kind, "__float__") or hasattr(kind, "__index__")


def _integer_problem(value: Any) -> str | None:
    try:
        number = operator.index(value)
    except TypeError:
        return "must be an integer"
    if not _INT32[0] <= number <= _INT32[1]:
        return "must fit in 32 bits"
    return None


def _is_collection(value: Any) -> bool:
    return isinstance(value, (Sequence, set, frozenset, Iterator)) or type(value).__name__ in {
        "dict_keys", "dict_values"}
