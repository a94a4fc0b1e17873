#include <cstdint>
#include <string>

#include "module/conversions.hpp"
#include "module/value_readers.hpp"

namespace py = pybind11;

namespace zel_cpp {

namespace {

// A missing key or None means the default.
bool given(const py::dict& options, const char* key) {
    return options.contains(key) && !options[key].is_none();
}

double option_double(const py::dict& options, const char* key, double fallback) {
    return given(options, key) ? read_double(options[key]) : fallback;
}

std::int32_t option_int(const py::dict& options, const char* key, std::int32_t fallback) {
    return given(options, key) ? read_int32(options[key]) : fallback;
}

bool option_bool(const py::dict& options, const char* key, bool fallback) {
    return given(options, key) ? read_bool(options[key]) : fallback;
}

std::string option_string(const py::dict& options, const char* key, const std::string& fallback) {
    return given(options, key) ? read_text(options[key]) : fallback;
}

std::vector<std::int32_t> option_int_list(const py::dict& options, const char* key,
                                          const std::vector<std::int32_t>& fallback) {
    return given(options, key) ? read_int_list(options[key]) : fallback;
}

// A str is split at commas (pieces kept as written, empty pieces dropped);
// any other value is read as a list of texts.
std::vector<std::string> option_string_list(const py::dict& options, const char* key) {
    if (!given(options, key)) return {};
    const py::object value = options[key];
    if (!PyUnicode_Check(value.ptr())) return read_text_list(value);
    const std::string text = read_text(value);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        if (comma > start) pieces.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return pieces;
}

}  // namespace

AnalysisOptions parse_options(const py::dict& options) {
    const AnalysisOptions defaults;
    AnalysisOptions parsed;
    parsed.bond_mode = option_string(options, "bond_mode", defaults.bond_mode);
    parsed.oo_cutoff_nm = option_double(options, "oo_cutoff_nm", defaults.oo_cutoff_nm);
    parsed.hbond_distance_nm = option_double(options, "hbond_distance_nm", defaults.hbond_distance_nm);
    parsed.hbond_angle_deg = option_double(options, "hbond_angle_deg", defaults.hbond_angle_deg);
    parsed.ring_sizes = option_int_list(options, "ring_sizes", defaults.ring_sizes);
    parsed.chordless = option_bool(options, "chordless", defaults.chordless);
    parsed.cage_enabled = option_bool(options, "cage_enabled", defaults.cage_enabled);
    parsed.max_faces = option_int(options, "max_faces", defaults.max_faces);
    parsed.cage_target_types = option_string_list(options, "cage_target_types");
    parsed.cage_report_types = option_string_list(options, "cage_report_types");
    parsed.max_states_per_seed = option_int(options, "max_states_per_seed", defaults.max_states_per_seed);
    parsed.max_total_states = option_int(options, "max_total_states", defaults.max_total_states);
    parsed.max_boundary_candidates =
        option_int(options, "max_boundary_candidates", defaults.max_boundary_candidates);
    parsed.skip_futile_seeds = option_bool(options, "skip_futile_seeds", defaults.skip_futile_seeds);
    parsed.cage_search = option_string(options, "cage_search", defaults.cage_search);
    parsed.complete_max_states_per_seed =
        option_int(options, "complete_max_states_per_seed", defaults.complete_max_states_per_seed);
    parsed.scientific_validation = option_bool(options, "scientific_validation", defaults.scientific_validation);
    parsed.max_face_planarity_rms_nm =
        option_double(options, "max_face_planarity_rms_nm", defaults.max_face_planarity_rms_nm);
    parsed.max_face_edge_cv = option_double(options, "max_face_edge_cv", defaults.max_face_edge_cv);
    parsed.min_cage_volume_nm3 = option_double(options, "min_cage_volume_nm3", defaults.min_cage_volume_nm3);
    parsed.occupancy_mode = option_string(options, "occupancy_mode", defaults.occupancy_mode);
    // "occupancy_radius" wins over "occupancy_radius_nm" whenever it is given.
    parsed.occupancy_radius_nm =
        given(options, "occupancy_radius")
            ? read_double(options["occupancy_radius"])
            : option_double(options, "occupancy_radius_nm", defaults.occupancy_radius_nm);
    parsed.compute_f3 = option_bool(options, "compute_f3", defaults.compute_f3);
    parsed.compute_f4 = option_bool(options, "compute_f4", defaults.compute_f4);
    parsed.threads = option_int(options, "threads", defaults.threads);
    return parsed;
}

}  // namespace zel_cpp
