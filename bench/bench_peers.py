"""Side-by-side with the peers users would otherwise pick for ring and
polyhedron enumeration, on the same frame.

--peers cycless (the default):

- cycless (rings: cycles_iter; polyhedra: polyhedra_iter) on the same graph;
- genice2 with its cage-detection plugin genice2-cage, on the lattice that
  genice2 itself generates; that same lattice is written as a .gro file
  (genice2 -f gromacs) and analysed by this project.

--peers dseams: our whole analyze call against pydseamslib (the d-SEAMS
engine) reading a LAMMPS dump with hydrogens, building its hydrogen-bond
graph, its primitive rings up to 6 and the closed polyhedra of each of our
six named cage types (findBySignature), on ~10^5-water frames: sI 14x14x14,
sII 10x10x10, sH 12x12x12 (one CH4 in every cage, jitter 0.003 nm, cage
limits raised so that our search is exhaustive) and the real SPC/E liquid
tiled 4x4x4. Each measurement runs in a fresh interpreter with the thread
count set before the libraries load (our option threads; OMP_NUM_THREADS and
RAYON_NUM_THREADS for the peer) and keeps the fastest of a few calls, stage by
stage; our stages come from the native stage timer (bench/stage_timer.cpp).

Peers are benchmark references only (pip install cycless networkx genice2
genice2-cage, or pip install pydseamslib). Run by hand:

    python bench/bench_peers.py                       # sI (CS1) 2x2x2
    python bench/bench_peers.py --lattice CS2 --rep 1 1 1
    python bench/bench_peers.py --lattice CS1 --rep 3 3 3
    python bench/bench_peers.py --peers dseams        # ~10^5 waters, 1 and 2 threads (~25 min)
    python bench/bench_peers.py --peers dseams --quick --frames sI liquid
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

import numpy as np

BENCH = Path(__file__).resolve().parent


def timed(function, repeat):
    times, value = [], None
    for _ in range(repeat):
        started = time.perf_counter()
        value = function()
        times.append(time.perf_counter() - started)
    return statistics.median(times), value


def genice(lattice, rep, fmt):
    command = [str(Path(sys.executable).with_name("genice2")), lattice, "--rep", *map(str, rep), "-f", fmt]
    started = time.perf_counter()
    completed = subprocess.run(command, capture_output=True, text=True, check=True)
    return time.perf_counter() - started, completed.stdout


def face_type(sizes):
    counts = Counter(sizes)
    name = f"5{counts[5]}" if counts[5] else ""
    return {(0, 12, 0): "512", (0, 12, 2): "51262", (0, 12, 3): "51263", (0, 12, 4): "51264",
            (0, 12, 8): "51268", (3, 6, 3): "435663"}.get((counts[4], counts[5], counts[6]), name or str(dict(counts)))


def ours(frame, repeat):
    import _zel_cpp

    seconds, result = timed(lambda: _zel_cpp.analyze(frame), repeat)
    water_of_oxygen = {w["oxygen"]: k for k, w in enumerate(frame["waters"])}
    cages = {(c["cage_type"], frozenset(water_of_oxygen[o] for o in c["waters"])) for c in result["cages"]}
    return seconds, result, cages


def cycless_cages(frame, result, repeat):
    import networkx as nx
    from cycless.cycles import cycles_iter
    from cycless.polyhed import polyhedra_iter

    water_of_oxygen = {w["oxygen"]: k for k, w in enumerate(frame["waters"])}
    graph = nx.Graph()
    graph.add_nodes_from(range(len(frame["waters"])))
    graph.add_edges_from((water_of_oxygen[a], water_of_oxygen[b]) for a, b in result["edges"])
    oxygens = frame["positions"][[w["oxygen"] for w in frame["waters"]]]
    fractional = oxygens / np.asarray(frame["box"])

    def run():
        cycles = [list(c) for c in cycles_iter(graph, 6, pos=fractional)]
        polyhedra = list(polyhedra_iter(cycles, maxnfaces=20))
        return cycles, polyhedra

    seconds, (cycles, polyhedra) = timed(run, repeat)
    cages = set()
    for faces in polyhedra:
        waters = frozenset(node for face in faces for node in cycles[face])
        cages.add((face_type(len(cycles[face]) for face in faces), waters))
    return seconds, len(cycles), cages


def genice_cages(lattice, rep):
    seconds_total, text = genice(lattice, rep, "cage[json]")
    seconds_lattice, _ = genice(lattice, rep, "null")
    data = json.loads(text)
    cages = set()
    for faces in data["cages"]:
        waters = frozenset(node for face in faces for node in data["rings"][face])
        cages.add((face_type(len(data["rings"][face]) for face in faces), waters))
    return seconds_total - seconds_lattice, seconds_total, cages


def counts(cages):
    return dict(sorted(Counter(name for name, _ in cages).items()))


def cycless_main(args):
    import zelcore

    _, gro_text = genice(args.lattice, args.rep, "gromacs")
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "lattice.gro"
        path.write_text(gro_text)
        frame = zelcore.read_gro(path)
    print(f"frame: genice2 {args.lattice} rep {tuple(args.rep)}: {len(frame['waters'])} waters")

    our_seconds, result, our_set = ours(frame, args.repeat)
    print(f"this project        {our_seconds * 1e3:9.1f} ms  graph+rings+cages+F3/F4  {counts(our_set)}")

    try:
        cy_seconds, ring_count, cy_set = cycless_cages(frame, result, max(1, args.repeat // 3))
        print(f"cycless             {cy_seconds * 1e3:9.1f} ms  rings+polyhedra ({ring_count} rings)  {counts(cy_set)}"
              f"  same cages: {cy_set == our_set}")
    except ImportError as error:
        print(f"cycless             not installed ({error})")

    try:
        gi_seconds, gi_total, gi_set = genice_cages(args.lattice, args.rep)
        print(f"genice2-cage        {gi_seconds * 1e3:9.1f} ms  cage detection"
              f" (whole genice2 run {gi_total * 1e3:.0f} ms)  {counts(gi_set)}  same cages: {gi_set == our_set}")
    except (OSError, subprocess.CalledProcessError) as error:
        print(f"genice2-cage        not available ({error})")


# --------------------------------------------------------------------------
# --peers dseams: the whole call against pydseamslib on ~10^5-water frames

UNLIMITED = {"max_total_states": 2**31 - 1, "max_states_per_seed": 2**31 - 1}
# Our six named cage types as the peer's ring-size censuses (findBySignature:
# a closed polyhedron of exactly these faces).
SIGNATURES = {"435663": "4:3,5:6,6:3", "512": "512", "51262": "51262", "51263": "5:12,6:3",
              "51264": "5:12,6:4", "51268": "5:12,6:8"}
DSEAMS_FRAMES = {
    # name: (structure, repeats, --quick repeats); "liquid" is the real SPC/E liquid tiled
    "sI": ("sI", (14, 14, 14), (6, 6, 6)),
    "sII": ("sII", (10, 10, 10), (4, 4, 4)),
    "sH": ("sH", (12, 12, 12), (5, 5, 5)),
    "liquid": ("liquid", (4, 4, 4), (2, 2, 2)),
}


def frame_label(name, reps):
    return name if name == "liquid" else f"{name} {'x'.join(map(str, reps))}"


def build_dseams_frame(name, quick):
    sys.path.insert(0, str(BENCH.parent / "tests"))
    from support import hydrate_frames as hf
    from support import structure_frames as sf

    structure, reps, quick_reps = DSEAMS_FRAMES[name]
    reps = quick_reps if quick else reps
    if structure == "liquid":
        if not sf.available("liquid"):
            return None, reps
        return sf.tiled_liquid(reps), reps
    return hf.build_frame(structure, reps, seed=1, jitter=0.003, guests="all").frame, reps


def write_lammps_dump(path, frame):
    """The frame as a LAMMPS dump in Angstrom, as a d-SEAMS user would have it: oxygens type 2 and
    hydrogens type 1 of molecule i + 1, guests type 3, every atom wrapped into the box."""
    n, guests = len(frame["waters"]), len(frame["guests"])
    box = np.asarray(frame["box"], dtype=float) * 10.0
    positions = np.mod(np.asarray(frame["positions"], dtype=float) * 10.0, box)
    types = np.concatenate([np.tile([2, 1, 1], n), np.full(guests, 3)])
    molecules = np.concatenate([np.repeat(np.arange(1, n + 1), 3), np.arange(n + 1, n + guests + 1)])
    ids = np.arange(1, len(positions) + 1)
    with open(path, "w", encoding="ascii") as out:
        out.write(f"ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n{len(positions)}\nITEM: BOX BOUNDS pp pp pp\n")
        for length in box:
            out.write(f"0.0 {length:.6f}\n")
        out.write("ITEM: ATOMS id mol type x y z\n")
        np.savetxt(out, np.column_stack([ids, molecules, types, positions]), fmt="%d %d %d %.5f %.5f %.5f")


def cage_digest(vertex_sets):
    """One digest of a set of cages, each given by its waters (frame water indices)."""
    import hashlib

    canonical = sorted(tuple(sorted(int(v) for v in cage)) for cage in vertex_sets)
    return hashlib.sha256(json.dumps(canonical).encode()).hexdigest()[:16]


def ours_dseams_worker(job):
    """Our whole analyze call (fastest of `repeat`), then the native stages on the same options."""
    import _common
    import _zel_cpp
    from bench_structure import load_frame

    frame = load_frame(job["frame"])
    options = {**UNLIMITED, "threads": job["threads"]}
    seconds, cpu, result = np.inf, np.inf, None
    for _ in range(job["repeat"]):
        result = None
        start, cpu_start = time.perf_counter(), time.process_time()
        result = _zel_cpp.analyze(frame, options)
        seconds = min(seconds, time.perf_counter() - start)
        cpu = min(cpu, time.process_time() - cpu_start)
    water_of_oxygen = {w["oxygen"]: k for k, w in enumerate(frame["waters"])}
    by_type = {}
    for cage in result["cages"]:
        by_type.setdefault(cage["cage_type"], []).append([water_of_oxygen[o] for o in cage["waters"]])
    native = _common.native_stage_seconds(
        frame, cages=True, repeat=job["repeat"],
        extra=["--max-total", str(2**31 - 1), "--per-seed", str(2**31 - 1), "--threads", str(job["threads"])])
    return {"seconds": seconds, "cpu_seconds": cpu, "waters": len(frame["waters"]),
            "guests": len(frame["guests"]), "edges": len(result["edges"]),
            "rings": dict(Counter(str(r["size"]) for r in result["rings"])),
            "cages": {t: len(v) for t, v in by_type.items()},
            "digests": {t: cage_digest(v) for t, v in by_type.items()},
            "occupied": sum(1 for c in result["cages"] if c["guest_indices"]),
            "warnings": result["warnings"], "native": native}


def dseams_worker(job):
    """pydseamslib stage by stage, each the fastest of `repeat`: reading the dump, the hydrogen-bond
    graph (its neighbour list and hydrogen bonds), primitive rings up to 6, then the closed polyhedra
    of every signature."""
    import pydseamslib
    from pydseams import yoda

    best = {"read_s": np.inf, "graph_s": np.inf, "rings_s": np.inf, "cages_s": np.inf, "total": np.inf,
            "cpu_total": np.inf}
    per_type = dict.fromkeys(SIGNATURES, np.inf)
    rings, found = None, {}
    for _ in range(job["repeat"]):
        rings, found = None, {}
        cpu_start = time.process_time()
        t0 = time.perf_counter()
        frame = pydseamslib.read(job["dump"], bonded="hbond")
        t1 = time.perf_counter()
        bonds = frame.bonds_by_index
        t2 = time.perf_counter()
        rings = yoda.ringNetwork(bonds, 6)
        t3 = time.perf_counter()
        for name, signature in SIGNATURES.items():
            start = time.perf_counter()
            found[name] = yoda.findBySignature(rings, bonds, signature)
            per_type[name] = min(per_type[name], time.perf_counter() - start)
        t4 = time.perf_counter()
        for key, value in (("read_s", t1 - t0), ("graph_s", t2 - t1), ("rings_s", t3 - t2), ("cages_s", t4 - t3),
                           ("total", t4 - t0), ("cpu_total", time.process_time() - cpu_start)):
            best[key] = min(best[key], value)
    edges = sum(len(row) - 1 for row in bonds) // 2  # each row is [atom, its neighbours...]
    # The O-O cutoff graph alone (no hydrogens), the peer's cheaper graph; the same edges on the crystals.
    cutoff_graph = np.inf
    for _ in range(job["repeat"]):
        frame = pydseamslib.read(job["dump"], bonded="cutoff")
        start = time.perf_counter()
        cutoff_edges = sum(len(row) - 1 for row in frame.bonds_by_index) // 2
        cutoff_graph = min(cutoff_graph, time.perf_counter() - start)
    return {**best, "per_type": per_type, "waters": frame.n_atoms, "edges": edges,
            "cutoff_graph_s": cutoff_graph, "cutoff_edges": cutoff_edges,
            "rings": dict(Counter(str(len(r)) for r in rings)),
            "cages": {t: len(v) for t, v in found.items() if v},
            "digests": {t: cage_digest(c["vertices"] for c in v) for t, v in found.items() if v},
            "version": pydseamslib.__version__}


def present_types_seconds(ours, peer):
    present = set(ours["cages"]) | set(peer["cages"])
    return (peer["read_s"] + peer["graph_s"] + peer["rings_s"]
            + sum(seconds for t, seconds in peer["per_type"].items() if t in present))


def run_dseams_worker(job):
    import os

    threads = str(job["threads"])
    env = dict(os.environ, OMP_NUM_THREADS=threads, RAYON_NUM_THREADS=threads,
               PYTHONPATH=os.pathsep.join([str(BENCH), str(BENCH.parent / "python"),
                                           os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, __file__, "--worker", json.dumps(job)], capture_output=True, text=True,
                          env=env, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"{job['who']} on {job['frame']} failed: {done.stderr.strip()[-2000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def dseams_main(args):
    import importlib.util
    import os

    from _common import table

    have_peer = importlib.util.find_spec("pydseamslib") is not None
    results = []  # (label, waters, threads, ours, peer or None)
    with tempfile.TemporaryDirectory() as folder:
        for name in args.frames:
            frame, reps = build_dseams_frame(name, args.quick)
            if frame is None:
                print(f"{name}: left out (needs MDAnalysis and MDAnalysisTests)", file=sys.stderr)
                continue
            path = Path(folder) / f"{name}.npz"
            np.savez(path, positions=frame["positions"], box=np.asarray(frame["box"], dtype=float),
                     waters=len(frame["waters"]), guests=len(frame["guests"]))
            dump = Path(folder) / f"{name}.lammpstrj"
            if have_peer:
                write_lammps_dump(dump, frame)
            del frame
            for threads in args.threads:
                ours = run_dseams_worker({"who": "ours", "frame": str(path), "threads": threads,
                                          "repeat": args.repeat})
                peer = run_dseams_worker({"who": "dseams", "dump": str(dump), "frame": str(path),
                                          "threads": threads, "repeat": args.peer_repeat}) if have_peer else None
                results.append((frame_label(name, reps), ours["waters"], threads, ours, peer))
                print(f"  measured {name} threads={threads}: ours {ours['seconds']:.2f} s"
                      + (f", pydseamslib {peer['total']:.2f} s" if peer else ""), file=sys.stderr, flush=True)

    if args.json_out:
        Path(args.json_out).write_text(json.dumps(
            [{"frame": label, "threads": threads, "ours": ours, "pydseamslib": peer}
             for label, _, threads, ours, peer in results], indent=1))
    version = next((p["version"] for *_, p in results if p), "not installed")
    print(f"CPU cores: {os.cpu_count()}; load average at the end: {os.getloadavg()[0]:.2f}; "
          f"pydseamslib {version}\n")
    print(f"## whole call, seconds (ours: fastest of {args.repeat}; pydseamslib: fastest of {args.peer_repeat})\n")
    rows = []
    for label, waters, threads, ours, peer in results:
        total_ours = sum(ours["cages"].values())
        row = [label, f"{waters:,}", threads, f"{ours['seconds']:.2f}", f"{ours['cpu_seconds'] / ours['seconds']:.2f}",
               f"{total_ours:,}"]
        if peer:
            same = all(ours["digests"].get(t) == peer["digests"].get(t)
                       for t in set(ours["digests"]) | set(peer["digests"]))
            row += [f"{peer['total']:.2f}", f"{peer['cpu_total'] / peer['total']:.2f}",
                    f"{present_types_seconds(ours, peer):.2f}", f"{sum(peer['cages'].values()):,}",
                    f"{peer['total'] / ours['seconds']:.1f}", "yes" if same else "no"]
        else:
            row += ["-"] * 6
        rows.append(row)
    print(table(["frame", "waters", "threads", "ours s", "ours CPU/wall", "ours cages", "pydseamslib s",
                 "pydseamslib CPU/wall", "pydseamslib s, present types only", "pydseamslib cages",
                 "pydseamslib:ours", "same cages"], rows))
    occupied = [f"{label} {ours['occupied']:,}" for label, _, threads, ours, _ in results if threads == args.threads[0]]
    print(f"\nour cages with a guest assigned (same call): {', '.join(occupied)}. \"present types only\": the "
          "peer's read, graph and rings plus its search for the cage types that occur in the frame, "
          "as a user who knows the structure would ask.")

    print("\n## stages, seconds (ours: native stage timer, the finalisation with the guests, no Python; "
          "pydseamslib: its calls)\n")
    rows = []
    for label, _, threads, ours, peer in results:
        n = ours["native"] or {}
        rows.append([label, threads, "ours", "-", f"{n.get('graph', float('nan')):.3f}", "-",
                     f"{n.get('rings', float('nan')):.3f}",
                     f"{n.get('cage_walk', float('nan')):.3f} + {n.get('cage_finalize', float('nan')):.3f}",
                     f"{n.get('f3f4', float('nan')):.3f}",
                     f"{sum(n.get(k, 0.0) for k in ('graph', 'rings', 'cages', 'f3f4')):.3f}",
                     f"{ours['seconds']:.3f}"])
        if peer:
            rows.append([label, threads, "pydseamslib", f"{peer['read_s']:.3f}", f"{peer['graph_s']:.3f}",
                         f"{peer['cutoff_graph_s']:.3f}",
                         f"{peer['rings_s']:.3f}", f"{peer['cages_s']:.3f}", "-",
                         f"{peer['read_s'] + peer['graph_s'] + peer['rings_s'] + peer['cages_s']:.3f}",
                         f"{peer['total']:.3f}"])
    print(table(["frame", "threads", "side", "read dump", "graph", "graph, O-O cutoff only", "rings",
                 "cages (walk + finalise)", "F3/F4", "sum of stages", "whole call"], rows))

    print("\n## cages per type and rings per size (1-thread run)\n")
    rows = []
    for label, _, threads, ours, peer in results:
        if threads != args.threads[0]:
            continue
        types = sorted(set(SIGNATURES) | set(ours["cages"]))
        for t in types:
            p_count = peer["cages"].get(t, 0) if peer else "-"
            same = "-" if not peer else ("yes" if ours["digests"].get(t) == peer["digests"].get(t) else "no")
            seconds = f"{peer['per_type'][t]:.2f}" if peer and t in peer["per_type"] else "-"
            rows.append([label, f"cage {t}", f"{ours['cages'].get(t, 0):,}", p_count if isinstance(p_count, str)
                         else f"{p_count:,}", same, seconds])
        for size in sorted(set(ours["rings"]) | set(peer["rings"] if peer else {}), key=int):
            p_count = f"{peer['rings'].get(size, 0):,}" if peer else "-"
            rows.append([label, f"{size}-rings", f"{ours['rings'].get(size, 0):,}", p_count, "-", "-"])
        rows.append([label, "graph edges", f"{ours['edges']:,}",
                     f"{peer['edges']:,} (O-O cutoff: {peer['cutoff_edges']:,})" if peer else "-", "-", "-"])
    print(table(["frame", "what", "ours", "pydseamslib", "same set", "pydseamslib s for this type"], rows))
    warnings = sorted({w for *_, ours, _ in results for w in ours["warnings"]})
    if warnings:
        print("\nour warnings: " + " | ".join(warnings))


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--worker":
        job = json.loads(sys.argv[2])
        print(json.dumps(ours_dseams_worker(job) if job["who"] == "ours" else dseams_worker(job)))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--peers", choices=("cycless", "dseams"), default="cycless",
                        help="cycless: cycless and genice2-cage on a genice2 lattice; "
                             "dseams: pydseamslib on ~10^5-water frames")
    parser.add_argument("--lattice", default="CS1", help="cycless mode: genice2 lattice name (CS1 = sI, CS2 = sII)")
    parser.add_argument("--rep", type=int, nargs=3, default=(2, 2, 2), help="cycless mode: genice2 repeats")
    parser.add_argument("--repeat", type=int, default=3, help="calls per measurement (ours in dseams mode)")
    parser.add_argument("--peer-repeat", type=int, default=2, help="dseams mode: pydseamslib calls per measurement")
    parser.add_argument("--frames", nargs="+", choices=tuple(DSEAMS_FRAMES), default=list(DSEAMS_FRAMES),
                        help="dseams mode: frames")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2], help="dseams mode: thread counts")
    parser.add_argument("--quick", action="store_true", help="dseams mode: frames of a few thousand waters")
    parser.add_argument("--json-out", help="dseams mode: also write every measurement to this JSON file")
    args = parser.parse_args()
    if args.peers == "dseams":
        sys.path.insert(0, str(BENCH))
        dseams_main(args)
    else:
        cycless_main(args)


if __name__ == "__main__":
    main()
