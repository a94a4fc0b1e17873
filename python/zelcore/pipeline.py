"""One frame loop for every runner: producers yield one `FrameRecord` per analysed frame, sinks take them.

A record is made once per frame, where the frame was analysed (a thread of this process, a Dask
worker, an MDAnalysis backend's worker): the summary, the table row, whether the cage search is
complete and the advice when it is not, the cutoff messages, the bond-mode note, the line a trajectory
prints, the JSON lines, and what the hydrate outputs take (CHILL+ and MCG, cage clusters, the profile,
the viewer files' text, the cell and cages for tracking). `FrameRecord.compact()` drops the frame and
the core's result, so that a record is small enough to travel back from a Dask worker.

Producers only yield records, in frame order:

- `local_records`: frames of this process's reader, analysed on a thread pool;
- `zelcore.pipeline_dask.block_records`: a block of frames on a Dask worker;
- `zelcore.mda.HydrateAnalysis`: one record per frame on MDAnalysis' backends.

`Pipeline` owns the loop: it opens every sink, gives each record to every sink in frame order (sinks
in the order given: a sink may add table columns to `record.columns` for the sinks after it, as cage
tracking adds its births and deaths before the table takes the row), and completes and closes every
sink also after a failing frame or an interrupt, an output that fails not taking the others with it.

The sink protocol (`Sink`):

- `lock()` (optional): takes the locks of the sink's files, creating or changing none of them;
- `open()`: called once every lock of the run is taken and every path checked; a sink creates,
  truncates or writes headers here and not before, so that a refused run leaves every file untouched;
- `take(record)`: one frame, in frame order; what it writes of the frame is on disk when it returns;
- `finish()`: the end-of-run outputs (the whole table, lifetimes, centres, plot, figures), after the
  last frame, a failing frame or a signal; called at most once;
- `close()`: releases locks and handles; safe to call more than once, also without `finish()`;
- `checkpoint() -> state`: a picklable state from which `restore(state)` continues the run as if the
  frames taken so far had been taken again (for a run that is resumed after being cut);
- `restore(state)`: the state of `checkpoint()`, before the first `take` of the resumed run;
- `offsets() -> {path: bytes}`: the byte size of each per-frame file the sink writes, as it stands
  after the last `take` (a resumed run cuts each file back to it).
"""

from __future__ import annotations

import contextlib
import gc
import json
import math
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass, field, replace
from typing import Any, Protocol, runtime_checkable

import numpy as np

from .analyses import structure
from .analyses.clusters import CageClusters, find_clusters
from .analyses.fronts import FRONT_COLUMNS, frame_fronts
from .analyses.profiles import Profile, axis_profile
from .analyses.summary import frame_hydrogen_counts, same_waters, search_note, summarize, waters_key
from .analyses.tracking import ring_waters
from .analysis import warn_new_messages
from .options import cutoff_messages
from .outputs.export import AtomColumn, write_extxyz, write_pdb
from .outputs.series import row_of_summary
from .pipeline_arrays import bond_mode as result_bond_mode
from .pipeline_arrays import cage_types
from .result import Result

Record = dict[str, Any]

# CHILL+ class names as they are written in files and column names: code k is CHILLPLUS_CODES[k].
CHILLPLUS_CODES = tuple(name.replace(" ", "_") for name in structure.CHILLPLUS_CLASSES)


