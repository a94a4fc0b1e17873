"""zel-analyze kinetics on the tables of a real ensemble: independent runs of 1000 mW waters quenched to 180 K
(tests/data/md/nucleation, made by tests/support/make_md/run_mw_nucleation.sh and zel-analyze --table)."""

from __future__ import annotations

import csv
import io
import math
import subprocess
import sys
from contextlib import redirect_stdout
from pathlib import Path

import numpy as np
import pytest

from zelcore import cli
from zelcore.analyses import nucleation as nu

ROOT = Path(__file__).resolve().parents[2]
TABLES = sorted((ROOT / "tests" / "data" / "md" / "nucleation").glob("*.csv"))
ORDER = "largest_ice_cluster"


def rows_of(path: Path) -> list[dict[str, str]]:
    with open(path, encoding="utf-8", newline="") as handle:
        return list(csv.DictReader(handle))


def first_time(path: Path, threshold: float) -> float | None:
    """Read straight from the table: the first time_ps at which the order column reaches the threshold,
    from the run's first frame."""
    rows = rows_of(path)
    start = float(rows[0]["time_ps"])
    for row in rows:
        if float(row[ORDER]) >= threshold:
            return float(row["time_ps"]) - start
    return None


def run_kinetics(*args: object) -> tuple[int, str]:
    out = io.StringIO()
    with redirect_stdout(out):
        code = cli.main(["kinetics", *map(str, args)])
    return code, out.getvalue()


