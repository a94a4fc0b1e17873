"""GROMACS index files (.ndx): named groups of atom numbers."""

from __future__ import annotations

import os
import re
from dataclasses import dataclass

import numpy as np

_HEADER = re.compile(r"^\s*\[\s*(.*?)\s*\]\s*$")


@dataclass(frozen=True)
class IndexGroup:
    """Atoms chosen for a role: 0-based indices, and the words that name them in messages."""

    label: str
    atoms: np.ndarray


def read_index(path: str | os.PathLike[str]) -> list[tuple[str, np.ndarray]]:
    """The groups of an index file in file order: (name, 0-based atom indices).

    Atom numbers in the file count from 1, as GROMACS writes them; a group
    named twice keeps both entries (GROMACS picks the first).
    """
    name = os.fspath(path)
    groups: list[tuple[str, list[int]]] = []
    with open(name, encoding="utf-8", errors="replace") as handle:
        for number, line in enumerate(handle, start=1):
            text = line.split(";", 1)[0].strip()
            if not text:
                continue
            header = _HEADER.match(text)
            if header:
                groups.append((header.group(1), []))
                continue
            if not groups:
                raise ValueError(f"{name}, line {number}: atom numbers before the first [ group ] header")
            try:
                atoms = [int(word) for word in text.split()]
            except ValueError:
                raise ValueError(f"{name}, line {number}: expected atom numbers, got {text!r}") from None
            if any(atom < 1 for atom in atoms):
                raise ValueError(f"{name}, line {number}: atom numbers count from 1, got {min(atoms)}")
            groups[-1][1].extend(atoms)
    if not groups:
        raise ValueError(f"{name}: no [ group ] found: not a GROMACS index file")
    return [(group, np.asarray(atoms, dtype=np.int64) - 1) for group, atoms in groups]


def index_group(path: str | os.PathLike[str], wanted: str, role: str = "atoms") -> IndexGroup:
    """The group named `wanted` (case-insensitively, or by its number from 0 as gmx lists them)."""
    name = os.fspath(path)
    groups = read_index(name)
    chosen = next((g for g in groups if g[0] == wanted), None) or \
        next((g for g in groups if g[0].lower() == wanted.lower()), None)
    if chosen is None and wanted.strip().isdigit() and int(wanted) < len(groups):
        chosen = groups[int(wanted)]
    if chosen is None:
        listed = ", ".join(f"{k} {group!r} ({len(atoms)} atoms)" for k, (group, atoms) in enumerate(groups[:30]))
        raise ValueError(f"{name}: no group {wanted!r} for the {role}; groups: {listed}")
    group, atoms = chosen
    if not len(atoms):
        raise ValueError(f"{name}: group {group!r} for the {role} holds no atom")
    return IndexGroup(f"index group {group!r} of {name}", atoms)
