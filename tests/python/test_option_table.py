"""The one declaration of the analysis options (zelcore._native.option_table()) against everything that
states them again: the core's own defaults and refusals, zelcore's checks, the `Options` stubs of
`_zel_cpp`, the README's options table and the command's flags."""

from __future__ import annotations

import ast
import math
import re
from pathlib import Path

import numpy as np
import pytest

import _zel_cpp
from support import hydrate_frames as hf
from zelcore import _native
from zelcore.cli.run import _parser
from zelcore.options import (
    CAGE_SEARCHES,
    OPTIONS,
    POSITIVE_OPTIONS,
    PRODUCT_DEFAULTS,
    OptionError,
    check_option_types,
    product_default,
    product_options,
)

ROOT = Path(__file__).resolve().parents[2]
TABLE = _native.option_table()
KEYS = [record.key for record in TABLE]


def tiny_frame() -> dict:
    return {"positions": np.array([[0.0, 0.0, 0.0], [0.28, 0.0, 0.0]]), "waters": [{"oxygen": 0}, {"oxygen": 1}],
            "box": [2.0, 2.0, 2.0]}


def test_every_key_once_with_a_kind_and_a_doc():
    assert len(set(KEYS)) == len(KEYS) == 26
    assert {record.kind for record in TABLE} == {"boolean", "integer", "number", "string", "integer list",
                                                 "string list"}
    assert all(record.doc and "\n" not in record.doc for record in TABLE)
    assert [record.key for record in TABLE if record.replaces] == ["occupancy_radius"]


def test_the_defaults_are_the_ones_the_core_runs():
    """Every default given explicitly gives the result of giving nothing, on an sI crystal with guests."""
    frame = hf.build_frame("sI", (1, 1, 1), seed=0, jitter=0.01, guests="all").frame
    explicit = {record.key: record.default for record in TABLE}
    assert _zel_cpp.analyze(frame, explicit) == _zel_cpp.analyze(frame, {})


# Values out of each option's range: the core refuses them (bond_mode: the graph whose cutoff it is).
def outside(record: _native.OptionRecord) -> list:
    values = []
    if record.minimum is not None:
        values.append(record.minimum if not record.minimum_included else record.minimum - 1)
    if record.maximum is not None:
        values.append(record.maximum + (1 if record.kind == "integer" else 1e-9))
    if record.kind == "integer":
        return [int(value) for value in values]
    return values + [math.nan, math.inf]


def within(record: _native.OptionRecord) -> list:
    values = []
    if record.minimum is not None:
        values.append(record.minimum if record.minimum_included else record.minimum + 1e-3)
    if record.maximum is not None:
        values.append(record.maximum)
    return [record.default] + [int(value) if record.kind == "integer" else value for value in values]


GRAPH_OF = {"oo_cutoff_nm": {"bond_mode": "oo"}, "hbond_distance_nm": {"bond_mode": "hbond"}}
BOUNDED = [record for record in TABLE if record.minimum is not None or record.maximum is not None]


@pytest.mark.parametrize("record", BOUNDED, ids=lambda record: record.key)
def test_the_range_is_what_the_core_accepts(record):
    frame = tiny_frame()
    frame["waters"] = [{"oxygen": 0, "hydrogens": []}, {"oxygen": 1, "hydrogens": []}]
    extra = GRAPH_OF.get(record.key, {})
    for value in outside(record):
        with pytest.raises(ValueError):
            _zel_cpp.analyze(frame, {**extra, record.key: value})
    for value in within(record):
        _zel_cpp.analyze(frame, {**extra, record.key: value})


@pytest.mark.parametrize("record", [record for record in TABLE if record.choices], ids=lambda record: record.key)
def test_the_choices_are_what_the_core_accepts(record):
    # Guests in cages, so that the occupancy mode is read; pairs for the "pairs" graph.
    frame = hf.build_frame("sI", (1, 1, 1), seed=0, guests="all").frame
    frame["pair_edges"] = _zel_cpp.analyze(frame, {"cage_enabled": False})["edges"]
    for choice in record.choices:
        _zel_cpp.analyze(frame, {record.key: choice})
    with pytest.raises(ValueError, match=f"^{record.key} must be "):
        _zel_cpp.analyze(frame, {record.key: "none of them"})


def test_zelcore_refuses_a_positive_option_below_one_naming_it():
    assert set(POSITIVE_OPTIONS) == {"max_faces", "max_states_per_seed", "max_total_states",
                                     "max_boundary_candidates", "complete_max_states_per_seed", "threads"}
    for key in POSITIVE_OPTIONS:
        with pytest.raises(ValueError):
            _zel_cpp.analyze(tiny_frame(), {key: 0})
        with pytest.raises(OptionError, match=f"^option '{key}' must be a positive integer, got int 0$"):
            check_option_types({key: 0})


# One value of every kind, and values no reader takes.
PROBES = [1.5, 3, True, np.float32(0.25), np.int64(4), "complete", b"complete", [4, 5], ["512", "51262"], 2**40,
          {"a": 1}, (5, 6), object()]


