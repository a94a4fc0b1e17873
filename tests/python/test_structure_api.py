"""The local-structure analyses of `zelcore`: CHILL+ classes, Steinhardt q_l and q̄_l, clusters of
hydrate-like and ice-like waters, mutually coordinated guests (MCG), on real crystal frames, the real
liquid, hydrate slabs beside it and heated crystals; threads, triclinic cells and argument errors.
"""

from __future__ import annotations

import math
import re

import numpy as np
import pytest

import zelcore
from support import hydrate_frames as hf
from support import interface_frames as itf
from support import structure_frames as sf
from support import triclinic_frames as tf
from zelcore.analyses.structure import steinhardt_details

pytest.importorskip("zelcore._structure")

needs_liquid = pytest.mark.skipif(not itf.liquid_available(), reason="the liquid water comes from MDAnalysisTests")
RULES = ("published", "ovito")
LIQUID, HEXAGONAL, CUBIC, INTERFACIAL_ICE, CLATHRATE, INTERFACIAL_CLATHRATE = range(6)
# q_l of a perfect tetrahedron (every orientation): sqrt(5)/3, and the diamond lattice's known q4 and q6
TETRAHEDRAL_Q = {3: math.sqrt(5.0) / 3.0, 4: 0.509175, 6: 0.628539}
ICE_IC_NM = 0.6358  # cubic ice lattice constant; O-O 0.2753 nm


def cubic_ice(cells: int = 3, *, jitter: float = 0.0, seed: int = 0) -> dict:
    """Perfect (or jittered) cubic ice: oxygens on a diamond lattice, waters of one atom (O-O bonds)."""
    fcc = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]])
    basis = np.concatenate([fcc, fcc + 0.25])
    cell = np.array([[i, j, k] for i in range(cells) for j in range(cells) for k in range(cells)])
    oxygens = ((cell[:, None, :] + basis[None]).reshape(-1, 3)) * ICE_IC_NM
    oxygens += np.random.default_rng(seed).normal(0.0, jitter, oxygens.shape) if jitter else 0.0
    box = np.full(3, cells * ICE_IC_NM)
    return {"positions": hf.wrap(oxygens, box), "waters": [{"oxygen": k} for k in range(len(oxygens))],
            "guests": [], "box": box}


@pytest.fixture(scope="module")
def crystals() -> dict[str, dict]:
    """Ice Ih and the three hydrates, guests in every cage, oxygens jittered by 0.01 nm."""
    reps = {"Ih": (3, 2, 2), "sI": (2, 2, 2), "sII": (1, 1, 1), "sH": (2, 2, 2)}
    return {name: hf.build_frame(name, size, seed=1, jitter=0.01, guests="all").frame for name, size in reps.items()}


def dissolved_guests(molecules: np.ndarray, box: np.ndarray, *, seed: int = 0) -> np.ndarray:
    """Guest sites in the liquid's holes: random points at least 0.28 nm from every oxygen and 0.5 nm from
    each other, the emptiest first."""
    from scipy.spatial import cKDTree

    oxygens = hf.wrap(molecules[:, 0], box)
    points = np.random.default_rng(seed).uniform(0.0, box, size=(200_000, 3))
    distance, _ = cKDTree(oxygens, boxsize=box).query(points)
    chosen: list[np.ndarray] = []
    for k in np.argsort(-distance):
        if distance[k] < 0.28:
            break
        if all(np.linalg.norm(hf.minimum_image(points[k] - site, box)) >= 0.5 for site in chosen):
            chosen.append(points[k])
    return np.array(chosen)


# --------------------------------------------------------------------------
# CHILL+


@pytest.mark.parametrize("rules", RULES)
@pytest.mark.parametrize("structure,expected", [("Ih", HEXAGONAL), ("sI", CLATHRATE), ("sII", CLATHRATE),
                                                ("sH", CLATHRATE)])
def test_every_water_of_a_crystal_gets_its_class(crystals, structure, expected, rules):
    frame = crystals[structure]
    labels = zelcore.chillplus(frame, rules=rules)
    assert labels.dtype == np.int8 and labels.shape == (len(frame["waters"]),)
    assert zelcore.chillplus_counts(labels) == {
        name: len(labels) if code == expected else 0 for code, name in enumerate(zelcore.CHILLPLUS_CLASSES)}


