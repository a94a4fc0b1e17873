#include "cage_analysis/unwrap.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "core/point_math.hpp"

namespace zel_cpp {
namespace {

const Point& stored_position(const FrameRecord& frame, std::int32_t id) {
    if (id < 0 || static_cast<std::size_t>(id) >= frame.positions.size()) {
        throw std::out_of_range("water identifier outside the positions array");
    }
    return frame.positions[static_cast<std::size_t>(id)];
}

// Scratch space of one unwrapping. `universe` holds the distinct nodes and
// edge endpoints ascending; the other arrays are indexed by universe position.
struct Workspace {
    std::span<std::int32_t> universe;   // capacity: nodes + 2 * edges
    std::span<std::uint64_t> arcs;      // capacity: 2 * edges; (from << 32) | to
    std::span<std::size_t> offsets;     // capacity: universe + 1
    std::span<std::uint32_t> stack;     // capacity: universe
    std::span<Point> points;            // capacity: universe
    std::span<unsigned char> placed;    // capacity: universe
};

// Fixed-size scratch for rings, so that `ring_center` does not allocate.
template <std::size_t N>
struct FixedWorkspace {
    // Left uninitialised: every entry is written before it is read.
    std::array<std::int32_t, N> universe;
    std::array<std::uint64_t, N> arcs;
    std::array<std::size_t, N + 1> offsets;
    std::array<std::uint32_t, N> stack;
    std::array<Point, N> points;
    std::array<unsigned char, N> placed;

    Workspace view() { return {universe, arcs, offsets, stack, points, placed}; }
};

struct DynamicWorkspace {
    std::vector<std::int32_t> universe;
    std::vector<std::uint64_t> arcs;
    std::vector<std::size_t> offsets;
    std::vector<std::uint32_t> stack;
    std::vector<Point> points;
    std::vector<unsigned char> placed;

    DynamicWorkspace(std::size_t node_count, std::size_t edge_count)
        : universe(node_count + 2 * edge_count),
          arcs(2 * edge_count),
          offsets(node_count + 2 * edge_count + 1),
          stack(node_count + 2 * edge_count),
          points(node_count + 2 * edge_count),
          placed(node_count + 2 * edge_count) {}

    Workspace view() { return {universe, arcs, offsets, stack, points, placed}; }
};

struct Placement {
    std::size_t universe_size = 0;
    std::size_t placed_count = 0;
};

// Depth-first placement from the smallest node. `nodes` is ascending, distinct
// and not empty. Edge endpoints outside the node list join the universe: they
// can be reached and placed like any node, which the caller's count check sees.
Placement place_nodes(const FrameRecord& frame, std::span<const std::int32_t> nodes,
                      std::span<const IndexPair> edges, const Workspace& ws) {
    std::size_t size = 0;
    for (const std::int32_t id : nodes) ws.universe[size++] = id;
    for (const IndexPair& edge : edges) {
        ws.universe[size++] = edge.first;
        ws.universe[size++] = edge.second;
    }
    const auto universe_begin = ws.universe.begin();
    std::sort(universe_begin, universe_begin + static_cast<std::ptrdiff_t>(size));
    size = static_cast<std::size_t>(std::unique(universe_begin, universe_begin + static_cast<std::ptrdiff_t>(size)) -
                                    universe_begin);
    const auto universe_end = universe_begin + static_cast<std::ptrdiff_t>(size);
    const auto position = [&](std::int32_t id) {
        return static_cast<std::uint32_t>(std::lower_bound(universe_begin, universe_end, id) - universe_begin);
    };

    // Neighbour sets as sorted, distinct arcs: ascending target within a source.
    std::size_t arc_count = 0;
    for (const IndexPair& edge : edges) {
        const std::uint64_t a = position(edge.first);
        const std::uint64_t b = position(edge.second);
        ws.arcs[arc_count++] = (a << 32) | b;
        ws.arcs[arc_count++] = (b << 32) | a;
    }
    const auto arcs_begin = ws.arcs.begin();
    std::sort(arcs_begin, arcs_begin + static_cast<std::ptrdiff_t>(arc_count));
    arc_count = static_cast<std::size_t>(
        std::unique(arcs_begin, arcs_begin + static_cast<std::ptrdiff_t>(arc_count)) - arcs_begin);
    std::size_t cursor = 0;
    for (std::size_t k = 0; k <= size; ++k) {
        while (cursor < arc_count && (ws.arcs[cursor] >> 32) < k) ++cursor;
        ws.offsets[k] = cursor;
    }

    std::fill(ws.placed.begin(), ws.placed.begin() + static_cast<std::ptrdiff_t>(size), 0);
    const std::uint32_t start = position(nodes.front());
    ws.points[start] = stored_position(frame, nodes.front());
    ws.placed[start] = 1;
    std::size_t placed_count = 1;
    std::size_t stack_size = 0;
    ws.stack[stack_size++] = start;
    while (stack_size > 0) {
        const std::uint32_t current = ws.stack[--stack_size];
        const Point& current_stored = stored_position(frame, ws.universe[current]);
        for (std::size_t arc = ws.offsets[current]; arc < ws.offsets[current + 1]; ++arc) {
            const auto next = static_cast<std::uint32_t>(ws.arcs[arc] & 0xffffffffU);
            if (ws.placed[next]) continue;
            const Point step = displacement(current_stored, stored_position(frame, ws.universe[next]), frame.box);
            ws.points[next] = add(ws.points[current], step);
            ws.placed[next] = 1;
            ++placed_count;
            ws.stack[stack_size++] = next;
        }
    }
    return {size, placed_count};
}

void require_connected(const Placement& placement, std::size_t distinct_nodes) {
    if (placement.placed_count != distinct_nodes) {
        throw std::runtime_error("cannot unwrap a disconnected topology object");
    }
}

[[noreturn]] void throw_missing_position() { throw std::out_of_range("map::at"); }

// Rings up to this many nodes and edges are unwrapped in fixed scratch space.
constexpr std::size_t kSmallRingLimit = 16;
constexpr std::size_t kSmallCapacity = 3 * kSmallRingLimit;

}  // namespace

const Point& UnwrappedPositions::at(std::int32_t id) const {
    const auto found = std::lower_bound(ids.begin(), ids.end(), id);
    if (found == ids.end() || *found != id) throw_missing_position();
    return points[static_cast<std::size_t>(found - ids.begin())];
}

UnwrappedPositions unwrap_topology(const FrameRecord& frame, std::vector<std::int32_t> nodes,
                                   const std::vector<IndexPair>& edges) {
    UnwrappedPositions result;
    if (nodes.empty()) return result;
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());

