"""zel-analyze --labels chillplus and --mcg: the table's columns (CSV and Parquet), the JSON records, the
viewer files' columns, threads, a triclinic trajectory, MDAnalysis formats, the closing line and the
arguments refused.

The trajectory is an sI methane hydrate (2x2x2 cells, 368 waters, 64 CH4) heated over six frames, 2 ps
apart, from an intact crystal to a disordered one: CHILL+ classes, clusters and MCG all change along it.
"""

from __future__ import annotations

import csv
import json
import re
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import zelcore
from support import interface_frames as itf
from zelcore.cli import main
from zelcore.readers.gro import iter_gro_frames

pytest.importorskip("zelcore._structure")

ROOT = Path(__file__).resolve().parents[2]
BUNDLED = ROOT / "data" / "sI_2x2x2_methane.gro"
AMPLITUDES = np.linspace(0.005, 0.09, 6)
CLASS_COLUMNS = ["chillplus_liquid", "chillplus_hexagonal_ice", "chillplus_cubic_ice", "chillplus_interfacial_ice",
                 "chillplus_clathrate", "chillplus_interfacial_clathrate"]
STRUCTURE_COLUMNS = [*CLASS_COLUMNS, "largest_hydrate_cluster", "largest_ice_cluster", "mcg1_largest",
                     "mcg3_largest"]


def read_csv(path) -> list[dict[str, str]]:
    with open(path, encoding="utf-8") as handle:
        return list(csv.DictReader(handle))


def jsonl(path) -> list[dict]:
    return [json.loads(line) for line in Path(path).read_text().splitlines()]


@pytest.fixture(scope="module")
def heated(tmp_path_factory):
    """The heated crystal as a .gro file, its frames as the reader gives them, and what the API finds on
    them (CHILL+ of both rule sets with clusters over each frame's analysed graph, MCG)."""
    path = tmp_path_factory.mktemp("heated") / "heated.gro"
    itf.vibrating_crystal("sI", (2, 2, 2), AMPLITUDES, dt_ps=2.0, seed=2).write_gro(path)
    frames = [item.frame for item in iter_gro_frames(path)]
    expected = []
    for frame in frames:
        result = zelcore.analyze(frame)
        entry = {"mcg": zelcore.mcg(frame)}
        for rules in ("published", "ovito"):
            labels = zelcore.chillplus(frame, rules=rules)
            entry[rules] = (labels, zelcore.structure_clusters(frame, labels, result))
        expected.append(entry)
    return path, frames, expected


def expected_row(entry: dict, rules: str) -> dict[str, str]:
    labels, clusters = entry[rules]
    counts = np.bincount(labels, minlength=6)
    row = {name: str(count) for name, count in zip(CLASS_COLUMNS, counts)}
    row.update(largest_hydrate_cluster=str(clusters["largest_hydrate"]),
               largest_ice_cluster=str(clusters["largest_ice"]),
               mcg1_largest=str(entry["mcg"]["largest_mcg1"]), mcg3_largest=str(entry["mcg"]["largest_mcg3"]))
    return row


@pytest.mark.parametrize("rules", [None, "ovito"])
def test_the_table_gains_the_classes_clusters_and_mcg_of_every_frame_for_any_threads(heated, rules, tmp_path,
                                                                                     capsys):
    path, _, expected = heated
    chosen = [] if rules is None else ["--chillplus-rules", rules]
    tables = {}
    for threads in ("1", "2"):
        tables[threads] = tmp_path / f"series{threads}.csv"
        assert main([str(path), "--labels", "chillplus", *chosen, "--mcg", "--threads", threads,
                     "--table", str(tables[threads])]) == 0
    capsys.readouterr()
    assert tables["1"].read_bytes() == tables["2"].read_bytes()
    rows = read_csv(tables["1"])
    header = list(rows[0])
    assert header[-len(STRUCTURE_COLUMNS):] == STRUCTURE_COLUMNS and "largest_cluster_cages" in header
    assert [{key: row[key] for key in STRUCTURE_COLUMNS} for row in rows] == \
        [expected_row(entry, rules or "published") for entry in expected]
    # the intact crystal is one hydrate cluster and one guest cluster; heating breaks both up
    assert rows[0]["largest_hydrate_cluster"] == "368" and rows[0]["mcg1_largest"] == "64"
    assert int(rows[-1]["largest_hydrate_cluster"]) < 100 and int(rows[-1]["mcg1_largest"]) < 64


