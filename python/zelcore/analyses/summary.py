"""A readable summary of one analysis result."""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np

from .._cages import cell_lengths_angles, cell_matrix, is_triclinic
from ..pipeline_arrays import (
    bond_mode,
    cage_guest_counts,
    cage_guests,
    cage_isomers,
    cage_types,
    edge_count,
    edges_array,
    hydrogen_counts,
    order_means,
    ring_sizes,
    warning_texts,
    water_count,
    water_oxygens,
)
from .completeness import BOUNDED_LIMITS, cage_search_complete, search_limits

if TYPE_CHECKING:
    from ..result import ResultLike as Result

# Where the bounded search ends at its limits without one cage, the graph is
# usually ice-like or dense: a narrower target list finishes, higher limits do not.
NO_CAGE_HINT = ("no cage was found and the cage search hit its limits: restrict cage_target_types "
                "(for example to \"I\") rather than raising the limits, or run the complete search "
                "(cage_search \"complete\")")
LIMIT_HINT = ("the cage search hit its limits, so cages may be missing: run the complete search "
              "(cage_search \"complete\") or raise the limits the warnings name")
COMPLETE_HINT = ("the complete cage search stopped at complete_max_states_per_seed in some seed rings, so "
                 "cages through them may be missing: raise complete_max_states_per_seed")


def summarize(result: Result, frame: Mapping[str, Any] | None = None,
              options: Mapping[str, Any] | None = None) -> dict[str, Any]:
    """Counts and means of a result, as plain numbers and texts.

    With the options of the call, the summary also names the cage types left
    out by "cage_report_types".
    """
    means = order_means(result)
    guests = frame.get("guests") if frame is not None else None
    return {
        "waters": water_count(result),
        "guests": len(guests or []) if frame is not None else None,
        "guests_enclathrated": int(np.unique(cage_guests(result)).size),
        "bond_mode": bond_mode(result),
        "edges": edge_count(result),
        "rings": ring_counts(result),
        "cages": cage_counts(result),
        "report_types": _report_types(options),
        **means,
        "f3_missing": _f3_missing(result, options),
        "f4_missing": _f4_missing(result, frame, options),
        "warnings": warning_texts(result),
        "cage_search_complete": cage_search_complete(_warned(result)),
        "hints": hints(result),
    }


def ring_counts(result: Result) -> dict[int, int]:
    """Rings by size, sizes ascending."""
    sizes, counts = np.unique(ring_sizes(result), return_counts=True)
    return {int(size): int(count) for size, count in zip(sizes, counts)}


def cage_counts(result: Result) -> dict[str, dict[str, Any]]:
    """Cages by type (names in sorted order): count, filled, empty and the isomers by label."""
    names = cage_types(result)
    if not names:
        return {}
    kinds, which, counts = np.unique(np.asarray(names, dtype=object), return_inverse=True, return_counts=True)
    filled = np.bincount(which, weights=cage_guest_counts(result) > 0, minlength=len(kinds)).astype(np.int64)
    isomers: list[dict[str, int]] = [{} for _ in kinds]
    for kind, isomer in zip(which.tolist(), cage_isomers(result)):
        if isomer is not None:  # one entry per cage of a type with isomers, few of those
            isomers[kind][isomer] = isomers[kind].get(isomer, 0) + 1
    return {str(name): {"count": int(count), "filled": int(full), "empty": int(count - full),
                        "isomers": dict(sorted(found.items()))}
            for name, count, full, found in zip(kinds, counts, filled, isomers)}


def _warned(result: Result) -> dict[str, list[str]]:
    """The result's warnings, which is all the completeness checks read (a result object's arrays
    then stay arrays)."""
    return {"warnings": warning_texts(result)}


