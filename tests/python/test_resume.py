"""`zel-analyze --resume`: a run cut short by SIGKILL (early, midway, while
it completes its end-of-run outputs) or by SIGTERM (a batch scheduler's time
limit) goes on from its checkpoint and ends with every output byte for byte
that of a run that was never cut. The run is the TIP4P/Ice MD trajectory of
tests/data/md with tracking, lifetimes, the profile, centres, viewer files,
the plot and the figures on.

Without a checkpoint --resume starts from the first frame (a job script can
always pass it); a checkpoint of other options, or of an input that changed,
is refused, naming what differs, and leaves every file as it was.
"""

from __future__ import annotations

import pickle
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from support.cli_runs import ROOT, start_cli
from support.md_trajectories import DATA_DIR, available

pytestmark = pytest.mark.skipif(not available(), reason="reading the MD runs needs MDAnalysis")

XTC, TPR = DATA_DIR / "tip4pice_300K.xtc", DATA_DIR / "tip4pice_300K.tpr"
FRAMES = 51
OUTPUTS = {"--json-summary": "summary.jsonl", "--table": "series.csv", "--tracks": "tracks.csv",
           "--lifetimes": "lifetimes.csv", "--centers": "centres.xyz", "--pdb": "atoms.pdb",
           "--profile-table": "profile.csv", "--plot": "series.png", "--figures": "figures"}
CHECKPOINT = ".summary.jsonl.zel-resume"  # beside the first output


def arguments(folder: Path, *extra, trajectory: Path = XTC) -> list:
    paths = [item for option, name in OUTPUTS.items() for item in (option, folder / name)]
    return [trajectory, "--topology", TPR, "--profile", "z", "--fronts", "cages", "--track-gap", "2", *paths, *extra]


def run_cli(*args, timeout: float = 300) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "zelcore", "analyze", *map(str, args)], capture_output=True,
                          text=True, cwd=ROOT, timeout=timeout)


def contents(folder: Path) -> dict[str, bytes]:
    return {str(path.relative_to(folder)): path.read_bytes() for path in sorted(folder.rglob("*")) if path.is_file()}


def rows(folder: Path) -> int:
    path = folder / "series.csv"
    return len(path.read_text().splitlines()) - 1 if path.exists() else 0


@pytest.fixture(scope="module")
def uncut(tmp_path_factory) -> dict[str, bytes]:
    folder = tmp_path_factory.mktemp("uncut")
    result = run_cli(*arguments(folder))
    assert result.returncode == 0, result.stderr
    return contents(folder)


def cut_when(folder: Path, ready, signum: int, *extra) -> subprocess.Popen:
    """Start the run and send `signum` once `ready()` holds."""
    run = start_cli(*arguments(folder, "--checkpoint-every", "0", *extra))
    deadline = time.monotonic() + 240
    while not ready():
        assert run.poll() is None, f"the run ended before it was cut: {run.communicate()}"
        assert time.monotonic() < deadline
        time.sleep(0.002)
    run.send_signal(signum)
    run.communicate(timeout=240)
    return run


# when the run is cut: after 2 frames, midway, with every frame taken (it is writing the figures)
CUTS = {"early": lambda folder: rows(folder) >= 2,
        "midway": lambda folder: rows(folder) >= 25,
        "completing": lambda folder: rows(folder) >= FRAMES and (folder / "figures" / ".zel-analyze.lock").exists()}


# the cut run on 3 threads: a signal may then reach a worker thread while the main one writes a frame
@pytest.mark.parametrize(("when", "signum", "threads"), [
    ("early", signal.SIGKILL, "1"), ("midway", signal.SIGKILL, "1"), ("completing", signal.SIGKILL, "1"),
    ("midway", signal.SIGTERM, "1"), ("midway", signal.SIGTERM, "3")])
def test_a_cut_run_resumed_ends_with_the_outputs_of_an_uncut_run(uncut, tmp_path, when, signum, threads):
    folder = tmp_path / "out"
    folder.mkdir()
    run = cut_when(folder, lambda: CUTS[when](folder), signum, "--threads", threads)
    assert run.returncode == (-signal.SIGKILL if signum == signal.SIGKILL else 128 + signum)
    assert (folder / CHECKPOINT).exists()
    if when != "completing":
        assert rows(folder) < FRAMES
    resumed = run_cli(*arguments(folder, "--resume"))
    assert resumed.returncode == 0, resumed.stderr
    assert "no checkpoint" not in resumed.stderr
    assert contents(folder) == uncut  # every file, the checkpoint gone, no lock or temporary file left