@dataclass(frozen=True)
class FrameStructure:
    """The local structure of one frame: CHILL+ classes and their clusters, mutually coordinated guests."""

    rules: str | None                # CHILL+ rule set, None without CHILL+
    labels: np.ndarray | None        # (waters,) class codes
    clusters: dict[str, Any] | None  # structure_clusters over the analysed graph
    mcg: dict[str, Any] | None       # the mcg dictionary
    guests: int

    def columns(self) -> dict[str, Any]:
        """The columns of the time-series table."""
        columns: dict[str, Any] = {}
        if self.labels is not None and self.clusters is not None:
            counts = structure.chillplus_counts(self.labels)
            columns.update({f"chillplus_{code}": counts[name]
                            for code, name in zip(CHILLPLUS_CODES, structure.CHILLPLUS_CLASSES)})
            columns["largest_hydrate_cluster"] = self.clusters["largest_hydrate"]
            columns["largest_ice_cluster"] = self.clusters["largest_ice"]
        if self.mcg is not None:
            columns["mcg1_largest"] = self.mcg["largest_mcg1"]
            columns["mcg3_largest"] = self.mcg["largest_mcg3"]
        return columns

    def record(self, *, per_atom: bool) -> dict[str, Any]:
        """The "structure" entry of a JSON record; `per_atom` adds the class of every water and the links
        and MCG-1 cluster of every guest (the full record)."""
        entry: dict[str, Any] = {}
        if self.labels is not None and self.clusters is not None:
            chill: dict[str, Any] = {"rules": self.rules, "counts": structure.chillplus_counts(self.labels),
                                     "largest_hydrate_cluster": self.clusters["largest_hydrate"],
                                     "largest_ice_cluster": self.clusters["largest_ice"]}
            if per_atom:
                chill["labels"] = self.labels.tolist()
            entry["chillplus"] = chill
        if self.mcg is not None:
            mcg: dict[str, Any] = {"guests": self.guests, "linked_pairs": len(self.mcg["pairs"]),
                                   "mcg1_largest": self.mcg["largest_mcg1"],
                                   "mcg3_largest": self.mcg["largest_mcg3"]}
            if per_atom:
                mcg["links"] = np.asarray(self.mcg["links"]).tolist()
                mcg["mcg1_cluster"] = np.asarray(self.mcg["mcg1_cluster"]).tolist()
            entry["mcg"] = mcg
        return entry

    def atom_columns(self, waters: int) -> list[AtomColumn]:
        """The further columns of the viewer files: -1 where a column does not apply."""
        columns = []
        if self.labels is not None:
            columns.append(AtomColumn("chillplus", self.labels, np.full(self.guests, -1), CHILLPLUS_CODES))
        if self.mcg is not None:
            for name, key in (("mcg_links", "links"), ("mcg1_cluster", "mcg1_cluster")):
                columns.append(AtomColumn(name, np.full(waters, -1), np.asarray(self.mcg[key])))
        return columns

    def text(self) -> str:
        """What a trajectory's line per frame adds."""
        text = ""
        if self.labels is not None and self.clusters is not None:
            codes = np.bincount(self.labels.astype(np.int64), minlength=len(structure.CHILLPLUS_CLASSES))
            ice = sum(int(codes[code]) for code in structure.ICE_LIKE)
            hydrate = sum(int(codes[code]) for code in structure.HYDRATE_LIKE)
            text += (f" chillplus liquid {int(codes[0])} ice {ice} hydrate {hydrate} largest hydrate "
                     f"{self.clusters['largest_hydrate']} ice {self.clusters['largest_ice']}")
        if self.mcg is not None:
            text += f" mcg1 {self.mcg['largest_mcg1']} mcg3 {self.mcg['largest_mcg3']}"
        return text

    def summary_lines(self) -> list[str]:
        """Lines under the summary of a single frame."""
        lines = []
        if self.labels is not None and self.clusters is not None:
            counts = ", ".join(f"{name} {count}" for name, count in structure.chillplus_counts(self.labels).items())
            lines.append(f"{'CHILL+ ' + str(self.rules):<18}{counts}")
            lines.append(f"{'largest clusters':<18}hydrate-like {self.clusters['largest_hydrate']} waters, "
                         f"ice-like {self.clusters['largest_ice']} waters")
        if self.mcg is not None:
            lines.append(f"{'MCG':<18}largest MCG-1 {self.mcg['largest_mcg1']} and MCG-3 "
                         f"{self.mcg['largest_mcg3']} of {self.guests} guests; {len(self.mcg['pairs'])} linked pairs")
        return lines


def frame_structure(frame: Record, result: Record, chillplus_rules: str | None, *, mcg: bool,
                    threads: int = 1) -> FrameStructure | None:
    """The CHILL+ classes (with `chillplus_rules`, None for none) and the MCG (with `mcg`) of one analysed
    frame; None without either."""
    if chillplus_rules is None and not mcg:
        return None
    labels = clusters = found = None
    if chillplus_rules is not None:
        labels = structure.chillplus(frame, rules=chillplus_rules, threads=threads)
        # clusters over the graph the run analysed, its options included
        clusters = structure.structure_clusters(frame, labels, result, threads=threads)
    if mcg:
        found = structure.mcg(frame, threads=threads)
    return FrameStructure(chillplus_rules, labels, clusters, found, len(frame.get("guests") or ()))


