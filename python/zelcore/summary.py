"""A readable summary of one analysis result."""

from __future__ import annotations

from collections import Counter


def summarize(result: dict, frame: dict | None = None) -> dict:
    """Counts and means of a result, as plain numbers and texts."""
    rings = Counter(ring["size"] for ring in result["rings"])
    cages: dict[str, dict] = {}
    for cage in result["cages"]:
        entry = cages.setdefault(cage["cage_type"], {"count": 0, "filled": 0, "empty": 0, "isomers": Counter()})
        entry["count"] += 1
        entry["filled" if cage["guest_indices"] else "empty"] += 1
        if cage["isomer"] is not None:
            entry["isomers"][cage["isomer"]] += 1
    f3f4 = result["f3f4"]
    return {
        "waters": len(f3f4["per_water"]),
        "guests": len(frame.get("guests") or []) if frame is not None else None,
        "bond_mode": result["effective_bond_mode"],
        "edges": len(result["edges"]),
        "rings": {size: rings[size] for size in sorted(rings)},
        "cages": {name: {**entry, "isomers": dict(sorted(entry["isomers"].items()))}
                  for name, entry in sorted(cages.items())},
        "f3_mean": f3f4["f3_mean"],
        "f4_mean": f3f4["f4_mean"],
        "f3_valid": f3f4["f3_valid"],
        "f4_valid": f3f4["f4_valid"],
        "warnings": list(result["warnings"]),
    }


def format_summary(result: dict, frame: dict | None = None, seconds: float | None = None) -> str:
    s = summarize(result, frame)
    lines = [f"waters            {s['waters']}"]
    if s["guests"] is not None:
        lines.append(f"guests            {s['guests']}")
    lines.append(f"hydrogen bonds    {s['edges']} ({s['bond_mode']} graph)")
    ring_text = ", ".join(f"{count} of size {size}" for size, count in s["rings"].items()) or "none"
    lines.append(f"rings             {ring_text}")
    if s["cages"]:
        lines.append("cages             type        count  filled  empty  isomers")
        for name, entry in s["cages"].items():
            isomers = ", ".join(f"{label} x{n}" for label, n in entry["isomers"].items()) or "-"
            lines.append(f"                  {name:<10} {entry['count']:>6} {entry['filled']:>7} {entry['empty']:>6}  {isomers}")
    else:
        lines.append("cages             none")
    lines.append(f"F3 mean           {_number(s['f3_mean'])} over {s['f3_valid']} waters")
    lines.append(f"F4 mean           {_number(s['f4_mean'])} over {s['f4_valid']} waters")
    if s["warnings"]:
        lines.append("warnings")
        lines.extend(f"  - {text}" for text in s["warnings"])
    else:
        lines.append("warnings          none")
    if seconds is not None:
        lines.append(f"time              {seconds:.3f} s")
    return "\n".join(lines)


def _number(value):
    return "n/a" if value is None else f"{value:.4f}"
