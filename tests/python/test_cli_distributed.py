"""zel-analyze on a Dask cluster (--workers N starts a LocalCluster of worker processes, --scheduler ADDRESS
joins a running one): every output is the local run's, byte for byte, whatever blocks the frames were cut
into; a file that breaks off, or a damaged frame at the start of a block, keeps the frames before it and
fails with the local run's message; a stopping signal completes every output for the frames written;
frames picked by time, and a block size without a cluster, are refused before anything starts.

The trajectory is an sI methane hydrate (2x2x2 cells, 368 waters, 64 CH4) heated over six frames, so cages
break, tracks end and every output changes along it.
"""

from __future__ import annotations

import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from support import interface_frames as itf
from support.cli_runs import ROOT, start_cli, wait_for_lines, write_series
from zelcore.cli import main

distributed = pytest.importorskip("distributed")
pytest.importorskip("zelcore._structure")

AMPLITUDES = np.linspace(0.005, 0.09, 6)
# the dense frame of the stop test is slow in "oo" mode with the bounded cage search, which runs to its limits
OO = '{"bond_mode": "oo", "cage_search": "bounded"}'


def run_cli(*args, timeout=300):
    return subprocess.run([sys.executable, "-m", "zelcore", "analyze", *map(str, args)], capture_output=True,
                          text=True, cwd=ROOT, timeout=timeout)


# Every file the outputs below write.
FILES = ["frames.jsonl", "summary.jsonl", "series.csv", "atoms.xyz", "atoms.pdb", "profile.csv", "tracks.csv",
         "lifetimes.csv", "centres.xyz", "centres.pdb"]
FIGURES = ["series.png", *(f"figures/{name}" for name in ("cages_and_largest_cluster.png", "cage_types_per_frame.png",
                                                          "profile.png", "cage_lifetimes.png"))]


def outputs(folder: Path, figures: bool) -> list:
    folder.mkdir()
    drawn = ["--plot", folder / "series.png", "--figures", folder / "figures"] if figures else []
    return ["--json", folder / "frames.jsonl", "--json-summary", folder / "summary.jsonl", "--table",
            folder / "series.csv", "--xyz", folder / "atoms.xyz", "--pdb", folder / "atoms.pdb", "--profile", "z",
            "--bins", "6", "--profile-table", folder / "profile.csv", "--tracks", folder / "tracks.csv",
            "--lifetimes", folder / "lifetimes.csv", "--centers", folder / "centres.xyz", "--clusters",
            "--labels", "chillplus", "--mcg", *drawn]


@pytest.fixture(scope="module")
def heated(tmp_path_factory):
    """The heated crystal as a .gro trajectory and as an .xtc with the .gro as topology."""
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.coordinates.memory import MemoryReader

    folder = tmp_path_factory.mktemp("heated")
    trajectory = itf.vibrating_crystal("sI", (2, 2, 2), AMPLITUDES, dt_ps=2.0, seed=2)
    gro, xtc = folder / "heated.gro", folder / "heated.xtc"
    trajectory.write_gro(gro)
    universe = mda.Universe(str(gro))
    universe.load_new(np.stack([frame["positions"] for frame in trajectory.frames]).astype(np.float32) * 10.0,
                      format=MemoryReader, dt=2.0, dimensions=[*(trajectory.box * 10.0), 90.0, 90.0, 90.0])
    with mda.Writer(str(xtc), universe.atoms.n_atoms) as writer:
        for _ in universe.trajectory:
            writer.write(universe.atoms)
    return {"gro": [gro], "xtc": [xtc, "--topology", gro]}


@pytest.fixture(scope="module")
def scheduler():
    """A running cluster of two worker processes, for --scheduler."""
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
    yield cluster.scheduler_address
    cluster.close()


@pytest.mark.parametrize(("source", "frames", "cluster"), [
    ("gro", [], ["--workers", "2", "--block-frames", "2"]),  # blocks 0-1, 2-3, 4-5
    ("xtc", ["--frames", "1::2"], ["scheduler"]),            # one frame a block
])
def test_two_worker_processes_write_every_output_of_the_local_run(heated, tmp_path, request, source, frames,
                                                                  cluster):
    if cluster == ["scheduler"]:
        cluster = ["--scheduler", request.getfixturevalue("scheduler")]
    figures = source == "gro"  # drawn once: the figures take longer than the analysis here
    local = run_cli(*heated[source], *frames, *outputs(tmp_path / "local", figures))
    assert local.returncode == 0, local.stderr
    remote = run_cli(*heated[source], *frames, *outputs(tmp_path / "dask", figures), *cluster)
    assert remote.returncode == 0, remote.stderr
    assert "2 Dask workers" in remote.stderr
    assert remote.stdout == local.stdout
    for name in FILES + (FIGURES if figures else []):
        assert (tmp_path / "dask" / name).read_bytes() == (tmp_path / "local" / name).read_bytes(), name
    analysed = 3 if frames else 6
    assert len((tmp_path / "dask" / "frames.jsonl").read_text().splitlines()) == analysed


