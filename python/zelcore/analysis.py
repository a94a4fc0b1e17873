"""`analyze` of the core with the complete cage search by default, warnings for option keys the core
ignores and for frames whose coordinates are probably not what was meant."""

from __future__ import annotations

import warnings
from collections.abc import Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from . import frame as zelcore_frame
from .options import InputWarning, product_options, warn_unknown_options
from .readers._topology import hydrogen_pairs, position_rows, sample_waters, stretched_hydrogen, unit_messages
from .result import Result

if TYPE_CHECKING:  # the schema types exist in the stubs only
    from _zel_cpp import Frame, Options


def analyze(frame: zelcore_frame.Frame | Frame | dict[str, Any],
            options: Options | dict[str, Any] | None = None) -> Result:
    """Analyse one frame; a `zelcore.Result`: the result as NumPy arrays, and a mapping equal to the
    dict of `_zel_cpp.analyze` with the same options, except that the cage search is the complete one
    ("cage_search": "complete") unless the options name one. A "cage_search" other than "complete" or
    "bounded" raises `zelcore.options.OptionError`.

    The frame is a `zelcore.Frame`, the dict `_zel_cpp.analyze` takes, or an array frame: "positions" (N, 3),
    "oxygens" (W,) and "hydrogens" (W, K) integer arrays (hydrogens padded with -1), "box",
    "guests" and "pair_edges" ((M, 2) or None) as in the dict.

    An unknown option key (a typo such as "bondmode") is ignored by the core
    and so silently gives the default; here it raises an `InputWarning`
    naming the closest known key. So do coordinates that look like Angstrom
    and hydrogens far from their oxygen (see `frame_messages`).
    """
    frame = zelcore_frame.as_frame_input(frame)
    options = {} if options is None else options
    warn_unknown_options(options)
    call_options = product_options(options)
    for message in frame_messages(frame):
        warnings.warn(message, InputWarning, stacklevel=2)
    from . import _native  # compiled: the package's pure-Python parts import without it

    return Result(_native.analyze(frame, call_options))


def checked_frames(frames: Iterable[Any]) -> Iterator[Any]:
    """The frames unchanged, each looked at by `frame_messages`; every kind
    of message is warned once, for the first frame that shows it."""
    shown: set[str] = set()
    for number, frame in enumerate(frames):
        if len(shown) < 2:
            warn_new_messages(frame, f"frame {number}", shown, stacklevel=3)
        yield frame


def warn_new_messages(frame: Any, where: str, shown: set[str], stacklevel: int) -> None:
    """Warn what `frame_messages` finds in `frame`, each kind of message (coordinates in Angstrom,
    hydrogens far from their oxygen) only if it is not in `shown` yet, which it is then added to."""
    for message in frame_messages(frame, where):
        kind = "unit" if "Angstrom" in message else "hydrogen"
        if kind not in shown:
            shown.add(kind)
            warnings.warn(message, InputWarning, stacklevel=stacklevel + 1)


def frame_messages(frame: Any, where: str = "the frame") -> list[str]:
    """What a quick look at a sample of the waters finds wrong with a frame.

    Coordinates in Angstrom (the core works in nm: a graph without bonds);
    a hydrogen farther than 0.13 nm from its water's oxygen (water entries
    naming atoms of other molecules, as a topology in another atom order
    gives). A frame the core would refuse gives no message: the core says why.
    """
    try:
        return _frame_messages(frame, where)
    except Exception:  # noqa: BLE001 - a malformed frame is the core's to report
        return []


def _frame_messages(frame: Any, where: str) -> list[str]:
    waters = _array_waters(frame) if "oxygens" in frame else frame.get("waters")
    if not isinstance(waters, Sequence) or isinstance(waters, (str, bytes)) or not waters:
        return []  # an iterator is left to the core, unconsumed
    units = unit_messages(frame, where)
    pairs = hydrogen_pairs(sample_waters(waters))
    if units or not len(pairs):
        return units
    atoms, compact = np.unique(pairs, return_inverse=True)
    positions = frame["positions"] if "positions" in frame else frame["coordinates"]
    problem = stretched_hydrogen(position_rows(positions, atoms), frame, compact.reshape(-1, 2),
                                 lambda i: f"atom {atoms[i]}")
    if problem is None:
        return []
    return [f"{where}: {problem}: each water entry must name its own oxygen and hydrogens, in the order of "
            "the positions (a topology in another atom order than the coordinates gives this)"]


def _array_waters(frame: Any) -> list[dict[str, Any]]:
    """A sample of an array frame's waters as water entries (only the sample is looked at)."""
    oxygens = np.asarray(frame["oxygens"])
    hydrogens = frame.get("hydrogens")
    rows = np.empty((len(oxygens), 0), dtype=np.int64) if hydrogens is None else np.asarray(hydrogens)
    picked = np.arange(len(oxygens))
    picked = np.asarray(sample_waters(picked))  # type: ignore[arg-type]
    return [{"oxygen": int(oxygens[k]), "hydrogens": [int(h) for h in rows[k] if h != -1]} for k in picked]
