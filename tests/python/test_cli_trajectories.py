"""Trajectories through `zel-analyze` and the zelcore readers: every frame of
plain and compressed files, broken files that keep what was read, mistakes
in selections, units and options named, records, the time-series table and
plot, MDAnalysis inputs, threads and Ctrl-C.

The trajectory is a melting series of the sI methane hydrate (2x2x2 cells,
368 waters, 64 CH4): nine frames with growing thermal noise, from every cage
intact to none, each titled with its time as GROMACS writes it.
"""

from __future__ import annotations

import bz2
import fcntl
import gzip
import json
import lzma
import os
import pty
import re
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import zlib
from pathlib import Path

import numpy as np
import pytest

import zelcore
from support.hydrate_frames import build_frame, write_gro
from zelcore import cli
from zelcore.readers.gro import iter_gro_frames

ROOT = Path(__file__).resolve().parents[2]
BUNDLED = ROOT / "data" / "sI_2x2x2_methane.gro"
FRAMES = 9
ATOM_LINES = 368 * 3 + 64


def run_cli(*args, env=None, cwd=ROOT, timeout=300):
    return subprocess.run([sys.executable, "-m", "zelcore", "analyze", *map(str, args)], capture_output=True,
                          text=True, cwd=cwd, env=env, timeout=timeout)


def jsonl(path):
    return [json.loads(line) for line in Path(path).read_text().splitlines()]


def gro_text(frame, title):
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "frame.gro"
        write_gro(path, frame, title=title)
        return path.read_text()


@pytest.fixture(scope="module")
def series(tmp_path_factory):
    """The melting series as one .gro file, its frames as the reader gives
    them, and their results with default options."""
    folder = tmp_path_factory.mktemp("series")
    texts = [gro_text(build_frame("sI", (2, 2, 2), seed=k, jitter=0.005 * k, guests="all").frame,
                      f"sI methane hydrate t= {10.0 * k:.5f} step= {5000 * k}") for k in range(FRAMES)]
    path = folder / "melting.gro"
    path.write_text("".join(texts))
    items = list(iter_gro_frames(path))
    results = [zelcore.analyze(item.frame) for item in items]
    return {"path": path, "texts": texts, "items": items, "results": results,
            "plain": [json.loads(json.dumps(r.to_dict())) for r in results]}


def test_the_series_melts(series):
    cages = [len(r["cages"]) for r in series["results"]]
    assert cages[0] == 64 and cages[-1] == 0 and cages == sorted(cages, reverse=True)
    assert [item.time for item in series["items"]] == [10.0 * k for k in range(FRAMES)]


# --------------------------------------------------------------------------
# Every frame, plain or compressed, without MDAnalysis


@pytest.fixture
def without_mdanalysis(tmp_path):
    blocked = tmp_path / "blocked" / "MDAnalysis"
    blocked.mkdir(parents=True)
    (blocked / "__init__.py").write_text("raise ImportError('MDAnalysis is not installed here')\n")
    return {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(blocked.parent),
                                                                       os.environ.get("PYTHONPATH")]))}


@pytest.mark.parametrize("suffix, opener", [(".gro", open), (".gro.gz", gzip.open), (".gro.bz2", bz2.open),
                                            (".gro.xz", lzma.open)])
def test_every_frame_of_plain_and_compressed_gro(series, tmp_path, without_mdanalysis, suffix, opener):
    path = tmp_path / f"melting{suffix}"
    with opener(path, "wt") as handle:
        handle.write("".join(series["texts"]))
    out = tmp_path / "frames.jsonl"
    completed = run_cli(path, "--json", out, env=without_mdanalysis)  # no --frames: every frame
    assert completed.returncode == 0, completed.stderr
    records = jsonl(out)
    assert [r["frame"] for r in records] == list(range(FRAMES))
    assert [r["time"] for r in records] == [10.0 * k for k in range(FRAMES)]
    assert [r["result"] for r in records] == series["plain"]
    assert completed.stderr.startswith(f"{FRAMES} frames in ") and "1 thread)" in completed.stderr