def box_fields(frame: Mapping[str, Any]) -> dict[str, float | None]:
    """The box of a frame as table fields: box_x_nm, box_y_nm, box_z_nm, plus box_alpha_deg,
    box_beta_deg and box_gamma_deg for a triclinic cell (whose vector lengths the first three are)."""
    cell, _ = cell_matrix(frame)
    box = frame.get("box")
    if cell is not None and is_triclinic(cell):
        lengths, angles = cell_lengths_angles(cell)
        values: list[float | None] = [float(v) for v in lengths]
        angle_fields = dict(zip(("box_alpha_deg", "box_beta_deg", "box_gamma_deg"), (float(v) for v in angles)))
    else:
        angle_fields = {}
        if cell is None:
            values = [None, None, None]
        elif box is None or np.ndim(box) == 2:
            vectors = frame["box_vectors"] if box is None else box
            values = [float(v) for v in np.diag(np.asarray(vectors, dtype=np.float64))]
        else:
            # the lengths as given, an open axis's 0 or inf included
            values = [float(v) for v in list(box)[:3]]
    return {"box_x_nm": values[0], "box_y_nm": values[1], "box_z_nm": values[2], **angle_fields}


def hints(result: Result) -> list[str]:
    """Advice that follows from the core's warnings: one for every frame whose cage search is incomplete."""
    limits = search_limits(_warned(result))
    advice = []
    if any(limit in BOUNDED_LIMITS for limit in limits):
        advice.append(LIMIT_HINT if cage_types(result) else NO_CAGE_HINT)
    if "complete_max_states_per_seed" in limits:
        advice.append(COMPLETE_HINT)
    return advice


def search_note(result: Result) -> str | None:
    """"incomplete (max_states_per_seed reached)" for a result whose cage search stopped short, else None."""
    limits = search_limits(_warned(result))
    return f"incomplete ({', '.join(limits)} reached)" if limits else None


def format_summary(result: Result, frame: Mapping[str, Any] | None = None, seconds: float | None = None,
                   options: Mapping[str, Any] | None = None) -> str:
    s = summarize(result, frame, options)
    lines = [f"waters            {s['waters']}"]
    if s["guests"] is not None:
        lines.append(f"guests            {s['guests']}")
    # Only the hbond graph is made of hydrogen bonds; oo and pairs are plain bonds.
    bond_label = "hydrogen bonds" if s["bond_mode"] == "hbond" else "bonds"
    lines.append(f"{bond_label:<18}{s['edges']} ({s['bond_mode']} graph)")
    ring_text = ", ".join(f"{count} of size {size}" for size, count in s["rings"].items()) or "none"
    lines.append(f"rings             {ring_text}")
    if s["cages"]:
        lines.append("cages             type        count  filled  empty  isomers")
        for name, entry in s["cages"].items():
            isomers = ", ".join(f"{label} x{n}" for label, n in entry["isomers"].items()) or "-"
            lines.append(f"                  {name:<10} {entry['count']:>6} {entry['filled']:>7} "
                         f"{entry['empty']:>6}  {isomers}")
    else:
        lines.append("cages             none")
    if s["report_types"] is not None:
        lines.append(f"                  only types {s['report_types']} are reported (cage_report_types); "
                     "cages of other types are left out")
    note = search_note(result)
    if note is not None:
        lines.append(f"cage search       {note}: cages may be missing")
    lines.append(_order_line("F3", s["f3_mean"], s["f3_valid"], s["waters"], s["f3_missing"]))
    lines.append(_order_line("F4", s["f4_mean"], s["f4_valid"], s["waters"], s["f4_missing"]))
    if s["warnings"]:
        lines.append("warnings")
        lines.extend(f"  - {text}" for text in s["warnings"])
        lines.extend(f"  hint: {text}" for text in s["hints"])
    else:
        lines.append("warnings          none")
    if seconds is not None:
        lines.append(f"time              {seconds:.3f} s")
    return "\n".join(lines)


def _order_line(name: str, mean: float | None, valid: int, waters: int, missing: str | None) -> str:
    if valid == waters:
        return f"{name} mean           {_number(mean)} over {valid} waters"
    return f"{name} mean           {_number(mean)} over {valid} of {waters} waters ({missing})"


