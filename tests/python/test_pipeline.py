"""The frame pipeline: the package's imports form no circle and the library never imports the command;
a record's bookkeeping is the one the readable summary gives, on real MD frames; every producer yields
the same records in frame order; the loop completes every sink after a failing frame; HydrateAnalysis'
arrays and DataFrame hold its table."""

from __future__ import annotations

import ast
import pickle
from pathlib import Path

import numpy as np
import pytest

import _zel_cpp
import zelcore
from support import md_trajectories as md
from zelcore import pipeline
from zelcore._cages import cage_arrays
from zelcore.pipeline_arrays import edges_array, ring_sizes, water_oxygens

PACKAGE = Path(zelcore.__file__).resolve().parent


def module_name(path: Path) -> str:
    parts = list(path.relative_to(PACKAGE.parent).with_suffix("").parts)
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def loaded_imports(tree: ast.Module) -> list[ast.Import | ast.ImportFrom]:
    """The imports that run while the module loads: at module level, also inside a top-level `if` or
    `try`, but not under `if TYPE_CHECKING:` (read by type checkers only) and not inside a function or
    class body (run once both modules have loaded: a convenience such as `Frame.from_gro` reaching
    the readers that make Frames cannot leave either module half made)."""
    found: list[ast.Import | ast.ImportFrom] = []

    def visit(statements: list[ast.stmt]) -> None:
        for node in statements:
            if isinstance(node, (ast.Import, ast.ImportFrom)):
                found.append(node)
            elif isinstance(node, ast.If):
                if not (isinstance(node.test, ast.Name) and node.test.id == "TYPE_CHECKING"):
                    visit(node.body)
                visit(node.orelse)
            elif isinstance(node, ast.Try):
                for block in (node.body, node.orelse, node.finalbody, *(h.body for h in node.handlers)):
                    visit(block)

    visit(tree.body)
    return found


def imported_modules(path: Path, known: set[str], *, anywhere: bool = False) -> set[str]:
    """The package's modules `path` imports while it loads, or `anywhere` (function bodies too)."""
    name = module_name(path)
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found: set[str] = set()
    tree = ast.parse(path.read_text(encoding="utf-8"))
    for node in (ast.walk(tree) if anywhere else loaded_imports(tree)):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.split(".")[: len(package.split(".")) - node.level + 1]
                base = ".".join([*anchor, *([base] if base else [])])
            found.add(base)
            found.update(f"{base}.{alias.name}" for alias in node.names)
    return {module for module in found if module in known and module != name}


def import_graph(*, anywhere: bool = False) -> dict[str, set[str]]:
    files = sorted(PACKAGE.rglob("*.py"))
    known = {module_name(path) for path in files}
    return {module_name(path): imported_modules(path, known, anywhere=anywhere) for path in files}


def circles(graph: dict[str, set[str]]) -> list[list[str]]:
    """Every import circle, each once, as the modules along it (a package importing its own submodules
    is no circle: importing a submodule runs its package first, not the other way round)."""
    found: list[list[str]] = []
    state: dict[str, int] = {}
    stack: list[str] = []

    def visit(module: str) -> None:
        state[module] = 1
        stack.append(module)
        for target in sorted(graph[module]):
            if target.startswith(module + "."):
                continue
            if state.get(target) == 1:
                found.append(stack[stack.index(target):] + [target])
            elif target not in state:
                visit(target)
        stack.pop()
        state[module] = 2

    for module in sorted(graph):
        if module not in state:
            visit(module)
    return found


def test_the_package_has_no_import_circle_and_the_library_never_imports_the_command():
    graph = import_graph()
    assert "zelcore.cli.run" in graph and "zelcore.pipeline" in graph  # the walk sees the package
    assert circles(graph) == []
    # The library reaches the command nowhere, not even inside a function.
    library = {module: sorted(t for t in targets if t == "zelcore.cli" or t.startswith("zelcore.cli."))
               for module, targets in import_graph(anywhere=True).items()
               if not module.startswith("zelcore.cli") and module != "zelcore.__main__"}  # the command's own
    assert {module: targets for module, targets in library.items() if targets} == {}


@pytest.mark.parametrize(("graph", "expected"), [
    ({"a": {"b"}, "b": {"a"}}, [["a", "b", "a"]]),
    ({"a": {"b"}, "b": {"c"}, "c": {"a"}}, [["a", "b", "c", "a"]]),
    ({"p": {"p.x"}, "p.x": {"p"}}, []),
    ({"a": {"b"}, "b": set()}, []),
])
def test_the_circle_finder_finds_circles(graph, expected):
    assert circles(graph) == expected