@pytest.mark.parametrize("rules", RULES)
def test_cubic_ice_is_cubic_and_its_order_parameters_are_the_tetrahedron_s(rules):
    frame = cubic_ice()
    assert set(zelcore.chillplus(frame, rules=rules).tolist()) == {CUBIC}
    q = zelcore.steinhardt(frame, ls=(3, 4, 6), average=False)
    qbar = zelcore.steinhardt(frame, ls=(3, 4, 6))
    np.testing.assert_allclose(q, np.tile(list(TETRAHEDRAL_Q.values()), (len(q), 1)), atol=2e-6)
    # the two sublattices hold inverted tetrahedra: q_3m changes sign, even l are kept
    np.testing.assert_allclose(qbar[:, 0], 1.0 / math.sqrt(5.0), atol=1e-9)
    np.testing.assert_allclose(qbar[:, 1:], q[:, 1:], atol=1e-9)


@pytest.mark.parametrize("rules", RULES)
def test_an_ice_crystal_is_hexagonal_in_its_own_hexagonal_cell_and_in_any_other_basis(rules):
    frame = tf.crystal_frame("Ih", [[3, 0, 0], [0, 3, 0], [0, 0, 2]], seed=3, jitter=0.01)
    labels = zelcore.chillplus(frame, rules=rules)
    assert set(labels.tolist()) == {HEXAGONAL}
    for combination in ([[1, 1, 0], [0, 1, 0], [0, 0, 1]], [[1, 0, 0], [0, 1, 0], [1, -2, 1]]):
        assert zelcore.chillplus(tf.reexpressed(frame, combination), rules=rules).tolist() == labels.tolist()


@pytest.mark.parametrize("combination", [[[1, 1, 0], [0, 1, 0], [0, 0, 1]], [[1, 0, 0], [0, 1, 0], [1, 1, 1]],
                                         [[0, 1, 0], [1, 0, 0], [0, 0, 1]]])
def test_a_triclinic_cell_written_in_another_basis_gives_the_same_results(combination):
    frame = tf.crystal_frame("sI", [[2, 0, 0], [1, 2, 0], [0, 0, 2]], seed=2, jitter=0.02)
    other = tf.reexpressed(frame, combination)
    for rules in RULES:
        assert zelcore.chillplus(other, rules=rules).tolist() == zelcore.chillplus(frame, rules=rules).tolist()
    for options in ({}, {"cutoff": 0.35}):
        np.testing.assert_allclose(zelcore.steinhardt(other, **options), zelcore.steinhardt(frame, **options),
                                   rtol=0, atol=1e-9)
    found, reference = zelcore.mcg(other), zelcore.mcg(frame)
    assert found["links"].tolist() == reference["links"].tolist()
    assert found["mcg1_cluster"].tolist() == reference["mcg1_cluster"].tolist()


@needs_liquid
@pytest.mark.parametrize("rules", RULES)
def test_the_real_liquid_is_liquid_with_a_few_waters_in_cage_like_order(rules):
    frame = itf.liquid_frame(0)
    found = zelcore.chillplus_counts(zelcore.chillplus(frame, rules=rules))
    waters = len(frame["waters"])
    assert found["liquid"] > 0.9 * waters
    assert found["hexagonal ice"] + found["cubic ice"] <= 0.01 * waters
    assert 0 < found["clathrate"] + found["interfacial clathrate"] < 0.1 * waters


@needs_liquid
def test_a_hydrate_slab_is_clathrate_inside_its_layer_liquid_in_the_liquid_and_interfacial_between():
    trajectory = itf.slab_trajectory((("hydrate", 2), ("liquid", 2.0)), frames=1, amplitude=0.008, seed=3)
    frame = trajectory.frames[0]
    (_, low, high), (_, _, top) = trajectory.layers
    oxygens = np.asarray(frame["positions"])[[water["oxygen"] for water in frame["waters"]]]
    z = oxygens[:, 2] % top
    labels = zelcore.chillplus(frame)
    inside_hydrate = (z > low + 0.4) & (z < high - 0.4)
    inside_liquid = (z > high + 0.5) & (z < top - 0.5)
    assert np.mean(labels[inside_hydrate] == CLATHRATE) > 0.95
    assert np.mean(labels[inside_liquid] == LIQUID) > 0.85
    # interfacial clathrate: most of it in the outer 0.6 nm of the hydrate layer and the liquid beside it
    interfacial = labels == INTERFACIAL_CLATHRATE
    edge = np.minimum(np.abs(z - high), np.minimum(np.abs(z - low), np.abs(z - top)))
    assert interfacial.sum() > 0 and np.mean(edge[interfacial] < 0.6) > 0.6


