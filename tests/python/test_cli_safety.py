"""Runs of `zel-analyze` that are cut short lose nothing: outputs checked
before the first frame, every streamed output whole after SIGTERM, SIGHUP,
Ctrl-C and SIGKILL, a failing frame keeping the frames before it, a second
run refused from files the first is writing, and options that would exhaust
memory refused before the run.

The runs read a series of hydrate frames with one dense frame in it that the
cage search chews on for minutes; the signal arrives while it does.
"""

from __future__ import annotations

import contextlib
import csv
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from support.cli_runs import ROOT, json_lines, read_only, start_cli, wait_for_lines, write_series
from zelcore.outputs.series import TableWriter, write_table

# the dense frame is slow in "oo" mode with the bounded cage search (the complete one ends it in milliseconds);
# the hydrate frames are the same
OO = '{"bond_mode": "oo", "cage_search": "bounded"}'


def run_cli(*args, timeout=120):
    return subprocess.run([sys.executable, "-m", "zelcore", "analyze", *map(str, args)], capture_output=True,
                          text=True, cwd=ROOT, timeout=timeout)


def csv_rows(path):
    with open(path, newline="") as handle:
        return list(csv.DictReader(handle))


@pytest.fixture(scope="module")
def series(tmp_path_factory):
    """4 hydrate frames, the dense frame, 1 hydrate frame."""
    return write_series(tmp_path_factory.mktemp("series") / "series.gro", 4)


@pytest.fixture(scope="module")
def fast_series(tmp_path_factory):
    return write_series(tmp_path_factory.mktemp("fast") / "fast.gro", 5, slow=False, fast_after=0)


@pytest.fixture
def read_only_folder(tmp_path):
    with read_only(tmp_path / "ro") as folder:
        yield folder


OUTPUTS = {  # option: (file name, extra arguments it needs)
    "--json": ("out.jsonl", ()),
    "--json-summary": ("summary.jsonl", ()),
    "--table": ("series.csv", ()),
    "--plot": ("series.png", ()),
    "--tracks": ("tracks.csv", ()),
    "--lifetimes": ("lifetimes.csv", ()),
    "--profile-table": ("profile.csv", ("--profile", "z")),
    "--xyz": ("atoms.xyz", ()),
    "--pdb": ("atoms.pdb", ()),
    "--centers": ("centres.xyz", ()),
    "--figures": ("figures", ()),
}


@pytest.mark.parametrize("option", sorted(OUTPUTS))
def test_an_unwritable_output_is_refused_before_the_first_frame(series, read_only_folder, option):
    name, extra = OUTPUTS[option]
    target = read_only_folder / name
    # The series opens with frames that take no time, then the dense frame: a run that started
    # analysing would not end within the timeout.
    result = run_cli(series, "--options", OO, option, target, *extra, timeout=60)
    assert result.returncode == 1, result.stderr
    assert f"{option} {target}" in result.stderr
    assert "frame 0" not in result.stdout
    assert "are written" not in result.stderr  # nothing claimed


def test_two_outputs_naming_one_file_are_refused(fast_series, tmp_path):
    result = run_cli(fast_series, "--json", tmp_path / "same", "--table", tmp_path / "same")
    assert result.returncode == 1
    assert f"--json and --table both name {tmp_path / 'same'}" in result.stderr
    assert not (tmp_path / "same").exists()


def run_outputs(folder: Path) -> list[str]:
    return ["--json", folder / "frames.jsonl", "--table", folder / "series.csv", "--tracks", folder / "tracks.csv",
            "--profile", "z", "--bins", "5", "--profile-table", folder / "profile.csv", "--xyz", folder / "atoms.xyz",
            "--plot", folder / "series.png", "--figures", folder / "figures", "--lifetimes", folder / "lifetimes.csv",
            "--centers", folder / "centres.xyz"]


