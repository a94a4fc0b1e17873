"""`analyze` of the core, with a warning for option keys the core ignores."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import _zel_cpp

from .options import warn_unknown_options

if TYPE_CHECKING:  # the schema types exist in the stubs only
    from _zel_cpp import Frame, Options, Result


def analyze(frame: Frame | dict[str, Any], options: Options | dict[str, Any] | None = None) -> Result:
    """Analyse one frame; the same result as `_zel_cpp.analyze`.

    An unknown option key (a typo such as "bondmode") is ignored by the core
    and so silently gives the default; here it raises an `InputWarning`
    naming the closest known key.
    """
    options = {} if options is None else options
    warn_unknown_options(options)
    return _zel_cpp.analyze(frame, options)