# --------------------------------------------------------------------------
# Steinhardt


def test_q6_bar_sets_ice_apart_from_hydrates(crystals):
    ice = zelcore.steinhardt(crystals["Ih"], ls=(6,))[:, 0]
    hydrate = np.concatenate([zelcore.steinhardt(crystals[name], ls=(6,))[:, 0] for name in ("sI", "sII", "sH")])
    assert ice.min() > hydrate.max() + 0.05


def test_in_a_crystal_the_four_nearest_are_the_waters_within_the_cutoff(crystals):
    frame = crystals["sI"]
    nearest = steinhardt_details(frame)
    within = steinhardt_details(frame, cutoff=0.35)
    assert set(within["neighbour_counts"].tolist()) == {4}
    assert within["pairs"].tolist() == nearest["pairs"].tolist()
    np.testing.assert_allclose(within["qbar"], nearest["qbar"], rtol=0, atol=1e-12)
    # pairs grouped by water, nearest first
    pairs, distances = nearest["pairs"], nearest["distances"]
    assert pairs[:, 0].tolist() == np.repeat(np.arange(len(frame["waters"])), 4).tolist()
    assert np.all(np.diff(distances.reshape(-1, 4), axis=1) >= 0)


@needs_liquid
@pytest.mark.parametrize("copies, neighbours", [((1, 1, 1), 4), ((2, 2, 2), 4), ((2, 2, 2), 12)])
def test_the_nearest_waters_of_the_liquid_are_those_a_k_d_tree_finds(copies, neighbours):
    # Rows still short after the first pass are finished by scanning every water when there are few of them
    # (the liquid) or by a wider pass when there are many (the liquid tiled 2 x 2 x 2): both give the nearest.
    from scipy.spatial import cKDTree

    frame = sf.tiled_liquid(copies)
    box = np.asarray(frame["box"], dtype=float)
    oxygens = hf.wrap(frame["positions"][0::3], box)
    distances, nearest = cKDTree(oxygens, boxsize=box).query(oxygens, k=neighbours + 1)
    got = steinhardt_details(frame, ls=(6,), neighbours=neighbours)
    assert got["pairs"][:, 1].reshape(-1, neighbours).tolist() == nearest[:, 1:].tolist()
    np.testing.assert_allclose(got["distances"].reshape(-1, neighbours), distances[:, 1:], rtol=0, atol=1e-12)


def test_steinhardt_columns_follow_ls_and_average_picks_q_or_q_bar(crystals):
    frame = crystals["sII"]
    both = zelcore.steinhardt(frame, ls=(12, 3), average=False)
    assert both.shape == (len(frame["waters"]), 2)
    np.testing.assert_array_equal(both[:, 0], zelcore.steinhardt(frame, ls=(12,), average=False)[:, 0])
    np.testing.assert_array_equal(both[:, 1], zelcore.steinhardt(frame, ls=(3,), average=False)[:, 0])
    np.testing.assert_array_equal(zelcore.steinhardt(frame, ls=(12, 3)),
                                  steinhardt_details(frame, ls=(12, 3))["qbar"])


@needs_liquid
def test_averaging_narrows_the_liquid_s_spread_of_every_l():
    frame = itf.liquid_frame(0)
    q = zelcore.steinhardt(frame, average=False)
    qbar = zelcore.steinhardt(frame)
    assert np.all(qbar.std(axis=0) < 0.8 * q.std(axis=0))
    assert np.all(qbar.mean(axis=0) < q.mean(axis=0))