def test_the_parquet_table_holds_the_same_columns(heated, tmp_path, capsys):
    pandas = pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    path, _, _ = heated
    for name in ("series.csv", "series.parquet"):
        assert main([str(path), "--labels", "chillplus", "--mcg", "--table", str(tmp_path / name)]) == 0
    capsys.readouterr()
    parquet = pandas.read_parquet(tmp_path / "series.parquet")
    pandas.testing.assert_frame_equal(parquet, pandas.read_csv(tmp_path / "series.csv"), check_dtype=False)
    assert parquet[STRUCTURE_COLUMNS].dtypes.map(lambda kind: kind.kind).tolist() == ["i"] * len(STRUCTURE_COLUMNS)


def test_only_the_asked_analysis_adds_columns(heated, tmp_path, capsys):
    path, _, expected = heated
    assert main([str(path), "--mcg", "--table", str(tmp_path / "mcg.csv")]) == 0
    assert main([str(path), "--labels", "chillplus", "--table", str(tmp_path / "chill.csv")]) == 0
    capsys.readouterr()
    mcg_rows, chill_rows = read_csv(tmp_path / "mcg.csv"), read_csv(tmp_path / "chill.csv")
    assert list(mcg_rows[0])[-2:] == ["mcg1_largest", "mcg3_largest"] and "chillplus_liquid" not in mcg_rows[0]
    assert list(chill_rows[0])[-8:] == STRUCTURE_COLUMNS[:8] and "mcg1_largest" not in chill_rows[0]
    assert [row["mcg3_largest"] for row in mcg_rows] == [str(entry["mcg"]["largest_mcg3"]) for entry in expected]


def test_json_records_carry_the_counts_and_the_full_record_every_label(heated, tmp_path, capsys):
    path, _, expected = heated
    full, summary = tmp_path / "full.jsonl", tmp_path / "summary.jsonl"
    assert main([str(path), "--labels", "chillplus", "--mcg", "--json", str(full), "--json-summary",
                 str(summary)]) == 0
    capsys.readouterr()
    for record, brief, entry in zip(jsonl(full), jsonl(summary), expected, strict=True):
        labels, clusters = entry["published"]
        chill = record["structure"]["chillplus"]
        assert chill["rules"] == "published" and chill["labels"] == labels.tolist()
        assert chill["counts"] == zelcore.chillplus_counts(labels)
        assert chill["largest_hydrate_cluster"] == clusters["largest_hydrate"]
        mcg = record["structure"]["mcg"]
        assert mcg["links"] == entry["mcg"]["links"].tolist()
        assert mcg["mcg1_cluster"] == entry["mcg"]["mcg1_cluster"].tolist()
        assert (mcg["guests"], mcg["linked_pairs"], mcg["mcg1_largest"]) == (
            64, len(entry["mcg"]["pairs"]), entry["mcg"]["largest_mcg1"])
        # the summary record: the same entry without the per-atom lists
        assert brief["structure"]["chillplus"] == {key: value for key, value in chill.items() if key != "labels"}
        assert brief["structure"]["mcg"] == {key: value for key, value in mcg.items()
                                             if key not in ("links", "mcg1_cluster")}


def pdb_models(path: Path) -> list[tuple[list[float], list[float]]]:
    """Occupancy and B-factor of every atom, per MODEL (MDAnalysis keeps those of the first model only)."""
    models = []
    for model in path.read_text().split("MODEL")[1:]:
        atoms = [line for line in model.splitlines() if line.startswith(("ATOM", "HETATM"))]
        models.append(([float(line[54:60]) for line in atoms], [float(line[60:66]) for line in atoms]))
    return models