def cut_gro(heated, folder: Path) -> list:
    text = heated["gro"][0].read_text()
    cut = folder / "cut.gro"
    cut.write_text(text[: len(text) * 9 // 12])  # inside frame 4
    return [cut]


def damaged_xtc(heated, folder: Path, frame: int = 4) -> list:
    """Frame 4 with a hydrogen 0.3 nm off its water: a block that starts there must still call it damage, as
    the local run does, not blame the topology's atom order."""
    import MDAnalysis as mda
    from MDAnalysis.coordinates.memory import MemoryReader

    xtc, _, topology = heated["xtc"]
    source = mda.Universe(str(topology), str(xtc))
    coordinates = np.stack([source.atoms.positions.copy() for _ in source.trajectory])
    coordinates[frame, 1] += 3.0
    damaged = mda.Universe(str(topology))
    damaged.load_new(coordinates, format=MemoryReader, dt=2.0, dimensions=source.dimensions)
    with mda.Writer(str(folder / "damaged.xtc"), damaged.atoms.n_atoms) as writer:
        for _ in damaged.trajectory:
            writer.write(damaged.atoms)
    return [folder / "damaged.xtc", "--topology", topology]


@pytest.mark.parametrize("broken", [cut_gro, damaged_xtc])
def test_a_frame_that_cannot_be_read_keeps_the_frames_before_it(heated, tmp_path, broken):
    source = broken(heated, tmp_path)
    runs = {}
    for name, cluster in (("local", []), ("dask", ["--workers", "2", "--block-frames", "2"])):  # 4-5 a block
        (tmp_path / name).mkdir()
        runs[name] = run_cli(*source, "--json", tmp_path / name / "frames.jsonl", "--table",
                             tmp_path / name / "t.csv", "--tracks", tmp_path / name / "tracks.csv", *cluster)
        assert runs[name].returncode == 1
    error = [line for line in runs["local"].stderr.splitlines() if "error:" in line]
    assert error and error[0] in runs["dask"].stderr.splitlines()
    assert "the 4 frames analysed before this are written" in runs["dask"].stderr
    for name in ("frames.jsonl", "t.csv", "tracks.csv"):
        assert (tmp_path / "dask" / name).read_bytes() == (tmp_path / "local" / name).read_bytes(), name


def test_a_first_frame_that_cannot_be_read_leaves_the_outputs_as_they_were(heated, tmp_path):
    source = damaged_xtc(heated, tmp_path, frame=0)
    table = tmp_path / "series.csv"
    table.write_text("an earlier run's table\n")
    runs = [run_cli(*source, "--table", table, *cluster) for cluster in ([], ["--workers", "2"])]
    assert [run.returncode for run in runs] == [1, 1]
    assert runs[1].stderr.splitlines()[-1] == runs[0].stderr.splitlines()[-1]
    assert "frame 0" in runs[1].stderr
    assert table.read_text() == "an earlier run's table\n"


def test_sigterm_completes_every_output_for_the_frames_written(tmp_path):
    """Three fast frames, a frame the cage search chews on for minutes, one more: the stop comes while a
    worker is inside the slow one; the outputs then hold the three frames, as a run of those three does."""
    series = write_series(tmp_path / "series.gro", 3, fast_after=1)
    names = ("frames.jsonl", "series.csv", "tracks.csv", "lifetimes.csv")

    def arguments(folder: Path) -> list:
        folder.mkdir()
        return ["--options", OO, *[item for name, option in zip(names, ("--json", "--table", "--tracks",
                                                                          "--lifetimes"))
                                   for item in (option, folder / name)]]

    process = start_cli(series, *arguments(tmp_path / "dask"), "--workers", "2", "--block-frames", "1")
    wait_for_lines(tmp_path / "dask" / "frames.jsonl", 3, process)
    process.send_signal(signal.SIGTERM)
    try:
        _, stderr = process.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        process.kill()
        pytest.fail("SIGTERM did not end the run within 120 s")
    assert process.returncode == 128 + signal.SIGTERM, stderr
    assert "stopped by SIGTERM; the 3 frames analysed before this are written to " in stderr
    local = run_cli(series, *arguments(tmp_path / "local"), "--frames", "0:3")
    assert local.returncode == 0, local.stderr
    for name in names:
        assert (tmp_path / "dask" / name).read_bytes() == (tmp_path / "local" / name).read_bytes(), name


@pytest.mark.parametrize(("arguments", "message"), [
    (["--workers", "2", "--begin", "2"], "not on a Dask cluster (--workers): --begin: frames picked by time"),
    (["--workers", "2", "--end", "4", "--dt", "2"], "--end, --dt: frames picked by time"),
    (["--scheduler", "tcp://127.0.0.1:8786", "--workers", "2"], "--scheduler and --workers both choose"),
    (["--block-frames", "2"], "--block-frames needs a cluster"),
])
def test_what_a_cluster_cannot_do_is_refused_before_anything_starts(heated, tmp_path, capsys, arguments,
                                                                    message):
    table = tmp_path / "series.csv"
    assert main([str(heated["gro"][0]), "--table", str(table), *arguments]) == 1
    assert message in capsys.readouterr().err
    assert not table.exists()


def test_a_file_of_one_frame_gets_its_full_summary_here(tmp_path, capsys):
    table = tmp_path / "one.csv"
    assert main([str(ROOT / "data" / "sI_2x2x2_methane.gro"), "--workers", "2", "--table", str(table)]) == 0
    captured = capsys.readouterr()
    assert "one frame: analysed here, with its full summary, not on the cluster" in captured.err
    assert "512            16      16      0" in captured.out  # the summary's cage table, not a frame line
    assert len(table.read_text().splitlines()) == 2


def fails_on_the_second_block(block, answer):
    if block.first == 2:
        raise MemoryError("no room")  # as a worker killed by the out-of-memory killer comes back
    return answer + block.first


def test_a_task_the_cluster_cannot_run_stops_the_run_naming_its_frames():
    from zelcore.cli.distributed import Block, _in_order

    blocks = [Block(first, slice(first, first + 2), 0) for first in range(0, 6, 2)]
    taken = []
    with distributed.LocalCluster(n_workers=1, processes=False, dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        with pytest.raises(RuntimeError, match=r"the Dask task of frames 2:4 failed: MemoryError: no room"):
            for done in _in_order(client, fails_on_the_second_block, (100,), blocks, ahead=2):
                taken.append(done)
    assert taken == [100]  # the block before it, and nothing after it