def test_a_water_without_neighbours_gets_nan():
    frame = {"positions": np.array([[0.5, 0.5, 0.5], [0.78, 0.5, 0.5], [2.5, 2.5, 2.5]]),
             "waters": [{"oxygen": 0}, {"oxygen": 1}, {"oxygen": 2}], "box": [4.0, 4.0, 4.0]}
    found = steinhardt_details(frame, ls=(6,), cutoff=0.35)
    assert found["neighbour_counts"].tolist() == [1, 1, 0]
    assert np.isfinite(found["q"][:2]).all() and np.isnan(found["q"][2]).all() and np.isnan(found["qbar"][2]).all()


# --------------------------------------------------------------------------
# threads


@pytest.fixture(scope="module")
def busy_frame() -> dict:
    """A hydrate slab beside liquid water: every CHILL+ class boundary is met somewhere."""
    if itf.liquid_available():
        return itf.slab_trajectory((("hydrate", 2), ("liquid", 2.0)), frames=1, amplitude=0.01, seed=5).frames[0]
    return hf.build_frame("sI", (3, 3, 3), seed=5, jitter=0.03, guests="all").frame


@pytest.mark.parametrize("threads", [2, 8])
def test_results_do_not_depend_on_threads(busy_frame, threads):
    for rules in RULES:
        one = zelcore.chillplus(busy_frame, rules=rules)
        assert zelcore.chillplus(busy_frame, rules=rules, threads=threads).tobytes() == one.tobytes()
    for options in ({}, {"cutoff": 0.35}):
        one = zelcore.steinhardt(busy_frame, **options)
        assert zelcore.steinhardt(busy_frame, threads=threads, **options).tobytes() == one.tobytes()
    labels = zelcore.chillplus(busy_frame)
    one_clusters = zelcore.structure_clusters(busy_frame, labels)
    many = zelcore.structure_clusters(busy_frame, labels, threads=threads)
    assert {key: np.asarray(value).tolist() for key, value in many.items()} == \
        {key: np.asarray(value).tolist() for key, value in one_clusters.items()}
    one_mcg, many_mcg = zelcore.mcg(busy_frame), zelcore.mcg(busy_frame, threads=threads)
    assert {key: np.asarray(value).tolist() for key, value in many_mcg.items()} == \
        {key: np.asarray(value).tolist() for key, value in one_mcg.items()}


# --------------------------------------------------------------------------
# clusters of hydrate-like and ice-like waters


def test_clusters_over_the_analysed_graph_equal_those_over_the_default_graph(crystals):
    for name in ("Ih", "sI"):
        frame = crystals[name]
        labels = zelcore.chillplus(frame)
        own = zelcore.structure_clusters(frame, labels)
        given = zelcore.structure_clusters(frame, labels, zelcore.analyze(frame))
        assert {key: np.asarray(value).tolist() for key, value in given.items()} == \
            {key: np.asarray(value).tolist() for key, value in own.items()}
        kind = "ice" if name == "Ih" else "hydrate"
        other = "hydrate" if name == "Ih" else "ice"
        assert own[f"largest_{kind}"] == len(frame["waters"]) and set(own[f"{kind}_cluster"].tolist()) == {0}
        assert own[f"largest_{other}"] == 0 and set(own[f"{other}_cluster"].tolist()) == {-1}
        assert own[f"{other}_sizes"].tolist() == []


def test_clusters_follow_the_graph_they_are_given(crystals):
    frame = crystals["sI"]
    labels = zelcore.chillplus(frame)
    # O-O bonds shorter than any in the crystal: no bond, every water its own cluster
    unbonded = zelcore.analyze(frame, {"bond_mode": "oo", "oo_cutoff_nm": 0.2, "cage_enabled": False})
    alone = zelcore.structure_clusters(frame, labels, unbonded)
    assert alone["largest_hydrate"] == 1 and alone["hydrate_sizes"].tolist() == [1] * len(labels)
    # ranks: 0 the largest, ties broken by the earlier water
    assert alone["hydrate_cluster"].tolist() == list(range(len(labels)))


def test_a_heated_crystal_loses_its_hydrate_cluster():
    amplitudes = [0.005, 0.03, 0.06, 0.09]
    trajectory = itf.vibrating_crystal("sI", (2, 2, 2), amplitudes, seed=2)
    largest = [zelcore.structure_clusters(frame, zelcore.chillplus(frame))["largest_hydrate"]
               for frame in trajectory.frames]
    assert largest[0] == 368 and all(a > b for a, b in zip(largest, largest[1:])) and largest[-1] < 40