def _report_types(options: Mapping[str, Any] | None) -> str | None:
    value = None if options is None else options.get("cage_report_types")
    if value is None:
        return None
    entries = [value] if isinstance(value, str) else [str(v) for v in value]
    pieces = [piece for entry in entries for piece in entry.split(",") if piece.strip()]
    if not pieces or any(piece.strip().lower() in {"all", "auto"} for piece in pieces):
        return None
    return ", ".join(pieces)


def _switched_off(options: Mapping[str, Any] | None, key: str) -> bool:
    value = None if options is None else options.get(key)
    return value is not None and not value


def _f3_missing(result: Result, options: Mapping[str, Any] | None) -> str | None:
    missing = water_count(result) - order_means(result)["f3_valid"]
    if missing == 0:
        return None
    if _switched_off(options, "compute_f3"):
        return "compute_f3 is off"
    # F3 needs two bonded neighbours; the other cause is coincident atoms.
    oxygens = water_oxygens(result)
    ends = edges_array(result).ravel()
    size = max(int(oxygens.max(initial=-1)), int(ends.max(initial=-1))) + 1
    lonely = int(np.count_nonzero(np.bincount(ends, minlength=size)[oxygens] < 2))
    if lonely == missing:
        return f"the other {missing} {_s(missing, 'has', 'have')} fewer than two bonded neighbours"
    return (f"the other {missing}: {lonely} {_s(lonely, 'has', 'have')} fewer than two bonded neighbours, "
            "the rest coincide with one")


def _f4_missing(result: Result, frame: Mapping[str, Any] | None, options: Mapping[str, Any] | None) -> str | None:
    missing = water_count(result) - order_means(result)["f4_valid"]
    if missing == 0:
        return None
    if _switched_off(options, "compute_f4"):
        return "compute_f4 is off"
    if frame is None:
        return f"the other {missing} {_s(missing, 'lacks', 'lack')} two hydrogens or a bonded neighbour with two"
    short = int(np.count_nonzero(frame_hydrogen_counts(frame) < 2))
    if short == missing:
        return f"the other {missing} {_s(missing, 'lacks', 'lack')} a second hydrogen"
    rest = missing - short
    return (f"the other {missing}: {short} {_s(short, 'lacks', 'lack')} a second hydrogen, {rest} "
            f"{_s(rest, 'has', 'have')} no bonded neighbour with two hydrogens")


# The waters of one topology are one set of entries shared by all its frames (a reader's frames, each
# frame dictionary a new list of the same entries): their hydrogens are counted once.
_counted: tuple[tuple[Any, ...], np.ndarray] | None = None


def same_waters(key: tuple[Any, ...] | None, waters: Any) -> bool:
    """Whether `waters` holds the entries `waters_key` was taken of: the same first and last entry
    objects and as many entries (entries are shared, never changed, between the frames of one file)."""
    return (key is not None and len(waters) == key[0]
            and (not len(waters) or (waters[0] is key[1] and waters[-1] is key[2])))


def waters_key(waters: Any) -> tuple[Any, ...]:
    """What `same_waters` compares; it holds the entries, so that their identities are not reused."""
    return (len(waters), waters[0], waters[-1]) if len(waters) else (0, None, None)


def frame_hydrogen_counts(frame: Mapping[str, Any]) -> np.ndarray:
    """How many hydrogens each water of the frame has, counted once per set of water entries."""
    global _counted
    waters = frame["waters"]
    held = _counted
    if held is not None and same_waters(held[0], waters):
        return held[1]
    counts = hydrogen_counts(list(waters))
    _counted = (waters_key(waters), counts)
    return counts


def _s(count: int, one: str, many: str) -> str:
    return one if count == 1 else many


def _number(value: float | None) -> str:
    return "n/a" if value is None else f"{value:.4f}"