# --------------------------------------------------------------------------
# Broken files: an error that names the file and the line, and every frame
# before the break written, in order, whatever the thread count


def truncated(series, path, compress=False):
    """Three whole frames, then the fourth cut off after 100 atoms."""
    text = "".join(series["texts"][:3]) + "".join(series["texts"][3].splitlines(True)[:102])
    path.write_bytes(gzip.compress(text.encode()) if compress else text.encode())
    return 3


def cut_gzip(series, path):
    """The gzip stream cut at two thirds: the whole frames inside it are kept."""
    data = gzip.compress("".join(series["texts"]).encode())
    path.write_bytes(data[: len(data) * 2 // 3])
    readable = zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(path.read_bytes())
    kept = readable.count(b"\n") // (ATOM_LINES + 3)
    assert 0 < kept < FRAMES
    return kept


def misnamed(series, path):
    """A plain .gro file under a compressed name."""
    path.write_text("".join(series["texts"]))
    return 0


TRUNCATED_AT = rf"line {3 * (ATOM_LINES + 3) + 2 + 100 + 1}: file ends after 100 of {ATOM_LINES} atoms"
BROKEN = {  # name: (maker, pattern of the error after the file name)
    "truncated.gro": (truncated, TRUNCATED_AT),
    "truncated.gro.gz": (lambda s, p: truncated(s, p, compress=True), TRUNCATED_AT),
    "cut.gro.gz": (cut_gzip, r"line \d+: the compressed stream breaks off"),
    "plain.gro.gz": (misnamed, "line 1: not a gzip file"),
    "plain.gro.bz2": (misnamed, "line 1: the file cannot be read or decompressed"),
}


@pytest.mark.parametrize("threads", ["1", "2"])
@pytest.mark.parametrize("name", sorted(BROKEN))
def test_broken_files_keep_the_frames_before_the_break(series, tmp_path, name, threads):
    make, message = BROKEN[name]
    path = tmp_path / name
    kept = make(series, path)
    out, table = tmp_path / "frames.jsonl", tmp_path / "series.csv"
    completed = run_cli(path, "--threads", threads, "--json", out, "--table", table)
    assert completed.returncode == 1
    assert re.search(f"zel-analyze: error: {re.escape(str(path))}, {message}", completed.stderr), completed.stderr
    assert "Traceback" not in completed.stderr
    records = jsonl(out) if kept else []
    assert kept or not out.exists()  # nothing to write: no file
    assert [r["frame"] for r in records] == list(range(kept))
    assert [r["result"] for r in records] == series["plain"][:kept]
    if kept:
        assert len(table.read_text().splitlines()) == 1 + kept
        assert f"the {kept} frames analysed before this are written" in completed.stderr


# --------------------------------------------------------------------------
# Selections and units that would give an empty or wrong analysis


def edited(text, keep=lambda line: True, scale=1.0):
    """A one-frame .gro text with atom lines filtered and coordinates scaled."""
    lines = text.splitlines()
    atoms = [line for line in lines[2:-1] if keep(line)]
    if scale != 1.0:
        atoms = [line[:20] + "".join(f"{float(line[20 + 8 * k:28 + 8 * k]) * scale:8.3f}" for k in range(3))
                 for line in atoms]
        box = "".join(f"{float(v) * scale:10.5f}" for v in lines[-1].split())
    else:
        box = lines[-1]
    return "\n".join([lines[0], f"{len(atoms):5d}", *atoms, box]) + "\n"


BUNDLED_TEXT = BUNDLED.read_text()
PRESENT = "residue names present: SOL x368, CH4 x64"

MISTAKES = {
    "no water": (edited(BUNDLED_TEXT, keep=lambda line: "CH4" in line), [], 1,
                 "no water found; residue names present: CH4 x64"),
    "waters by another name": (BUNDLED_TEXT, ["--water-resnames", "WAT"], 1,
                               f"no water found; {PRESENT}; water residue names looked for: WAT"),
    "no such guest": (BUNDLED_TEXT, ["--guest-resnames", "MET"], 0, f"no residue named MET for the guests; {PRESENT}"),
    "missing hydrogen": (edited(BUNDLED_TEXT, keep=lambda line: not line.startswith("    7SOL    HW2")), [], 0,
                         "1 of 368 waters have fewer hydrogens than the others (HW1, HW2): SOL7 lacks HW2"),
    "Angstrom": (edited(BUNDLED_TEXT, scale=10.0), [], 0,
                 "coordinates look like Angstrom, not nm: the median O-H length is 0.957"),
}


@pytest.mark.parametrize("case", sorted(MISTAKES))
def test_selection_and_unit_mistakes_are_named(tmp_path, case):
    text, args, code, message = MISTAKES[case]
    path = tmp_path / "frame.gro"
    path.write_text(text)
    completed = run_cli(path, *args)
    assert completed.returncode == code, completed.stderr
    assert message in completed.stderr


def test_a_water_without_its_hydrogen_loses_cages(tmp_path):
    path = tmp_path / "frame.gro"
    path.write_text(MISTAKES["missing hydrogen"][0])
    with pytest.warns(zelcore.InputWarning, match="SOL7 lacks HW2"):
        frame = zelcore.read_gro(path)
    assert len(zelcore.analyze(frame)["cages"]) < 64  # what the warning is for


# --------------------------------------------------------------------------
# Options


@pytest.fixture(scope="module")
def small_box(tmp_path_factory):
    """One sI cell: a 1.2 nm box, so a 0.6 nm cutoff reaches half of it."""
    path = tmp_path_factory.mktemp("small") / "sI_cell.gro"
    write_gro(path, build_frame("sI", (1, 1, 1)).frame)
    return path


@pytest.mark.parametrize(
    "options, code, message",
    [
        ('{"bondmode": "oo"}', 0, "warning: unknown option 'bondmode' is ignored; did you mean 'bond_mode'?"),
        ('{"max_faces": 12.5}', 1, "error: option 'max_faces' must be an integer, got float 12.5"),
        ('{"ring_sizes": "456"}', 1, "error: option 'ring_sizes' must be a list of integers, got str '456'"),
        ('{"compute_f3": "no"}', 1, "error: option 'compute_f3' must be true or false"),
        ('{"threads": 0}', 1, "error: option 'threads' must be a positive integer"),
        ('{"cage_search": "fast"}', 1,
         'error: option \'cage_search\' must be "complete" or "bounded", got str \'fast\''),
        ('{"complete_max_states_per_seed": 0}', 1,
         "error: option 'complete_max_states_per_seed' must be a positive integer, got int 0"),
        ("nofile.json", 1, "error: --options: file not found: nofile.json"),
        ('{"oo_cutoff_nm": 0.6, "bond_mode": "oo", "cage_enabled": false}', 0,
         "warning: oo_cutoff_nm 0.6 nm is at least half the shortest periodic box length (1.2 nm)"),
    ],
)
def test_option_mistakes_are_named(small_box, options, code, message):
    completed = run_cli(small_box, "--options", options)
    assert completed.returncode == code, completed.stderr
    assert f"zel-analyze: {message}" in completed.stderr


def test_the_api_warns_of_an_unknown_option():
    frame = zelcore.read_gro(BUNDLED)
    with pytest.warns(zelcore.InputWarning, match="'ring_size' is ignored; did you mean 'ring_sizes'"):
        result = zelcore.analyze(frame, {"ring_size": [6], "cage_enabled": False})
    assert {ring["size"] for ring in result["rings"]} == {5, 6}  # the default, as the warning says


# --------------------------------------------------------------------------
# Frames and threads


@pytest.mark.parametrize(
    "args, code, message",
    [
        (["--frames", "100"], 1, "error: --frames 100 selects no frame: {path} has 9 frames"),
        (["--frames", "20:30"], 1, "error: --frames 20:30 selects no frame: {path} has 9 frames"),
        (["--threads", "0"], 2, "--threads: expected a positive integer, got '0'"),
        (["--threads", "-3"], 2, "--threads: expected a positive integer, got '-3'"),
        (["--threads", "1.5"], 2, "--threads: expected a positive integer, got '1.5'"),
    ],
)
def test_frame_and_thread_arguments_that_select_nothing(series, args, code, message):
    completed = run_cli(series["path"], *args)
    assert completed.returncode == code
    assert message.format(path=series["path"]) in completed.stderr


def test_threads_go_to_the_frames_or_into_the_one_frame(series, tmp_path, monkeypatch, capsys):
    import threading

    from zelcore import _native

    calls = []
    analyze = _native.analyze

    def recording(frame, options):
        calls.append((threading.current_thread() is threading.main_thread(), options["threads"]))
        return analyze(frame, options)

    monkeypatch.setattr(_native, "analyze", recording)
    outputs = {}
    for threads in ("1", "2"):
        outputs[threads] = tmp_path / f"threads{threads}.jsonl"
        assert cli.main(["analyze", str(series["path"]), "--threads", threads, "--json", str(outputs[threads])]) == 0
    assert calls[:FRAMES] == [(True, 1)] * FRAMES and calls[FRAMES:] == [(False, 1)] * FRAMES
    assert outputs["1"].read_bytes() == outputs["2"].read_bytes()
    assert "9 frames in" in capsys.readouterr().err

    calls.clear()
    assert cli.main(["analyze", str(BUNDLED), "--threads", "2"]) == 0
    assert calls == [(True, 2)]


def test_the_progress_bar_knows_the_total(series):
    """On a terminal the bar counts frames against the file's frame count."""
    pytest.importorskip("tqdm")
    main, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))  # a terminal of 100 columns
    process = subprocess.Popen([sys.executable, "-m", "zelcore", "analyze", str(series["path"]), "--frames", "::2"],
                               stdout=subprocess.DEVNULL, stderr=terminal, cwd=ROOT)
    os.close(terminal)
    shown = b""
    while True:
        try:
            chunk = os.read(main, 4096)
        except OSError:  # the terminal closes with the process
            break
        if not chunk:
            break
        shown += chunk
    os.close(main)
    assert process.wait(timeout=300) == 0
    assert b"5/5" in shown