def test_viewer_files_carry_the_class_of_every_water_and_the_links_of_every_guest(heated, tmp_path, capsys):
    ase_io = pytest.importorskip("ase.io")
    mda = pytest.importorskip("MDAnalysis")
    path, _, expected = heated
    xyz, pdb, links = tmp_path / "labels.xyz", tmp_path / "labels.pdb", tmp_path / "links.pdb"
    assert main([str(path), "--labels", "chillplus", "--mcg", "--xyz", str(xyz), "--pdb", str(pdb)]) == 0
    assert main([str(path), "--labels", "chillplus", "--mcg", "--pdb", str(links), "--pdb-columns",
                 "mcg1_cluster,mcg_links"]) == 0
    capsys.readouterr()
    frames = ase_io.read(xyz, index=":", format="extxyz")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert len(mda.Universe(str(pdb)).trajectory) == len(expected)
    by_class, by_links = pdb_models(pdb), pdb_models(links)
    assert len(frames) == len(by_class) == len(by_links) == len(expected)
    for atoms, entry, (_, beta), (occupancy, links_beta) in zip(frames, expected, by_class, by_links):
        labels, mcg = entry["published"][0], entry["mcg"]
        assert atoms.arrays["chillplus"].tolist() == labels.tolist() + [-1] * 64
        assert atoms.arrays["mcg_links"].tolist() == [-1] * 368 + mcg["links"].tolist()
        assert atoms.arrays["mcg1_cluster"].tolist() == [-1] * 368 + mcg["mcg1_cluster"].tolist()
        assert atoms.info["chillplus_codes"] == ("0:liquid,1:hexagonal_ice,2:cubic_ice,3:interfacial_ice,"
                                                 "4:clathrate,5:interfacial_clathrate")
        # without --pdb-columns the B-factor carries the class
        assert beta == labels.tolist() + [-1.0] * 64
        assert occupancy[368:] == mcg["mcg1_cluster"].tolist()
        assert links_beta == [-1.0] * 368 + mcg["links"].tolist()
    text = pdb.read_text()
    assert "REMARK   1 ZEL LABELS: OCCUPANCY = CAGES, B-FACTOR = CHILLPLUS" in text
    assert "REMARK   2 CHILLPLUS 5 = INTERFACIAL CLATHRATE" in text


def test_viewer_files_without_the_new_options_are_unchanged(heated, tmp_path, capsys):
    path, _, _ = heated
    plain, labelled = tmp_path / "plain", tmp_path / "labelled"
    for folder, extra in ((plain, []), (labelled, ["--labels", "chillplus", "--pdb-columns", "cages,f4"])):
        folder.mkdir()
        assert main([str(path), "--frames", "0:2", "--xyz", str(folder / "a.xyz"), "--pdb", str(folder / "a.pdb"),
                     *extra]) == 0
    capsys.readouterr()
    assert (plain / "a.pdb").read_text() == (labelled / "a.pdb").read_text()
    # the XYZ lines gain the class column only
    for before, after in zip((plain / "a.xyz").read_text().splitlines(),
                             (labelled / "a.xyz").read_text().splitlines(), strict=True):
        if before.startswith("Lattice="):
            assert after.startswith(before.split(" frame=")[0] + ":chillplus:I:1 chillplus_codes=")
        elif " " in before:
            assert after.rsplit(" ", 1)[0] == before and after.rsplit(" ", 1)[1] in "-1 0 1 2 3 4 5".split()
        else:
            assert after == before


def tilted_copy(path: Path, out: Path) -> None:
    """The trajectory in the same lattice with c tilted by a: every box line rewritten."""
    lines = path.read_text().splitlines()
    for k, line in enumerate(lines):
        parts = line.split()
        if len(parts) == 3 and all(re.fullmatch(r"-?\d+\.\d+", value) for value in parts):
            lx, ly, lz = map(float, parts)
            # GROMACS order: v1x v2y v3z v1y v1z v2x v2z v3x v3y
            lines[k] = "".join(f"{v:10.5f}" for v in (lx, ly, lz, 0, 0, 0, 0, lx, 0))
    out.write_text("\n".join(lines) + "\n")


