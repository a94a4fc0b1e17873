#include "graph/graph.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ascii.hpp"
#include "core/parallel.hpp"
#include "core/point_math.hpp"
#include "graph/cell_grid.hpp"

namespace zel_cpp {

namespace {

// Node pairs (u, v), u < v, as positions in the ascending identifier order.
using NodeEdges = std::vector<IndexPair>;

std::string resolve_mode(const FrameRecord& frame, const std::string& requested) {
    std::string mode = ascii_lower(requested);
    if (mode == "auto") {
        const bool all_have_hydrogens =
            !frame.waters.empty() && std::all_of(frame.waters.begin(), frame.waters.end(),
                                                 [](const WaterRecord& water) { return !water.hydrogens.empty(); });
        mode = all_have_hydrogens ? "hbond" : "oo";
    }
    if (mode != "hbond" && mode != "oo" && mode != "pairs") {
        throw std::invalid_argument("bond_mode must be auto, hbond, oo, or pairs");
    }
    return mode;
}

// The graph's nodes: the waters in ascending order of their oxygen index,
// and for every water its node position.
struct NodeOrder {
    std::vector<std::int32_t> ids;
    std::vector<std::int32_t> water_of;
    std::vector<std::int32_t> node_of_water;
};

NodeOrder order_nodes(const FrameRecord& frame) {
    const std::size_t count = frame.waters.size();
    if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("too many waters for 32-bit water positions");
    }
    NodeOrder order;
    order.ids.reserve(count);
    order.water_of.reserve(count);

