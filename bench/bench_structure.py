"""The structure analyses side by side with the peers, on frames of about 10^5 molecules, 1 and 2 threads:

- CHILL+ (neighbour search included): rules="ovito" against OVITO's ChillPlusModifier,
  rules="published" against pydseamslib's Frame.chill_plus();
- averaged q6 over the 4 nearest neighbours against freud's Steinhardt(l=6, average=True), freud's
  neighbour query included;
- MCG (no peer) on a large sI crystal with a guest in every cage.

Frames: ice Ih and sI crystals (hydrate_frames, 0.01 nm jitter) and the real SPC/E liquid tiled 4 x 4 x 4.
Each measurement runs in a fresh interpreter with the thread count set before the libraries load
(OVITO_THREAD_COUNT, OMP_NUM_THREADS, freud.parallel.set_num_threads) and keeps the fastest of --repeat
calls. Peers that are not installed are left out. Run by hand:

    .venv/bin/python bench/bench_structure.py             # ~10^5 molecules (a few minutes)
    .venv/bin/python bench/bench_structure.py --quick     # ~2.5 x 10^4 molecules
    .venv/bin/python bench/bench_structure.py --sizes     # ours only, the liquid tiled 1^3 .. 5^3

--sizes times our CHILL+ (published rules) and averaged q6 over the 4 nearest on the liquid tiled
n x n x n (1,500 to 187,500 molecules): the time per molecule must not grow with the frame.
"""

from __future__ import annotations

import argparse
import hashlib
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

PROJECT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(PROJECT / "tests"))

from _common import table  # noqa: E402
from support import hydrate_frames as hf  # noqa: E402
from support import structure_frames as sf  # noqa: E402

JITTER_NM = 0.01
CUTOFF_NM = 0.35


# --------------------------------------------------------------------------
# frames, built once and handed to the workers as .npz files


def build_frames(folder: Path, quick: bool) -> dict[str, Path]:
    target = 25_000 if quick else 100_000
    makers = {
        "ice Ih": lambda: hf.build_frame("Ih", hf.supercell_for("Ih", target), seed=1, jitter=JITTER_NM).frame,
        "sI": lambda: hf.build_frame("sI", (8, 8, 8) if quick else (13, 13, 13), seed=2, jitter=JITTER_NM,
                                     guests="all").frame,
    }
    if sf.available("liquid"):
        makers["liquid"] = lambda: sf.tiled_liquid((2, 2, 4) if quick else (4, 4, 4))
    # MCG: sI with a guest in every cage, ~20,000 guests (14^3 cells) or ~4,000 (--quick)
    makers["sI (MCG)"] = lambda: hf.build_frame("sI", (8, 8, 8) if quick else (14, 14, 14), seed=3,
                                               jitter=JITTER_NM, guests="all").frame
    paths = {}
    for name, make in makers.items():
        frame = make()
        path = folder / (name.replace(" ", "_").replace("(", "").replace(")", "") + ".npz")
        np.savez(path, positions=frame["positions"], box=np.asarray(frame["box"], dtype=float),
                 waters=len(frame["waters"]), guests=len(frame["guests"]))
        paths[name] = path
    return paths


def load_frame(path: str) -> dict:
    """The frame dict again: waters are (O, H, H) atoms in order, then one atom per guest."""
    data = np.load(path)
    waters, guests = int(data["waters"]), int(data["guests"])
    return {
        "positions": np.ascontiguousarray(data["positions"]),
        "box": data["box"],
        "waters": [{"oxygen": 3 * i, "hydrogens": [3 * i + 1, 3 * i + 2]} for i in range(waters)],
        "guests": [{"resid": k + 1, "resname": hf.GUEST_RESNAME, "atoms": [3 * waters + k],
                    "center_atom": 3 * waters + k} for k in range(guests)],
    }


def oxygens_of(frame: dict) -> tuple[np.ndarray, np.ndarray]:
    box = np.asarray(frame["box"], dtype=float)
    return hf.wrap(frame["positions"][0: 3 * len(frame["waters"]): 3], box), box