@pytest.fixture(scope="module")
def melting():
    """Frames of the TIP4P/Ice run whose slab melts at 300 K: cages, liquid and some rings cut short."""
    if not md.available("tip4pice_300K"):
        pytest.skip("needs MDAnalysis")
    return [item.frame for item in md.iter_frames("tip4pice_300K", slice(None, None, 10))]


def test_arrays_of_a_result_are_its_lists(melting):
    result = _zel_cpp.analyze(melting[0], {"cage_search": "complete"})
    assert edges_array(result).tolist() == [list(edge) for edge in result["edges"]]
    assert ring_sizes(result).tolist() == [ring["size"] for ring in result["rings"]]
    assert water_oxygens(result).tolist() == [water["oxygen"] for water in result["f3f4"]["per_water"]]


def counted_by_hand(result, frame):
    """The summary's counts written out one cage and one edge at a time."""
    rings: dict[int, int] = {}
    for ring in result["rings"]:
        rings[ring["size"]] = rings.get(ring["size"], 0) + 1
    cages: dict[str, list[int]] = {}
    for cage in result["cages"]:
        entry = cages.setdefault(cage["cage_type"], [0, 0])
        entry[0 if cage["guest_indices"] else 1] += 1
    degree: dict[int, int] = {}
    for a, b in result["edges"]:
        degree[a] = degree.get(a, 0) + 1
        degree[b] = degree.get(b, 0) + 1
    lonely = sum(1 for water in result["f3f4"]["per_water"] if degree.get(water["oxygen"], 0) < 2)
    short = sum(1 for water in frame["waters"] if len(water.get("hydrogens") or ()) < 2)
    return dict(sorted(rings.items())), dict(sorted(cages.items())), lonely, short


@pytest.mark.parametrize("options", [{"cage_search": "complete"}, {"cage_search": "complete", "bond_mode": "oo",
                                                                    "oo_cutoff_nm": 0.29}])
def test_a_records_bookkeeping_is_the_summary_counted_by_hand(melting, options):
    for frame in melting:
        result = _zel_cpp.analyze(frame, options)
        record = pipeline.make_record(pipeline.RecordPlan(options=options), 3, 1.5, frame, result)
        rings, cages, lonely, short = counted_by_hand(result, frame)
        assert record.summary["rings"] == rings
        assert {name: [entry["filled"], entry["empty"]] for name, entry in record.summary["cages"].items()} == cages
        assert record.row["rings"] == rings and record.row["frame"] == 3 and record.row["time_ps"] == 1.5
        missing_f3 = record.summary["waters"] - record.summary["f3_valid"]
        if missing_f3 == lonely:
            assert record.summary["f3_missing"].startswith(f"the other {lonely} ha")
        elif missing_f3:
            assert record.summary["f3_missing"].startswith(f"the other {missing_f3}: {lonely} ha")
        assert short == 0  # every TIP4P/Ice water names both hydrogens
        assert record.line.startswith(f"frame 3: waters {len(frame['waters'])} edges {len(result['edges'])}")


def test_a_compact_record_leaves_the_frame_and_result_behind_and_pickles_small(melting):
    frame = melting[0]
    result = _zel_cpp.analyze(frame, {"cage_search": "complete"})
    plan = pipeline.RecordPlan(clusters=True, tracking=True, figures=True)
    record = pipeline.make_record(plan, 0, 0.0, frame, result)
    compact = record.compact()
    assert compact.result is None and compact.frame is None and compact.extras.tracked is not None
    assert len(pickle.dumps(compact)) < len(pickle.dumps(result)) / 2
    assert pickle.loads(pickle.dumps(compact)).full_row == record.full_row


class Items:
    def __init__(self, frames, fail_at=None):
        self.frames, self.fail_at = frames, fail_at

    def __iter__(self):
        for k, frame in enumerate(self.frames):
            if k == self.fail_at:
                raise ValueError(f"frame {k} is damaged")
            yield type("Item", (), {"index": 10 + k, "time": 2.0 * k, "frame": frame})()


@pytest.mark.parametrize("threads", [1, 3])
def test_local_records_come_in_frame_order_and_an_error_after_the_frames_before_it(melting, threads):
    options = {"cage_search": "complete", "threads": 1}
    plan = pipeline.RecordPlan(options=options)
    expected = [pipeline.make_record(plan, 10 + k, 2.0 * k, frame, _zel_cpp.analyze(frame, options)).row
                for k, frame in enumerate(melting)]
    got = [record.row for record in pipeline.local_records(Items(melting), options, plan, threads=threads)]
    assert got == expected
    taken = []
    with pytest.raises(ValueError, match="frame 3 is damaged"):
        for record in pipeline.local_records(Items(melting, fail_at=3), options, plan, threads=threads):
            taken.append(record.index)
    assert taken == [10, 11, 12]