# --------------------------------------------------------------------------
# Records, table, plot, closing line


def test_records_table_and_closing_line(series, tmp_path):
    out, summaries, table = tmp_path / "full.jsonl", tmp_path / "summary.jsonl", tmp_path / "series.csv"
    options = '{"compute_f3": true}'
    completed = run_cli(series["path"], "--json", out, "--json-summary", summaries, "--table", table,
                        "--options", options)
    assert completed.returncode == 0, completed.stderr
    records, short = jsonl(out), jsonl(summaries)
    for k, (record, brief) in enumerate(zip(records, short, strict=True)):
        assert {key: record[key] for key in ("frame", "time", "source", "box", "options")} == {
            "frame": k, "time": 10.0 * k, "source": str(series["path"]), "box": [2.4, 2.4, 2.4],
            "options": {"compute_f3": True}}
        assert {key: brief[key] for key in record if key != "result"} == {
            key: record[key] for key in record if key != "result"}
        assert brief["summary"] == json.loads(json.dumps(zelcore.summarize(series["results"][k],
                                                                           series["items"][k].frame)))
    assert len(records) == FRAMES and len(out.read_bytes()) > 10 * len(summaries.read_bytes())

    lines = table.read_text().splitlines()
    header, rows = lines[0].split(","), [dict(zip(lines[0].split(","), line.split(","))) for line in lines[1:]]
    assert header[:7] == ["frame", "time_ps", "box_x_nm", "box_y_nm", "box_z_nm", "waters", "guests"]
    assert {"rings_5", "rings_6", "cages_512", "filled_512", "empty_512", "cages_51262", "guests_enclathrated",
            "f3_mean", "f3_valid", "f4_mean", "f4_valid", "warnings", "cage_search_complete"} <= set(header)
    for k, (row, result) in enumerate(zip(rows, series["results"], strict=True)):
        s = zelcore.summarize(result, series["items"][k].frame)
        assert int(row["cages_512"]) == s["cages"].get("512", {"count": 0})["count"]
        assert int(row["cages_51262"]) == s["cages"].get("51262", {"count": 0})["count"]
        assert int(row["guests_enclathrated"]) == len({g for c in result["cages"] for g in c["guest_indices"]})
        assert float(row["f4_mean"]) == result["f3f4"]["f4_mean"] and int(row["f3_valid"]) == s["f3_valid"]
        assert float(row["time_ps"]) == 10.0 * k and int(row["guests"]) == 64

    counts = [len(r["cages"]) for r in series["results"]]
    f4 = [r["f3f4"]["f4_mean"] for r in series["results"]]
    closing = completed.stderr.strip().splitlines()[-1]
    assert closing.startswith("9 frames in ") and "; t = 0 to 80 ps; mean cages per frame: 512 " in closing
    assert f"mean F4 {sum(f4) / FRAMES:.4f}" in closing and sum(counts) > 0