# --------------------------------------------------------------------------
# the measured calls: each returns a function that runs the analysis once and returns its result


def ours_chillplus(frame, threads, rules):
    from zelcore import _structure

    return lambda: _structure.chillplus(frame, rules=rules, threads=threads)["labels"]


def ovito_chillplus(frame, threads):
    from ovito.data import DataCollection
    from ovito.modifiers import ChillPlusModifier
    from ovito.pipeline import Pipeline, StaticSource

    oxygens, box = oxygens_of(frame)
    data = DataCollection()
    cell = np.zeros((3, 4))
    cell[:, :3] = np.diag(box)
    data.create_cell(cell, pbc=(True, True, True))
    data.create_particles(count=len(oxygens)).create_property("Position", data=oxygens)

    def run():
        # a new pipeline every time: OVITO caches the output of a pipeline
        pipeline = Pipeline(source=StaticSource(data=data))
        pipeline.modifiers.append(ChillPlusModifier(cutoff=CUTOFF_NM))
        return np.asarray(pipeline.compute().particles["Structure Type"], dtype=np.int8)

    return run


def dseams_chillplus(frame, threads):
    import pydseamslib

    oxygens, box = oxygens_of(frame)
    positions, lengths = (oxygens * 10.0).tolist(), (box * 10.0).tolist()
    codes = {"water": 0, "hexagonal": 1, "cubic": 2, "interfacial": 3, "clathrate": 4, "interClathrate": 5}

    def run():
        # the frame is built anew each time (its neighbour list is cached); building it is timed too
        found = pydseamslib.from_arrays(positions, lengths, cutoff=CUTOFF_NM * 10.0)
        found.chill_plus()
        return np.array([codes[p.iceType.name] for p in found.cloud.pts], dtype=np.int8)

    return run


def ours_qbar6(frame, threads):
    from zelcore import _structure

    return lambda: _structure.steinhardt(frame, ls=(6,), neighbours=4, average=True, threads=threads)["qbar"][:, 0]


def freud_qbar6(frame, threads):
    import freud

    freud.parallel.set_num_threads(threads)
    oxygens, box_lengths = oxygens_of(frame)
    box = freud.box.Box.from_box(box_lengths)
    points = box.wrap(oxygens)

    def run():
        neighbours = freud.locality.AABBQuery(box, points).query(
            points, {"num_neighbors": 4, "exclude_ii": True}).toNeighborList()
        steinhardt = freud.order.Steinhardt(6, average=True)
        steinhardt.compute((box, points), neighbors=neighbours)
        return np.asarray(steinhardt.particle_order, dtype=np.float64)

    return run


def ours_mcg(frame, threads):
    from zelcore import _structure

    return lambda: _structure.mcg(frame, threads=threads)


CALLS = {
    ("chillplus", "ours ovito"): lambda f, t: ours_chillplus(f, t, "ovito"),
    ("chillplus", "ours published"): lambda f, t: ours_chillplus(f, t, "published"),
    ("chillplus", "OVITO"): ovito_chillplus,
    ("chillplus", "pydseamslib"): dseams_chillplus,
    ("qbar6", "ours"): ours_qbar6,
    ("qbar6", "freud"): freud_qbar6,
    ("mcg", "ours"): ours_mcg,
}
PEER_MODULES = {"OVITO": "ovito", "pydseamslib": "pydseamslib", "freud": "freud"}