def check_streamed_outputs(folder: Path, frames: int, table: str = "series.csv") -> None:
    """Every streamed output holds exactly the frames of the JSON Lines, whole."""
    assert [record["frame"] for record in json_lines(folder / "frames.jsonl")] == list(range(frames))
    assert [int(row["frame"]) for row in csv_rows(folder / table)] == list(range(frames))
    profile = csv_rows(folder / "profile.csv")
    assert [row["frame"] for row in profile if row["frame"] != "mean"] == [str(k) for k in range(frames)
                                                                           for _ in range(5)]
    assert (folder / "atoms.xyz").read_text().count("Properties=") == frames


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT])
def test_a_stopping_signal_completes_every_output(series, tmp_path, signum):
    process = start_cli(series, "--options", OO, *run_outputs(tmp_path))
    wait_for_lines(tmp_path / "frames.jsonl", 4, process)
    process.send_signal(signum)
    try:
        _, stderr = process.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        pytest.fail(f"{signal.Signals(signum).name} did not end the run within 60 s")
    assert process.returncode == 128 + signum, stderr
    check_streamed_outputs(tmp_path, 4)
    profile = csv_rows(tmp_path / "profile.csv")
    assert [row["frame"] for row in profile[-5:]] == ["mean"] * 5
    tracks = csv_rows(tmp_path / "tracks.csv")
    # the 64 cages of the steady hydrate live through all four frames, cut by the stop
    assert len(tracks) == 64 and {row["censored"] for row in tracks} == {"both"}
    assert (tmp_path / "series.png").read_bytes()[:4] == b"\x89PNG"
    figures = sorted(path.name for path in (tmp_path / "figures").iterdir())
    assert "cage_lifetimes.png" in figures and "cages_and_largest_cluster.png" in figures
    assert not [name for name in os.listdir(tmp_path) if name.endswith((".lock", ".part"))]
    assert (tmp_path / "lifetimes.csv").stat().st_size > 0
    centres = (tmp_path / "centres.xyz").read_text().splitlines()
    assert centres[0].strip() == "64" and sum(line.strip() == "64" for line in centres) == 4
    word = "interrupted" if signum == signal.SIGINT else f"stopped by {signal.Signals(signum).name}"
    assert f"zel-analyze: {word}; the 4 frames analysed before this are written to " in stderr
    for name in ("frames.jsonl", "series.csv", "tracks.csv", "series.png", "figures", "centres.xyz", "centres.pdb"):
        assert str(tmp_path / name) in stderr


def test_sigkill_leaves_every_streamed_output_whole(series, tmp_path):
    outputs = [str(tmp_path / "series.parquet") if str(item).endswith("series.csv") else item
               for item in run_outputs(tmp_path)]
    process = start_cli(series, "--options", OO, *outputs)
    wait_for_lines(tmp_path / "frames.jsonl", 4, process)
    process.kill()
    process.communicate()
    # Parquet is made at the end; until then its rows stream into a CSV beside it
    check_streamed_outputs(tmp_path, 4, table="series.parquet.partial.csv")
    assert not (tmp_path / "series.parquet").exists()
    assert csv_rows(tmp_path / "tracks.csv") == []  # no track had ended; the header is there
    assert (tmp_path / "tracks.csv").read_text().startswith("track_id,")


def test_a_second_run_on_the_same_file_is_refused_naming_the_first(series, tmp_path):
    first = start_cli(series, "--options", OO, "--json", tmp_path / "frames.jsonl", "--table", tmp_path / "t.csv")
    try:
        wait_for_lines(tmp_path / "frames.jsonl", 4, first)
        (tmp_path / "b.jsonl").write_text("an earlier run's records\n")
        second = run_cli(series, "--options", OO, "--json", tmp_path / "b.jsonl", "--table", tmp_path / "t.csv",
                         timeout=60)
        assert second.returncode == 1
        assert f"--table {tmp_path / 't.csv'} is being written by process {first.pid}" in second.stderr
        # refused before emptying any of its files
        assert (tmp_path / "b.jsonl").read_text() == "an earlier run's records\n"
    finally:
        first.send_signal(signal.SIGTERM)
        first.communicate(timeout=60)
    assert first.returncode == 128 + signal.SIGTERM
    assert [int(row["frame"]) for row in csv_rows(tmp_path / "t.csv")] == [0, 1, 2, 3]


def test_a_frame_that_cannot_be_read_keeps_the_frames_before(fast_series, tmp_path):
    text = Path(fast_series).read_text().splitlines(keepends=True)
    atoms = int(text[1])
    broken = tmp_path / "broken.gro"
    # frame 0 whole, then frame 1 cut inside its atoms
    broken.write_text("".join(text[: atoms + 3] + text[atoms + 3: atoms + 3 + 50]))
    result = run_cli(broken, "--json", tmp_path / "x.jsonl", "--table", tmp_path / "x.csv")
    assert result.returncode == 1
    assert [record["frame"] for record in json_lines(tmp_path / "x.jsonl")] == [0]
    assert [int(row["frame"]) for row in csv_rows(tmp_path / "x.csv")] == [0]
    assert f"the 1 frame analysed before this are written to {tmp_path / 'x.jsonl'}, {tmp_path / 'x.csv'}" \
        in result.stderr


def test_a_profile_that_cannot_fit_in_memory_is_refused_with_its_size(fast_series, tmp_path):
    started = time.monotonic()
    result = run_cli(fast_series, "--profile", "Z", "--bins", "1000000000000")
    assert result.returncode == 1
    assert "--bins 1000000000000: the profile would need about 576.0 TB of memory" in result.stderr
    assert time.monotonic() - started < 60


