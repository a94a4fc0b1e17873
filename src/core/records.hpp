// The records that carry one analysis from the module boundary through the
// stages and back. Plain value types: every container is owned by the record
// that holds it, nothing refers to Python objects.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/version.hpp"

namespace zel_cpp {

// A point or displacement (x, y, z) in nanometres.
using Point = std::array<double, 3>;

// Two int32 values written (first, second); ordered lexicographically.
using IndexPair = std::pair<std::int32_t, std::int32_t>;

// A periodic cell. An orthorhombic box (triclinic false) stores its lengths
// unchanged; an axis is periodic exactly when its length is finite and
// greater than zero. A triclinic cell is periodic along all three of its
// vectors; it keeps the vectors as given and a reduced basis of the same
// lattice, in which the minimum image and the cell grids work.
struct PeriodicBox {
    std::array<double, 3> lengths{0.0, 0.0, 0.0};  // triclinic: the lengths of the given vectors
    std::array<bool, 3> periodic{false, false, false};

    // Triclinic cells only.
    bool triclinic = false;
    std::array<Point, 3> vectors{};  // rows a, b, c as given
    std::array<Point, 3> basis{};    // reduced basis of the same lattice, shortest first
    std::array<Point, 3> dual{};     // dot(dual[i], basis[j]) is 1 for i == j, else 0
    // |dual[i]|: one over the width of the reduced cell across basis vector i.
    std::array<double, 3> dual_norm{0.0, 0.0, 0.0};
    // A displacement shorter than half the shortest lattice vector is its own
    // minimum image: this square, shaved against rounding.
    double inner_radius_squared = 0.0;
    // Gram-Schmidt orthogonalisation of the basis, for the search among
    // images: squared lengths of the orthogonal vectors b*_k and the
    // projections mu_10, mu_20, mu_21 (b_i = b*_i + sum_j<i mu_ij b*_j).
    std::array<double, 3> orthogonal_squared{0.0, 0.0, 0.0};
    std::array<double, 3> projections{0.0, 0.0, 0.0};
    // (sum of the basis lengths)^2: a displacement wrapped into the reduced
    // cell is shorter than half that, unless rounding has swamped it.
    double span_squared = 0.0;
};

// Builds a box whose periodic flags follow from the lengths.
PeriodicBox make_periodic_box(const std::array<double, 3>& lengths);

// Cell vectors (rows a, b, c, nm) at or below this volume (nm^3) span no cell.
inline constexpr double min_cell_volume = 1e-12;

// Nor do vectors whose volume is at or below this fraction of |a| |b| |c|:
// they are coplanar up to rounding, and the lattice they make has a period
// far shorter than any of them, into which every water folds. Dimensions
// whose angles close a plane (120, 120, 120 degrees) keep a rounding residue
// of about 3e-8; the flattest cells of simulations are above 0.5.
inline constexpr double min_cell_volume_fraction = 1e-6;

// Builds the box of cell vectors a, b, c (rows). Vectors whose off-diagonal
// entries are all zero give the orthorhombic box of the diagonal, exactly as
// make_periodic_box. Any other cell is triclinic and must be fully periodic:
// std::invalid_argument unless the entries are finite and the vectors span a
// finite volume greater than min_cell_volume and than min_cell_volume_fraction
// of the product of their lengths.
PeriodicBox make_cell_box(const std::array<Point, 3>& vectors);

// The box of cell dimensions [a, b, c, alpha, beta, gamma] (nm, degrees).
// All three angles 90: make_periodic_box of the lengths. Otherwise the cell
// with a along x and b in the xy plane (lower-triangular rows, as
// MDAnalysis' triclinic_vectors builds it), through make_cell_box;
// std::invalid_argument when the lengths are not positive or the angles,
// each strictly between 0 and 180 degrees, make no cell.
PeriodicBox make_box_from_dimensions(const std::array<double, 6>& dimensions);

struct WaterRecord {
    std::int32_t oxygen = 0;
    std::vector<std::int32_t> hydrogens;
};

struct GuestRecord {
    std::int32_t resid = 0;
    std::string resname = "GUEST";
    std::vector<std::int32_t> atoms;
    std::optional<std::int32_t> center_atom;
};

struct FrameRecord {
    std::vector<Point> positions;
    std::vector<WaterRecord> waters;
    std::vector<GuestRecord> guests;
    std::optional<PeriodicBox> box;
    std::vector<IndexPair> pair_edges;
};

struct AnalysisOptions {
    std::string bond_mode = "auto";
    double oo_cutoff_nm = 0.35;
    double hbond_distance_nm = 0.35;
    double hbond_angle_deg = 30.0;
    std::vector<std::int32_t> ring_sizes{4, 5, 6};
    bool chordless = true;
    bool cage_enabled = true;
    std::int32_t max_faces = 20;
    std::vector<std::string> cage_target_types;
    std::vector<std::string> cage_report_types;
    std::int32_t max_states_per_seed = 20000;
    std::int32_t max_total_states = 5000000;
    std::int32_t max_boundary_candidates = 8;
    // Opt-in: stop the seed loop at the first seed from which no walk can
    // close a target (every later one is as futile). The cages stay the same;
    // the counted states and limit warnings are no longer the full walk's.
    bool skip_futile_seeds = false;
    // "bounded": the depth-first search under the three limits above.
    // "complete": the walk over forced corners that finds every cage, bounded
    // per seed only by complete_max_states_per_seed against hostile input.
    std::string cage_search = "bounded";
    std::int32_t complete_max_states_per_seed = 10000000;
    bool scientific_validation = false;
    double max_face_planarity_rms_nm = 0.06;
    double max_face_edge_cv = 0.35;
    double min_cage_volume_nm3 = 0.000001;
    std::string occupancy_mode = "polyhedron";
    double occupancy_radius_nm = 0.5;
    bool compute_f3 = true;
    bool compute_f4 = true;
    std::int32_t threads = 1;  // worker threads inside one call
};

// Symmetric adjacency of the water graph in compressed sparse rows.
// Nodes are numbered by their position k in `ids`, which lists the water
// identifiers (oxygen atom indices) in ascending order, one per water, isolated
// waters included. Because `ids` is ascending, iterating node positions in
// order visits the identifiers in ascending order, and every neighbour list
// (node positions, ascending) is also ascending by identifier.
struct WaterAdjacency {
    std::vector<std::int32_t> ids;        // water identifier of node k
    std::vector<std::int32_t> water_of;   // position in FrameRecord::waters of node k
    std::vector<std::int32_t> offsets;    // size ids.size() + 1 (or empty when there are no nodes)
    std::vector<std::int32_t> neighbors;  // node positions, ascending within each node

