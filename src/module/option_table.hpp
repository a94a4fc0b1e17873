// The analysis options, each declared once: its key, the field of
// AnalysisOptions it sets (which gives its kind, and whose initialiser is its
// default), a one-line doc and the values the core accepts. parse_options
// reads the keys in this order; zelcore._native.option_table() exports the
// table, from which the Python checks are built.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records.hpp"

namespace zel_cpp {

// One alternative per kind of value, in the order of option_kind_names.
using OptionField = std::variant<bool AnalysisOptions::*, std::int32_t AnalysisOptions::*, double AnalysisOptions::*,
                                 std::string AnalysisOptions::*, std::vector<std::int32_t> AnalysisOptions::*,
                                 std::vector<std::string> AnalysisOptions::*>;

// The kinds as zelcore's checks name them, by OptionField alternative.
inline constexpr std::array<std::string_view, 6> option_kind_names{"boolean", "integer",      "number",
                                                                   "string",  "integer list", "string list"};

inline constexpr double unbounded = std::numeric_limits<double>::infinity();

struct OptionSpec {
    std::string_view key;
    OptionField field;
    std::string_view doc;
    // The values the core accepts (it refuses others with ValueError):
    // numbers from minimum to maximum, the minimum itself only when
    // minimum_included; a bounded number must also be finite.
    double minimum = -unbounded;
    double maximum = unbounded;
    bool minimum_included = true;
    // Texts: the accepted values ("|"-separated; empty: any).
    std::string_view choices = {};
    // Another key this one replaces whenever it is given (an alias that wins).
    std::string_view replaces = {};
};

inline constexpr std::array option_table{
    OptionSpec{"bond_mode", &AnalysisOptions::bond_mode,
               "the water graph: hbond (distance and donor angle), oo (distance), pairs (the frame's pair_edges), "
               "auto (hbond when every water lists hydrogens, else oo); case-insensitive",
               -unbounded, unbounded, true, "auto|hbond|oo|pairs"},
    OptionSpec{"oo_cutoff_nm", &AnalysisOptions::oo_cutoff_nm, "O-O cutoff of the oo graph", 0.0, unbounded, false},
    OptionSpec{"hbond_distance_nm", &AnalysisOptions::hbond_distance_nm, "O-O cutoff of the hbond graph", 0.0,
               unbounded, false},
    OptionSpec{"hbond_angle_deg", &AnalysisOptions::hbond_angle_deg,
               "largest angle between a donor O-H and the O-O line", 0.0, 180.0},
    OptionSpec{"ring_sizes", &AnalysisOptions::ring_sizes, "ring sizes to enumerate, a non-empty subset of 4, 5, 6"},
    OptionSpec{"chordless", &AnalysisOptions::chordless, "keep only rings without a chord"},
    OptionSpec{"cage_enabled", &AnalysisOptions::cage_enabled, "run the cage search"},
    OptionSpec{"max_faces", &AnalysisOptions::max_faces, "largest number of faces of a cage", 1.0},
    OptionSpec{"cage_target_types", &AnalysisOptions::cage_target_types,
               "cage types to search for (names, structures or all; a comma-separated text or a list); empty: all"},
    OptionSpec{"cage_report_types", &AnalysisOptions::cage_report_types,
               "cage types to report (the same forms); empty: all"},
    OptionSpec{"max_states_per_seed", &AnalysisOptions::max_states_per_seed,
               "bounded search: states counted per seed ring", 1.0},
    OptionSpec{"max_total_states", &AnalysisOptions::max_total_states, "bounded search: states counted per call",
               1.0},
    OptionSpec{"max_boundary_candidates", &AnalysisOptions::max_boundary_candidates,
               "bounded search: rings tried per open edge", 1.0},
    OptionSpec{"skip_futile_seeds", &AnalysisOptions::skip_futile_seeds,
               "stop the seed loop at the first seed ring from which no walk can close a target"},
    OptionSpec{"cage_search", &AnalysisOptions::cage_search,
               "the cage search: bounded (under the state limits) or complete (every cage)", -unbounded, unbounded,
               true, "bounded|complete"},
    OptionSpec{"complete_max_states_per_seed", &AnalysisOptions::complete_max_states_per_seed,
               "complete search: safety bound on the states per seed ring", 1.0},
    OptionSpec{"scientific_validation", &AnalysisOptions::scientific_validation,
               "planarity, edge-length and volume checks; volume centroid as centre"},
    OptionSpec{"max_face_planarity_rms_nm", &AnalysisOptions::max_face_planarity_rms_nm,
               "largest RMS distance of a face's waters from its plane"},
    OptionSpec{"max_face_edge_cv", &AnalysisOptions::max_face_edge_cv,
               "largest coefficient of variation of a face's edge lengths"},
    OptionSpec{"min_cage_volume_nm3", &AnalysisOptions::min_cage_volume_nm3, "smallest cage volume"},
    OptionSpec{"occupancy_mode", &AnalysisOptions::occupancy_mode,
               "guest inside the cage polyhedron, within the radius of its centre (center or radius), or either "
               "(auto); case-insensitive",
               -unbounded, unbounded, true, "polyhedron|center|radius|auto"},
    OptionSpec{"occupancy_radius", &AnalysisOptions::occupancy_radius_nm,
               "radius of center occupancy; wins over occupancy_radius_nm", 0.0, unbounded, false, {},
               "occupancy_radius_nm"},
    OptionSpec{"occupancy_radius_nm", &AnalysisOptions::occupancy_radius_nm, "radius of center occupancy", 0.0,
               unbounded, false},
    OptionSpec{"compute_f3", &AnalysisOptions::compute_f3, "compute F3"},
    OptionSpec{"compute_f4", &AnalysisOptions::compute_f4, "compute F4"},
    OptionSpec{"threads", &AnalysisOptions::threads,
               "worker threads inside one call; the result is the same for every count", 1.0},
};

}  // namespace zel_cpp
