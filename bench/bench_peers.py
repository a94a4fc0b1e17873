"""Side-by-side with the peers users would otherwise pick for ring and
polyhedron enumeration, on the same frame:

- cycless (rings: cycles_iter; polyhedra: polyhedra_iter) on the same graph;
- genice2 with its cage-detection plugin genice2-cage, on the lattice that
  genice2 itself generates; that same lattice is written as a .gro file
  (genice2 -f gromacs) and analysed by this project.

Peers are benchmark references only (pip install cycless networkx genice2
genice2-cage). Run by hand:

    python bench/bench_peers.py                       # sI (CS1) 2x2x2
    python bench/bench_peers.py --lattice CS2 --rep 1 1 1
    python bench/bench_peers.py --lattice CS1 --rep 3 3 3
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

import _zel_cpp
import zelcore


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lattice", default="CS1", help="genice2 lattice name (CS1 = sI, CS2 = sII)")
    parser.add_argument("--rep", type=int, nargs=3, default=(2, 2, 2))
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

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


if __name__ == "__main__":
    main()