    std::size_t size() const { return ids.size(); }
    std::span<const std::int32_t> neighbors_of(std::size_t node) const {
        return {neighbors.data() + offsets[node], neighbors.data() + offsets[node + 1]};
    }
    // Node position of a water identifier, if it is a node.
    std::optional<std::int32_t> position_of(std::int32_t id) const;
    // Whether two node positions are bonded (scan of the shorter list).
    bool bonded(std::int32_t a, std::int32_t b) const;
};

struct GraphRecord {
    std::string mode;
    std::vector<IndexPair> edges;  // (smaller, larger) identifiers, ascending, unique
    WaterAdjacency adjacency;
};

struct RingRecord {
    std::int32_t size = 0;
    std::vector<std::int32_t> nodes;  // canonical ring order
    std::vector<IndexPair> edges;     // (smaller, larger), ascending
};

struct CageRecord {
    std::string object_id;
    std::string cage_type;
    std::vector<std::int32_t> ring_indices;
    std::vector<std::int32_t> waters;
    Point center{0.0, 0.0, 0.0};
    std::vector<std::int32_t> guest_indices;
    std::string isomer;  // empty: no label
};

struct WaterOrderRecord {
    std::int32_t water_index = 0;
    std::int32_t oxygen = 0;
    std::optional<double> f3;
    std::optional<double> f4;
};

struct F3F4Summary {
    std::vector<WaterOrderRecord> per_water;
    std::optional<double> f3_mean;
    std::optional<double> f4_mean;
    std::int32_t f3_valid = 0;
    std::int32_t f4_valid = 0;
};

// A warning of one analysis: `code` is a stable identifier from
// warning_kinds, `option` the option it concerns (empty: none), `text` the
// sentence shown to people. Callers branch on the code, never on the text.
struct WarningRecord {
    std::string code;
    std::string option;
    std::string text;

