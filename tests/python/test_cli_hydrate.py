"""zel-analyze with clusters, tracks, profiles, viewer files and figures, on multi-frame .gro files."""

from __future__ import annotations

import csv
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

from support import interface_frames as itf
from zelcore.cli import main

needs_liquid = pytest.mark.skipif(not itf.liquid_available(), reason="the liquid water comes from MDAnalysisTests")
ROOT = Path(__file__).resolve().parents[2]
BUNDLED = ROOT / "data" / "sI_2x2x2_methane.gro"


def read_csv(path) -> list[dict[str, str]]:
    with open(path, encoding="utf-8") as handle:
        return list(csv.DictReader(handle))


@pytest.fixture(scope="module")
def heated(tmp_path_factory) -> Path:
    """An sI 2x2x2 crystal heated over 8 frames, 2 ps apart, until most cages break."""
    path = tmp_path_factory.mktemp("heated") / "heated.gro"
    amplitudes = np.linspace(0.005, 0.03, 8)
    itf.vibrating_crystal("sI", (2, 2, 2), amplitudes, dt_ps=2.0, seed=2).write_gro(path)
    return path


@pytest.fixture(scope="module")
def slab(tmp_path_factory):
    trajectory = itf.slab_trajectory((("hydrate", 2), ("liquid", 2.0)), frames=3, amplitude=0.008, seed=3)
    path = tmp_path_factory.mktemp("slab") / "slab.gro"
    trajectory.write_gro(path)
    return path, trajectory


def test_tracks_and_table_do_not_depend_on_threads(heated, tmp_path, capsys):
    outputs = {}
    for threads in ("1", "2"):
        folder = tmp_path / threads
        folder.mkdir()
        code = main([str(heated), "--threads", threads, "--table", str(folder / "series.csv"),
                     "--tracks", str(folder / "tracks.csv"), "--track-tolerance", "1", "--clusters"])
        assert code == 0
        outputs[threads] = ((folder / "series.csv").read_bytes(), (folder / "tracks.csv").read_bytes())
        lines = [line for line in capsys.readouterr().out.splitlines() if line.startswith("frame ")]
        assert lines[0].endswith("clusters 1 largest 64 born 0 died 0")
    assert outputs["1"] == outputs["2"]

    series = read_csv(tmp_path / "1" / "series.csv")
    tracks = read_csv(tmp_path / "1" / "tracks.csv")
    assert [row["time_ps"] for row in series] == [f"{2.0 * k}" for k in range(8)]
    cages = [int(row["cages_512"]) + int(row["cages_51262"]) for row in series]
    assert cages[0] == 64 and cages[-1] < 20
    assert series[0]["largest_cluster_cages"] == "64" and series[0]["largest_cluster_waters"] == "368"
    for before, after, row in zip(cages, cages[1:], series[1:]):
        # a cage missing for a frame or two vanishes and returns on the same track
        assert after == before + int(row["cages_born"]) + int(row["cages_returned"]) - int(row["cages_vanished"])
    assert all(int(row["largest_cluster_cages"]) <= count for row, count in zip(series, cages))
    # every cage of every frame is in exactly one track
    assert sum(int(row["frames"]) for row in tracks) == sum(cages)
    assert len(tracks) == 64 + sum(int(row["cages_born"]) for row in series)
    for row in tracks:
        assert float(row["lifetime_ps"]) == 2.0 * (int(row["last_frame"]) - int(row["first_frame"]))
        assert row["mean_occupancy"] == "1.0000"


