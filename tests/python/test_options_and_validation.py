"""Options: accepted forms, refused types, and the driver's validation order."""

import numpy as np
import pytest

import _zel_cpp
from support.small_frames import oxygen_frame, square_with_chord

CAST = "^Unable to cast Python instance of type "


def small_frame():
    return oxygen_frame([[0, 0, 0], [0.28, 0, 0], [0.56, 0, 0]])


@pytest.mark.parametrize(
    "options",
    [
        {"bond_mode": 3},
        {"bond_mode": ["oo"]},
        {"oo_cutoff_nm": "0.3"},
        {"oo_cutoff_nm": [0.3]},
        {"hbond_angle_deg": "30"},
        {"ring_sizes": "456"},
        {"ring_sizes": b"456"},
        {"ring_sizes": 5},
        {"ring_sizes": [4.0, 5]},
        {"ring_sizes": [np.float32(5)]},
        {"chordless": "no"},
        {"chordless": []},
        {"cage_enabled": {}},
        {"max_faces": 12.0},
        {"max_faces": np.float64(12)},
        {"max_faces": np.float16(12)},
        {"max_faces": 2**40},
        {"max_faces": -(2**31) - 1},
        {"cage_target_types": 512},
        {"cage_target_types": b"512"},
        {"cage_report_types": [512]},
        {"max_states_per_seed": "1"},
        {"scientific_validation": "yes"},
        {"occupancy_mode": 1},
        {"occupancy_radius": "0.5"},
        {"occupancy_radius_nm": [0.5]},
        {"compute_f4": "true"},
        {"threads": 1.5},
        {"threads": "2"},
        {"threads": 2**40},
        # The first failing key in table order is reported.
        {"compute_f4": "x", "bond_mode": 1.5},
    ],
)
def test_wrongly_typed_options_raise_cast_errors(options):
    with pytest.raises(RuntimeError, match=CAST):
        _zel_cpp.analyze(small_frame(), options)


def test_first_failing_key_names_its_type():
    with pytest.raises(RuntimeError, match=CAST + "<class 'float'>"):
        _zel_cpp.analyze(small_frame(), {"compute_f4": "x", "max_faces": 1.5})


@pytest.mark.parametrize(
    "options",
    [
        {"chordless": None, "ring_sizes": None, "bond_mode": None, "max_faces": None, "oo_cutoff_nm": None},
        {"ring_size": [4], "oo_cutoff": 9.0, "bondmode": "pairs"},  # misspelled keys are ignored
        {"max_faces": np.int32(20), "max_total_states": np.int64(5000000), "chordless": np.bool_(True)},
        {"ring_sizes": (6, 5, 4)},
        {"ring_sizes": {4, 5, 6}},
        {"ring_sizes": frozenset({4, 5, 6})},
        {"ring_sizes": (s for s in (4, 5, 6))},
        {"ring_sizes": {4: "a", 5: "b", 6: "c"}.keys()},
        {"ring_sizes": map(int, "456")},
        {"ring_sizes": np.array([4, 5, 6])},
        {"ring_sizes": [6, 4, 6, 5]},
        {"ring_sizes": [True + 3, 5, 6]},
        {"bond_mode": b"oo", "occupancy_mode": bytearray(b"polyhedron")},
        {"chordless": 1.0, "cage_enabled": np.float64(2.0)},
    ],
)
def test_accepted_option_forms_behave_like_the_defaults(options):
    frame = square_with_chord()
    frame.pop("pair_edges")
    assert _zel_cpp.analyze(frame, options) == _zel_cpp.analyze(frame)


@pytest.mark.parametrize("chordless, square_rings", [(0, 1), (False, 1), (np.bool_(False), 1), (True, 0), (None, 0)])
def test_chordless_truth_values(chordless, square_rings):
    # The square 0-1-2-3 has the chord 0-2: it is a ring only when chordless is off.
    options = {"bond_mode": "pairs", "ring_sizes": [4], "chordless": chordless}
    assert len(_zel_cpp.analyze(square_with_chord(), options)["rings"]) == square_rings


def test_type_lists_from_text_or_list_agree():
    frame = small_frame()
    text = _zel_cpp.analyze(frame, {"cage_target_types": "512,51262", "cage_report_types": ",I,,"})
    listed = _zel_cpp.analyze(frame, {"cage_target_types": ["512", "51262"], "cage_report_types": ("I",)})
    assert text == listed