    // Oxygens are distinct atom indices inside the positions: a pass over a
    // table of atoms orders them in linear time. Anything else is sorted.
    std::vector<std::int32_t> water_at(frame.positions.size(), -1);
    bool distinct_inside = true;
    for (std::size_t k = 0; k < count && distinct_inside; ++k) {
        const std::int32_t oxygen = frame.waters[k].oxygen;
        if (oxygen < 0 || static_cast<std::size_t>(oxygen) >= water_at.size() || water_at[oxygen] >= 0) {
            distinct_inside = false;
        } else {
            water_at[oxygen] = static_cast<std::int32_t>(k);
        }
    }
    if (distinct_inside) {
        for (std::size_t atom = 0; atom < water_at.size(); ++atom) {
            if (water_at[atom] < 0) continue;
            order.ids.push_back(static_cast<std::int32_t>(atom));
            order.water_of.push_back(water_at[atom]);
        }
    } else {
        std::vector<IndexPair> keyed(count);
        for (std::size_t k = 0; k < count; ++k) keyed[k] = {frame.waters[k].oxygen, static_cast<std::int32_t>(k)};
        std::sort(keyed.begin(), keyed.end());
        for (const auto& [oxygen, water] : keyed) {
            order.ids.push_back(oxygen);
            order.water_of.push_back(water);
        }
    }
    order.node_of_water.assign(count, 0);
    for (std::size_t node = 0; node < count; ++node) {
        order.node_of_water[order.water_of[node]] = static_cast<std::int32_t>(node);
    }
    return order;
}

NodeEdges explicit_pair_edges(const FrameRecord& frame, const NodeOrder& order) {
    const auto water_count = static_cast<std::int64_t>(frame.waters.size());
    auto node_of_oxygen = [&order](std::int32_t id) -> std::int32_t {
        const auto found = std::lower_bound(order.ids.begin(), order.ids.end(), id);
        if (found == order.ids.end() || *found != id) return -1;
        return static_cast<std::int32_t>(found - order.ids.begin());
    };
    NodeEdges edges;
    edges.reserve(frame.pair_edges.size());
    for (const auto& [first, second] : frame.pair_edges) {
        std::int32_t a = node_of_oxygen(first);
        std::int32_t b = node_of_oxygen(second);
        if (a < 0 || b < 0) {
            // Not both oxygens: both entries are read as positions in the water list.
            if (first < 0 || first >= water_count || second < 0 || second >= water_count) {
                throw std::invalid_argument("pair_edges contains an unknown water identifier");
            }
            a = order.node_of_water[first];
            b = order.node_of_water[second];
        }
        if (order.ids[a] == order.ids[b]) continue;
        edges.emplace_back(std::min(a, b), std::max(a, b));
    }
    return edges;
}

// The donor side of the hydrogen-bond test, worked out once per water: the
// minimum-image O-H vectors of its first two hydrogens that are not on the
// oxygen, with their lengths, exactly as donates_hbond forms them. A water
// whose hydrogen index lies outside the positions goes through donates_hbond
// itself, which raises the error at the pair that reaches it.
struct DonorBonds {
    std::array<Point, 2> bond;
    std::array<double, 2> length;
    std::int32_t count;  // -1: use donates_hbond
};

DonorBonds donor_bonds(const FrameRecord& frame, const WaterRecord& water) {
    DonorBonds donor{};
    const Point& oxygen = frame.positions[static_cast<std::size_t>(water.oxygen)];
    const std::size_t used = std::min<std::size_t>(water.hydrogens.size(), 2);
    for (std::size_t k = 0; k < used; ++k) {
        const std::int32_t hydrogen = water.hydrogens[k];
        if (hydrogen < 0 || static_cast<std::size_t>(hydrogen) >= frame.positions.size()) {
            donor.count = -1;
            return donor;
        }
    }
    for (std::size_t k = 0; k < used; ++k) {
        const Point v = displacement(oxygen, frame.positions[static_cast<std::size_t>(water.hydrogens[k])], frame.box);
        const double length = norm(v);
        if (length <= degenerate_length) continue;
        donor.bond[static_cast<std::size_t>(donor.count)] = v;
        donor.length[static_cast<std::size_t>(donor.count)] = length;
        ++donor.count;
    }
    return donor;
}

// Pairs found from chunks of grid cells, on the call's threads, joined in
// chunk order (the rows are sorted afterwards, so the order in which pairs
// are met does not matter). The oxygens, nodes and donor vectors are copied
// once into the grid's slot order, so the pair loops read them in runs.
NodeEdges geometric_edges(const FrameRecord& frame, const NodeOrder& order, double cutoff, bool hbond,
                          double cosine_limit, std::int32_t threads, const InterruptCheck* interrupt) {
    NodeEdges edges;
    if (frame.waters.size() < 2) return edges;
    const CellGrid grid(frame, cutoff);
    const std::vector<std::int32_t>& slot_waters = grid.slot_waters();
    const std::size_t slots = slot_waters.size();
    std::vector<std::int32_t> slot_of(frame.waters.size(), -1);
    for (std::size_t slot = 0; slot < slots; ++slot) slot_of[static_cast<std::size_t>(slot_waters[slot])] = static_cast<std::int32_t>(slot);
    // Filled in water order, which reads the frame in memory order.
    // Left unset until filled: each slot is written once below.
    const auto oxygen = std::make_unique_for_overwrite<Point[]>(slots);
    const auto node = std::make_unique_for_overwrite<std::int32_t[]>(slots);
    const auto donors = std::make_unique_for_overwrite<DonorBonds[]>(hbond ? slots : 0);
    constexpr std::size_t waters_per_chunk = 8192;
    std::vector<std::uint8_t> chunk_checked(chunk_count(frame.waters.size(), waters_per_chunk), 1);
    for_each_range(threads, frame.waters.size(), waters_per_chunk,
                   [&](std::size_t chunk, std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t water = begin; water < end; ++water) {
            const std::int32_t slot = slot_of[water];
            if (slot < 0) continue;
            const WaterRecord& record = frame.waters[water];
            oxygen[slot] = frame.positions[static_cast<std::size_t>(record.oxygen)];
            node[slot] = order.node_of_water[water];
            if (!hbond) continue;
            donors[slot] = donor_bonds(frame, record);
            if (donors[slot].count < 0) chunk_checked[chunk] = 0;
        }
    });
    // A hydrogen index outside the positions raises at the first pair that
    // reaches it: then the pairs are met in the grid's ascending order.
    const bool any_order = std::all_of(chunk_checked.begin(), chunk_checked.end(), [](std::uint8_t ok) { return ok != 0; });