def worker(job: dict) -> dict:
    frame = load_frame(job["frame"])
    run = CALLS[(job["analysis"], job["who"])](frame, job["threads"])
    best_wall, best_cpu, value = np.inf, np.inf, None
    for _ in range(job["repeat"]):
        start, cpu_start = time.perf_counter(), time.process_time()
        value = run()
        best_wall = min(best_wall, time.perf_counter() - start)
        best_cpu = min(best_cpu, time.process_time() - cpu_start)
    out = {"seconds": best_wall, "cpu_seconds": best_cpu, "molecules": len(frame["waters"]),
           "guests": len(frame["guests"])}
    if job["analysis"] == "chillplus":
        out["classes"] = np.bincount(value, minlength=6).tolist()
        out["digest"] = hashlib.sha256(np.ascontiguousarray(value, dtype=np.int8).tobytes()).hexdigest()
    elif job["analysis"] == "qbar6":
        out["mean"] = float(np.nanmean(value))
        out["values"] = job["frame"] + f".{job['who']}.{job['threads']}.npy"
        np.save(out["values"], value)
    else:
        out["largest_mcg1"], out["largest_mcg3"] = int(value["largest_mcg1"]), int(value["largest_mcg3"])
        out["links"] = int(len(value["pairs"]))
    return out


