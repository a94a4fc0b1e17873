"""How well cage tracks survive flicker on real MD runs with frames 2 ps apart (run by hand).

    .venv/bin/python bench/bench_track_gap.py [--mw-dir WORKDIR] [--json OUT.json]

WORKDIR is the work folder of tests/support/make_md/run_mw_flicker.sh (mW-M runs at 250-340 K, 200 ps,
a frame every 2 ps: WORKDIR/mw_flicker_<T>K.xtc); without it only the stored runs are measured
(tests/data/md: mw_melt_330K.xtc and co2_sI_320K.xtc). Every frame is analysed once at the default
options; then, for each way of tracking:

- stable: cages of the first frame whose waters are a cage of the same type in the last frame too;
- whole: those of them whose track in the last frame is the track they started (one track throughout);
- ended: tracks present in the first frame (the crystal's) that end before the last frame, of crystal;
- open: crystal tracks still open when the run ends (what the first frame's survival counts as survivors),
  and held: those of them whose cage is not in the last frame (kept open by their faces or the gap).

A cage that melts and re-forms from the same waters counts as stable; at these temperatures and times
that is rare, and the counts of `ended` show the cost of a long gap as well as its gain.
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path

PROJECT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(PROJECT / "tests"))

import zelcore  # noqa: E402
from zelcore.analyses.tracking import track_cages  # noqa: E402
from zelcore.readers import open_frames  # noqa: E402

DATA = PROJECT / "tests" / "data" / "md"
# (label, keyword arguments of track_cages)
WAYS = [(f"gap {gap}", {"gap": gap}) for gap in (0, 1, 2, 3, 5, 10)] + [
    ("faces 0.5, gap 0", {"gap": 0, "faces": 0.5}),
    ("faces 0.5, gap 1", {"gap": 1, "faces": 0.5}),
    ("faces 0.5, gap 2", {"gap": 2, "faces": 0.5}),
    ("faces 0.75, gap 2", {"gap": 2, "faces": 0.75}),
    ("faces 0.8, gap 0", {"gap": 0, "faces": 0.8}),
    ("faces 0.8, gap 2", {"gap": 2, "faces": 0.8}),
    ("faces 0.9, gap 2", {"gap": 2, "faces": 0.9}),
]


def runs(mw_dir: Path | None) -> list[tuple[str, str, str, dict]]:
    mw = {"water_atoms": "type 1", "guest_atoms": "type 2"}
    found = []
    if mw_dir is not None:
        for path in sorted(mw_dir.glob("mw_flicker_*K.xtc")):
            found.append((path.stem, str(path), str(DATA / "mw.data"), mw))
    found.append(("mw_melt_330K", str(DATA / "mw_melt_330K.xtc"), str(DATA / "mw.data"), mw))
    found.append(("co2_sI_320K", str(DATA / "co2_sI_320K.xtc"), str(DATA / "co2_sI_320K.gro"), {}))
    return [run for run in found if Path(run[1]).is_file()]


def measure(results: list, times: list[float], ways: list[tuple[str, dict]]) -> list[dict]:
    first, last = results[0]["cages"], results[-1]["cages"]
    at_end = {(cage["cage_type"], tuple(cage["waters"])) for cage in last}
    stable = [k for k, cage in enumerate(first) if (cage["cage_type"], tuple(cage["waters"])) in at_end]
    end_index = {(cage["cage_type"], tuple(cage["waters"])): k for k, cage in enumerate(last)}
    rows = []
    for label, options in ways:
        tracks = track_cages(results, times_ps=times, **options)
        ids_first, ids_last = tracks.track_ids[0], tracks.track_ids[-1]
        whole = sum(int(ids_first[k] == ids_last[end_index[(first[k]["cage_type"], tuple(first[k]["waters"]))]])
                    for k in stable)
        table = tracks.tracker.tracks()
        final = tracks.tracker.frame_numbers[-1]
        crystal = [row for row in table if row["first_frame"] == tracks.tracker.frame_numbers[0]]
        ended = sum(row["last_frame"] < final for row in crystal)
        still_open = [row for row in crystal if row["censored"] == "both"]
        held = sum(row["last_frame"] < final for row in still_open)
        rows.append({"way": label, "stable": len(stable), "whole": whole, "crystal": len(crystal), "ended": ended,
                     "open": len(still_open), "held": held, "tracks": len(table)})
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mw-dir", type=Path)
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    report = {}
    for name, trajectory, topology, selection in runs(args.mw_dir):
        start = time.perf_counter()
        results, times = [], []
        for item in open_frames(trajectory, topology, **selection).frames(slice(None)):
            results.append(zelcore.analyze(item.frame, {}))
            times.append(float(item.time))
        spent = time.perf_counter() - start
        report[name] = rows = measure(results, times, WAYS)
        print(f"{name}: {len(results)} frames, {times[-1] - times[0]:g} ps, analysed in {spent:.1f} s")
        for row in rows:
            print(f"  {row['way']:<18} stable {row['stable']:3d} whole {row['whole']:3d}   crystal {row['crystal']:3d} "
                  f"ended {row['ended']:3d}   open {row['open']:3d} held {row['held']:3d}   tracks {row['tracks']:4d}")
    if args.json:
        args.json.write_text(json.dumps(report, indent=1) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