    bool operator==(const WarningRecord&) const = default;
};

// Every warning an analysis can give. Each kind has a stable code, the
// option it concerns and a place in warning_kinds:
//   max_states_per_seed, max_total_states, complete_max_states_per_seed,
//   max_boundary_candidates: the cage search reached that limit (cages can
//   be missing, or ranked candidates were dropped);
//   skipped_futile_seeds (option skip_futile_seeds): seed rings were left out;
//   f4_unavailable (no option): no water has the hydrogens F4 needs.
enum class WarningKind : std::uint8_t {
    max_states_per_seed,
    max_total_states,
    complete_max_states_per_seed,
    max_boundary_candidates,
    skipped_futile_seeds,
    f4_unavailable,
};

struct WarningKindEntry {
    std::string_view code;
    std::string_view option;  // empty: no option
};

// In the order of WarningKind.
inline constexpr std::array<WarningKindEntry, 6> warning_kinds{{
    {"max_states_per_seed", "max_states_per_seed"},
    {"max_total_states", "max_total_states"},
    {"complete_max_states_per_seed", "complete_max_states_per_seed"},
    {"max_boundary_candidates", "max_boundary_candidates"},
    {"skipped_futile_seeds", "skip_futile_seeds"},
    {"f4_unavailable", ""},
}};

inline WarningRecord make_warning(WarningKind kind, std::string text) {
    const WarningKindEntry& entry = warning_kinds[static_cast<std::size_t>(kind)];
    return {std::string(entry.code), std::string(entry.option), std::move(text)};
}

struct AnalysisResult {
    std::string graph_mode;
    std::vector<IndexPair> edges;
    std::vector<RingRecord> rings;
    std::vector<CageRecord> cages;
    F3F4Summary f3f4;
    bool occupancy_evaluated = false;
    std::vector<WarningRecord> warnings;
};

// The shortest periodic copy of a displacement. Orthorhombic box: each
// periodic axis reduced by the nearest whole number of box lengths (ties to
// even), the others unchanged. Triclinic cell: the shortest vector among all
// lattice images; of images equally short, the one the wrap in the reduced
// basis (ties to even per basis vector) gives, else the first met with the
// lattice offsets in ascending lexicographic order. No box: unchanged.
//
// Inline, since every stage calls it on every pair it measures; the
// triclinic search is out of line.
Point triclinic_minimum_image(const Point& displacement, const PeriodicBox& box);

inline Point minimum_image(const Point& displacement, const std::optional<PeriodicBox>& box) {
    if (!box) return displacement;
    if (box->triclinic) [[unlikely]] return triclinic_minimum_image(displacement, *box);
    Point reduced = displacement;
    for (int axis = 0; axis < 3; ++axis) {
        if (!box->periodic[axis]) continue;
        const double length = box->lengths[axis];
        const double d = reduced[axis];
        // Within half a length the nearest whole number is zero (a quotient
        // of exactly 0.5 rounds to even): d - (+-0) * length is d + 0.0,
        // which also turns -0.0 into 0.0 as the full reduction does.
        if (std::fabs(d) <= 0.5 * length) {
            reduced[axis] = d + 0.0;
        } else {
            reduced[axis] = d - std::nearbyint(d / length) * length;
        }
    }
    return reduced;
}

}  // namespace zel_cpp