def tracked_cages(frame: Record, result: Record) -> tuple[Record, Record]:
    """What cage tracking and the cage centres read of a frame and its result: the cell (and where the
    input's box starts), the cages, and the waters of every ring (for face persistence) as two arrays."""
    rings = ring_waters(result)
    return ({key: frame[key] for key in ("box", "box_vectors", "origin") if key in frame},
            {"cages": result["cages"], "ring_offsets": rings.offsets, "ring_nodes": rings.values})


@dataclass(frozen=True)
class FrameExtras:
    """What one analysed frame gives the hydrate outputs."""

    index: int
    time: float | None
    local: FrameStructure | None = None
    clusters: CageClusters | None = None     # None where no output needs clusters
    profile: Profile | None = None
    xyz: str | None = None                   # the frame's extended XYZ text
    pdb: str | None = None                   # the frame's PDB model
    composition: dict[str, int] | None = None  # cages by type, for the figures
    tracked: tuple[Record, Record] | None = None  # the cell and the cages, for tracking only


@dataclass(frozen=True)
class RecordPlan:
    """What each record holds beyond the bookkeeping every record has.

    `source` names the file in the JSON records; `options` are the run's options as given (the JSON
    records, the summary and the cutoff messages name them). `threads` run inside each CHILL+ and MCG
    call. `clusters` asks for the cage clusters (the table's cluster columns, printed clusters, files,
    figures, tracking); `profile` an axis ("x", "y", "z") with `bins`; `fronts` a solid measure of
    `zelcore.analyses.fronts.SOURCES` whose front positions along the profile's axis join the table;
    `pdb` the occupancy and B-factor columns of a PDB model.
    """

    source: str = ""
    options: Mapping[str, Any] = field(default_factory=dict)
    json: bool = False
    json_summary: bool = False
    chillplus_rules: str | None = None
    mcg: bool = False
    threads: int = 1
    clusters: bool = False
    profile: str | None = None
    bins: int = 20
    fronts: str | None = None
    xyz: bool = False
    pdb: tuple[str, str] | None = None
    figures: bool = False
    tracking: bool = False


@dataclass
class FrameRecord:
    """One analysed frame as every output takes it, computed once where the frame was analysed."""

    index: int
    time: float | None
    source: str
    summary: dict[str, Any]     # `summarize` of the result with the frame and the run's options
    row: dict[str, Any]         # the table row of the core's result
    columns: dict[str, Any]     # the cage cluster columns of the table (cage tracking adds its own)
    structure_columns: dict[str, Any]  # the CHILL+ and MCG columns, after every other column
    search_complete: bool
    search_note: str | None     # "incomplete (... reached)" where the cage search stopped short
    hints: tuple[str, ...]      # the advice for an incomplete cage search
    cutoffs: tuple[str, ...]    # cutoffs of at least half the box
    bonds_note: str | None      # why "auto" bonded by O-O distance
    line: str                   # the trajectory's line for this frame
    json: str | None            # the full JSON line
    json_summary: str | None    # the JSON line with the summary in place of the result
    extras: FrameExtras
    result: Any = None          # the core's result and the frame, dropped by `compact`
    frame: Any = None

    @property
    def full_row(self) -> dict[str, Any]:
        """The table row with every column the hydrate outputs add."""
        return {**self.row, **self.columns, **self.structure_columns}

    def compact(self) -> FrameRecord:
        """The record without the frame and the result, to travel between processes."""
        return replace(self, result=None, frame=None)