class Recording(pipeline.BaseSink):
    def __init__(self, name, log, fail_on_finish=False):
        self.name, self.log, self.fail_on_finish, self.path = name, log, fail_on_finish, f"{name}.out"
        self.option = "--" + name

    def open(self):
        self.log.append((self.name, "open"))

    def take(self, record):
        self.log.append((self.name, record.index))

    def finish(self):
        self.log.append((self.name, "finish"))
        if self.fail_on_finish:
            raise OSError("disk full")

    def close(self):
        self.log.append((self.name, "close"))


def test_the_loop_finishes_and_closes_every_sink_after_a_failing_frame_and_a_failing_output(melting):
    options = {"cage_search": "complete", "threads": 1}
    log: list[tuple[str, object]] = []
    sinks = [Recording("a", log, fail_on_finish=True), Recording("b", log)]
    run = pipeline.Pipeline(sinks)
    run.open()
    with pytest.raises(ValueError, match="damaged"):
        run.run(pipeline.local_records(Items(melting, fail_at=2), options, pipeline.RecordPlan(options=options)))
    run.finish()
    assert log == [("a", "open"), ("b", "open"), ("a", 10), ("b", 10), ("a", 11), ("b", 11),
                   ("a", "finish"), ("a", "close"), ("b", "finish"), ("b", "close")]
    assert run.kept == ["b.out"] and run.failed == ["--a a.out: disk full"]
    assert all(isinstance(sink, pipeline.Sink) for sink in sinks)


def test_hydrate_analysis_gives_its_table_as_arrays_and_a_dataframe():
    mda = pytest.importorskip("MDAnalysis")
    pytest.importorskip("pandas")
    from zelcore.mda import HydrateAnalysis

    universe = mda.Universe(str(md.DATA_DIR / "tip4pice_300K.tpr"), str(md.DATA_DIR / "tip4pice_300K.xtc"))
    analysis = HydrateAnalysis(universe).run(stop=4)
    columns, rows = analysis.table()
    table = analysis.to_dataframe()
    assert list(table.columns) == columns and len(table) == 4
    for name in columns:
        values = [np.nan if row[name] is None else row[name] for row in rows]
        assert np.array_equal(analysis.results.columns[name], np.asarray(values), equal_nan=True), name
    assert table["cages_512"].tolist() == [row["cages_512"] for row in rows]


@pytest.mark.parametrize("options", [{"cage_search": "complete"},
                                     {"cage_search": "bounded", "max_states_per_seed": 40}])
def test_a_result_with_arrays_summarises_as_its_dict(melting, options):
    """`zelcore.analyze` returns a result that carries its arrays; the summary read through them is the
    summary of the core's dict."""
    result = zelcore.analyze(melting[1], options)
    if isinstance(result, dict) or not hasattr(result, "ring_offsets"):
        pytest.skip("zelcore.analyze returns the core's dict here")
    plain = _zel_cpp.analyze(melting[1], zelcore.options.product_options(options))
    assert zelcore.summarize(result, melting[1], options) == zelcore.summarize(plain, melting[1], options)
    record = pipeline.make_record(pipeline.RecordPlan(options=options, clusters=True), 0, 0.0, melting[1], result)
    assert record.full_row == pipeline.make_record(pipeline.RecordPlan(options=options, clusters=True), 0, 0.0,
                                                   melting[1], plain).full_row
    arrays, listed = cage_arrays(result), cage_arrays(plain)
    assert arrays.types == listed.types and np.array_equal(arrays.centers, listed.centers)
    for name in ("rings", "waters", "guests"):
        assert np.array_equal(getattr(arrays, name).offsets, getattr(listed, name).offsets), name
        assert np.array_equal(getattr(arrays, name).values, getattr(listed, name).values), name
    assert result._dict is None  # read through its arrays only


