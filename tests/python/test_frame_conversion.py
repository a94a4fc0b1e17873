"""How the frame dictionary is read: accepted forms and refused values."""

import numpy as np
import pytest

import _zel_cpp
from support import hydrate_frames as hf
from support.small_frames import oxygen_frame

CAST = "^Unable to cast Python instance of type "
ONE_ATOM = [[0.0, 0.0, 0.0]]


def frame_with(**keys):
    frame = {"positions": ONE_ATOM, "waters": [{"oxygen": 0}]}
    frame.update(keys)
    return {k: v for k, v in frame.items() if v is not ...}


@pytest.mark.parametrize(
    "frame, error, message",
    [
        ({}, ValueError, "^frame.positions is required$"),
        ({"waters": []}, ValueError, "^frame.positions is required$"),
        (frame_with(positions=[[1.0, 2.0, 3.0, 4.0]]), ValueError, r"^frame.positions must have shape \(N, 3\)$"),
        (frame_with(positions=[1.0, 2.0, 3.0]), ValueError, r"must have shape \(N, 3\)"),
        (frame_with(positions=np.zeros((2, 3, 1))), ValueError, r"must have shape \(N, 3\)"),
        (frame_with(positions="abc"), ValueError, r"must have shape \(N, 3\)"),
        (frame_with(positions=[[1, 2, 3], [4, 5]]), ValueError, r"must have shape \(N, 3\)"),
        # "positions" wins over "coordinates", even when it is None.
        (frame_with(positions=None, coordinates=ONE_ATOM), ValueError, r"must have shape \(N, 3\)"),
        ({"coordinates": [[1, 2]], "waters": []}, ValueError, r"^frame.positions must have shape \(N, 3\)$"),
        (frame_with(waters=...), ValueError, "^frame.waters is required$"),
        (frame_with(waters=None), TypeError, "^Object of type 'NoneType' is not an instance of 'iterable'$"),
        (frame_with(waters=5), TypeError, "^Object of type 'int' is not an instance of 'iterable'$"),
        (frame_with(waters=[{}]), KeyError, "oxygen"),
        (frame_with(waters=[3]), TypeError, "dict"),
        (frame_with(waters=[{"oxygen": 0.0}]), RuntimeError, CAST + "<class 'float'>"),
        (frame_with(waters=[{"oxygen": np.float64(0)}]), RuntimeError, CAST),
        (frame_with(waters=[{"oxygen": np.float32(0)}]), RuntimeError, CAST + "<class 'numpy.float32'>"),
        (frame_with(waters=[{"oxygen": np.float16(0)}]), RuntimeError, CAST),
        (frame_with(waters=[{"oxygen": "0"}]), RuntimeError, CAST),
        (frame_with(waters=[{"oxygen": 2**31}]), RuntimeError, CAST),
        (frame_with(waters=[{"oxygen": 0, "hydrogens": [1.0]}]), RuntimeError, CAST),
        (frame_with(waters=[{"oxygen": 0, "hydrogens": "12"}]), RuntimeError, CAST),
        (frame_with(guests=5), TypeError, "is not an instance of 'iterable'"),
        (frame_with(guests=[{"resid": None, "atoms": [0]}]), RuntimeError, CAST + "<class 'NoneType'>"),
        (frame_with(guests=[{"resname": None, "atoms": [0]}]), RuntimeError, CAST),
        (frame_with(guests=[{"resname": ["CH4"], "atoms": [0]}]), RuntimeError, CAST),
        (frame_with(guests=[{"center_atom": 0.5}]), RuntimeError, CAST),
        (frame_with(box=[1, 2]), ValueError, "^frame.box must contain at least three lengths$"),
        (frame_with(box=5.0), ValueError, "^frame.box must contain at least three lengths$"),
        (frame_with(box="abc"), ValueError, "^frame.box must contain at least three lengths$"),
        (frame_with(pair_edges=[5]), TypeError, "has no len"),
        (frame_with(pair_edges=[(0,)]), ValueError, "^each pair_edges item must contain two integers$"),
        (frame_with(pair_edges=[(0, 0.5)]), RuntimeError, CAST),
        (frame_with(pair_edges=7), TypeError, "is not an instance of 'iterable'"),
        # The first fault in key order is reported: waters before box.
        (frame_with(waters=[{"oxygen": 0.5}], box=[1]), RuntimeError, CAST),
    ],
)
def test_refused_frames(frame, error, message):
    with pytest.raises(error, match=message):
        _zel_cpp.analyze(frame)


def test_zero_atoms_give_a_complete_empty_result():
    result = _zel_cpp.analyze({"positions": np.zeros((0, 3)), "waters": []})
    assert result["edges"] == [] and result["f3f4"]["per_water"] == []


PAIR = [[0.0, 0.0, 0.0], [0.3, 0.0, 0.0]]


@pytest.mark.parametrize(
    "positions",
    [
        [[0, 0, 0], [0.3, 0, 0]],
        np.array(PAIR, dtype=np.float32),
        np.array(PAIR, dtype=np.float16),
        np.array([[0, 0, 0], [3, 0, 0]], dtype=np.int16) / 10,
        np.asfortranarray(np.array(PAIR)),
        np.array([[0, 0, 0, 9], [0.3, 0, 0, 9]])[:, :3],  # not contiguous
        np.array(PAIR * 2)[::2],  # strided rows
        tuple(map(tuple, PAIR)),
    ],
)
def test_positions_of_any_numeric_kind(positions):
    frame = {"coordinates": positions, "waters": [{"oxygen": 0}, {"oxygen": 1}]}
    assert _zel_cpp.analyze(frame)["edges"] == [(0, 1)]