def test_a_large_profile_table_is_warned_about(fast_series, tmp_path):
    result = run_cli(fast_series, "--frames", "0", "--profile", "z", "--bins", "100000", "--profile-table",
                     tmp_path / "p.csv")
    assert result.returncode == 0, result.stderr
    assert "zel-analyze: warning: --profile-table with --bins 100000 grows by about 10.0 MB per frame" \
        in result.stderr


def test_clusters_are_printed_with_json_and_the_axis_takes_any_case(fast_series, tmp_path):
    result = run_cli(fast_series, "--json", tmp_path / "x.jsonl", "--clusters", "--profile", "Z")
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if line.startswith("frame ")]
    assert len(lines) == 5 and all(" clusters 1 largest 64" in line for line in lines)


ROWS = [  # a type and a ring size seen first in later frames
    {"frame": 0, "time_ps": 0.0, "rings": {5: 10}, "cages": {"512": {"count": 2, "filled": 1, "empty": 1}},
     "f4_mean": None},
    {"frame": 1, "time_ps": 2.0, "rings": {5: 9, 6: 1}, "cages": {}, "f4_mean": 0.5},
    {"frame": 2, "time_ps": 4.0, "rings": {4: 1}, "cages": {"4^1-5^10-6^2": {"count": 1, "filled": 0, "empty": 1},
                                                            "512": {"count": 1, "filled": 1, "empty": 0}},
     "f4_mean": 0.25, "cages_born": 1},
]


@pytest.mark.parametrize("stop", range(1, len(ROWS) + 1))
def test_the_streamed_table_is_the_table_of_its_rows(tmp_path, stop):
    writer = TableWriter(tmp_path / "streamed.csv")
    for row in ROWS[:stop]:
        writer.add(row)
        # on disk after every row, never half a table
        assert len(csv_rows(tmp_path / "streamed.csv")) == writer.rows
    assert writer.close()
    write_table(ROWS[:stop], tmp_path / "whole.csv")
    assert (tmp_path / "streamed.csv").read_text() == (tmp_path / "whole.csv").read_text()


def test_the_streamed_parquet_table_is_the_table_of_its_rows(tmp_path):
    pandas = pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    writer = TableWriter(tmp_path / "s.parquet")
    for row in ROWS:
        writer.add(row)
    writer.close()
    table = pandas.read_parquet(tmp_path / "s.parquet")
    assert list(table["cages_4^1-5^10-6^2"]) == [0, 0, 1] and list(table["rings_4"]) == [0, 0, 1]
    assert not (tmp_path / "s.parquet.partial.csv").exists()


def test_a_lock_held_elsewhere_names_its_process(tmp_path):
    from zelcore.outputs.files import LockedFile, OutputError

    target = tmp_path / "held.csv"
    target.write_text("kept\n")
    holder = subprocess.Popen([sys.executable, "-c", (
        "import sys, time; sys.path.insert(0, 'python');"
        "from zelcore.outputs.files import LockedFile;"
        f"f = LockedFile('--table', {str(target)!r}, truncate=False); print('locked', flush=True); time.sleep(60)")],
        stdout=subprocess.PIPE, text=True, cwd=ROOT)
    try:
        assert holder.stdout.readline().strip() == "locked"
        with pytest.raises(OutputError, match=rf"--table {target} is being written by process {holder.pid}"):
            LockedFile("--table", target)
        assert target.read_text() == "kept\n"  # refused before truncating
    finally:
        holder.kill()
        holder.communicate()
    with contextlib.closing(LockedFile("--table", target)):
        assert target.read_text() == ""


def test_a_cut_trajectory_is_warned_about_and_recorded_in_the_summary(fast_series, tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    import warnings

    from zelcore.readers.gro import iter_gro_frames

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        universe = mda.Universe(str(fast_series))  # MDAnalysis reads the first frame of a .gro
        xtc = tmp_path / "whole.xtc"
        with mda.Writer(str(xtc), universe.atoms.n_atoms) as writer:
            for item in iter_gro_frames(fast_series):
                universe.atoms.positions = item.frame["positions"] * 10.0
                writer.write(universe.atoms)
    data = xtc.read_bytes()
    cut = tmp_path / "cut.xtc"
    cut.write_bytes(data[: len(data) - len(data) // 10])  # inside the last of 5 frames
    result = run_cli(cut, "--topology", fast_series, "--json-summary", tmp_path / "s.jsonl")
    assert result.returncode == 0, result.stderr
    assert "ends inside frame 4" in result.stderr and result.stderr.count("ends inside frame 4") == 1
    records = json_lines(tmp_path / "s.jsonl")
    assert [record["frame"] for record in records[:-1]] == [0, 1, 2, 3]
    assert records[-1]["end_of_file"]["frame"] == 4 and "ends inside frame 4" in records[-1]["end_of_file"]["message"]