def test_a_triclinic_trajectory_gets_the_columns_of_its_box(heated, tmp_path, capsys):
    path, _, _ = heated
    tilted = tmp_path / "tilted.gro"
    tilted_copy(path, tilted)
    for name, source in (("box", path), ("tri", tilted)):
        assert main([str(source), "--labels", "chillplus", "--mcg", "--threads", "2", "--table",
                     str(tmp_path / f"{name}.csv"), "--xyz", str(tmp_path / f"{name}.xyz")]) == 0
    capsys.readouterr()
    box_rows, tri_rows = read_csv(tmp_path / "box.csv"), read_csv(tmp_path / "tri.csv")
    assert [row["box_beta_deg"] for row in tri_rows] == ["45.0"] * len(AMPLITUDES)
    assert [{key: row[key] for key in STRUCTURE_COLUMNS} for row in tri_rows] == \
        [{key: row[key] for key in STRUCTURE_COLUMNS} for row in box_rows]
    columns = [[line.split()[-3:] for line in (tmp_path / f"{name}.xyz").read_text().splitlines()
                if line.startswith(("O ", "C "))] for name in ("box", "tri")]
    assert columns[0] == columns[1]


def test_an_xtc_trajectory_with_its_topology_gets_the_columns_of_the_gro(heated, tmp_path, capsys):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.coordinates.memory import MemoryReader

    path, frames, _ = heated
    xtc = tmp_path / "heated.xtc"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        universe = mda.Universe(str(path))  # the first frame of a .gro file
        coordinates = np.stack([frame["positions"] for frame in frames]) * 10.0  # nm -> A
        universe.load_new(coordinates.astype(np.float32), format=MemoryReader, dt=2.0,
                          dimensions=[24.0, 24.0, 24.0, 90.0, 90.0, 90.0])
        with mda.Writer(str(xtc), universe.atoms.n_atoms) as writer:
            for _ in universe.trajectory:
                writer.write(universe.atoms)
    for name, source in (("gro", [str(path)]), ("xtc", [str(xtc), "--topology", str(path)])):
        assert main([*source, "--labels", "chillplus", "--mcg", "--threads", "2", "--table",
                     str(tmp_path / f"{name}.csv")]) == 0
    capsys.readouterr()
    rows = {name: read_csv(tmp_path / f"{name}.csv") for name in ("gro", "xtc")}
    assert [{key: row[key] for key in STRUCTURE_COLUMNS} for row in rows["xtc"]] == \
        [{key: row[key] for key in STRUCTURE_COLUMNS} for row in rows["gro"]]


def test_the_closing_line_and_the_frame_lines(heated, tmp_path, capsys):
    path, _, expected = heated

    def closing(*extra: str) -> tuple[str, list[str]]:
        assert main([str(path), "--threads", "2", *extra]) == 0
        captured = capsys.readouterr()
        return captured.err.strip().splitlines()[-1], captured.out.splitlines()

    plain, plain_lines = closing()
    labelled, lines = closing("--labels", "chillplus", "--mcg")
    timing = re.compile(r"in [\d.]+ s \([\d.]+ frames/s")
    assert timing.sub("", labelled) == timing.sub("", plain)
    assert plain.startswith(f"{len(AMPLITUDES)} frames in ") and "mean cages per frame" in plain
    for before, after, entry in zip(plain_lines, lines, expected, strict=True):
        labels, clusters = entry["published"]
        counts = np.bincount(labels, minlength=6)
        assert after == (f"{before} chillplus liquid {counts[0]} ice {counts[1:4].sum()} hydrate "
                         f"{counts[4:].sum()} largest hydrate {clusters['largest_hydrate']} ice "
                         f"{clusters['largest_ice']} mcg1 {entry['mcg']['largest_mcg1']} "
                         f"mcg3 {entry['mcg']['largest_mcg3']}")