def test_integer_like_values_and_iterables_are_accepted():
    waters = ({"oxygen": o, "hydrogens": h} for o, h in [(np.int64(0), None), (np.int32(3), (x for x in [1, 2]))])
    frame = {
        "positions": np.zeros((5, 3)) + [[0, 0, 0], [0.1, 0, 0], [0, 0.1, 0], [0.28, 0, 0], [0, 0, 0]],
        "waters": waters,
        "guests": iter([{"resid": np.int16(7), "resname": b"THF", "atoms": {4}}, {"center_atom": True}]),
        "pair_edges": (p for p in [(0, 3, 0.5)]),
    }
    result = _zel_cpp.analyze(frame, {"bond_mode": "pairs"})
    assert result["edges"] == [(0, 3)]
    assert result["occupancy_evaluated"] is True
    assert [w["oxygen"] for w in result["f3f4"]["per_water"]] == [0, 3]


def test_pair_edges_as_numpy_array_and_triples():
    frame = oxygen_frame([[0, 0, 0], [5, 0, 0], [9, 0, 0]])
    frame["pair_edges"] = np.array([[2, 0], [1, 2]], dtype=np.int64)
    assert _zel_cpp.analyze(frame, {"bond_mode": "pairs"})["edges"] == [(0, 2), (1, 2)]
    frame["pair_edges"] = [(0, 1, 0.25), [1, 2, "weight"]]
    assert _zel_cpp.analyze(frame, {"bond_mode": "pairs"})["edges"] == [(0, 1), (1, 2)]


# Two oxygens 0.1 nm apart across the y faces of a 3 nm box: bonded only
# where y is periodic.
ACROSS_Y = [[1.0, 0.05, 1.0], [1.0, 2.95, 1.0]]


@pytest.mark.parametrize(
    "box, bonded",
    [
        (None, False),
        ([3.0, 3.0, 3.0], True),
        ([3.0, 3.0, 3.0, 90.0, 90.0, 90.0], True),
        (np.diag([3.0, 3.0, 3.0]), True),  # (3, 3) rows a, b, c: the box of the diagonal
        (np.diag([3.0, 3.0, 0.0]), True),  # z open, y periodic
        ({"box_vectors": np.diag([3.0, 3.0, 3.0])}, True),
        # b = (0.5, 3, 0): the image across y is shifted by 0.5 nm in x, beyond the cutoff
        ({"box_vectors": [[3.0, 0, 0], [0.5, 3.0, 0], [0, 0, 3.0]]}, False),
        ([[3.0, 3.0], [3.0, 1.0]], True),  # first three elements, row-major
        ([3.0, 0.0, 3.0], False),
        ([3.0, -1.0, 3.0], False),
        ([3.0, np.inf, 3.0], False),
        ([3.0, np.nan, 3.0], False),
        ([np.nan, 3.0, -1.0], True),  # only y periodic
    ],
)
def test_box_lengths_decide_periodic_axes(box, bonded):
    frame = oxygen_frame(ACROSS_Y, **(box if isinstance(box, dict) else {"box": box}))
    assert _zel_cpp.analyze(frame)["edges"] == ([(0, 1)] if bonded else [])


def test_hydrogens_none_means_no_hydrogens():
    frame = oxygen_frame(PAIR)
    frame["waters"] = [{"oxygen": 0, "hydrogens": None}, {"oxygen": 1}]
    assert _zel_cpp.analyze(frame)["graph_mode"] == "oo"


class Entry(dict):
    """A dict subclass, read through the general mapping protocol."""


class ClearingIndex:
    """An index whose conversion empties the list that holds it."""

    def __init__(self, value: int, holder: list):
        self.value, self.holder = value, holder

    def __index__(self) -> int:
        self.holder.clear()
        return self.value


@pytest.fixture(scope="module")
def hydrate_frame():
    frame = hf.build_frame("sI", (2, 2, 2), seed=1, jitter=0.003, guests="all").frame
    return frame, repr(_zel_cpp.analyze(frame))


def other_entry_forms(frame: dict) -> list[dict]:
    waters, guests = frame["waters"], frame["guests"]
    return [
        dict(frame, waters=(Entry(w) for w in waters), guests=tuple(Entry(g) for g in guests)),
        dict(frame, waters=[{"oxygen": np.int64(w["oxygen"]), "hydrogens": tuple(w["hydrogens"])} for w in waters],
             guests=[dict(g, atoms=np.array(g["atoms"]), resname=g["resname"].encode()) for g in guests]),
    ]


@pytest.mark.parametrize("form", range(2))
def test_entries_read_alike_in_every_container_form(hydrate_frame, form):
    frame, expected = hydrate_frame
    assert repr(_zel_cpp.analyze(other_entry_forms(frame)[form])) == expected


def test_hydrogen_list_emptied_while_read_ends_there(hydrate_frame):
    # Reading stops where the list iterator would: after the element whose
    # conversion emptied the list.
    frame, _ = hydrate_frame
    first, *others = frame["waters"]
    kept = dict(frame, waters=[{"oxygen": first["oxygen"], "hydrogens": first["hydrogens"][:1]}, *others])
    hydrogens: list = [first["hydrogens"][1]]
    hydrogens.insert(0, ClearingIndex(first["hydrogens"][0], hydrogens))
    emptied = dict(frame, waters=[{"oxygen": first["oxygen"], "hydrogens": hydrogens}, *others])
    assert repr(_zel_cpp.analyze(emptied)) == repr(_zel_cpp.analyze(kept))
