#include "core/driver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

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

// The ring search extends simple paths of up to `longest - 1` bonds from
// every start node through larger nodes, and marks the nodes up to two bonds
// beyond the start's neighbours; each step tries one node's neighbours. Its
// work, and the number of rings it can return, are bounded by the walks of
// `longest - 1` bonds, sum over the nodes of (A^(longest-1) 1), which grow
// with the fifth power of the degree. Water networks (about four bonds per
// water) have some 10^3 such walks per water, O-O graphs of liquid water at
// 0.35 nm 5 * 10^3, and 120 waters scattered in a nanometre cube (O-O bonds,
// mean degree 13 to 17) up to 2.6 * 10^6; the walks per water allowed are a
// few times that. Frames too small to take long (the floor: about a second of
// ring search on a dense graph) are never refused.
constexpr double ring_walks_per_water = 1e7;
constexpr double ring_walks_floor = 1e10;

// Refuses a graph no water network has before its rings are searched; the
// check reads every adjacency entry `longest - 1` times.
void check_ring_search_work(const WaterAdjacency& adjacency, std::int32_t longest) {
    const std::size_t nodes = adjacency.size();
    if (nodes == 0) return;
    std::vector<double> walks(nodes, 1.0);
    std::vector<double> next(nodes);
    for (std::int32_t step = 1; step < longest; ++step) {
        for (std::size_t node = 0; node < nodes; ++node) {
            double sum = 0.0;
            for (const std::int32_t other : adjacency.neighbors_of(node)) sum += walks[static_cast<std::size_t>(other)];
            next[node] = sum;
        }
        walks.swap(next);
    }
    double total = 0.0;
    for (const double count : walks) total += count;
    const double allowed = std::max(ring_walks_floor, ring_walks_per_water * static_cast<double>(nodes));
    if (total <= allowed) return;
    const double mean_degree = static_cast<double>(adjacency.neighbors.size()) / static_cast<double>(nodes);
    // The largest degree too: a graph of modest mean degree may hold waters bonded to thousands.
    std::size_t largest = 0;
    for (std::size_t node = 0; node < nodes; ++node) largest = std::max(largest, adjacency.neighbors_of(node).size());
    char text[512];
    std::snprintf(text, sizeof text,
                  "water graph too dense for the ring search: mean degree %.1f (largest %zu) over %zu waters (water "
                  "networks have about 4), so that the search could extend %.2g paths of up to %d bonds, more than "
                  "the %.2g allowed for %zu waters; check the bond cutoffs, the box and the coordinates",
                  mean_degree, largest, nodes, total, longest - 1, allowed, nodes);
    throw std::invalid_argument(text);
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
    check_ring_search_work(stage.graph.adjacency, stage.options.ring_sizes.back());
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