    // sqrt is correctly rounded and monotonic, so a squared length above
    // cutoff^2 (1 + 1e-12) always has a root above the cutoff: such pairs are
    // dropped without the root; all others take the exact test on the root.
    // (A cutoff whose square would lose precision takes the root always.)
    const double reject_above = cutoff >= 1e-100 ? cutoff * cutoff * (1.0 + 1e-12)
                                                 : std::numeric_limits<double>::infinity();
    const auto donates = [&](std::size_t slot, const Point& d, double r) {
        const DonorBonds& donor = donors[slot];
        if (donor.count < 0) {
            return donates_hbond(frame, frame.waters[static_cast<std::size_t>(slot_waters[slot])], d, r, cosine_limit);
        }
        for (std::int32_t k = 0; k < donor.count; ++k) {
            if (dot(donor.bond[k], d) >= donor.length[k] * r * cosine_limit) return true;
        }
        return false;
    };
    // A copy of the box that nothing else can reach, so the pair loop keeps
    // its lengths and flags at hand instead of reloading them per pair.
    const std::optional<PeriodicBox> box = frame.box;
    // The pair of slots `from`, `to`, whose waters are in ascending order.
    const auto measure = [&](std::int32_t from, std::int32_t to, NodeEdges& found) {
        const Point d = displacement(oxygen[from], oxygen[to], box);
        const double squared = dot(d, d);
        if (squared > reject_above) return;
        const double r = std::sqrt(squared);
        // Also drops NaN distances, which come from non-finite coordinates.
        if (!(r <= cutoff)) return;
        if (hbond && !donates(static_cast<std::size_t>(from), d, r) &&
            !donates(static_cast<std::size_t>(to), {-d[0], -d[1], -d[2]}, r)) {
            return;
        }
        const std::int32_t a = node[from];
        const std::int32_t b = node[to];
        if (order.ids[a] == order.ids[b]) return;
        found.emplace_back(std::min(a, b), std::max(a, b));
    };

    constexpr std::size_t cells_per_chunk = 1024;
    std::vector<NodeEdges> chunk_edges(chunk_count(grid.occupied_cells(), cells_per_chunk));
    for_each_range(threads, grid.occupied_cells(), cells_per_chunk, [&](std::size_t chunk, std::size_t begin,
                                                                        std::size_t end, std::size_t) {
        InterruptPoller poller(interrupt);
        // Filled here and moved into place at the end: the neighbouring
        // chunks' vectors share cache lines with this one's.
        NodeEdges found;
        const auto within = [&](std::int32_t first, std::int32_t last) {
            for (std::int32_t a = first; a < last; ++a) {
                poller.poll(last - a);
                for (std::int32_t b = a + 1; b < last; ++b) measure(a, b, found);
            }
        };
        const auto across = [&](std::int32_t first, std::int32_t last, std::int32_t other_first,
                                std::int32_t other_last) {
            for (std::int32_t a = first; a < last; ++a) {
                poller.poll(other_last - other_first);
                const std::int32_t water = slot_waters[static_cast<std::size_t>(a)];
                for (std::int32_t b = other_first; b < other_last; ++b) {
                    // Selected without a branch: the two orders are equally likely.
                    const bool forward = water < slot_waters[static_cast<std::size_t>(b)];
                    measure(forward ? a : b, forward ? b : a, found);
                }
            }
        };
        if (any_order) {
            grid.for_each_run_from(begin, end, within, across);
        } else {
            grid.for_each_block_from(begin, end, within, across);
        }
        chunk_edges[chunk] = std::move(found);
    });
    if (chunk_edges.size() == 1) return std::move(chunk_edges[0]);
    std::size_t total = 0;
    for (const NodeEdges& found : chunk_edges) total += found.size();
    edges.reserve(total);
    for (NodeEdges& found : chunk_edges) {
        edges.insert(edges.end(), found.begin(), found.end());
        found = {};
    }
    return edges;
}

