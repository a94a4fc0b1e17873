#include "core/driver.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "cage_search/cage_search.hpp"
#include "graph/graph.hpp"
#include "order/f3f4.hpp"
#include "rings/rings.hpp"

namespace zel_cpp {

namespace {

bool inside_positions(std::int32_t index, std::size_t atom_count) {
    return index >= 0 && static_cast<std::size_t>(index) < atom_count;
}

void validate_options(const AnalysisOptions& options) {
    const double angle = options.hbond_angle_deg;
    if (!std::isfinite(angle) || angle < 0.0 || angle > 180.0) {
        throw std::invalid_argument("hbond_angle_deg must be between 0 and 180");
    }
    for (const std::int32_t limit : {options.max_faces, options.max_states_per_seed, options.max_total_states,
                                     options.max_boundary_candidates, options.complete_max_states_per_seed}) {
        if (limit < 1) throw std::invalid_argument("cage limits must be positive integers");
    }
    const double radius = options.occupancy_radius_nm;
    if (!std::isfinite(radius) || radius <= 0.0) {
        throw std::invalid_argument("occupancy radius must be positive and finite");
    }
    if (options.threads < 1) throw std::invalid_argument("threads must be a positive integer");
}

// Ascending, without repeats, only 4, 5 and 6.
std::vector<std::int32_t> clean_ring_sizes(const std::vector<std::int32_t>& ring_sizes) {
    std::vector<std::int32_t> sizes = ring_sizes;
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    const bool supported =
        std::all_of(sizes.begin(), sizes.end(), [](std::int32_t size) { return size >= 4 && size <= 6; });
    if (sizes.empty() || !supported) {
        throw std::invalid_argument("ring_sizes must be a nonempty subset of 4, 5, and 6");
    }
    return sizes;
}

// The options every stage reads: checked, with the ring sizes cleaned here
// once. An option that only one stage reads (the bond and occupancy modes,
// the graph cutoff, the cage types) is checked by that stage when it first
// needs it, which keeps the order in which errors are raised.
AnalysisOptions cleaned_options(const AnalysisOptions& options) {
    validate_options(options);
    AnalysisOptions cleaned = options;
    cleaned.ring_sizes = clean_ring_sizes(options.ring_sizes);
    return cleaned;
}

}  // namespace

void validate_frame(const FrameRecord& frame) {
    const std::size_t atom_count = frame.positions.size();
    // One flag per atom: oxygens are range-checked before they are marked.
    std::vector<bool> oxygen_seen(atom_count, false);
    for (const WaterRecord& water : frame.waters) {
        if (!inside_positions(water.oxygen, atom_count)) {
            throw std::invalid_argument("water oxygen index is outside positions");
        }
        if (oxygen_seen[static_cast<std::size_t>(water.oxygen)]) {
            throw std::invalid_argument("water oxygen indices must be unique");
        }
        oxygen_seen[static_cast<std::size_t>(water.oxygen)] = true;
        for (const std::int32_t hydrogen : water.hydrogens) {
            if (!inside_positions(hydrogen, atom_count)) {
                throw std::invalid_argument("water hydrogen index is outside positions");
            }
        }
    }
    for (const GuestRecord& guest : frame.guests) {
        if (guest.center_atom && !inside_positions(*guest.center_atom, atom_count)) {
            throw std::invalid_argument("guest center_atom is outside positions");
        }
        for (const std::int32_t atom : guest.atoms) {
            if (!inside_positions(atom, atom_count)) {
                throw std::invalid_argument("guest atom index is outside positions");
            }
        }
        if (!guest.center_atom && guest.atoms.empty()) {
            throw std::invalid_argument("guest requires center_atom or at least one atom");
        }
    }
}

GraphStageRecord analyse_graph_and_rings(const FrameRecord& frame, const AnalysisOptions& requested,
                                         const InterruptCheck* interrupt) {
    validate_frame(frame);
    GraphStageRecord stage;
    stage.options = cleaned_options(requested);
    stage.graph = build_graph(frame, stage.options, interrupt);
    stage.rings = find_rings(stage.graph.adjacency, stage.options.ring_sizes, stage.options.chordless,
                             stage.options.threads, interrupt);
    return stage;
}

CageStageRecord analyse_cages(const FrameRecord& frame, const GraphStageRecord& stage,
                              const InterruptCheck* interrupt) {
    CageStageRecord products;
    products.cages = search_cages(frame, stage.options, stage.rings, products.warnings, interrupt);
    return products;
}

OrderStageRecord analyse_order(const FrameRecord& frame, const GraphStageRecord& stage,
                               const InterruptCheck* interrupt) {
    OrderStageRecord products;
    products.f3f4 = compute_f3f4(frame, stage.options, stage.graph, products.warnings, interrupt);
    return products;
}

AnalysisResult run_analysis(const FrameRecord& frame, const AnalysisOptions& requested,
                            const InterruptCheck* interrupt) {
    GraphStageRecord stage = analyse_graph_and_rings(frame, requested, interrupt);
    CageStageRecord cages = analyse_cages(frame, stage, interrupt);
    OrderStageRecord order = analyse_order(frame, stage, interrupt);
    AnalysisResult result;
    result.graph_mode = stage.graph.mode;
    result.edges = std::move(stage.graph.edges);
    result.rings = std::move(stage.rings);
    result.occupancy_evaluated = !frame.guests.empty();
    result.cages = std::move(cages.cages);
    result.f3f4 = std::move(order.f3f4);
    result.warnings = std::move(cages.warnings);
    result.warnings.insert(result.warnings.end(), std::make_move_iterator(order.warnings.begin()),
                           std::make_move_iterator(order.warnings.end()));
    return result;
}

}  // namespace zel_cpp
