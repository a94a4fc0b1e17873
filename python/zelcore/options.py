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

from . import _native
from ._cages import cell_matrix, cell_widths, is_triclinic

# Every option as the core declares and reads it: key, kind, the core's default, a one-line doc and the
# values the core accepts, in the order the core reads them.
OPTION_TABLE: tuple[_native.OptionRecord, ...] = _native.option_table()
OPTIONS: dict[str, _native.OptionRecord] = {record.key: record for record in OPTION_TABLE}
OPTION_KINDS: dict[str, str] = {record.key: record.kind for record in OPTION_TABLE}
KNOWN_OPTIONS = frozenset(OPTION_KINDS)
# Where zelcore and zel-analyze run another default than the core (every call made on
# `_zel_cpp.analyze` itself): the complete cage search, so that no cage is missing from a result
# without a warning that says so.
PRODUCT_DEFAULTS: dict[str, Any] = {"cage_search": "complete"}
PRODUCT_CAGE_SEARCH: str = PRODUCT_DEFAULTS["cage_search"]
# The cage searches of "cage_search", the product's default first.
CAGE_SEARCHES = (PRODUCT_CAGE_SEARCH,
                 *(choice for choice in OPTIONS["cage_search"].choices if choice != PRODUCT_CAGE_SEARCH))
# Options that take a positive integer, where the core would refuse 0 or less.
POSITIVE_OPTIONS = tuple(record.key for record in OPTION_TABLE
                         if record.kind == "integer" and record.minimum == 1 and record.minimum_included)


def product_default(key: str) -> Any:
    """The value zelcore and zel-analyze run for an option that is not given."""
    return PRODUCT_DEFAULTS[key] if key in PRODUCT_DEFAULTS else OPTIONS[key].default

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
        names = " or ".join(f'"{choice}"' for choice in CAGE_SEARCHES)
        raise OptionError(f"option 'cage_search' must be {names}, got {type(value).__name__} {value!r}")


def product_options(options: Any) -> Any:
    """The options of a call made by zelcore: the given ones, with PRODUCT_DEFAULTS (the complete cage
    search) where a key is missing or None; the caller's mapping is left as it is. A "cage_search" other
    than the two is refused (OptionError); what is no mapping at all is left for the core to refuse."""
    if not isinstance(options, Mapping):
        return options
    check_cage_search(options)
    return {**options, **{key: value for key, value in PRODUCT_DEFAULTS.items() if options.get(key) is None}}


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
    for key in ("oo_cutoff_nm", "hbond_distance_nm"):
        value = options.get(key)
        cutoff = OPTIONS[key].default if value is None else _as_float(value)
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