def make_record(plan: RecordPlan, index: int, time: float | None, frame: Record, result: Any, *,
                position: int = 0, keep: bool = True) -> FrameRecord:
    """Everything the outputs take from one analysed frame, computed without writing anything.
    `position` is the frame's place among the analysed ones (the PDB model number); `keep` keeps the
    frame and the result in the record."""
    options = plan.options
    summary = summarize(result, frame, options)
    local = frame_structure(frame, result, plan.chillplus_rules, mcg=plan.mcg, threads=plan.threads)
    extras = _extras(plan, index, time, frame, result, local, position)
    columns: dict[str, Any] = {}
    if extras.clusters is not None:
        columns = {"clusters": extras.clusters.count, "largest_cluster_cages": extras.clusters.largest_cages,
                   "largest_cluster_waters": extras.clusters.largest_waters}
    if plan.fronts is not None and extras.profile is not None:
        found = frame_fronts(extras.profile, plan.fronts)
        columns.update({name: None if math.isnan(value) else round(value, 6)  # nm to 1e-6, as the profile
                        for name, value in zip(FRONT_COLUMNS, found)})
    complete = bool(summary["cage_search_complete"])
    json_line = summary_line = None
    if plan.json:
        record = _json_record(plan, index, time, frame, complete, "result",
                              result if isinstance(result, dict) else result.to_dict())
        if local is not None:
            record["structure"] = local.record(per_atom=True)
        json_line = json.dumps(record)
    if plan.json_summary:
        record = _json_record(plan, index, time, frame, complete, "summary", summary)
        if local is not None:
            record["structure"] = local.record(per_atom=False)
        summary_line = json.dumps(record)
    return FrameRecord(index, time, plan.source, summary, row_of_summary(index, time, frame, summary), columns,
                       {} if local is None else local.columns(),
                       complete, search_note(result), tuple(summary["hints"]),
                       tuple(cutoff_messages(options, frame)), bonds_note(frame, result, options),
                       frame_line(index, summary), json_line, summary_line, extras,
                       result if keep else None, frame if keep else None)


def _extras(plan: RecordPlan, index: int, time: float | None, frame: Record, result: Any,
            local: FrameStructure | None, position: int) -> FrameExtras:
    if not plan.clusters:
        return FrameExtras(index, time, local)
    clusters = find_clusters(result)
    labels = local.labels if local is not None else None
    profile = axis_profile(result, frame, plan.profile, plan.bins, labels) if plan.profile else None
    columns = local.atom_columns(len(frame["waters"])) if local is not None else []
    xyz = pdb = None
    if plan.xyz:
        import io

        text = io.StringIO()
        write_extxyz(text, result, frame, clusters, frame_number=index, time_ps=time, columns=columns)
        xyz = text.getvalue()
    if plan.pdb is not None:
        import io

        text = io.StringIO()
        write_pdb(text, result, frame, clusters, occupancy=plan.pdb[0], beta=plan.pdb[1], model=position + 1,
                  columns=columns)
        pdb = text.getvalue()
    composition = None
    if plan.figures:  # the figures' series; nothing else needs every frame
        names, counts = np.unique(np.asarray(cage_types(result), dtype=object), return_counts=True)
        composition = {str(name): int(count) for name, count in zip(names, counts)}
    return FrameExtras(index, time, local, clusters, profile, xyz, pdb, composition,
                       tracked_cages(frame, result) if plan.tracking else None)


def _json_record(plan: RecordPlan, index: int, time: float | None, frame: Record, complete: bool, key: str,
                 body: Any) -> dict[str, Any]:
    """One JSON record: "box" holds the lengths of an orthorhombic box; a triclinic cell is
    "box": null beside "box_vectors", its rows a, b, c in nm; "cage_search_complete" is false where
    the cage search stopped short."""
    box = frame.get("box")
    record: dict[str, Any] = {"frame": index, "time": time, "source": plan.source,
                              "box": None if box is None else [float(v) for v in list(box)[:3]]}
    vectors = frame.get("box_vectors")
    if vectors is not None:
        record["box_vectors"] = [[float(v) for v in row] for row in vectors]
    return {**record, "options": plan.options, "cage_search_complete": complete, key: body}


def bonds_note(frame: Record, result: Any, options: Mapping[str, Any]) -> str | None:
    """Why "auto" bonded by O-O distance: the waters have no hydrogens (single-site models)."""
    if options.get("bond_mode") not in (None, "auto") or result_bond_mode(result) != "oo":
        return None
    if frame_hydrogen_counts(frame).any():
        return None
    return "oo: waters have no hydrogens: bonds by O-O distance (oo_cutoff_nm); F4 needs hydrogens"


def frame_line(index: int, summary: Mapping[str, Any]) -> str:
    """A trajectory's line for one frame."""
    cages = " ".join(f"{name}:{entry['count']}" for name, entry in summary["cages"].items()) or "-"
    f4 = "n/a" if summary["f4_mean"] is None else f"{summary['f4_mean']:.4f}"
    return f"frame {index}: waters {summary['waters']} edges {summary['edges']} cages {cages} F4 {f4}"


