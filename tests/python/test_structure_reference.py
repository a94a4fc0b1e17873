"""CHILL+ and Steinhardt against the peers' stored results (tests/data/reference, made by
``python -m support.peer_reference``; no peer is imported here). Each stored file holds the fingerprint
of the frame it was made from; the frame generators write their cell arithmetic out elementwise instead
of calling BLAS/LAPACK, so a frame, and so its fingerprint, is the same on every CPU.

- rules="ovito" gives OVITO 3.17's ChillPlusModifier class on every water of every frame;
- Steinhardt q_l and averaged q_l use exactly freud's neighbour pairs and equal the double-precision
  values on them to 1e-9 (freud itself computes in single precision: within its error);
- rules="published" against pydseamslib 2.11: the same class on every water but those with 5 or more
  neighbours (pydseamslib classifies them on their 4 nearest) and those next to a water with fewer than
  4 (whose q3m pydseamslib averages over the waters within the cutoff only);
- against OVITO the published rules differ only where OVITO's q3m of a neighbour with other than 4
  neighbours (averaged over its whole shell) changes a bond, or where interfacial ice needs the
  neighbour condition.
"""

from __future__ import annotations

import json
import os
import platform
import subprocess
import sys
from functools import cache
from pathlib import Path

import numpy as np
import pytest

from support import peer_reference as pr
from support import structure_frames as sf
from zelcore import _structure

FRAMES = [pytest.param(name, marks=pytest.mark.skipif(not sf.available(name), reason="needs MDAnalysisTests"))
          for name in sf.FRAMES]
LIQUID = 0
INTERFACIAL_ICE = 3
# OpenBLAS kernels forced through OPENBLAS_CORETYPE, with the instruction sets they need: with fused
# multiply-add (Haswell) and without (Sandybridge, Prescott), whose dgemm results differ in the last bits
BLAS_KERNELS = {"Haswell": {"avx2", "fma"}, "Sandybridge": {"avx"}, "Prescott": set()}


@cache
def reference(name: str) -> dict:
    with np.load(pr.reference_path(name)) as data:
        return {key: data[key] for key in data.files}


@cache
def frame(name: str) -> dict:
    return sf.structure_frame(name)


@cache
def chillplus(name: str, rules: str) -> dict:
    return _structure.chillplus(frame(name), rules=rules)


def neighbour_lists(pairs: np.ndarray) -> dict[int, list[int]]:
    lists: dict[int, list[int]] = {}
    for i, j in pairs.tolist():
        lists.setdefault(i, []).append(j)
    return lists


@pytest.mark.parametrize("name", FRAMES)
def test_the_stored_results_belong_to_this_frame(name):
    ref = reference(name)
    assert str(ref["fingerprint"]) == sf.fingerprint(frame(name)), "regenerate with python -m support.peer_reference"
    assert len(ref["ovito_labels"]) == len(frame(name)["waters"])


def cpu_flags() -> set[str]:
    try:
        lines = Path("/proc/cpuinfo").read_text().splitlines()
    except OSError:
        return set()
    return next((set(line.split(":", 1)[1].split()) for line in lines if line.startswith("flags")), set())


@pytest.mark.skipif(platform.machine() != "x86_64", reason="the forced kernels are OpenBLAS's x86-64 ones")
@pytest.mark.parametrize("kernel", BLAS_KERNELS)
def test_the_frames_are_the_same_whatever_blas_kernel_runs(kernel):
    if not BLAS_KERNELS[kernel] <= cpu_flags():
        pytest.skip(f"this CPU cannot run the {kernel} kernels")
    script = ("import json; from support import structure_frames as sf; "
              "print(json.dumps({n: sf.fingerprint(sf.structure_frame(n)) for n in sf.FRAMES if sf.available(n)}))")
    run = subprocess.run([sys.executable, "-c", script], cwd=Path(__file__).resolve().parents[1],
                         env=dict(os.environ, OPENBLAS_CORETYPE=kernel), capture_output=True, text=True, check=True)
    found = json.loads(run.stdout)
    assert found == {name: str(reference(name)["fingerprint"]) for name in found}


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("name", FRAMES)
def test_ovito_rules_give_ovitos_class_on_every_water(name, threads):
    expected = reference(name)["ovito_labels"]
    labels = _structure.chillplus(frame(name), rules="ovito", threads=threads)["labels"]
    wrong = np.flatnonzero(labels != expected)
    assert wrong.size == 0, f"{wrong.size} waters differ, first {wrong[:10].tolist()}: " \
                            f"ours {labels[wrong[:10]].tolist()}, OVITO {expected[wrong[:10]].tolist()}"