# --------------------------------------------------------------------------
# mutually coordinated guests


@pytest.mark.parametrize("structure", ["sI", "sII", "sH"])
def test_every_guest_of_a_full_hydrate_is_in_one_cluster(crystals, structure):
    frame = crystals[structure]
    found = zelcore.mcg(frame)
    guests = len(frame["guests"])
    assert found["largest_mcg1"] == found["largest_mcg3"] == guests
    assert set(found["mcg1_cluster"].tolist()) == set(found["mcg3_cluster"].tolist()) == {0}
    assert found["links"].min() >= 3
    pairs = found["pairs"]
    assert np.all(pairs[:, 0] < pairs[:, 1]) and pairs.tolist() == sorted(pairs.tolist())
    assert np.bincount(pairs.reshape(-1), minlength=guests).tolist() == found["links"].tolist()
    assert found["shared_waters"].min() >= 5


def test_a_guest_of_several_atoms_is_placed_at_its_centroid_across_the_cell_edge(crystals):
    frame = crystals["sI"]
    n = len(frame["positions"])
    positions = [np.asarray(frame["positions"])]
    guests = []
    box = np.asarray(frame["box"])
    for k, guest in enumerate(frame["guests"]):
        centre = np.asarray(frame["positions"][guest["center_atom"]])
        # two atoms 0.3 nm apart around the cage centre, each wrapped on its own
        pair = hf.wrap(centre + np.array([[0.15, 0.15, 0.0], [-0.15, -0.15, 0.0]]), box)
        positions.append(pair)
        guests.append({"resid": k + 1, "resname": "C2", "atoms": [n + 2 * k, n + 2 * k + 1]})
    molecules = {**frame, "positions": np.concatenate(positions), "guests": guests}
    found, reference = zelcore.mcg(molecules), zelcore.mcg(frame)
    assert found["links"].tolist() == reference["links"].tolist()
    assert found["pairs"].tolist() == reference["pairs"].tolist()


@needs_liquid
def test_guests_dissolved_in_the_liquid_form_small_clusters():
    molecules, box = itf.liquid_molecules(0)
    sites = dissolved_guests(molecules, box)
    frame = itf.molecules_frame(molecules, box, sites)
    found = zelcore.mcg(frame)
    assert len(sites) > 40
    assert found["largest_mcg1"] <= 0.1 * len(sites) and found["largest_mcg3"] <= 2
    assert np.mean(found["links"]) < 0.5


@pytest.mark.parametrize("seed", [2, 3, 5])
def test_a_heated_crystal_loses_its_guest_cluster(seed):
    amplitudes = [0.005, 0.04, 0.06, 0.08, 0.1]
    trajectory = itf.vibrating_crystal("sI", (2, 2, 2), amplitudes, seed=seed)
    found = [zelcore.mcg(frame) for frame in trajectory.frames]
    mcg1 = [entry["largest_mcg1"] for entry in found]
    mcg3 = [entry["largest_mcg3"] for entry in found]
    assert mcg1[0] == mcg3[0] == 64
    assert all(a >= b for a, b in zip(mcg1, mcg1[1:])) and mcg1[-1] < 32
    assert all(a >= b for a, b in zip(mcg3, mcg3[1:])) and mcg3[-1] < 8
    assert all(three <= one for one, three in zip(mcg1, mcg3))


def test_mcg_options_tighten_and_loosen_the_links(crystals):
    frame = crystals["sI"]
    default = zelcore.mcg(frame)
    assert zelcore.mcg(frame, guest_distance=0.3)["pairs"].size == 0
    narrow = zelcore.mcg(frame, cone_degrees=10.0)
    assert len(narrow["pairs"]) < len(default["pairs"])
    assert set(map(tuple, narrow["pairs"].tolist())) <= set(map(tuple, default["pairs"].tolist()))
    demanding = zelcore.mcg(frame, min_waters=7)
    assert set(map(tuple, demanding["pairs"].tolist())) == {
        tuple(pair) for pair, shared in zip(default["pairs"].tolist(), default["shared_waters"]) if shared >= 7}