    DynamicWorkspace scratch(nodes.size(), edges.size());
    const Workspace ws = scratch.view();
    const Placement placement = place_nodes(frame, nodes, edges, ws);
    require_connected(placement, nodes.size());

    result.ids.reserve(placement.placed_count);
    result.points.reserve(placement.placed_count);
    for (std::size_t k = 0; k < placement.universe_size; ++k) {
        if (!ws.placed[k]) continue;
        result.ids.push_back(ws.universe[k]);
        result.points.push_back(ws.points[k]);
    }
    return result;
}

Point ring_center(const FrameRecord& frame, const RingRecord& ring) {
    if (ring.nodes.empty()) return average_points(std::span<const Point>{});
    if (ring.nodes.size() > kSmallRingLimit || ring.edges.size() > kSmallRingLimit) {
        const UnwrappedPositions unwrapped = unwrap_topology(frame, ring.nodes, ring.edges);
        std::vector<Point> members;
        members.reserve(ring.nodes.size());
        for (const std::int32_t id : ring.nodes) members.push_back(unwrapped.at(id));
        return average_points(members);
    }

    std::array<std::int32_t, kSmallRingLimit> nodes;
    std::copy(ring.nodes.begin(), ring.nodes.end(), nodes.begin());
    const auto nodes_end = nodes.begin() + static_cast<std::ptrdiff_t>(ring.nodes.size());
    std::sort(nodes.begin(), nodes_end);
    const auto distinct_end = std::unique(nodes.begin(), nodes_end);
    const std::span<const std::int32_t> distinct(nodes.begin(), distinct_end);

    FixedWorkspace<kSmallCapacity> scratch;
    const Workspace ws = scratch.view();
    const Placement placement = place_nodes(frame, distinct, ring.edges, ws);
    require_connected(placement, distinct.size());

    // Positions in ring order, looked up by identifier.
    const auto universe_begin = ws.universe.begin();
    const auto universe_end = universe_begin + static_cast<std::ptrdiff_t>(placement.universe_size);
    std::array<Point, kSmallRingLimit> members;
    std::size_t count = 0;
    for (const std::int32_t id : ring.nodes) {
        const auto found = std::lower_bound(universe_begin, universe_end, id);
        const auto k = static_cast<std::size_t>(found - universe_begin);
        if (found == universe_end || *found != id || !ws.placed[k]) throw_missing_position();
        members[count++] = ws.points[k];
    }
    return average_points(std::span<const Point>(members.data(), count));
}

Point average_points(std::span<const Point> points) {
    if (points.empty()) throw std::invalid_argument("cannot average an empty coordinate list");
    Point sum{0.0, 0.0, 0.0};
    for (const Point& point : points) {
        sum[0] += point[0];
        sum[1] += point[1];
        sum[2] += point[2];
    }
    const auto count = static_cast<double>(points.size());
    return {sum[0] / count, sum[1] / count, sum[2] / count};
}

}  // namespace zel_cpp