@pytest.mark.parametrize("mode, options", [("k4", {"neighbours": 4}), ("r035", {"cutoff": 0.35})])
@pytest.mark.parametrize("name", FRAMES)
def test_steinhardt_uses_freuds_neighbours_and_matches_its_values(name, mode, options):
    ref = reference(name)
    result = _structure.steinhardt(frame(name), ls=pr.LS, average=True, **options)
    sample = ref[f"{mode}_sample"]
    assert result["l"].tolist() == list(pr.LS)

    ours = neighbour_lists(result["pairs"])
    theirs = neighbour_lists(ref[f"{mode}_pairs"])
    for water in sample.tolist():
        # the same waters, nearest first (no two distances of a water tie in these frames)
        assert ours.get(water, []) == theirs.get(water, []), f"water {water}"
        assert result["neighbour_counts"][water] == len(theirs.get(water, []))

    for key in ("q", "qbar"):
        np.testing.assert_allclose(result[key][sample], ref[f"{mode}_{key}"], rtol=0, atol=1e-9, err_msg=key)
        # freud's own single-precision values
        np.testing.assert_allclose(result[key][sample], ref[f"{mode}_freud_{key}"], rtol=0, atol=pr.FREUD_TOLERANCE,
                                   err_msg=f"freud {key}")


@cache
def shell_short(name: str) -> np.ndarray:
    """Waters with 4 neighbours of which one has fewer than 4 within 0.35 nm: the published rules average
    that neighbour's q3m over its 4 nearest waters (some beyond 0.35 nm), pydseamslib over those within."""
    counts = reference(name)["dseams_neighbours"]
    pairs = _structure.steinhardt(frame(name), ls=(3,), cutoff=0.35)["pairs"]
    short = np.zeros(len(counts), dtype=bool)
    np.logical_or.at(short, pairs[:, 0], counts[pairs[:, 1]] < 4)
    return short & (counts == 4)


@pytest.mark.parametrize("name", FRAMES)
def test_published_rules_count_pydseamslibs_neighbours_and_bonds(name):
    ref = reference(name)
    result = chillplus(name, "published")
    np.testing.assert_array_equal(result["neighbours"], ref["dseams_neighbours"])
    # 4 neighbours, each with at least 4 of its own: both average every q3m over the same waters
    same = (ref["dseams_neighbours"] == 4) & ~shell_short(name)
    np.testing.assert_array_equal(result["staggered"][same], ref["dseams_staggered"][same])
    np.testing.assert_array_equal(result["eclipsed"][same], ref["dseams_eclipsed"][same])


# pydseamslib also classifies waters with 5 or more neighbours within 0.35 nm, on their 4 nearest
# (over-coordinated liquid water, where the published rules say liquid), and it averages the q3m of a
# neighbour with fewer than 4 over those within the cutoff only. Everywhere else the classes agree.
@pytest.mark.parametrize("name, overcoordinated, short_shell", [
    ("ice_ih", 0, 0), ("si", 0, 1), ("sii", 0, 0), ("sh", 6, 0), ("liquid", 260, 2), ("slab", 218, 90),
    ("triclinic", 0, 0),
])
def test_published_rules_differ_from_pydseamslib_only_where_their_shells_differ(name, overcoordinated, short_shell):
    if not sf.available(name):
        pytest.skip("needs MDAnalysisTests")
    ref = reference(name)
    labels = chillplus(name, "published")["labels"]
    theirs = ref["dseams_labels"]
    classified_beyond_four = (ref["dseams_neighbours"] >= 5) & (theirs != LIQUID)
    assert classified_beyond_four.sum() == overcoordinated
    np.testing.assert_array_equal(labels[classified_beyond_four], LIQUID)
    assert np.count_nonzero(shell_short(name) & (labels != theirs)) == short_shell
    elsewhere = ~classified_beyond_four & ~shell_short(name)
    wrong = np.flatnonzero(elsewhere & (labels != theirs))
    assert wrong.size == 0, f"waters {wrong[:10].tolist()}: ours {labels[wrong[:10]].tolist()}, " \
                            f"pydseamslib {theirs[wrong[:10]].tolist()}"


@pytest.mark.parametrize("name", FRAMES)
def test_published_rules_differ_from_ovito_only_through_the_neighbours_shell_or_interfacial_ice(name):
    ovito = reference(name)["ovito_labels"]
    result = chillplus(name, "published")
    labels, counts = result["labels"], result["neighbours"]
    nearest = neighbour_lists(_structure.steinhardt(frame(name), ls=(3,), neighbours=4)["pairs"])
    for water in np.flatnonzero(labels != ovito).tolist():
        assert counts[water] == 4, f"water {water}: only waters with 4 neighbours can get a class"
        other_shell = any(counts[j] != 4 for j in nearest[water])
        interfacial = INTERFACIAL_ICE in (labels[water], ovito[water])
        assert other_shell or interfacial, f"water {water}: ours {labels[water]}, OVITO {ovito[water]}"