@pytest.mark.parametrize("record", TABLE, ids=lambda record: record.key)
def test_zelcore_refuses_the_types_the_core_cannot_read(record):
    """check_option_types refuses a value, naming the key, exactly where the core cannot cast it."""
    for value in PROBES:
        try:
            _zel_cpp.analyze(tiny_frame(), {"cage_enabled": False, record.key: value})
            core_refuses = False
        except RuntimeError as error:
            assert str(error).startswith("Unable to cast Python instance of type")
            core_refuses = True
        except ValueError:
            core_refuses = False  # read, then out of range or not a choice
        try:
            check_option_types({record.key: value})
            python_refuses = False
        except OptionError as error:
            assert str(error).startswith(f"option '{record.key}' must ")
            # Refusals of a value read: 0 or less, a cage search that is not one of the two.
            python_refuses = "positive integer" not in str(error) and 'must be "' not in str(error)
        assert python_refuses == core_refuses, value


def test_the_product_layer_changes_only_the_cage_search():
    assert PRODUCT_DEFAULTS == {"cage_search": "complete"}
    assert CAGE_SEARCHES == ("complete", "bounded") and set(CAGE_SEARCHES) == set(OPTIONS["cage_search"].choices)
    assert OPTIONS["cage_search"].default == "bounded"
    assert product_options({}) == {"cage_search": "complete"}
    assert product_options({"cage_search": None, "threads": 2}) == {"cage_search": "complete", "threads": 2}
    assert product_options({"cage_search": "bounded"}) == {"cage_search": "bounded"}
    assert [product_default(key) for key in ("cage_search", "threads")] == ["complete", 1]


# --------------------------------------------------------------- the stubs of _zel_cpp

ANNOTATION_OF_KIND = {
    "boolean": "bool | None",
    "integer": "int | None",
    "number": "float | None",
    "string": "str | None",
    "integer list": "Iterable[int] | None",
    "string list": "str | Iterable[str] | None",
}


def stub_options() -> list[tuple[str, str]]:
    tree = ast.parse((ROOT / "src/module/_zel_cpp.pyi").read_text())
    options = next(node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Options")
    return [(item.target.id, ast.unparse(item.annotation)) for item in options.body
            if isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name)]


def test_the_options_stub_declares_every_key_with_the_type_of_its_kind():
    assert stub_options() == [(record.key, ANNOTATION_OF_KIND[record.kind]) for record in TABLE]


# --------------------------------------------------------------- the README

def readme_options() -> dict[str, str]:
    """Key -> default cell of the README's options table (a row may name several keys)."""
    text = (ROOT / "README.md").read_text()
    section = text.split("\n## Options\n", 1)[1].split("\n## ", 1)[0]
    rows = {}
    for line in section.splitlines():
        match = re.match(r"^\| (`[^|]+`) \| ([^|]+) \|", line)
        if match:
            for key in re.findall(r"`(\w+)`", match.group(1)):
                rows[key] = match.group(2).strip()
    return rows


def readme_default(cell: str):
    """The value a default cell states: a literal (possibly in backticks, before any remark); "all" for
    the type lists is the empty list."""
    if cell == "all":
        return []
    literal = re.match(r'^`?("[^"]*"|\[[^\]]*\]|[\w.+-]+)`?', cell).group(1)
    return ast.literal_eval(literal)


def test_the_readme_table_has_every_key_with_its_default():
    rows = readme_options()
    assert sorted(rows) == sorted(KEYS)
    for record in TABLE:
        stated = readme_default(rows[record.key])
        assert stated == record.default and type(stated) is type(record.default), record.key
    assert '`"complete"`' in rows["cage_search"]  # and what zelcore and zel-analyze run


# --------------------------------------------------------------- the command's flags

@pytest.mark.parametrize("flag, key", [
    ("--threads", "threads"),
    ("--cage-search", "cage_search"),
    ("--complete-max-states-per-seed", "complete_max_states_per_seed"),
])
def test_a_flag_of_the_command_states_the_default_zelcore_runs(flag, key):
    action = next(action for action in _parser()._actions if flag in action.option_strings)
    assert action.default is None  # not given: the option's own default runs
    assert re.search(rf"\bdefault {re.escape(str(product_default(key)))}\b", action.help), action.help


@pytest.mark.parametrize("options, accepted", [
    ({"occupancy_radius": 0.7, "occupancy_radius_nm": "not read"}, True),  # replaced: never read
    ({"occupancy_radius": None, "occupancy_radius_nm": "read"}, False),
    ({"occupancy_radius_nm": "read"}, False),
])
def test_a_replaced_key_is_not_read_when_the_key_that_wins_is_given(options, accepted):
    if accepted:
        _zel_cpp.analyze(tiny_frame(), options)
    else:
        with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'str'>"):
            _zel_cpp.analyze(tiny_frame(), options)
