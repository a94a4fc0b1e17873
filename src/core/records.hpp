// The records that carry one analysis from the module boundary through the
// stages and back. Plain value types: every container is owned by the record
// that holds it, nothing refers to Python objects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/version.hpp"

namespace zel_cpp {

// A point or displacement (x, y, z) in nanometres.
using Point = std::array<double, 3>;

// Two int32 values written (first, second); ordered lexicographically.
using IndexPair = std::pair<std::int32_t, std::int32_t>;

// Orthorhombic box. Lengths are stored unchanged; an axis is periodic exactly
// when its length is finite and greater than zero.
struct PeriodicBox {
    std::array<double, 3> lengths{0.0, 0.0, 0.0};
    std::array<bool, 3> periodic{false, false, false};
};

// Builds a box whose periodic flags follow from the lengths.
PeriodicBox make_periodic_box(const std::array<double, 3>& lengths);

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

struct AnalysisResult {
    std::string graph_mode;
    std::vector<IndexPair> edges;
    std::vector<RingRecord> rings;
    std::vector<CageRecord> cages;
    F3F4Summary f3f4;
    bool occupancy_evaluated = false;
    std::vector<std::string> warnings;
};

// Reduces a displacement on every periodic axis of the box by the nearest
// whole number of box lengths (ties to even). No box: returned unchanged.
Point minimum_image(const Point& displacement, const std::optional<PeriodicBox>& box);

}  // namespace zel_cpp
