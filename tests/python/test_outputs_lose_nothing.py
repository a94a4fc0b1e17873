"""Outputs of `zel-analyze` that lose nothing, on the real MD runs of tests/data/md:

- a refused run (missing topology, a read-only folder, a lock held by another
  run) leaves every existing file byte for byte as it was, with its times,
  and creates none;
- a second run started while a first one writes the same outputs is refused
  without touching them, and the first one ends with its own outputs;
- a write that fails (a full disk; here a file size limit, which fails writes
  the same way) leaves whole records only and names the file, and a plot that
  cannot be written leaves the earlier plot and no temporary file;
- an .xtc damaged in the middle, on which MDAnalysis' decoder dies (SIGFPE,
  SIGSEGV), ends the run with exit 1 and a message naming the file and the
  frame, with every end-of-run output written for the frames before it and no
  lock left behind.
"""

from __future__ import annotations

import csv
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from support.cli_runs import ROOT, read_only, start_cli
from support.md_trajectories import DATA_DIR, available

pytestmark = pytest.mark.skipif(not available(), reason="reading the MD runs needs MDAnalysis")

XTC, TPR = DATA_DIR / "tip4pice_300K.xtc", DATA_DIR / "tip4pice_300K.tpr"
MW_XTC, MW_DATA = DATA_DIR / "mw_grow_270K.xtc", DATA_DIR / "mw.data"
MW_ATOMS = ("--water", "type 1", "--guests", "type 2")
# Outputs of a run that holds one of each kind: streamed, and made at the end.
FILES = {"--json-summary": "summary.jsonl", "--table": "series.csv", "--tracks": "tracks.csv",
         "--lifetimes": "lifetimes.csv", "--centers": "centres.xyz", "--plot": "series.png"}


def command(folder: Path, *extra, frames: str = "0:6") -> list[str]:
    arguments = [str(XTC), "--topology", str(TPR), "--frames", frames, *extra]
    for option, name in FILES.items():
        arguments += [option, str(folder / name)]
    return [*arguments, "--figures", str(folder / "figures")]


def run_cli(arguments, *, limit: int | None = None, timeout: float = 300) -> subprocess.CompletedProcess:
    """The command in a process of its own; `limit` caps the size of every file it writes
    (RLIMIT_FSIZE, with SIGXFSZ ignored: a write past it fails with EFBIG, as on a full disk)."""

    def capped() -> None:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return subprocess.run([sys.executable, "-m", "zelcore", "analyze", *map(str, arguments)], capture_output=True,
                          text=True, cwd=ROOT, timeout=timeout, preexec_fn=None if limit is None else capped)


def snapshot(folder: Path) -> dict[str, tuple[bytes, int]]:
    """Every file under `folder`: its bytes and modification time."""
    return {str(path.relative_to(folder)): (path.read_bytes(), path.stat().st_mtime_ns)
            for path in sorted(folder.rglob("*")) if path.is_file()}


def csv_rows(path: Path) -> list[dict[str, str]]:
    with open(path, newline="") as handle:
        return list(csv.DictReader(handle))


@pytest.fixture(scope="module")
def earlier(tmp_path_factory):
    """The outputs of an earlier run of 6 frames."""
    folder = tmp_path_factory.mktemp("earlier")
    result = run_cli(command(folder))
    assert result.returncode == 0, result.stderr
    return folder


@pytest.fixture
def outputs(earlier, tmp_path):
    """A copy of the earlier run's outputs, times kept."""
    folder = tmp_path / "out"
    shutil.copytree(earlier, folder)
    return folder


def refused_by_missing_topology(folder: Path, tmp_path: Path):
    arguments = command(folder)
    arguments[arguments.index("--topology") + 1] = str(tmp_path / "missing.tpr")
    return run_cli(arguments), "No such topology file"


def refused_by_read_only_folder(folder: Path, tmp_path: Path):
    with read_only(tmp_path / "ro") as locked_out:
        return run_cli(command(folder, "--json", locked_out / "frames.jsonl")), "cannot write in folder"