def test_resume_without_a_checkpoint_starts_from_the_first_frame(uncut, tmp_path):
    folder = tmp_path / "out"
    folder.mkdir()
    # a checkpoint every 60 s: a run killed within the first frames has none yet
    run = start_cli(*arguments(folder))
    deadline = time.monotonic() + 240
    while rows(folder) < 3:
        assert run.poll() is None and time.monotonic() < deadline
        time.sleep(0.002)
    run.kill()
    run.communicate()
    assert not (folder / CHECKPOINT).exists()
    resumed = run_cli(*arguments(folder, "--resume"))
    assert resumed.returncode == 0, resumed.stderr
    assert f"--resume: no checkpoint {folder / CHECKPOINT}" in resumed.stderr
    assert contents(folder) == uncut


def stopped_midway(folder: Path) -> dict[str, bytes]:
    folder.mkdir()
    run = cut_when(folder, lambda: rows(folder) >= 10, signal.SIGTERM)
    assert run.returncode == 128 + signal.SIGTERM
    return contents(folder)


@pytest.mark.parametrize(("change", "differs"), [(("--bins", "10"), "bins: 20 -> 10"),
                                                 (("--track-gap", "1"), "track_gap: 2 -> 1"),
                                                 (("--frames", "0:40"), "frames: None -> '0:40'")])
def test_resume_with_other_options_is_refused_leaving_every_file(tmp_path, change, differs):
    folder = tmp_path / "out"
    before = stopped_midway(folder)
    changed = arguments(folder, "--resume")
    flag = change[0]
    if flag in changed:
        changed[changed.index(flag) + 1] = change[1]
    else:
        changed += list(change)
    refused = run_cli(*changed)
    assert refused.returncode == 1
    assert f"--resume: the checkpoint {folder / CHECKPOINT} is of another run; what differs: {differs}" \
        in refused.stderr
    assert contents(folder) == before


def test_a_checkpoint_of_an_older_layout_is_refused_leaving_every_file(tmp_path):
    # the saved states change shape between versions (the tracker's face persistence, the fronts): an older
    # checkpoint must be refused, never unpickled into the new sinks
    folder = tmp_path / "out"
    stopped_midway(folder)
    path = folder / CHECKPOINT
    checkpoint = pickle.loads(path.read_bytes())
    checkpoint.format -= 1
    path.write_bytes(pickle.dumps(checkpoint))
    before = contents(folder)
    refused = run_cli(*arguments(folder, "--resume"))
    assert refused.returncode == 1
    assert f"--resume: {path} was written by another version of zel-analyze; remove it to start afresh" \
        in refused.stderr
    assert contents(folder) == before


def test_resume_of_a_changed_input_is_refused(tmp_path):
    trajectory = tmp_path / "run.xtc"
    shutil.copyfile(XTC, trajectory)
    folder = tmp_path / "out"
    folder.mkdir()
    run = start_cli(*arguments(folder, "--checkpoint-every", "0", trajectory=trajectory))
    while rows(folder) < 5:
        assert run.poll() is None
        time.sleep(0.002)
    run.send_signal(signal.SIGTERM)
    run.communicate(timeout=240)
    with open(trajectory, "ab") as grown:  # the simulation wrote on
        grown.write(XTC.read_bytes()[:1000])
    refused = run_cli(*arguments(folder, "--resume", trajectory=trajectory))
    assert refused.returncode == 1
    assert "what differs: file on disk:" in refused.stderr


def test_resume_with_more_threads_gives_the_same_outputs(uncut, tmp_path):
    folder = tmp_path / "out"
    stopped_midway(folder)
    resumed = run_cli(*arguments(folder, "--resume", "--threads", "3"))
    assert resumed.returncode == 0, resumed.stderr
    assert contents(folder) == uncut


def test_resume_needs_outputs():
    refused = run_cli(XTC, "--topology", TPR, "--resume")
    assert refused.returncode == 1
    assert "--resume goes on from a run's outputs: this command writes none" in refused.stderr
