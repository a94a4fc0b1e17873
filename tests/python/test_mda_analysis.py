"""zelcore.mda.HydrateAnalysis on MDAnalysis' serial, multiprocessing and dask backends: the table it writes
is the one zel-analyze --table writes for the same .xtc and topology, frame for frame, whichever backend
split the frames; kept results are the core's results of the command's frames; a damaged frame is refused
by number on every backend.

The trajectory is an sI methane hydrate (2x2x2 cells, 368 waters, 64 CH4) heated over six frames, 2 ps
apart, so cages break and their counts change along it.
"""

from __future__ import annotations

import warnings

import numpy as np
import pytest

import _zel_cpp
import zelcore
from support import interface_frames as itf
from support.results import same
from zelcore.cli import main
from zelcore.readers.trajectory import open_frames

mda = pytest.importorskip("MDAnalysis")
pytest.importorskip("zelcore._structure")
from MDAnalysis.coordinates.memory import MemoryReader  # noqa: E402

from zelcore.mda import HydrateAnalysis  # noqa: E402

AMPLITUDES = np.linspace(0.005, 0.09, 6)


def write_xtc(path, topology, coordinates_nm, box_nm) -> None:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        universe = mda.Universe(str(topology))  # the first frame of a .gro file
        universe.load_new(np.asarray(coordinates_nm, dtype=np.float32) * 10.0, format=MemoryReader, dt=2.0,
                          dimensions=[*(np.asarray(box_nm) * 10.0), 90.0, 90.0, 90.0])
        with mda.Writer(str(path), universe.atoms.n_atoms) as writer:
            for _ in universe.trajectory:
                writer.write(universe.atoms)


@pytest.fixture(scope="module")
def heated(tmp_path_factory):
    """(topology .gro, .xtc of the six frames)."""
    folder = tmp_path_factory.mktemp("heated")
    trajectory = itf.vibrating_crystal("sI", (2, 2, 2), AMPLITUDES, dt_ps=2.0, seed=2)
    topology, xtc = folder / "heated.gro", folder / "heated.xtc"
    trajectory.write_gro(topology)
    write_xtc(xtc, topology, [frame["positions"] for frame in trajectory.frames], trajectory.box)
    return topology, xtc


def universe_of(heated):
    topology, xtc = heated
    return mda.Universe(str(topology), str(xtc))


def workers(backend: str) -> int:
    if backend == "dask":
        pytest.importorskip("dask")
    return 1 if backend == "serial" else 2


# (backend, run() keywords, HydrateAnalysis keywords, the same choice as zel-analyze arguments)
CASES = [
    *[(backend, {}, {}, []) for backend in ("serial", "multiprocessing", "dask")],
    # two workers split 1, 3, 5 after the first frame: frame numbers and times stay the file's
    *[(backend, {"start": 1, "step": 2}, {}, ["--frames", "1::2"]) for backend in ("multiprocessing", "dask")],
    ("multiprocessing", {}, {"chillplus_rules": "ovito", "mcg": True},
     ["--labels", "chillplus", "--chillplus-rules", "ovito", "--mcg"]),
    ("multiprocessing", {}, {"water_atoms": "resname SOL", "guest_atoms": "resname CH4",
                             "options": {"cage_report_types": "I"}},
     ["--water", "resname SOL", "--guests", "resname CH4", "--options", '{"cage_report_types": "I"}']),
]


@pytest.mark.parametrize(("backend", "run", "keywords", "arguments"), CASES)
def test_every_backend_writes_the_table_of_zel_analyze(heated, tmp_path, capsys, backend, run, keywords,
                                                       arguments):
    topology, xtc = heated
    analysis = HydrateAnalysis(universe_of(heated), **keywords).run(backend=backend, n_workers=workers(backend),
                                                                    **run)
    analysis.write_table(tmp_path / "api.csv")
    assert main([str(xtc), "--topology", str(topology), "--table", str(tmp_path / "cli.csv"), *arguments]) == 0
    capsys.readouterr()
    assert (tmp_path / "api.csv").read_text() == (tmp_path / "cli.csv").read_text()
    records = analysis.results.records
    assert [row["frame"] for row in records] == analysis.frames.tolist()
    columns, rows = analysis.table()
    assert len(rows) == len(records) and "largest_cluster_cages" in columns


@pytest.mark.parametrize("backend", ["serial", "dask"])
def test_kept_results_are_the_core_results_of_the_frames_zel_analyze_reads(heated, backend):
    topology, xtc = heated
    analysis = HydrateAnalysis(universe_of(heated), keep_results=True).run(backend=backend,
                                                                           n_workers=workers(backend))
    # the command's call: the complete cage search
    expected = [_zel_cpp.analyze(item.frame, {"cage_search": "complete"})
                for item in open_frames(str(xtc), str(topology)).frames(slice(None))]
    assert len(analysis.results.results) == len(expected) == len(AMPLITUDES)
    # kept as zelcore.Result, the arrays of each frame: a mapping equal to the core's dict
    assert all(isinstance(kept, zelcore.Result) for kept in analysis.results.results)
    assert all(same(kept.to_dict(), reference) for kept, reference in zip(analysis.results.results, expected))


@pytest.mark.parametrize("backend", ["serial", "multiprocessing"])
def test_a_hydrogen_torn_from_its_water_in_one_frame_is_refused_by_number(heated, tmp_path, backend):
    topology, xtc = heated
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        source = mda.Universe(str(topology), str(xtc))
        coordinates = np.stack([source.atoms.positions.copy() / 10.0 for _ in source.trajectory])
    coordinates[4, 1] += 0.3  # the first water's first hydrogen, in frame 4
    damaged = tmp_path / "damaged.xtc"
    write_xtc(damaged, topology, coordinates, source.dimensions[:3] / 10.0)
    analysis = HydrateAnalysis(mda.Universe(str(topology), str(damaged)))
    with pytest.raises(ValueError, match=r"damaged.xtc, frame 4: the hydrogen HW1 of SOL1 .* from the oxygen"):
        analysis.run(backend=backend, n_workers=workers(backend))