def refused_by_lock(folder: Path, tmp_path: Path):
    from zelcore.outputs.files import LockedFile

    # another run holds the file written last of all: every other one was locked before it
    holder = LockedFile("--centers", folder / "centres.xyz.lock", remove_on_close=True)
    try:
        return run_cli(command(folder)), f"is being written by process {os.getpid()}"
    finally:
        holder.close()


@pytest.mark.parametrize("refusal", [refused_by_missing_topology, refused_by_read_only_folder, refused_by_lock],
                         ids=["missing topology", "read-only folder", "lock held"])
def test_a_refused_run_leaves_every_file_as_it_was(outputs, tmp_path, refusal):
    before = snapshot(outputs)
    assert len(csv_rows(outputs / "lifetimes.csv")) > 10
    result, reason = refusal(outputs, tmp_path)
    assert result.returncode == 1, result.stderr
    assert reason in result.stderr
    assert snapshot(outputs) == before


def test_a_refused_run_creates_no_file(tmp_path):
    folder = tmp_path / "new"
    folder.mkdir()
    result = run_cli(command(folder, "--topology", str(tmp_path / "missing.tpr")))
    assert result.returncode == 1
    assert sorted(os.listdir(folder)) == []


def test_a_second_run_is_refused_and_the_first_ends_with_its_own_outputs(tmp_path):
    alone = tmp_path / "alone"
    alone.mkdir()
    shared = tmp_path / "shared"
    shared.mkdir()

    def arguments(folder: Path, table: str) -> list[str]:
        return [MW_XTC, "--topology", MW_DATA, *MW_ATOMS, "--lifetimes", folder / "lifetimes.csv",
                "--table", folder / table]

    assert run_cli(arguments(alone, "series.csv")).returncode == 0
    first = start_cli(*arguments(shared, "series.csv"))
    try:
        deadline = time.monotonic() + 120
        while not (shared / "series.csv").exists() or len((shared / "series.csv").read_text().splitlines()) < 3:
            assert time.monotonic() < deadline and first.poll() is None, "the first run did not get going"
            time.sleep(0.01)
        first.send_signal(signal.SIGSTOP)  # the first run holds its outputs, midway
        during = snapshot(shared)
        second = run_cli(arguments(shared, "other.csv"))
        assert second.returncode == 1
        assert f"--lifetimes {shared / 'lifetimes.csv'} is being written by process {first.pid}" in second.stderr
        assert snapshot(shared) == during  # no header-only lifetimes, no empty table of its own
    finally:
        first.send_signal(signal.SIGCONT)
        _, stderr = first.communicate(timeout=300)
    assert first.returncode == 0, stderr
    rows = csv_rows(shared / "lifetimes.csv")
    assert len(rows) > 1000
    assert (shared / "lifetimes.csv").read_bytes() == (alone / "lifetimes.csv").read_bytes()
    assert sorted(os.listdir(shared)) == ["lifetimes.csv", "series.csv"]


def whole_json_lines(path: Path) -> int:
    text = path.read_text()
    assert text.endswith("\n")
    return len([json.loads(line) for line in text.splitlines()])


def whole_csv_rows(path: Path) -> int:
    text = path.read_text()
    assert text.endswith("\n")
    rows = list(csv.reader(text.splitlines()))
    assert {len(row) for row in rows} == {len(rows[0])}
    return len(rows) - 1


def whole_xyz_frames(path: Path) -> int:
    lines = path.read_text().split("\n")
    assert lines[-1] == ""
    frames, at = 0, 0
    while at < len(lines) - 1:
        at += int(lines[at]) + 2
        frames += 1
    assert at == len(lines) - 1
    return frames


# (option, file name, limit in bytes that falls inside a record, whole records in the file)
STREAMS = [("--json-summary", "summary.jsonl", 4_000, whole_json_lines),
           ("--table", "series.csv", 2_500, whole_csv_rows),
           ("--xyz", "atoms.xyz", 1_000_000, whole_xyz_frames)]