# --------------------------------------------------------------------------
# producers


class FrameItem(Protocol):
    """A frame of a reader: its index, its time (ps or None) and the frame dictionary."""

    @property
    def index(self) -> int: ...
    @property
    def time(self) -> float | None: ...
    @property
    def frame(self) -> Record: ...


def checked_once(items: Iterable[FrameItem]) -> Iterator[FrameItem]:
    """The items unchanged; the frame checks of `analyze` (coordinates in Angstrom, hydrogens far from
    their oxygens) run on the first frame of each set of water entries, and each kind of message is
    warned once. A reader's frames share their water entries, and the reader checks every frame's
    positions itself, naming the file."""
    shown: set[str] = set()
    seen: tuple[Any, ...] | None = None
    for number, item in enumerate(items):
        waters = item.frame.get("waters")
        if len(shown) < 2 and isinstance(waters, Sequence) and not same_waters(seen, waters):
            seen = waters_key(waters)
            warn_new_messages(item.frame, f"frame {number}", shown, stacklevel=3)
        yield item


def analysed(item: FrameItem, options: dict[str, Any], plan: RecordPlan, position: int,
             keep: bool = True) -> FrameRecord:
    """One frame analysed (a `zelcore.Result`, read through its arrays) and made into its record, on
    whichever thread runs it."""
    from . import _native  # compiled: the package's pure-Python parts import without it

    # a reader's Frame goes to the core as its arrays; the records read its frame dictionary
    native = getattr(item, "native", None)
    result = Result(_native.analyze(native() if native is not None else item.frame, options))
    return make_record(plan, item.index, item.time, item.frame, result, position=position, keep=keep)


def local_records(items: Iterable[FrameItem], options: dict[str, Any], plan: RecordPlan, *, threads: int = 1,
                  first: int = 0, keep: bool = True) -> Iterator[FrameRecord]:
    """The records of the items, in their order, each analysed and made on one of `threads` threads
    (`options` are the core's, as `analyze` is called with them; `first` is the first item's place
    among the run's frames). See `in_order_on_threads` for what is held and how errors come."""
    numbered = enumerate(checked_once(items), start=first)
    return in_order_on_threads(lambda pair: analysed(pair[1], options, plan, pair[0], keep), numbered, threads)


def in_order_on_threads(call: Callable[[Any], Any], items: Iterable[Any], threads: int) -> Iterator[Any]:
    """`call(item)` of every item, in the order of the items, on `threads` threads.

    At most 2 x `threads` items are held at once, so a long trajectory is streamed rather than loaded
    whole. When reading an item or a call fails, the results of every earlier item are yielded first, in
    order, and then the error is raised: a trajectory that is still being written, or that breaks off,
    loses nothing that was already analysed.
    """
    if threads <= 1:
        for item in items:
            yield call(item)
        return
    pool = ThreadPoolExecutor(max_workers=threads)
    pending: deque[Future[Any]] = deque()
    finished = False
    try:
        source = iter(items)
        while True:
            try:
                item = next(source)
            except StopIteration:
                break
            except Exception:
                while pending:
                    yield pending.popleft().result()
                raise
            pending.append(pool.submit(call, item))
            if len(pending) >= 2 * threads:
                yield pending.popleft().result()
        while pending:
            yield pending.popleft().result()
        finished = True
    finally:
        # On an error, an interrupt or a consumer that stops early, queued
        # frames are dropped and running calls are not waited for.
        pool.shutdown(wait=finished, cancel_futures=not finished)


# --------------------------------------------------------------------------
# sinks and the loop


@runtime_checkable
class Sink(Protocol):
    """An output of a run; see the module's docstring for when each method is called."""

    def open(self) -> None: ...
    def take(self, record: FrameRecord) -> None: ...
    def finish(self) -> None: ...
    def close(self) -> None: ...
    def checkpoint(self) -> Any: ...
    def restore(self, state: Any) -> None: ...
    def offsets(self) -> dict[str, int]: ...


