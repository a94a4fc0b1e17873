"""Cage type texts as users give them: which targets they select, which
report filters they make, and the errors of texts that are not cage types."""

from __future__ import annotations

import numpy as np
import pytest

import _zel_cpp
from support.polyhedra import cage_frame

BASE = {"bond_mode": "oo", "compute_f4": False}
EMPTY_FRAME = {"positions": np.zeros((0, 3)), "waters": []}


def found_types(frame, **options):
    return [cage["cage_type"] for cage in _zel_cpp.analyze(frame, {**BASE, **options})["cages"]]


@pytest.mark.parametrize(
    "targets",
    [[], ["512"], ["5^12"], ["4^0-5^12"], ["0-12-0"], ["0_12_0"], [" 5 1 2 "], ["I"], ["h"], ["Hs-I"], ["ALL"],
     ["51262", "auto"], ["5^12-6^2", "5^12-6^0"]],
)
def test_target_texts_that_name_the_dodecahedron(targets):
    assert found_types(cage_frame(), cage_target_types=targets) == ["512"]


@pytest.mark.parametrize(
    "targets",
    [["51262"], ["I2II"], ["5^12 6^2"], ["1-2-3"], ["4^6"], ["5^12-6^1"]],
)
def test_target_texts_that_exclude_it(targets):
    assert found_types(cage_frame(), cage_target_types=targets) == []


@pytest.mark.parametrize(
    "options, found",
    [
        ({"ring_sizes": [5]}, ["512"]),
        ({"ring_sizes": [5, 6], "max_faces": 12}, ["512"]),
        ({"ring_sizes": [4, 5], "max_faces": 11}, []),
        ({"ring_sizes": [4, 6]}, []),
        ({"ring_sizes": [6]}, []),
    ],
)
def test_face_sizes_and_max_faces_limit_the_targets(options, found):
    assert found_types(cage_frame(), **options) == found


# (entry, exception, message)
BAD_TEXTS = [
    ("bogus", ValueError, "unsupported cage type: bogus"),
    (" I", ValueError, "unsupported cage type:  I"),
    ("", ValueError, "unsupported cage type: "),
    ("5^12-7^2", ValueError, "unsupported cage type: 5^12-7^2"),
    ("é", ValueError, "unsupported cage type: é"),
    ("allx", ValueError, "unsupported cage type: allx"),
    (b"caf\xc3\xa9", ValueError, "unsupported cage type: café"),
    (b"\xff", ValueError, "unsupported cage type: \\xff"),  # not UTF-8: escaped, never lost
    ("a-b-c", ValueError, "invalid stoi argument"),
    ("5^-1", ValueError, "invalid stoi argument"),
    ("5^99999999999999999999999999", IndexError, "stoi argument out of range"),
    ("0-12-2147483648", IndexError, "stoi argument out of range"),
]


@pytest.mark.parametrize("entry, error, message", BAD_TEXTS)
def test_bad_target_text_fails_even_without_rings(entry, error, message):
    for frame in (cage_frame(), EMPTY_FRAME):
        with pytest.raises(error) as caught:
            _zel_cpp.analyze(frame, {**BASE, "cage_target_types": ["512", entry]})
        assert caught.value.args[0] == message


@pytest.mark.parametrize("entry, error, message", BAD_TEXTS)
def test_bad_report_text_fails_only_after_a_search(entry, error, message):
    with pytest.raises(error) as caught:
        _zel_cpp.analyze(cage_frame(), {**BASE, "cage_report_types": [entry]})
    assert caught.value.args[0] == message
    # No ring of a needed size: the search ends before the report list is read.
    for frame, options in ((EMPTY_FRAME, {}), (cage_frame(), {"ring_sizes": [4, 6]})):
        result = _zel_cpp.analyze(frame, {**BASE, **options, "cage_report_types": [entry]})
        assert result["cages"] == []


@pytest.mark.parametrize(
    "entries, fails",
    [(["all", "bogus"], False), (["I", "AuTo", "5^-1"], False), (["bogus", "all"], True), (["I", " all"], True)],
)
def test_all_or_auto_cut_the_list_short(entries, fails):
    for key in ("cage_target_types", "cage_report_types"):
        if fails:
            with pytest.raises(ValueError):
                _zel_cpp.analyze(cage_frame(), {**BASE, key: entries})
        else:
            assert found_types(cage_frame(), **{key: entries}) == ["512"]