@pytest.mark.parametrize("supercell,combination", [
    ([[2, 0, 0], [0, 2, 0], [0, 0, 2]], [[1, 1, 0], [0, 1, 0], [0, 0, 1]]),
    ([[2, 0, 0], [0, 2, 0], [0, 0, 2]], [[1, 0, 0], [0, 1, 0], [1, 1, 1]]),
    ([[2, 0, 0], [1, 2, 0], [0, 0, 2]], [[1, 1, 0], [0, 1, 0], [0, 0, 1]]),
])
def test_links_of_a_perfect_crystal_sit_on_the_cone_edge(supercell, combination):
    # Unjittered, some waters of sI lie at exactly 45 degrees from the line between two guests: the
    # cone test then compares equal numbers, and the last bits of the positions, which differ between
    # two cells of the same crystal, decide those pairs. Just inside and outside the edge both cells agree.
    frame = tf.crystal_frame("sI", supercell, seed=2, jitter=0.0)
    other = tf.reexpressed(frame, combination)
    inside = {len(zelcore.mcg(f, cone_degrees=44.999999)["pairs"]) for f in (frame, other)}
    outside = {len(zelcore.mcg(f, cone_degrees=45.000001)["pairs"]) for f in (frame, other)}
    assert inside == {384} and outside == {432}  # 6 and 6.75 links per guest of the 64
    # at 45 degrees itself each cell gets a count in between, which rounding picks (396, 411, 406, 395
    # and 407 pairs for the cells here with this build)
    assert all(384 <= len(zelcore.mcg(f)["pairs"]) <= 432 for f in (frame, other))


def test_a_frame_without_guests_has_no_clusters(crystals):
    found = zelcore.mcg(crystals["Ih"])
    assert found["largest_mcg1"] == found["largest_mcg3"] == 0
    assert found["links"].size == found["pairs"].size == 0


# --------------------------------------------------------------------------
# arguments


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda f: zelcore.chillplus(f, rules="molinero"), "rules must be one of"),
        (lambda f: zelcore.chillplus(f, cutoff=0.0), "cutoff must be a positive distance"),
        (lambda f: zelcore.chillplus(f, cutoff=float("nan")), "cutoff must be a positive distance"),
        (lambda f: zelcore.chillplus(f, threads=0), "threads must be a positive integer"),
        (lambda f: zelcore.steinhardt(f, ls=()), "ls must name at least one l"),
        (lambda f: zelcore.steinhardt(f, ls=(6, -1)), "ls must hold whole numbers"),
        (lambda f: zelcore.steinhardt(f, ls=(6.5,)), "ls must hold whole numbers"),
        (lambda f: zelcore.steinhardt(f, ls="6"), "ls must be a sequence"),
        (lambda f: zelcore.steinhardt(f, neighbours=0), "neighbours must be a whole number of at least 1"),
        (lambda f: zelcore.steinhardt(f, cutoff=-0.35), "cutoff must be a positive distance"),
        (lambda f: zelcore.structure_clusters(f, [4] * 3), "labels has 3 entries for 368 waters"),
        (lambda f: zelcore.structure_clusters(f, [6] * 368), "labels must be CHILL+ class codes"),
        (lambda f: zelcore.structure_clusters(f, [4] * 368, {"cages": []}), "result has no 'edges'"),
        (lambda f: zelcore.mcg(f, guest_distance=0), "guest_distance must be a positive distance"),
        (lambda f: zelcore.mcg(f, water_distance=-1.0), "water_distance must be a positive distance"),
        (lambda f: zelcore.mcg(f, cone_degrees=0.0), "cone_degrees must lie in (0, 180]"),
        (lambda f: zelcore.mcg(f, min_waters=-1), "min_waters must be a whole number"),
        (lambda f: zelcore.chillplus({"positions": f["positions"]}), "frame has no 'waters'"),
    ],
)
def test_bad_arguments_are_named(crystals, call, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        call(crystals["sI"])


def test_waters_given_as_an_iterator_are_read_once_and_counted(crystals):
    frame = crystals["sI"]
    labels = zelcore.chillplus({**frame, "waters": iter(frame["waters"])})
    assert labels.tolist() == zelcore.chillplus(frame).tolist()
    clusters = zelcore.structure_clusters({**frame, "waters": iter(frame["waters"])}, labels)
    assert clusters["largest_hydrate"] == len(frame["waters"])
