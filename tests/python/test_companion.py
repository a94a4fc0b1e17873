"""The companion package: frames from files, the command line, parallel
frames (threads and Dask), plots."""

import importlib.util
import json
import subprocess
import sys
from pathlib import Path
from types import ModuleType

import numpy as np
import pytest

import _zel_cpp
import zelcore
from zelcore.readers.gro import GroFormatError

ROOT = Path(__file__).resolve().parents[2]
BUNDLED = ROOT / "data" / "sI_2x2x2_methane.gro"


def example(name: str) -> ModuleType:
    """An example script of examples/, loaded from its file."""
    spec = importlib.util.spec_from_file_location(f"example_{name}", ROOT / "examples" / f"{name}.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def bundled():
    frame = zelcore.read_gro(BUNDLED)
    return frame, zelcore.analyze(frame)


def test_bundled_frame_is_a_methane_hydrate(bundled):
    frame, result = bundled
    assert len(frame["waters"]) == 368 and len(frame["guests"]) == 64 and frame["box"] == [2.4, 2.4, 2.4]
    summary = zelcore.summarize(result, frame)
    assert summary["bond_mode"] == "hbond"
    assert summary["rings"] == {5: 384, 6: 48}
    assert {name: (e["count"], e["filled"]) for name, e in summary["cages"].items()} == {
        "512": (16, 16), "51262": (48, 48)}
    assert summary["cages"]["51262"]["isomers"] == {"2x6sep": 48}
    assert summary["warnings"] == []
    assert summary["f4_mean"] > 0.8


def write_gro(path, atoms, box="   2.00000   2.00000   2.00000", title="test"):
    lines = [title, f"{len(atoms):5d}"]
    for k, (resid, resname, name, x, y, z) in enumerate(atoms, start=1):
        lines.append("%5d%-5s%5s%5d%8.3f%8.3f%8.3f" % (resid, resname, name, k, x, y, z))
    lines.append(box)
    path.write_text("\n".join(lines) + "\n")
    return path


TIP4P = [(1, "SOL", "OW", 0.1, 0.1, 0.1), (1, "SOL", "HW1", 0.19, 0.1, 0.1), (1, "SOL", "HW2", 0.1, 0.19, 0.1),
         (1, "SOL", "MW", 0.11, 0.11, 0.1),
         (2, "HOH", "O", 0.4, 0.1, 0.1), (2, "HOH", "H1", 0.49, 0.1, 0.1), (2, "HOH", "H2", 0.4, 0.19, 0.1),
         (3, "CH4", "C", 1.0, 1.0, 1.0),
         (4, "THF", "O1", 1.5, 1.5, 1.5), (4, "THF", "C1", 1.6, 1.5, 1.5)]


def test_gro_waters_virtual_sites_and_guests(tmp_path):
    frame = zelcore.read_gro(write_gro(tmp_path / "small.gro", TIP4P))
    assert frame["waters"] == [{"oxygen": 0, "hydrogens": [1, 2]}, {"oxygen": 4, "hydrogens": [5, 6]}]
    assert frame["guests"] == [{"resid": 3, "resname": "CH4", "atoms": [7], "center_atom": 7, "names": ["C"]},
                               {"resid": 4, "resname": "THF", "atoms": [8, 9], "names": ["O1", "C1"]}]
    np.testing.assert_allclose(frame["positions"][9], [1.6, 1.5, 1.5])
    only_methane = zelcore.read_gro(tmp_path / "small.gro", guest_resnames=["ch4"])
    assert [g["resname"] for g in only_methane["guests"]] == ["CH4"]


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "holds no frame"),
        ("title\n", "line 2: missing atom count"),
        ("title\nabc\n", "line 2: expected the number of atoms"),
        ("title\n    2\n    1SOL     OW    1   0.100   0.100   0.100\n", "line 4: file ends after 1 of 2 atoms"),
        ("title\n    1\n    1SOL     OW    1   0.100   0.100   0.100\n", "line 4: missing box line"),
        ("title\n    1\n    1SOL     OW    1   0.100   0.1x0   0.100\n 1 1 1\n", "line 3: expected three coordinates"),
        ("title\n    1\n    1SOL     OW    1\n 1 1 1\n", "line 3: no coordinates"),
        ("title\n    1\n    xSOL     OW    1   0.100   0.100   0.100\n 1 1 1\n",
         "line 3: residue number 'x' is not an integer"),
        ("title\n    1\n    1SOL     OW    1   0.100   0.100   0.100\n 1 1\n", "line 4: box line must hold 3 or 9"),
        ("title\n    1\n    1SOL     OW    1   0.100   0.100   0.100\n 1 1 0 0 0 0.5 0 0 0\n",
         "line 4: the triclinic box vectors .* span no positive volume"),
        ("title\n    1\n    1SOL    HW1    1   0.100   0.100   0.100\n 1 1 1\n",
         "line 3: water residue SOL1 has no oxygen"),
        ("title\n    2\n    1SOL     OW    1   0.100   0.100   0.100\n    1SOL     CX    2   0.200   0.100   0.100\n"
         " 1 1 1\n", "line 4: atom 'CX' of water residue SOL1"),
    ],
)
def test_gro_errors_name_the_line(tmp_path, text, message):
    path = tmp_path / "bad.gro"
    path.write_text(text)
    with pytest.raises(GroFormatError, match=message):
        zelcore.read_gro(path)


