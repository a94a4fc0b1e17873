"""ZEL graph, ring, cage, occupancy, and F3/F4 core."""

from collections.abc import Iterable, Sequence
from typing import Any, Literal, NotRequired, TypedDict

class WaterEntry(TypedDict):
    oxygen: int
    hydrogens: NotRequired[Iterable[int] | None]

class GuestEntry(TypedDict, total=False):
    resid: int
    resname: str | bytes
    atoms: Iterable[int] | None
    center_atom: int | None

class Frame(TypedDict):
    """One normalized frame; lengths in nm. "coordinates" may replace "positions".

    The periodic cell, in one of these forms (at most one of "box" and
    "box_vectors"; None counts as absent; neither: not periodic):
      box [a, b, c]: orthorhombic; an axis whose length is not positive and
        finite is not periodic. Values after the third are ignored, except:
      box [a, b, c, alpha, beta, gamma] (degrees): all angles 90 reads as
        [a, b, c]; otherwise the cell MDAnalysis' triclinic_vectors builds
        (a along x, b in the xy plane, lower-triangular rows);
      box of shape (3, 3), or box_vectors (3, 3): rows are the cell vectors
        a, b, c; all off-diagonal entries zero reads as the lengths of the
        diagonal; any other cell must be finite with a volume above 1e-12
        nm^3 (periodic along all three vectors);
      box of 9 flat values: three lengths and six zeros only (nine values
        are ambiguous: GROMACS order or a flattened matrix).
    A triclinic cell's minimum image is the shortest of all lattice images.
    """

    positions: Any  # (N, 3) array-like of numbers
    waters: Iterable[WaterEntry]
    guests: NotRequired[Iterable[GuestEntry] | None]
    box: NotRequired[Any]  # lengths, [a, b, c, alpha, beta, gamma], or (3, 3) rows a, b, c
    box_vectors: NotRequired[Any]  # (3, 3) rows a, b, c (nm), e.g. MDAnalysis' triclinic_vectors
    pair_edges: NotRequired[Iterable[Sequence[int]] | None]

class Options(TypedDict, total=False):
    """Every key is optional; None means the default."""

    bond_mode: str | None  # "auto" | "hbond" | "oo" | "pairs"; default "auto"
    oo_cutoff_nm: float | None  # 0.35
    hbond_distance_nm: float | None  # 0.35
    hbond_angle_deg: float | None  # 30.0
    ring_sizes: Iterable[int] | None  # [4, 5, 6]
    chordless: bool | None  # True
    cage_enabled: bool | None  # True
    max_faces: int | None  # 20
    cage_target_types: str | Iterable[str] | None  # all types
    cage_report_types: str | Iterable[str] | None  # all types
    max_states_per_seed: int | None  # 20000
    max_total_states: int | None  # 5000000
    max_boundary_candidates: int | None  # 8
    skip_futile_seeds: bool | None  # False
    cage_search: str | None  # "bounded" | "complete"; "bounded" here, "complete" in zelcore.analyze and zel-analyze
    complete_max_states_per_seed: int | None  # 10000000: the complete search's safety bound per seed ring
    scientific_validation: bool | None  # False
    max_face_planarity_rms_nm: float | None  # 0.06
    max_face_edge_cv: float | None  # 0.35
    min_cage_volume_nm3: float | None  # 1e-6
    occupancy_mode: str | None  # "polyhedron" | "center" | "radius" | "auto"
    occupancy_radius: float | None  # wins over occupancy_radius_nm
    occupancy_radius_nm: float | None  # 0.5
    compute_f3: bool | None  # True
    compute_f4: bool | None  # True
    threads: int | None  # 1; worker threads inside the call, same result for any count

class Ring(TypedDict):
    index: int
    size: int
    nodes: list[int]
    edges: list[tuple[int, int]]

class Cage(TypedDict):
    object_id: str
    cage_type: str
    type: str
    ring_indices: list[int]
    waters: list[int]
    center: tuple[float, float, float]
    guest_indices: list[int]
    guest_ids: list[str]
    isomer: str | None

class WaterOrder(TypedDict):
    water_index: int
    oxygen: int
    f3: float | None
    f4: float | None

class F3F4(TypedDict):
    per_water: list[WaterOrder]
    f3_mean: float | None
    f4_mean: float | None
    f3_valid: int
    f4_valid: int

class Result(TypedDict):
    core_version: str
    effective_bond_mode: Literal["hbond", "oo", "pairs"]
    graph_mode: Literal["hbond", "oo", "pairs"]
    edges: list[tuple[int, int]]
    rings: list[Ring]
    cages: list[Cage]
    occupancy_evaluated: bool
    f3f4: F3F4
    warnings: list[str]

def core_version() -> str: ...
def analyze(frame: Frame | dict[str, Any], options: Options | dict[str, Any] = {}) -> Result:
    """Analyze one normalized ZEL frame while releasing the Python GIL.

    Options (missing or None: default):
      bond_mode "auto" | "hbond" | "oo" | "pairs" ("auto"); oo_cutoff_nm (0.35);
      hbond_distance_nm (0.35); hbond_angle_deg (30.0); ring_sizes ([4, 5, 6]);
      chordless (True); cage_enabled (True); max_faces (20);
      cage_target_types / cage_report_types (type names such as "512", "51262",
      "4^3-5^6-6^3", structure names "I", "II", "H", "HS-I", "TS-I", "I2II",
      or "all"; a comma-separated text or a list; default all);
      max_states_per_seed (20000); max_total_states (5000000);
      max_boundary_candidates (8); skip_futile_seeds (False);
      cage_search "bounded" | "complete" ("bounded": the search under the three
      limits above; zelcore.analyze and zel-analyze default to "complete");
      complete_max_states_per_seed (10000000: the complete search's safety
      bound per seed ring); scientific_validation (False);
      max_face_planarity_rms_nm (0.06); max_face_edge_cv (0.35);
      min_cage_volume_nm3 (1e-6); occupancy_mode "polyhedron" | "center" |
      "radius" | "auto" ("polyhedron"); occupancy_radius or occupancy_radius_nm
      (0.5); compute_f3 (True); compute_f4 (True); threads (1: worker
      threads inside this call; the result is the same for every count; 0 or
      less raises ValueError "threads must be a positive integer").

    The frame's cell: "box" (lengths, six cell dimensions or (3, 3) rows) or
    "box_vectors" ((3, 3) rows a, b, c); see Frame. A cell it cannot read
    raises ValueError naming the key and the fault.

    Ctrl-C (SIGINT on the main thread) interrupts a long call within a few
    milliseconds: it raises KeyboardInterrupt and keeps nothing.
    """