def test_parquet_table_and_series_plot(series, tmp_path):
    pandas = pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    pytest.importorskip("matplotlib")
    csv, parquet, plot = tmp_path / "series.csv", tmp_path / "series.parquet", tmp_path / "series.png"
    assert run_cli(series["path"], "--table", csv).returncode == 0
    completed = run_cli(series["path"], "--table", parquet, "--plot", plot)
    assert completed.returncode == 0, completed.stderr
    pandas.testing.assert_frame_equal(pandas.read_parquet(parquet), pandas.read_csv(csv), check_dtype=False)
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("flag", ["--json", "--json-summary", "--table", "--plot"])
def test_outputs_in_missing_folders_fail_before_the_analysis(series, tmp_path, flag):
    completed = run_cli(series["path"], flag, tmp_path / "missing" / "out")
    assert completed.returncode == 1 and completed.stdout == ""
    assert f"zel-analyze: error: {flag} {tmp_path / 'missing' / 'out'}: folder" in completed.stderr


# --------------------------------------------------------------------------
# The summary says what it counts


def test_summary_names_bonds_hidden_types_and_coverage():
    bundled = zelcore.read_gro(BUNDLED)
    oo = zelcore.format_summary(zelcore.analyze(bundled, {"bond_mode": "oo"}), bundled)
    assert "\nbonds             736 (oo graph)\n" in oo and "hydrogen" not in oo
    options = {"cage_report_types": "512"}
    hidden = zelcore.format_summary(zelcore.analyze(bundled, options), bundled, options=options)
    assert "only types 512 are reported (cage_report_types); cages of other types are left out" in hidden

    slab = build_frame("sI", (2, 2, 2), periodic=False, guests="all").frame  # open surfaces
    text = zelcore.format_summary(zelcore.analyze(slab), slab)
    assert " over 367 of 368 waters (the other 1 has fewer than two bonded neighbours)\nF4 mean " in text
    off = zelcore.format_summary(zelcore.analyze(slab, {"compute_f4": False}), slab, options={"compute_f4": False})
    assert "F4 mean           n/a over 0 of 368 waters (compute_f4 is off)" in off