def test_gro_reader_agrees_with_mdanalysis_on_a_real_file():
    mda = pytest.importorskip("MDAnalysis")
    datafiles = pytest.importorskip("MDAnalysisTests.datafiles")
    from zelcore.readers.mda import frame_from_atoms

    path = Path(datafiles.GRO).with_name("bigbox.gro.bz2")  # 44,101 SPC waters in an 11 nm box
    ours = zelcore.read_gro(path)
    theirs = frame_from_atoms(mda.Universe(str(path)))
    assert ours["waters"] == theirs["waters"] and len(ours["waters"]) == 44101
    assert [g["resid"] for g in ours["guests"]] == [g["resid"] for g in theirs["guests"]]
    np.testing.assert_allclose(ours["positions"], theirs["positions"], atol=5e-4)
    np.testing.assert_allclose(ours["box"], theirs["box"], atol=5e-4)
    options = {"cage_enabled": False, "ring_sizes": [6]}
    ours_result, theirs_result = zelcore.analyze(ours, options), zelcore.analyze(theirs, options)
    assert ours_result["edges"] == theirs_result["edges"] and len(ours_result["edges"]) > 60000


def test_triclinic_boxes_are_read_as_cell_vectors_by_both_readers():
    mda = pytest.importorskip("MDAnalysis")
    datafiles = pytest.importorskip("MDAnalysisTests.datafiles")
    from zelcore.readers.mda import frame_from_atoms

    ours = zelcore.read_gro(datafiles.GRO)  # adenylate kinase in a rhombic dodecahedron
    theirs = frame_from_atoms(mda.Universe(datafiles.GRO))
    for frame in (ours, theirs):
        assert "box" not in frame and frame["box_vectors"].shape == (3, 3)
    # the box line: 8.00170 8.00170 5.65806 0.00000 0.00000 0.00000 0.00000 4.00085 4.00085
    np.testing.assert_allclose(ours["box_vectors"], [[8.0017, 0, 0], [0, 8.0017, 0], [4.00085, 4.00085, 5.65806]])
    np.testing.assert_allclose(theirs["box_vectors"], ours["box_vectors"], atol=1e-5)
    assert ours["waters"] == theirs["waters"] and len(ours["waters"]) == 11084


def test_mdanalysis_trajectory_in_parallel_threads():
    mda = pytest.importorskip("MDAnalysis")
    datafiles = pytest.importorskip("MDAnalysisTests.datafiles")
    from zelcore.readers.mda import iter_frames

    # Cobrotoxin in TIP4P water (with MW virtual sites), three XTC frames.
    universe = mda.Universe(datafiles.PDB_sub_sol, datafiles.XTC_sub_sol)
    frames = [frame for _, frame in iter_frames(universe, guest_resnames=["NA", "CL"])]
    assert len(frames) == 3 and len(frames[0]["waters"]) == 4612
    assert not np.array_equal(frames[0]["positions"], frames[2]["positions"])
    options = {"ring_sizes": [5, 6], "cage_enabled": False}
    sequential = [zelcore.analyze(frame, options) for frame in frames]
    assert list(zelcore.analyze_frames(frames, options, threads=2)) == sequential
    assert all(len(result["edges"]) > 6000 for result in sequential)
    assert all(-0.2 < result["f3f4"]["f4_mean"] < 0.3 for result in sequential)  # liquid water


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "zelcore", *map(str, args)], capture_output=True, text=True,
                          cwd=ROOT)


def test_cli_summary_and_json(tmp_path, bundled):
    out = tmp_path / "result.json"
    completed = run_cli("analyze", BUNDLED, "--json", out, "--options", '{"cage_report_types": "512"}')
    assert completed.returncode == 0, completed.stderr
    assert "512            16      16      0" in completed.stdout
    written = json.loads(out.read_text())
    expected = zelcore.analyze(bundled[0], {"cage_report_types": "512"})
    assert written["result"] == json.loads(json.dumps(expected.to_dict()))
    assert {key: written[key] for key in ("frame", "time", "source", "box", "options")} == {
        "frame": 0, "time": None, "source": str(BUNDLED), "box": [2.4, 2.4, 2.4],
        "options": {"cage_report_types": "512"}}


