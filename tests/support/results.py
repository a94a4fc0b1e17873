"""Checks of analyze results: deep equality and the full shape of one result."""

from __future__ import annotations

import math

RESULT_KEYS = ["core_version", "effective_bond_mode", "graph_mode", "edges", "rings", "cages",
               "occupancy_evaluated", "f3f4", "warnings"]
RING_KEYS = ["index", "size", "nodes", "edges"]
CAGE_KEYS = ["object_id", "cage_type", "type", "ring_indices", "waters", "center", "guest_indices",
             "guest_ids", "isomer"]
F3F4_KEYS = ["per_water", "f3_mean", "f4_mean", "f3_valid", "f4_valid"]
WATER_KEYS = ["water_index", "oxygen", "f3", "f4"]


def same(a, b) -> bool:
    """Deep equality in which NaN equals NaN and tuples stay distinct from lists."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def is_int(value) -> bool:
    return type(value) is int


def pair_list(value) -> bool:
    return type(value) is tuple and len(value) == 2 and all(is_int(v) for v in value)


def check_result(result, waters, guests, options):
    """The result dictionary has its full shape and its parts agree with each other."""
    assert type(result) is dict and list(result) == RESULT_KEYS
    assert result["core_version"] == "0.3.7"
    assert result["effective_bond_mode"] == result["graph_mode"]
    assert result["graph_mode"] in ("hbond", "oo", "pairs")
    oxygens = [w["oxygen"] for w in waters]
    oxygen_set = set(oxygens)

    edges = result["edges"]
    assert type(edges) is list and all(pair_list(e) for e in edges)
    assert all(a < b for a, b in edges)
    assert all(edges[i] < edges[i + 1] for i in range(len(edges) - 1)), "edges not sorted and unique"
    assert all(a in oxygen_set and b in oxygen_set for a, b in edges)
    edge_set = set(edges)

    rings = result["rings"]
    assert type(rings) is list
    keys = []
    for position, ring in enumerate(rings):
        assert type(ring) is dict and list(ring) == RING_KEYS
        nodes, size = ring["nodes"], ring["size"]
        assert ring["index"] == position and is_int(size)
        assert type(nodes) is list and all(is_int(n) for n in nodes)
        assert size in (4, 5, 6) and len(nodes) == size and len(set(nodes)) == size
        assert nodes[0] == min(nodes), "ring does not start at its smallest water"
        assert nodes[1] < nodes[-1], "ring not in its canonical direction"
        expected = sorted({tuple(sorted((nodes[i], nodes[(i + 1) % size]))) for i in range(size)})
        assert type(ring["edges"]) is list and all(pair_list(e) for e in ring["edges"])
        assert ring["edges"] == expected, "ring edges disagree with its nodes"
        assert set(expected) <= edge_set, "ring edge missing from the graph"
        keys.append((size, nodes))
    assert all(keys[i] < keys[i + 1] for i in range(len(keys) - 1)), "rings not sorted and unique"

    cages = result["cages"]
    assert type(cages) is list
    if options.get("cage_enabled", True) is not None and not options.get("cage_enabled", True):
        assert cages == []
    cage_order = []
    for cage in cages:
        assert type(cage) is dict and list(cage) == CAGE_KEYS
        assert type(cage["object_id"]) is str and cage["cage_type"] == cage["type"]
        assert type(cage["cage_type"]) is str and cage["cage_type"]
        prefix, _, number = cage["object_id"].rpartition("_")
        assert prefix == cage["cage_type"] and len(number) >= 5 and number.isdigit()
        faces = cage["ring_indices"]
        assert type(faces) is list and all(is_int(f) for f in faces)
        assert faces == sorted(set(faces)) and all(0 <= f < len(rings) for f in faces)
        union = sorted({n for f in faces for n in rings[f]["nodes"]})
        assert cage["waters"] == union, "cage waters are not the union of its rings' nodes"
        # A closed polyhedron: each face edge is shared by exactly two faces.
        uses: dict = {}
        for f in faces:
            for e in rings[f]["edges"]:
                uses[e] = uses.get(e, 0) + 1
        assert set(uses.values()) == {2}
        center = cage["center"]
        assert type(center) is tuple and len(center) == 3 and all(type(c) is float for c in center)
        gi = cage["guest_indices"]
        assert type(gi) is list and gi == sorted(set(gi)) and all(0 <= g < len(guests) for g in gi)
        assert type(cage["guest_ids"]) is list and len(cage["guest_ids"]) == len(gi)
        for g, text in zip(gi, cage["guest_ids"]):
            name = guests[g].get("resname", "GUEST")
            if isinstance(name, (bytes, bytearray)):
                name = bytes(name).decode("utf-8")
            assert text == f"{name}{guests[g].get('resid', 0)}"
        assert cage["isomer"] is None or (type(cage["isomer"]) is str and cage["isomer"])
        if cage["isomer"] is not None:
            assert any(rings[f]["size"] == 6 for f in faces)
        cage_order.append((cage["cage_type"].encode(), cage["object_id"].encode()))
    assert cage_order == sorted(cage_order) and len(set(cage_order)) == len(cage_order)

    assert result["occupancy_evaluated"] is bool(guests)

    f3f4 = result["f3f4"]
    assert type(f3f4) is dict and list(f3f4) == F3F4_KEYS
    per_water = f3f4["per_water"]
    assert type(per_water) is list and len(per_water) == len(waters)
    for index, entry in enumerate(per_water):
        assert type(entry) is dict and list(entry) == WATER_KEYS
        assert entry["water_index"] == index and entry["oxygen"] == oxygens[index]
        assert entry["f3"] is None or type(entry["f3"]) is float
        assert entry["f4"] is None or type(entry["f4"]) is float
    for name in ("f3", "f4"):
        valid = sum(entry[name] is not None for entry in per_water)
        assert f3f4[f"{name}_valid"] == valid
        mean = f3f4[f"{name}_mean"]
        assert (mean is None) == (valid == 0)
        assert mean is None or type(mean) is float

    assert type(result["warnings"]) is list and all(type(w) is str for w in result["warnings"])