def test_a_search_that_ends_at_its_limits_without_cages_gets_a_hint(tmp_path):
    ice = build_frame("Ih", (2, 2, 2)).frame
    options = {"cage_search": "bounded", "max_states_per_seed": 200}  # the limits are the bounded search's
    text = zelcore.format_summary(zelcore.analyze(ice, options), ice)
    assert "  - Cage search reached max_states_per_seed=200" in text
    assert '  hint: no cage was found and the cage search hit its limits: restrict cage_target_types (for example ' \
           'to "I")' in text
    path = tmp_path / "ice.gro"
    path.write_text(gro_text(ice, "ice t= 0") + gro_text(ice, "ice t= 5"))
    completed = run_cli(path, "--options", json.dumps(options))
    assert completed.returncode == 0
    assert "zel-analyze: hint: in 2 of 2 frames no cage was found" in completed.stderr
    assert "zel-analyze: cage search incomplete in 2 of 2 frames" in completed.stderr.splitlines()


def test_frame_plots_name_file_and_time_and_say_no_cages(series, tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure

    from zelcore.outputs.plots import frame_title, plot_cage_centers, plot_f4_histogram

    saved = []
    monkeypatch.setattr(Figure, "savefig", lambda figure, path, **kw: saved.append(figure))
    last = series["items"][-1]
    title = frame_title(str(series["path"]), last.time)
    plot_cage_centers(series["results"][-1], tmp_path / "c.png", box=last.frame["box"], title=title)
    plot_f4_histogram(series["results"][-1], tmp_path / "h.png", title=title)
    titles = [figure.axes[0].get_title() for figure in saved]
    f4_count = series["results"][-1]["f3f4"]["f4_valid"]
    assert titles == ["cage centers: melting.gro, t = 80 ps", f"F4 of {f4_count} waters: melting.gro, t = 80 ps"]
    assert [t.get_text() for t in saved[0].axes[0].texts] == ["no cages"]


# --------------------------------------------------------------------------
# Trajectories through MDAnalysis


@pytest.fixture(scope="module")
def trajectories(series, tmp_path_factory):
    """The series as .xtc and .dcd, written by MDAnalysis, with the first
    frame as the topology."""
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.coordinates.memory import MemoryReader

    folder = tmp_path_factory.mktemp("mda")
    topology = folder / "conf.gro"
    topology.write_text(series["texts"][0])
    universe = mda.Universe(str(topology))
    coordinates = np.stack([item.frame["positions"] for item in series["items"]]) * 10.0  # nm -> A
    universe.load_new(coordinates.astype(np.float32), format=MemoryReader, dt=10.0,
                      dimensions=[24.0, 24.0, 24.0, 90.0, 90.0, 90.0])
    paths = {}
    for suffix in (".xtc", ".dcd"):
        paths[suffix] = folder / f"melting{suffix}"
        extra = {"dt": 10.0} if suffix == ".dcd" else {}  # an .xtc stores each frame's time, a .dcd the step
        with mda.Writer(str(paths[suffix]), universe.atoms.n_atoms, **extra) as writer:
            for _ in universe.trajectory:
                writer.write(universe.atoms)
    return topology, paths


@pytest.mark.parametrize("suffix", [".xtc", ".dcd"])
def test_trajectory_with_topology_matches_the_gro_series(series, trajectories, tmp_path, suffix):
    topology, paths = trajectories
    out = tmp_path / "frames.jsonl"
    completed = run_cli(paths[suffix], "--topology", topology, "--threads", "2", "--json", out)
    assert completed.returncode == 0, completed.stderr
    records = jsonl(out)
    assert [r["frame"] for r in records] == list(range(FRAMES))
    assert [r["time"] for r in records] == pytest.approx([10.0 * k for k in range(FRAMES)], abs=1e-3)
    assert [r["box"] for r in records] == [pytest.approx([2.4, 2.4, 2.4])] * FRAMES
    assert [len(r["result"]["cages"]) for r in records] == [len(r["cages"]) for r in series["results"]]
    assert [r["result"]["f3f4"]["f4_mean"] for r in records] == pytest.approx(
        [r["f3f4"]["f4_mean"] for r in series["results"]], abs=1e-4)


def test_trajectory_inputs_that_cannot_be_read_say_why(trajectories, tmp_path):
    topology, paths = trajectories
    missing = run_cli(tmp_path / "missing.xtc", "--topology", topology)
    assert missing.returncode == 1 and f"No such file: {tmp_path / 'missing.xtc'}" in missing.stderr
    assert "Exception ignored" not in missing.stderr and "Traceback" not in missing.stderr
    alone = run_cli(paths[".xtc"])
    assert alone.returncode == 1 and "holds coordinates only" in alone.stderr and "pass --topology" in alone.stderr
    garbage = tmp_path / "garbage.xtc"
    garbage.write_text("not an xtc file\n")
    broken = run_cli(garbage, "--topology", topology)
    assert broken.returncode == 1 and "Exception ignored" not in broken.stderr and "Traceback" not in broken.stderr


def test_dask_example_takes_a_trajectory_with_topology(series, trajectories):
    import importlib.util

    topology, paths = trajectories
    spec = importlib.util.spec_from_file_location("example_dask_cluster", ROOT / "examples" / "dask_cluster.py")
    assert spec is not None and spec.loader is not None
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    frames = example.load_frames(str(paths[".xtc"]), str(topology), "::4")
    assert len(frames) == 3 and frames[0]["waters"] == series["items"][0].frame["waters"]
    np.testing.assert_allclose(frames[2]["positions"], series["items"][8].frame["positions"], atol=6e-4)


# --------------------------------------------------------------------------
# Ctrl-C (the native call checks for signals while it works)

# 368 waters bonded out to 0.5 nm: about 58,000 rings, minutes of cage search.
LONG_OPTIONS = {"oo_cutoff_nm": 0.5, "bond_mode": "oo"}
INTERRUPTED_CALL = """
import signal, sys, threading, time
import zelcore
frame = zelcore.read_gro(sys.argv[1])
threading.Timer(0.5, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT)).start()
started = time.perf_counter()
try:
    zelcore.analyze(frame, {options})
except KeyboardInterrupt:
    print(f"KeyboardInterrupt after {{time.perf_counter() - started:.2f}} s")
# The interrupted call leaves nothing behind: the next one is whole.
print(len(zelcore.analyze(frame, {{"threads": {threads}}})["cages"]))
"""


@pytest.mark.interrupt
@pytest.mark.parametrize("threads", [1, 2])
def test_a_long_call_stops_on_sigint(threads):
    # With 2 threads the cage search runs on a thread of its own while the
    # calling thread builds the rings' dicts and then waits for it: the wait
    # is where the signal must be seen.
    options = {**LONG_OPTIONS, "threads": threads}
    try:
        completed = subprocess.run(
            [sys.executable, "-c", INTERRUPTED_CALL.format(options=options, threads=threads), BUNDLED],
            capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("SIGINT did not stop the call within 30 s")
    assert completed.stdout.startswith("KeyboardInterrupt after "), completed.stderr
    assert float(completed.stdout.split()[2]) < 0.5 + 5.0
    assert completed.stdout.splitlines()[1] == "64", completed.stderr


@pytest.mark.interrupt
@pytest.mark.parametrize("threads", ["1", "2"])
def test_ctrl_c_ends_the_cli_with_130_and_keeps_the_frames(tmp_path, threads):
    """Two quick frames, then the long one: SIGINT during the long frame."""
    rng = np.random.default_rng(1)
    grid = np.array([[i, j, k] for i in range(2) for j in range(2) for k in range(2)], dtype=float) * 1.2 + 0.3
    sparse = {"positions": np.concatenate([[o, o + [0.0957, 0, 0], o + [0, 0.0957, 0]] for o in grid]),
              "waters": [{"oxygen": 3 * w, "hydrogens": [3 * w + 1, 3 * w + 2]} for w in range(8)],
              "box": [2.4, 2.4, 2.4]}
    sparse["positions"] = sparse["positions"] + rng.normal(0, 0.001, size=sparse["positions"].shape)
    path = tmp_path / "mixed.gro"
    path.write_text(gro_text(sparse, "sparse t= 0") + gro_text(sparse, "sparse t= 1") + BUNDLED_TEXT
                    + gro_text(sparse, "sparse t= 3"))
    out = tmp_path / "frames.jsonl"
    process = subprocess.Popen([sys.executable, "-m", "zelcore", "analyze", str(path), "--threads", threads,
                                "--json", str(out), "--options", json.dumps(LONG_OPTIONS)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=ROOT)
    deadline = time.monotonic() + 60
    while not (out.exists() and len(out.read_text().splitlines()) == 2) and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)  # well into the long frame
    process.send_signal(signal.SIGINT)
    try:
        _, stderr = process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        pytest.fail("SIGINT did not end the run within 30 s")
    assert process.returncode == 130, stderr
    assert [r["frame"] for r in jsonl(out)] == [0, 1]
    assert "zel-analyze: interrupted; the 2 frames analysed before this are written" in stderr