def test_cli_frames_of_a_gro_trajectory(tmp_path):
    text = BUNDLED.read_text()
    trajectory = tmp_path / "traj.gro"
    trajectory.write_text(text * 4)
    out = tmp_path / "frames.jsonl"
    completed = run_cli("analyze", trajectory, "--frames", "1::2", "--threads", "2", "--json", out,
                        "--options", '{"compute_f3": false}')
    assert completed.returncode == 0, completed.stderr
    records = [json.loads(line) for line in out.read_text().splitlines()]
    assert [r["frame"] for r in records] == [1, 3]
    assert all(len(r["result"]["cages"]) == 64 and r["result"]["f3f4"]["f3_mean"] is None for r in records)


@pytest.mark.parametrize(
    "args, message",
    [
        (["missing.gro"], "No such file"),
        ([BUNDLED, "--options", "{bad"], "neither a JSON object"),
        ([BUNDLED, "--options", '{"bond_mode": "x"}'], "bond_mode must be auto, hbond, oo, or pairs"),
    ],
)
def test_cli_errors(args, message):
    completed = run_cli("analyze", *args)
    assert completed.returncode != 0 and message in completed.stderr


def test_dask_local_cluster_matches_sequential(bundled):
    pytest.importorskip("dask.distributed")
    frames = list(example("parallel_frames").jittered_copies(bundled[0], 3))
    # The cluster calls the core with the package's defaults, so its results are zelcore.analyze's.
    assert example("dask_cluster").analyze_on_cluster(frames, {"ring_sizes": [5, 6]}) == [
        _zel_cpp.analyze(frame, {"ring_sizes": [5, 6], "cage_search": "complete"}) for frame in frames]


def test_plots_are_written(tmp_path):
    pytest.importorskip("matplotlib")
    paths = example("plot_result").make_plots(BUNDLED, tmp_path)
    assert [p.name for p in paths] == ["f4_histogram.png", "cage_centers.png"]
    assert all(p.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and p.stat().st_size > 10000 for p in paths)


def test_type_stubs_match_the_module_and_type_check(tmp_path):
    pytest.importorskip("mypy")
    # The TypedDicts describe dicts and exist only for type checkers.
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text(r"_zel_cpp\.(WaterEntry|GuestEntry|Frame|Options|Ring|Cage|WaterOrder|F3F4|Result)" + "\n")
    stubtest = subprocess.run([sys.executable, "-m", "mypy.stubtest", "_zel_cpp", "--allowlist", str(allowlist)],
                              capture_output=True, text=True)
    assert stubtest.returncode == 0, stubtest.stdout + stubtest.stderr
    script = tmp_path / "use.py"
    script.write_text(
        "import _zel_cpp\n"
        "result = _zel_cpp.analyze({'positions': [[0.0, 0.0, 0.0]], 'waters': [{'oxygen': 0}]})\n"
        "ring_count: int = len(result['rings'])\n"
        "mean: float | None = result['f3f4']['f4_mean']\n"
        "bad: str = result['occupancy_evaluated']\n"
    )
    checked = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", str(script)], capture_output=True,
                             text=True)
    # Only the deliberate mistake on the last line is reported.
    assert checked.returncode == 1 and "use.py:5: error" in checked.stdout and "use.py:2" not in checked.stdout


def test_zelcore_is_typed_and_type_checks():
    pytest.importorskip("mypy")
    package = Path(zelcore.__file__).parent
    assert (package / "py.typed").is_file()  # type checkers read zelcore's own annotations
    # By package name: given the installed folder's path, mypy would take
    # site-packages itself for the project.
    checked = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "-p", "zelcore"], capture_output=True,
                             text=True, cwd=ROOT)
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_arrays_and_tables_example_reads_the_bundled_hydrate(bundled):
    found = example("arrays_and_tables").tables(BUNDLED)
    # sI: 46 waters, 2 small and 6 large cages per cell; every cage holds one CH4.
    assert found["frame"].n_waters == 368 and found["bonds per water"] == 4.0
    assert found["cages"].groupby("type", observed=True).size().to_dict() == {"512": 16, "51262": 48}
    assert len(found["guests"]) == 64 and set(found["guests"]["cage"]) == set(range(64))
    assert found["CHILL+ classes"]["clathrate"] == 368
    assert found["waters"]["chillplus"].dtype == "category"
    # The tables are the arrays: the cage centres are the result's, row for row.
    assert np.array_equal(found["cages"][["center_x", "center_y", "center_z"]].to_numpy(),
                          found["result"].cage_centers)