@pytest.mark.parametrize(("option", "name", "limit", "whole"), STREAMS, ids=[s[0] for s in STREAMS])
def test_a_full_disk_leaves_whole_records_and_names_the_file(tmp_path, option, name, limit, whole):
    target = tmp_path / name
    result = run_cli([XTC, "--topology", TPR, "--frames", "0:20", option, target], limit=limit)
    assert result.returncode == 1
    assert f"zel-analyze: error: cannot write {target}: File too large" in result.stderr
    frames = whole(target)
    assert 0 < frames < 20
    assert f"the {frames} frames analysed before this are written to {target}" in result.stderr


def test_a_plot_that_cannot_be_written_keeps_the_earlier_one(outputs):
    plot = outputs / "series.png"
    before = plot.read_bytes()
    result = run_cli([XTC, "--topology", TPR, "--frames", "0:4", "--plot", plot], limit=len(before) // 2)
    assert result.returncode == 1
    assert f"--plot {plot}: cannot write {plot}: File too large" in result.stderr
    assert plot.read_bytes() == before
    assert not [name for name in os.listdir(outputs) if ".part" in name]


def frame_starts(path: Path) -> list[int]:
    from MDAnalysis.lib.formats.libmdaxdr import XTCFile

    with XTCFile(str(path)) as xtc:
        return [int(offset) for offset in xtc.offsets]


# (frame, byte inside it where 64 bytes of 0xff go): the header's bounds (the decoder's scan of the
# frame index reads a wrong length and runs off: SIGSEGV), the first compressed bytes and later ones
# (it divides by zero: SIGFPE), with MDAnalysis 2.x's xdrfile.
DAMAGE = [(7, 56), (25, 92), (40, 200), (40, 1000)]


@pytest.mark.parametrize(("frame", "at"), DAMAGE)
def test_a_damaged_xtc_keeps_every_output_of_the_frames_before(tmp_path, frame, at):
    start = frame_starts(XTC)[frame]
    data = bytearray(XTC.read_bytes())
    data[start + at:start + at + 64] = b"\xff" * 64
    damaged = tmp_path / "damaged.xtc"
    damaged.write_bytes(data)
    cut, whole = tmp_path / "cut", tmp_path / "whole"
    cut.mkdir()
    whole.mkdir()
    result = run_cli([damaged, *command(cut, frames="0:51")[1:]])
    assert result.returncode == 1, result.stderr
    message = next(line for line in result.stderr.splitlines() if line.startswith("zel-analyze: error:"))
    assert message.startswith(f"zel-analyze: error: {damaged}, frame {frame}: the frame is damaged: ")
    assert " decoder with SIG" in message
    # the frames before the damage, read from the intact file, give the same outputs
    reference = run_cli(command(whole, frames=f"0:{frame}"))
    assert reference.returncode == 0, reference.stderr
    assert [int(row["frame"]) for row in csv_rows(cut / "series.csv")] == list(range(frame))
    for name in ("lifetimes.csv", "tracks.csv", "centres.xyz", "centres.pdb"):
        assert (cut / name).read_bytes() == (whole / name).read_bytes(), name
    for name in ("series.png", "figures/cages_and_largest_cluster.png", "figures/cage_lifetimes.png"):
        assert (cut / name).stat().st_size > 0, name
    assert not [path for path in cut.rglob("*") if path.name.endswith(".lock") or ".part" in path.name]


def test_a_dask_worker_reads_without_forking_a_decoding_child():
    """A fork carries none of a worker's other threads (nor the locks they hold); there a decoder that
    dies ends only the worker, which the scheduler reports. Outside a worker the child is made."""
    distributed = pytest.importorskip("distributed")
    from zelcore.readers.decode_check import DecodeGuard

    path = str(DATA_DIR / "tip4pice_300K.xtc")

    def guarded(source: str) -> bool:
        guard = DecodeGuard.start(source)
        if guard is None:
            return False
        guard.stop()
        return True

    assert guarded(path)
    with distributed.LocalCluster(n_workers=1, processes=False, dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        assert client.submit(guarded, path).result() is False