// Compressed rows from node pairs: counted, filled, then each short row
// sorted and stripped of repeats. Iterating the rows in node order yields
// the edge list already sorted, so no global sort is needed.
void assemble(NodeOrder&& order, const NodeEdges& node_edges, GraphRecord& graph) {
    WaterAdjacency& adjacency = graph.adjacency;
    const std::size_t node_count = order.ids.size();
    if (node_edges.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2)) {
        throw std::length_error("too many edges for 32-bit adjacency offsets");
    }
    std::vector<std::int32_t> offsets(node_count + 1, 0);
    for (const auto& [a, b] : node_edges) {
        ++offsets[a + 1];
        ++offsets[b + 1];
    }
    for (std::size_t node = 0; node < node_count; ++node) offsets[node + 1] += offsets[node];
    std::vector<std::int32_t> neighbors(static_cast<std::size_t>(offsets[node_count]));
    {
        std::vector<std::int32_t> cursor(offsets.begin(), offsets.end() - 1);
        for (const auto& [a, b] : node_edges) {
            neighbors[cursor[a]++] = b;
            neighbors[cursor[b]++] = a;
        }
    }
    std::int32_t write = 0;
    for (std::size_t node = 0; node < node_count; ++node) {
        const auto first = neighbors.begin() + offsets[node];
        const auto last = neighbors.begin() + offsets[node + 1];
        std::sort(first, last);
        const auto unique_end = std::unique(first, last);
        offsets[node] = write;
        for (auto it = first; it != unique_end; ++it) neighbors[write++] = *it;
    }
    offsets[node_count] = write;
    neighbors.resize(static_cast<std::size_t>(write));

    graph.edges.reserve(static_cast<std::size_t>(write / 2));
    for (std::size_t node = 0; node < node_count; ++node) {
        for (std::int32_t k = offsets[node]; k < offsets[node + 1]; ++k) {
            const std::int32_t other = neighbors[k];
            if (static_cast<std::size_t>(other) > node) graph.edges.emplace_back(order.ids[node], order.ids[other]);
        }
    }
    adjacency.ids = std::move(order.ids);
    adjacency.water_of = std::move(order.water_of);
    adjacency.offsets = std::move(offsets);
    adjacency.neighbors = std::move(neighbors);
}

}  // namespace

bool donates_hbond(const FrameRecord& frame, const WaterRecord& donor, const Point& to_acceptor, double distance,
                   double cosine_limit) {
    const Point& oxygen = frame.positions.at(static_cast<std::size_t>(donor.oxygen));
    const std::size_t used = std::min<std::size_t>(donor.hydrogens.size(), 2);
    for (std::size_t k = 0; k < used; ++k) {
        const Point& hydrogen = frame.positions.at(static_cast<std::size_t>(donor.hydrogens[k]));
        const Point v = displacement(oxygen, hydrogen, frame.box);
        const double length = norm(v);
        if (length <= degenerate_length) continue;
        if (dot(v, to_acceptor) >= length * distance * cosine_limit) return true;
    }
    return false;
}

GraphRecord build_graph(const FrameRecord& frame, const AnalysisOptions& options, const InterruptCheck* interrupt) {
    GraphRecord graph;
    graph.mode = resolve_mode(frame, options.bond_mode);

    NodeEdges node_edges;
    NodeOrder order;
    if (graph.mode == "pairs") {
        order = order_nodes(frame);
        node_edges = explicit_pair_edges(frame, order);
    } else {
        const bool hbond = graph.mode == "hbond";
        const double cutoff = hbond ? options.hbond_distance_nm : options.oo_cutoff_nm;
        if (!(std::isfinite(cutoff) && cutoff > 0.0)) {
            throw std::invalid_argument("graph cutoff must be positive and finite");
        }
        const double cosine_limit = std::cos(options.hbond_angle_deg * std::numbers::pi / 180.0);
        order = order_nodes(frame);
        node_edges = geometric_edges(frame, order, cutoff, hbond, cosine_limit, options.threads, interrupt);
    }
    assemble(std::move(order), node_edges, graph);
    return graph;
}

}  // namespace zel_cpp