@needs_liquid
def test_profile_viewer_files_and_figures(slab, tmp_path, capsys):
    path, trajectory = slab
    out = {name: tmp_path / name for name in ("profile.csv", "labels.xyz", "labels.pdb", "centres.xyz", "centres.pdb",
                                              "figures")}
    code = main([str(path), "--profile", "z", "--bins", "22", "--profile-table", str(out["profile.csv"]),
                 "--xyz", str(out["labels.xyz"]), "--pdb", str(out["labels.pdb"]), "--pdb-columns", "cluster,f4",
                 "--centers", str(out["centres.xyz"]), "--figures", str(out["figures"])])
    assert code == 0
    capsys.readouterr()

    rows = read_csv(out["profile.csv"])
    assert len(rows) == 4 * 22 and rows[-1]["frame"] == "mean"
    mean = [row for row in rows if row["frame"] == "mean"]
    hydrate = [row for row in mean if 0.4 < float(row["from_nm"]) and float(row["to_nm"]) < 2.0]
    liquid = [row for row in mean if 2.8 < float(row["from_nm"]) and float(row["to_nm"]) < 4.0]
    assert hydrate and liquid
    assert all(float(row["f4_mean"]) > 0.8 and float(row["cages"]) > 0 for row in hydrate)
    assert all(abs(float(row["f4_mean"])) < 0.25 and float(row["cages"]) == 0 for row in liquid)

    mda = pytest.importorskip("MDAnalysis")
    frame = trajectory.frames[0]
    atoms = len(frame["waters"]) + len(frame["guests"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name in ("labels.xyz", "labels.pdb"):
            universe = mda.Universe(str(out[name]))
            assert (universe.atoms.n_atoms, len(universe.trajectory)) == (atoms, 3)
        pdb = mda.Universe(str(out["labels.pdb"]))
        assert set(pdb.atoms.occupancies[: len(frame["waters"])]) <= {-1.0, 0.0}  # one hydrate layer: cluster 0
        centres = mda.Universe(str(out["centres.xyz"]))
        assert len(centres.trajectory) == 3 and set(centres.atoms.names) == {"X"}
    assert sorted(p.name for p in out["figures"].iterdir()) == [
        "cage_lifetimes.png", "cage_types_per_frame.png", "cages_and_largest_cluster.png", "profile.png"]
    assert out["centres.pdb"].read_text().count("MODEL") == 3

    # the example's side view reads both files
    preview = tmp_path / "preview.png"
    subprocess.run([sys.executable, str(ROOT / "examples" / "preview_labels.py"), str(out["labels.xyz"]),
                    str(out["centres.xyz"]), str(preview)], check=True, timeout=300)
    assert preview.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_single_frame_summary_names_its_clusters_and_prints_the_profile(capsys):
    assert main([str(BUNDLED), "--clusters", "--profile", "x", "--bins", "4"]) == 0
    out = capsys.readouterr().out
    assert "clusters          1; the largest has 64 cages (512 16, 51262 48) and 368 waters" in out
    assert "profile along x, mean of 1 frame:" in out
    table = [line.split() for line in out[out.index("profile along x"):].splitlines()[2:6]]
    assert [float(row[0]) for row in table] == [0.0, 0.6, 1.2, 1.8]
    assert sum(float(row[3]) for row in table) == 64 and all(float(row[2]) > 0.85 for row in table)


@pytest.mark.parametrize(
    "arguments,code,message",
    [
        (["--profile-table", "p.csv"], 1, "--profile-table needs --profile AXIS"),
        (["--tracks", "missing/tracks.csv"], 1, "--tracks missing/tracks.csv: folder missing does not exist"),
        (["--profile", "z", "--bins", "0"], 2, "expected a whole number of at least 1"),
        (["--track-tolerance", "-1"], 2, "expected a whole number of at least 0"),
        (["--pdb", "x.pdb", "--pdb-columns", "cages"], 2, "expected two of cages, cluster, f4, enclathrated"),
        (["--profile", "w"], 2, "invalid choice: 'w'"),
    ],
)
def test_bad_arguments_are_refused_before_the_analysis(arguments, code, message, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    if code == 2:
        with pytest.raises(SystemExit) as exit_info:
            main([str(BUNDLED), *arguments])
        assert exit_info.value.code == 2
    else:
        assert main([str(BUNDLED), *arguments]) == code
    captured = capsys.readouterr()
    assert message in captured.err
    assert "waters" not in captured.out