def test_the_example_figures_read_the_command_s_files(heated, tmp_path, capsys):
    pytest.importorskip("matplotlib")
    pytest.importorskip("pandas")
    path, _, _ = heated
    table, xyz = tmp_path / "series.csv", tmp_path / "labels.xyz"
    assert main([str(path), "--labels", "chillplus", "--mcg", "--table", str(table), "--xyz", str(xyz)]) == 0
    capsys.readouterr()
    for script, source in (("preview_chillplus.py", xyz), ("plot_mcg_series.py", table)):
        picture = tmp_path / f"{script}.png"
        subprocess.run([sys.executable, str(ROOT / "examples" / script), str(source), str(picture)], check=True,
                       timeout=300, capture_output=True)
        assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # without the columns they draw, the scripts say which option writes them
    plain = tmp_path / "plain.csv"
    assert main([str(path), "--table", str(plain)]) == 0
    capsys.readouterr()
    refused = subprocess.run([sys.executable, str(ROOT / "examples" / "plot_mcg_series.py"), str(plain),
                              str(tmp_path / "no.png")], capture_output=True, text=True, timeout=300)
    assert refused.returncode != 0 and "write it with --mcg" in refused.stderr


def test_the_mcg_example_draws_cage_types_only_on_a_table_with_tracks(heated, tmp_path, capsys):
    pytest.importorskip("matplotlib")
    pandas = pytest.importorskip("pandas")
    import importlib.util

    path, _, _ = heated
    table = tmp_path / "series.csv"
    assert main([str(path), "--mcg", "--tracks", str(tmp_path / "tracks.csv"), "--table", str(table)]) == 0
    capsys.readouterr()
    frame = pandas.read_csv(table)
    assert frame["cages_died"].sum() > 0  # the heated crystal loses cages: the tracking columns are not 0
    spec = importlib.util.spec_from_file_location("example_plot_mcg_series", ROOT / "examples" / "plot_mcg_series.py")
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    from zelcore.outputs.figures import type_label

    figure = example.make_figure(frame, "heated")
    top = figure.axes[0]
    types = [column[len("cages_"):] for column in frame
             if column.startswith("cages_") and f"filled_{column[len('cages_'):]}" in frame]
    labels = [text.get_text() for text in figure.legends[0].get_texts()]
    assert sorted(labels) == sorted([type_label(name) for name in types] + ["all cages"])
    everything = next(line for line in top.lines if line.get_linestyle() == "--")
    np.testing.assert_array_equal(everything.get_ydata(), frame[[f"cages_{name}" for name in types]].sum(axis=1))


def test_a_single_frame_summary_names_the_classes_and_the_guest_clusters(capsys):
    assert main([str(BUNDLED), "--labels", "chillplus", "--chillplus-rules", "ovito", "--mcg"]) == 0
    out = capsys.readouterr().out
    assert ("CHILL+ ovito      liquid 0, hexagonal ice 0, cubic ice 0, interfacial ice 0, clathrate 368, "
            "interfacial clathrate 0") in out
    assert "largest clusters  hydrate-like 368 waters, ice-like 0 waters" in out
    assert re.search(r"MCG               largest MCG-1 64 and MCG-3 64 of 64 guests; \d+ linked pairs", out)


@pytest.mark.parametrize(
    "arguments,code,message",
    [
        (["--chillplus-rules", "ovito"], 1, "--chillplus-rules needs --labels chillplus"),
        (["--pdb", "x.pdb", "--pdb-columns", "cages,chillplus"], 1, "--pdb-columns chillplus needs --labels chillplus"),
        (["--pdb", "x.pdb", "--labels", "chillplus", "--pdb-columns", "mcg_links,chillplus"], 1,
         "--pdb-columns mcg_links needs --mcg"),
        (["--labels", "chill"], 2, "invalid choice: 'chill'"),
        (["--labels", "chillplus", "--chillplus-rules", "paper"], 2, "invalid choice: 'paper'"),
        (["--pdb", "x.pdb", "--pdb-columns", "chillplus"], 2,
         "expected two of cages, cluster, f4, enclathrated, chillplus, mcg_links, mcg1_cluster"),
    ],
)
def test_bad_arguments_are_refused_before_the_analysis(arguments, code, message, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    try:
        returned = main([str(BUNDLED), *arguments])
    except SystemExit as stop:  # argparse's own refusals
        returned = stop.code
    captured = capsys.readouterr()
    assert (returned, message in captured.err) == (code, True), captured.err
    assert "waters" not in captured.out and not (tmp_path / "x.pdb").exists()