@pytest.fixture(scope="module")
def threshold() -> float:
    """A size some but not all runs reach, so that both reached and censored runs are in the tables."""
    peaks = sorted(max(float(row[ORDER]) for row in rows_of(path)) for path in TABLES)
    return float(peaks[len(peaks) // 2])


def test_the_ensemble_is_there() -> None:
    assert len(TABLES) >= 6
    assert all(ORDER in rows_of(path)[0] for path in TABLES)


def test_the_table_holds_every_run_first_passage_as_read_from_the_files(tmp_path: Path, threshold: float) -> None:
    out = tmp_path / "kinetics.csv"
    figure = tmp_path / "kinetics.png"
    code, text = run_kinetics(*TABLES, "--order", ORDER, "--threshold", threshold, "--bootstrap", 40,
                              "--out", out, "--figure", figure)
    assert code == 0, text
    assert f"kinetics of {ORDER} over {len(TABLES)} runs" in text
    assert figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    table = rows_of(out)
    assert list(table[0]) == list(nu.KINETICS_COLUMNS)
    passages = {row["run"]: row for row in table if row["method"] == "induction" and row["run"]}
    assert sorted(passages) == sorted(path.name for path in TABLES)
    for path in TABLES:
        expected = first_time(path, threshold)
        row = passages[path.name]
        if expected is None:
            rows = rows_of(path)
            assert row["quantity"] == "censored_ps"
            assert float(row["value"]) == float(rows[-1]["time_ps"]) - float(rows[0]["time_ps"])
        else:
            assert row["quantity"] == "time_ps" and float(row["value"]) == expected
    reached = sum(first_time(path, threshold) is not None for path in TABLES)
    assert f"induction times at n >= {threshold:g}: {reached} of {len(TABLES)} runs" in text
    # J needs the volume: the mean box of the tables, about 1000 waters / 33 nm^-3
    volume = float(text.split("volume ")[1].split(" nm^3")[0])
    assert volume == pytest.approx(30.5, rel=0.05)


def test_the_module_entry_prints_the_same(threshold: float) -> None:
    args = [*map(str, TABLES), "--order", ORDER, "--threshold", str(threshold), "--bootstrap", "20", "--seed", "4"]
    code, text = run_kinetics(*args)
    entry = subprocess.run([sys.executable, "-m", "zelcore", "kinetics", *args], capture_output=True, text=True,
                           cwd=ROOT, timeout=120)
    assert code == 0 and entry.returncode == 0, entry.stderr
    assert entry.stdout == text


def test_parquet_tables_give_what_csv_gives(tmp_path: Path, threshold: float) -> None:
    pandas = pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    parquet = []
    for path in TABLES:
        target = tmp_path / (path.stem + ".parquet")
        pandas.read_csv(path).to_parquet(target, index=False)
        parquet.append(target)
    from_csv = nu.kinetics(nu.read_runs(TABLES, ORDER), thresholds=(threshold,), samples=0)
    from_parquet = nu.kinetics(nu.read_runs(parquet, ORDER), thresholds=(threshold,), samples=0)
    assert {key: e.value for key, e in from_parquet.estimates.items()} == \
        {key: e.value for key, e in from_csv.estimates.items()}
    assert from_parquet.volume_nm3 == from_csv.volume_nm3


def without_times(path: Path, target: Path) -> Path:
    rows = rows_of(path)
    with open(target, "w", encoding="utf-8", newline="") as handle:
        writer = csv.DictWriter(handle, fieldnames=list(rows[0]), lineterminator="\n")
        writer.writeheader()
        writer.writerows({**row, "time_ps": ""} for row in rows)
    return target


def test_tables_without_times_need_the_time_between_frames(tmp_path: Path, threshold: float) -> None:
    untimed = [without_times(path, tmp_path / path.name) for path in TABLES]
    code, _ = run_kinetics(*untimed, "--order", ORDER, "--threshold", threshold)
    assert code == 1
    rows = rows_of(TABLES[0])
    step = (float(rows[1]["time_ps"]) - float(rows[0]["time_ps"])) / (int(rows[1]["frame"]) - int(rows[0]["frame"]))
    timed = nu.read_runs(TABLES, ORDER)
    given = nu.read_runs(untimed, ORDER, frame_ps=step)
    for a, b in zip(timed, given):
        np.testing.assert_allclose(b.time_ps - b.time_ps[0], a.time_ps - a.time_ps[0])


@pytest.mark.parametrize(("args", "message"), [
    (["--order", "largest_ise_cluster"], "no column 'largest_ise_cluster'; the table has frame, time_ps"),
    (["--order", ORDER, "--volume-nm3", "0"], "must be a positive number"),
    (["--order", ORDER, "--bootstrap", "-1"], "must be 0 or more"),
    (["missing.csv", "--order", ORDER], "No such file or directory: 'missing.csv'"),
])
def test_mistakes_are_named(args: list[str], message: str, capsys: pytest.CaptureFixture[str]) -> None:
    if "must be" in message:  # the option parser's: usage and exit code 2
        with pytest.raises(SystemExit) as stop:
            cli.main(["kinetics", *map(str, TABLES), *args])
        assert stop.value.code == 2
    else:
        assert cli.main(["kinetics", *map(str, TABLES), *args]) == 1
    assert message in capsys.readouterr().err


def test_a_size_no_run_reaches_bounds_the_rate(capsys: pytest.CaptureFixture[str]) -> None:
    """None of the eight runs froze: 0 events in their whole length, k <= -ln(0.05) / length at 95 %."""
    peak = max(float(row[ORDER]) for path in TABLES for row in rows_of(path))
    length_ns = sum(float(rows[-1]["time_ps"]) - float(rows[0]["time_ps"]) for rows in map(rows_of, TABLES)) / 1000
    code, text = run_kinetics(*TABLES, "--order", ORDER, "--threshold", peak + 1, "--bootstrap", 0)
    assert code == 0
    assert f"induction times at n >= {peak + 1:g}: no run reaches it in {length_ns:.4g} ns of runs" in text
    assert f"k <= {-math.log(0.05) / length_ns:.3g} /ns at 95 %" in text


def analyse(name: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "zelcore", name], capture_output=True, text=True, cwd=cwd,
                          timeout=120)


def test_files_named_like_the_command_are_analysed(tmp_path: Path) -> None:
    """Only the bare word starts the kinetics command: kinetics.gro and ./kinetics are trajectories."""
    bundled = (ROOT / "data" / "sI_2x2x2_methane.gro").read_bytes()
    (tmp_path / "kinetics.gro").write_bytes(bundled)
    (tmp_path / "other.gro").write_bytes(bundled)
    named, other = analyse("kinetics.gro", tmp_path), analyse("other.gro", tmp_path)
    assert named.returncode == 0, named.stderr
    # the same summary, but for the wall time of each run
    def untimed(text: str) -> list[str]:
        return [line for line in text.splitlines() if not line.startswith("time ")]

    assert any(line.startswith("time ") for line in named.stdout.splitlines())
    assert untimed(named.stdout) == untimed(other.stdout.replace("other.gro", "kinetics.gro"))
    missing = analyse("./kinetics", tmp_path)
    assert (missing.returncode, missing.stderr) == (1, "zel-analyze: error: No such file: ./kinetics\n")


def test_the_python_example_prints_the_fit_of_the_bundled_ensemble() -> None:
    example = ROOT / "examples" / "nucleation_kinetics.py"
    done = subprocess.run([sys.executable, str(example), *map(str, TABLES), "--order", ORDER],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    fit = nu.kinetics(nu.read_runs(TABLES, ORDER), order=ORDER, samples=0).fit
    assert fit is not None
    assert done.stdout.splitlines()[0] == (f"tau_J {fit.tau_j_ps:.0f} ps, n* {fit.critical_size:.1f}, "
                                           f"Zeldovich factor {fit.zeldovich:.3f}")
    assert "induction times (ps) at n >= " in done.stdout