@pytest.mark.parametrize(
    "options, message",
    [
        ({"hbond_angle_deg": 180.5}, "^hbond_angle_deg must be between 0 and 180$"),
        ({"hbond_angle_deg": -0.5}, "^hbond_angle_deg must be between 0 and 180$"),
        ({"hbond_angle_deg": float("nan")}, "^hbond_angle_deg must be between 0 and 180$"),
        ({"hbond_angle_deg": float("inf")}, "^hbond_angle_deg must be between 0 and 180$"),
        ({"hbond_angle_deg": 200}, "^hbond_angle_deg must be between 0 and 180$"),
        ({"max_faces": 0}, "^cage limits must be positive integers$"),
        ({"max_states_per_seed": -1}, "^cage limits must be positive integers$"),
        ({"max_total_states": 0, "cage_enabled": False}, "^cage limits must be positive integers$"),
        ({"max_boundary_candidates": 0, "cage_enabled": False}, "^cage limits must be positive integers$"),
        ({"occupancy_radius_nm": 0}, "^occupancy radius must be positive and finite$"),
        ({"occupancy_radius_nm": float("nan")}, "^occupancy radius must be positive and finite$"),
        ({"occupancy_radius": -1.0, "occupancy_radius_nm": 0.7}, "^occupancy radius must be positive and finite$"),
        ({"occupancy_radius": None, "occupancy_radius_nm": 0.0}, "^occupancy radius must be positive and finite$"),
        ({"occupancy_radius": float("inf")}, "^occupancy radius must be positive and finite$"),
        ({"ring_sizes": []}, "^ring_sizes must be a nonempty subset of 4, 5, and 6$"),
        ({"ring_sizes": [3, 4]}, "^ring_sizes must be a nonempty subset of 4, 5, and 6$"),
        ({"ring_sizes": [7]}, "^ring_sizes must be a nonempty subset of 4, 5, and 6$"),
        ({"threads": 0}, "^threads must be a positive integer$"),
        ({"threads": -3, "cage_enabled": False}, "^threads must be a positive integer$"),
        # Order: angle, limits, radius, threads, ring sizes.
        ({"ring_sizes": [], "threads": 0}, "^threads must be a positive integer$"),
        ({"threads": 0, "occupancy_radius_nm": 0}, "^occupancy radius must be positive and finite$"),
        ({"ring_sizes": [], "occupancy_radius_nm": 0, "max_faces": 0, "hbond_angle_deg": 181},
         "^hbond_angle_deg must be between 0 and 180$"),
        ({"ring_sizes": [], "occupancy_radius_nm": 0, "max_faces": 0}, "^cage limits must be positive integers$"),
        ({"ring_sizes": [], "occupancy_radius_nm": 0}, "^occupancy radius must be positive and finite$"),
    ],
)
def test_option_validation(options, message):
    with pytest.raises(ValueError, match=message):
        _zel_cpp.analyze(small_frame(), options)


@pytest.mark.parametrize(
    "options",
    [
        {"hbond_angle_deg": 0}, {"hbond_angle_deg": 180},
        {"occupancy_radius": 0.3, "occupancy_radius_nm": -1.0},  # "occupancy_radius" wins
        {"occupancy_radius_nm": 1e-9},
        {"max_faces": 1, "max_states_per_seed": 1, "max_total_states": 1, "max_boundary_candidates": 1},
        {"max_faces": 2**31 - 1, "max_states_per_seed": 2**31 - 1},
    ],
)
def test_boundary_values_pass_validation(options):
    assert _zel_cpp.analyze(small_frame(), options)["graph_mode"] == "oo"


def with_waters(waters, positions=4, guests=None):
    frame = {"positions": np.zeros((positions, 3)), "waters": waters}
    if guests is not None:
        frame["guests"] = guests
    return frame


@pytest.mark.parametrize(
    "frame, message",
    [
        (with_waters([{"oxygen": 4}]), "^water oxygen index is outside positions$"),
        (with_waters([{"oxygen": -1}]), "^water oxygen index is outside positions$"),
        (with_waters([{"oxygen": 1}, {"oxygen": 1, "hydrogens": [2]}]), "^water oxygen indices must be unique$"),
        (with_waters([{"oxygen": 0, "hydrogens": [1, 4]}]), "^water hydrogen index is outside positions$"),
        (with_waters([{"oxygen": 0, "hydrogens": [-2]}]), "^water hydrogen index is outside positions$"),
        # Waters are checked one after another: the bad hydrogen of the first
        # water is found before the repeated oxygen of the second.
        (with_waters([{"oxygen": 0, "hydrogens": [9]}, {"oxygen": 0}]), "^water hydrogen index is outside positions$"),
        (with_waters([], guests=[{"center_atom": 4}]), "^guest center_atom is outside positions$"),
        (with_waters([], guests=[{"atoms": [0, 4]}]), "^guest atom index is outside positions$"),
        (with_waters([], guests=[{"center_atom": 9, "atoms": [9]}]), "^guest center_atom is outside positions$"),
        (with_waters([], guests=[{}]), "^guest requires center_atom or at least one atom$"),
        (with_waters([], guests=[{"atoms": None, "center_atom": None}]),
         "^guest requires center_atom or at least one atom$"),
        # Waters before guests.
        (with_waters([{"oxygen": 7}], guests=[{}]), "^water oxygen index is outside positions$"),
    ],
)
def test_frame_validation(frame, message):
    with pytest.raises(ValueError, match=message):
        _zel_cpp.analyze(frame)


def test_frame_faults_come_before_option_faults():
    with pytest.raises(ValueError, match="^water oxygen index is outside positions$"):
        _zel_cpp.analyze(with_waters([{"oxygen": 4}]), {"hbond_angle_deg": -1, "bond_mode": "bad"})


@pytest.mark.parametrize(
    "waters, guests",
    [
        ([{"oxygen": 3}, {"oxygen": 0, "hydrogens": [1, 1, 3]}], []),  # repeated and shared hydrogens are fine
        ([], [{"center_atom": 3}, {"atoms": [2]}, {"center_atom": 0, "atoms": [1, 1]}]),
    ],
)
def test_valid_frames_pass(waters, guests):
    result = _zel_cpp.analyze(with_waters(waters, guests=guests), {"cage_enabled": False})
    assert result["occupancy_evaluated"] is bool(guests)