def test_the_command_summarises_each_frame_once(tmp_path, monkeypatch, capsys):
    """The table row, the JSON summary and the frame's line come from one summary of the frame."""
    if not md.available("mw_grow_270K"):
        pytest.skip("needs MDAnalysis")
    import sys

    from zelcore.analyses import summary
    from zelcore.cli import main

    calls: list[int] = []
    counted = summary.summarize

    def counting(*args, **kwargs):
        calls.append(1)
        return counted(*args, **kwargs)

    for name, module in list(sys.modules.items()):  # every module that calls it by its own name
        if name.startswith("zelcore") and getattr(module, "summarize", None) is counted:
            monkeypatch.setattr(module, "summarize", counting)
    run = md.RUNS["mw_grow_270K"]
    xtc, data = run.paths
    assert main([str(xtc), "--topology", str(data), "--water", "type 1", "--guests", "type 2", "--frames", "::20",
                 "--table", str(tmp_path / "t.csv"), "--json-summary", str(tmp_path / "s.jsonl")]) == 0
    capsys.readouterr()
    frames = len((tmp_path / "s.jsonl").read_text().splitlines())
    assert frames == 4 and len(calls) == frames


def test_sinks_restored_from_a_checkpoint_continue_as_the_uncut_run(melting):
    """A run cut after three frames and restored into new sinks ends with the state of the run that was
    never cut: tracks, the mean profile, the figures' series and the plot's rows."""
    from zelcore.pipeline_sinks import Figures, Plot, Profiles, Tracking

    options = {"cage_search": "complete", "threads": 1}
    plan = pipeline.RecordPlan(options=options, clusters=True, tracking=True, figures=True, profile="z", bins=6)
    records = list(pipeline.local_records(Items(melting), options, plan))

    def sinks():
        tracking = Tracking(0, 1)
        profiles = Profiles(None, lambda mean: None)
        return [tracking, profiles, Figures("figures", "t", profiles, tracking, None), Plot("plot.png", "t")]

    def state(found):
        tracking, profiles, figures, plot = found
        tracking.finish()
        return (tracking.track_rows, profiles.mean.mean().rows(), figures.compositions, figures.largest,
                [row["cages"] for row in plot.rows])

    uncut = sinks()
    run = pipeline.Pipeline(uncut)
    run.run(records)
    cut = pipeline.Pipeline(sinks())
    cut.run(records[:3])
    saved = pickle.loads(pickle.dumps(cut.checkpoint()))
    resumed = pipeline.Pipeline(sinks())
    resumed.restore(saved)
    resumed.run(records[3:])
    assert len(records) == 6 and uncut[1].mean.frames == 6
    assert repr(state(resumed.sinks)) == repr(state(uncut))


@pytest.mark.parametrize(("flags", "dicts"), [(["--table", "t.csv", "--json-summary", "s.jsonl", "--clusters"], 0),
                                              (["--json", "j.jsonl"], 4)])
def test_the_command_makes_the_dict_of_a_result_only_for_what_needs_it(tmp_path, monkeypatch, capsys, flags, dicts):
    """The table, the summaries and the clusters read the Result's arrays; the full JSON records are the
    dict of each frame."""
    if not md.available("tip4pice_300K"):
        pytest.skip("needs MDAnalysis")
    from zelcore.cli import main
    from zelcore.result import Result

    made: list[int] = []
    mapping, to_dict = Result._mapping, Result.to_dict

    def counting(self):
        if self._dict is None:
            made.append(1)
        return mapping(self)

    def counting_copy(self):
        made.append(1)
        return to_dict(self)

    monkeypatch.setattr(Result, "_mapping", counting)
    monkeypatch.setattr(Result, "to_dict", counting_copy)
    xtc, tpr = md.RUNS["tip4pice_300K"].paths
    monkeypatch.chdir(tmp_path)
    assert main([str(xtc), "--topology", str(tpr), "--frames", "::15", *flags]) == 0
    capsys.readouterr()
    assert len(made) == dicts


def test_the_frame_checks_of_analyze_run_once_per_file(tmp_path, monkeypatch, capsys):
    """A reader's frames share their water entries: the sample checks of `analyze` look at the first."""
    if not md.available("tip4pice_300K"):
        pytest.skip("needs MDAnalysis")
    from zelcore import analysis
    from zelcore.cli import main

    looked: list[int] = []
    check = analysis.frame_messages
    monkeypatch.setattr(analysis, "frame_messages", lambda frame, where: looked.append(1) or check(frame, where))
    xtc, tpr = md.RUNS["tip4pice_300K"].paths
    assert main([str(xtc), "--topology", str(tpr), "--frames", "::10", "--table", str(tmp_path / "t.csv")]) == 0
    capsys.readouterr()
    assert len((tmp_path / "t.csv").read_text().splitlines()) == 1 + 6 and looked == [1]