def run_worker(job: dict) -> dict:
    # zelcore is the installed package: its _structure module is built there, not in python/.
    env = dict(os.environ, OMP_NUM_THREADS=str(job["threads"]), OVITO_THREAD_COUNT=str(job["threads"]))
    done = subprocess.run([sys.executable, __file__, "--worker", json.dumps(job)], capture_output=True, text=True,
                          env=env, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"{job['who']} {job['analysis']} failed: {done.stderr.strip()[-2000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


# --------------------------------------------------------------------------


def us_per(result: dict, count_key: str = "molecules") -> float:
    return result["seconds"] * 1e6 / result[count_key]


def chill_table(frames, threads_list, repeat, have):
    rows, notes = [], []
    for name, path in frames.items():
        if name == "sI (MCG)":
            continue
        for threads in threads_list:
            got = {}
            for who in ("ours ovito", "OVITO", "ours published", "pydseamslib"):
                if who in have:
                    got[who] = run_worker({"frame": str(path), "analysis": "chillplus", "who": who,
                                           "threads": threads, "repeat": repeat})
            row = [name, got["ours ovito"]["molecules"], threads]
            for ours, peer in (("ours ovito", "OVITO"), ("ours published", "pydseamslib")):
                row.append(f"{us_per(got[ours]):.3f}")
                if peer in got:
                    row += [f"{us_per(got[peer]):.3f}", f"{got[peer]['seconds'] / got[ours]['seconds']:.1f}"]
                else:
                    row += ["-", "-"]
            rows.append(row)
            load = ", ".join(f"{who} {got[who]['cpu_seconds'] / got[who]['seconds']:.2f}" for who in got)
            notes.append(f"{name}, {threads} thread(s): CPU time / wall time: {load}")
            if "OVITO" in got:
                same = got["OVITO"]["digest"] == got["ours ovito"]["digest"]
                notes.append(f"{name}, {threads} thread(s): rules='ovito' {got['ours ovito']['classes']}, "
                             f"OVITO {got['OVITO']['classes']}, same labels: {same}")
            if "pydseamslib" in got:
                notes.append(f"{name}, {threads} thread(s): rules='published' {got['ours published']['classes']}, "
                             f"pydseamslib {got['pydseamslib']['classes']}")
    headers = ["frame", "molecules", "threads", "ours (ovito) us/mol", "OVITO us/mol", "OVITO:ours",
               "ours (published) us/mol", "pydseamslib us/mol", "pydseamslib:ours"]
    return table(headers, rows), notes


def qbar_table(frames, threads_list, repeat, have):
    rows = []
    for name, path in frames.items():
        if name == "sI (MCG)":
            continue
        for threads in threads_list:
            ours = run_worker({"frame": str(path), "analysis": "qbar6", "who": "ours", "threads": threads,
                               "repeat": repeat})
            row = [name, ours["molecules"], threads, f"{us_per(ours):.3f}"]
            if "freud" in have:
                theirs = run_worker({"frame": str(path), "analysis": "qbar6", "who": "freud", "threads": threads,
                                     "repeat": repeat})
                worst = float(np.nanmax(np.abs(np.load(ours["values"]) - np.load(theirs["values"]))))
                row += [f"{us_per(theirs):.3f}", f"{theirs['seconds'] / ours['seconds']:.1f}", f"{worst:.1e}"]
            else:
                row += ["-", "-", "-"]
            rows.append(row)
    headers = ["frame", "molecules", "threads", "ours us/mol", "freud us/mol", "freud:ours", "max |ours - freud|"]
    return table(headers, rows)


def mcg_table(frames, threads_list, repeat):
    rows = []
    path = frames["sI (MCG)"]
    for threads in threads_list:
        got = run_worker({"frame": str(path), "analysis": "mcg", "who": "ours", "threads": threads,
                          "repeat": repeat})
        rows.append(["sI, guest in every cage", got["molecules"], got["guests"], threads,
                     f"{got['seconds'] * 1e3:.1f}", f"{us_per(got, 'guests'):.3f}", got["links"],
                     got["largest_mcg1"], got["largest_mcg3"]])
    headers = ["frame", "waters", "guests", "threads", "ms", "us/guest", "linked pairs", "largest MCG-1",
               "largest MCG-3"]
    return table(headers, rows)


SIZES = (1, 2, 3, 4, 5)


def sizes_table(threads_list, repeat) -> str:
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        for copies in SIZES:
            path = Path(folder) / f"liquid{copies}.npz"
            frame = sf.tiled_liquid((copies,) * 3)
            np.savez(path, positions=frame["positions"], box=np.asarray(frame["box"], dtype=float),
                     waters=len(frame["waters"]), guests=0)
            for threads in threads_list:
                got = {analysis: run_worker({"frame": str(path), "analysis": analysis, "who": who,
                                             "threads": threads, "repeat": repeat})
                       for analysis, who in (("chillplus", "ours published"), ("qbar6", "ours"))}
                rows.append([f"liquid {copies}x{copies}x{copies}", got["chillplus"]["molecules"], threads,
                             f"{us_per(got['chillplus']):.3f}", f"{us_per(got['qbar6']):.3f}"])
    headers = ["frame", "molecules", "threads", "CHILL+ published us/mol", "qbar6 (4 nearest) us/mol"]
    return table(headers, rows)


def main() -> None:
    if len(sys.argv) >= 3 and sys.argv[1] == "--worker":
        print(json.dumps(worker(json.loads(sys.argv[2]))))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="frames of ~2.5 x 10^4 molecules")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--sizes", action="store_true", help="ours only: the liquid tiled 1^3 .. 5^3")
    args = parser.parse_args()
    if args.sizes:
        if not sf.available("liquid"):
            sys.exit("--sizes needs the liquid water of MDAnalysisTests")
        print(f"## per-molecule time across sizes (neighbour search included), fastest of {args.repeat}\n")
        print(sizes_table(args.threads, args.repeat))
        return

    have = {"ours ovito", "ours published"} | {who for who, module in PEER_MODULES.items()
                                               if importlib.util.find_spec(module) is not None}
    missing = sorted(set(PEER_MODULES) - have)
    with tempfile.TemporaryDirectory() as folder:
        frames = build_frames(Path(folder), args.quick)
        print(f"CPU cores: {os.cpu_count()}; peers missing: {', '.join(missing) or 'none'}\n")
        print("## CHILL+ (neighbour search included), wall time per molecule, fastest of "
              f"{args.repeat}\n")
        text, notes = chill_table(frames, args.threads, args.repeat, have)
        print(text)
        print()
        for note in notes:
            print(f"- {note}")
        print("\n## averaged q6, 4 nearest neighbours (neighbour query included)\n")
        print(qbar_table(frames, args.threads, args.repeat, have))
        print("\n## MCG (guest_distance 0.90 nm, water_distance 0.60 nm, 45 degree cones, 5 waters)\n")
        print(mcg_table(frames, args.threads, args.repeat))


if __name__ == "__main__":
    main()