class BaseSink:
    """A sink with nothing to do at any step; sinks override what they need."""

    option = ""          # the command's option for it, named in messages
    path: str | None = None

    def open(self) -> None:
        pass

    def take(self, record: FrameRecord) -> None:
        pass

    def finish(self) -> None:
        pass

    def close(self) -> None:
        pass

    def checkpoint(self) -> Any:
        return None

    def restore(self, state: Any) -> None:
        pass

    def offsets(self) -> dict[str, int]:
        return {}

    def holds_frames(self, frames: int) -> bool:
        """Whether the finished output holds the run's frames (what the closing message lists)."""
        return frames > 0


class Pipeline:
    """Records from a producer through every sink, in frame order; see the module's docstring."""

    def __init__(self, sinks: Iterable[Any]):
        self.sinks = list(sinks)
        self.taken = 0
        self.kept: list[str] = []     # outputs holding the frames taken, in sink order
        self.failed: list[str] = []   # outputs that could not be completed, with the reason
        self._finished = False

    def lock(self) -> None:
        """Lock every sink's files, changing none (sinks without locks skip it); when one is refused,
        every lock is released and the files and folders made for them are removed."""
        try:
            for sink in self.sinks:
                lock = getattr(sink, "lock", None)
                if lock is not None:
                    lock()
        except BaseException:
            for sink in self.sinks:
                getattr(sink, "abandon", sink.close)()
            raise

    def open(self) -> None:
        """Open every sink (after every lock is taken); a sink that fails to open closes all."""
        try:
            for sink in self.sinks:
                sink.open()
        except BaseException:
            self.close()
            raise

    def take(self, record: FrameRecord) -> None:
        # sinks that add table columns take the record first, the others see their columns
        for sink in self._order:
            sink.take(record)
        self.taken += 1

    @property
    def _order(self) -> list[Any]:
        return ([sink for sink in self.sinks if getattr(sink, "adds_columns", False)]
                + [sink for sink in self.sinks if not getattr(sink, "adds_columns", False)])

    def run(self, records: Iterable[FrameRecord], each: Callable[[FrameRecord], None] | None = None,
            hold: contextlib.AbstractContextManager[Any] | None = None) -> int:
        """Take every record; `each(record)` after the sinks took it. A producer's error is raised
        once every record before it is taken. Returns the records taken.

        What was built before the loop (the reader, its universe, the modules) is kept out of the
        cyclic collector's passes while it runs: each frame's result is a tree of thousands of plain
        objects, whose allocation starts collections, and each collection would scan that heap again
        (a tenth of the time of a frame of 10^3 waters)."""
        gc.freeze()
        try:
            hold = contextlib.nullcontext() if hold is None else hold
            for record in records:
                with hold:  # a frame is taken by every sink, and `each`, whole or not at all
                    self.take(record)
                    if each is not None:
                        each(record)
        finally:
            gc.unfreeze()
        return self.taken

    def finish(self) -> None:
        """Complete every output for the records taken; each output that fails is kept in `failed`
        and the others are still completed. Safe to call again."""
        if self._finished:
            return
        self._finished = True
        for sink in self.sinks:
            try:
                sink.finish()
            except Exception as error:  # an output that fails must not take the others with it
                self.failed.append(f"{getattr(sink, 'option', type(sink).__name__)} "
                                   f"{getattr(sink, 'path', '')}: {error}")
                continue
            finally:
                sink.close()
            path = getattr(sink, "path", None)
            holds = getattr(sink, "holds_frames", None)
            if path and (holds is None or holds(self.taken)):
                self.kept.append(path)
                # files an output writes beside its own (the PDB of --centers)
                self.kept.extend(getattr(sink, "beside", ()))

    def close(self) -> None:
        for sink in self.sinks:
            sink.close()

    def checkpoint(self) -> list[Any]:
        return [sink.checkpoint() for sink in self.sinks]

    def restore(self, states: list[Any]) -> None:
        for sink, state in zip(self.sinks, states):
            sink.restore(state)

    def rewind(self, offsets: dict[str, int]) -> None:
        """After `restore`, in place of `open`: every file written frame by frame cut back to its length
        at the checkpoint (`offsets`), so that the run writes on from there."""
        for sink in self.sinks:
            rewind = getattr(sink, "rewind", None)
            if rewind is not None:
                rewind(offsets)

    def offsets(self) -> dict[str, int]:
        found: dict[str, int] = {}
        for sink in self.sinks:
            found.update(sink.offsets())
        return found
