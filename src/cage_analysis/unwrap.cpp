#include "cage_analysis/unwrap.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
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

constexpr std::uint32_t kAbsent = 0xffffffffU;

// Scratch space of one unwrapping, in universe positions: the universe holds
// the distinct nodes and edge endpoints ascending.
struct Workspace {
    std::span<std::int32_t> universe;  // capacity: nodes + 2 * edges; used only for endpoints outside the nodes
    std::span<std::uint32_t> ends;     // capacity: 2 * edges; the endpoints of edge k at 2k and 2k + 1
    std::span<std::uint32_t> offsets;  // capacity: nodes + 2 * edges + 1
    std::span<std::uint32_t> targets;  // capacity: 2 * edges; neighbours, ascending and distinct per node
    std::span<std::uint32_t> stack;    // capacity: nodes + 2 * edges
    std::span<std::uint32_t> placed;   // capacity: nodes + 2 * edges
};

// Fixed-size scratch for rings, so that `ring_center` does not allocate.
template <std::size_t N>
struct FixedWorkspace {
    // Left uninitialised: every entry is written before it is read.
    std::array<std::int32_t, N> universe;
    std::array<std::uint32_t, N> ends;
    std::array<std::uint32_t, N + 1> offsets;
    std::array<std::uint32_t, N> targets;
    std::array<std::uint32_t, N> stack;
    std::array<std::uint32_t, N> placed;
    std::array<Point, N> points;

    Workspace view() { return {universe, ends, offsets, targets, stack, placed}; }
};

// Heap scratch for any size, left uninitialised like the fixed one.
struct DynamicWorkspace {
    std::size_t capacity;
    std::size_t arc_capacity;
    std::unique_ptr<std::int32_t[]> universe;
    std::unique_ptr<std::uint32_t[]> indices;

    DynamicWorkspace(std::size_t node_count, std::size_t edge_count)
        : capacity(node_count + 2 * edge_count),
          arc_capacity(2 * edge_count),
          universe(std::make_unique_for_overwrite<std::int32_t[]>(capacity)),
          indices(std::make_unique_for_overwrite<std::uint32_t[]>(2 * arc_capacity + 3 * capacity + 1)) {}

    Workspace view() {
        std::uint32_t* next = indices.get();
        const auto carve = [&](std::size_t size) {
            const std::span<std::uint32_t> part(next, size);
            next += size;
            return part;
        };
        Workspace ws;
        ws.universe = std::span<std::int32_t>(universe.get(), capacity);
        ws.ends = carve(arc_capacity);
        ws.offsets = carve(capacity + 1);
        ws.targets = carve(arc_capacity);
        ws.stack = carve(capacity);
        ws.placed = carve(capacity);
        return ws;
    }
};

std::uint32_t position_in(std::span<const std::int32_t> sorted, std::int32_t id) {
    const auto found = std::lower_bound(sorted.begin(), sorted.end(), id);
    if (found == sorted.end() || *found != id) return kAbsent;
    return static_cast<std::uint32_t>(found - sorted.begin());
}

// The universe of `nodes` (ascending, distinct, not empty) and `edges`, with
// the universe positions of the edge endpoints in ws.ends. It is the node list
// itself unless some endpoint lies outside it; such endpoints join the
// universe: they can be reached and placed like any node, which the caller's
// count check sees.
std::span<const std::int32_t> locate_endpoints(std::span<const std::int32_t> nodes, std::span<const IndexPair> edges,
                                               const Workspace& ws) {
    bool all_nodes = true;
    std::size_t end = 0;
    for (const IndexPair& edge : edges) {
        ws.ends[end] = position_in(nodes, edge.first);
        ws.ends[end + 1] = position_in(nodes, edge.second);
        all_nodes = all_nodes && ws.ends[end] != kAbsent && ws.ends[end + 1] != kAbsent;
        end += 2;
    }
    if (all_nodes) return nodes;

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
    const std::span<const std::int32_t> universe = ws.universe.first(size);
    end = 0;
    for (const IndexPair& edge : edges) {
        ws.ends[end++] = position_in(universe, edge.first);
        ws.ends[end++] = position_in(universe, edge.second);
    }
    return universe;
}

// Neighbour lists of the universe positions, ascending and distinct, from the
// located endpoints: node k owns targets[offsets[k] .. offsets[k + 1]).
void link_neighbours(std::size_t size, std::size_t edge_count, const Workspace& ws) {
    std::fill_n(ws.offsets.begin(), size + 1, 0U);
    for (std::size_t k = 0; k < 2 * edge_count; ++k) ++ws.offsets[ws.ends[k] + 1];
    for (std::size_t k = 0; k < size; ++k) {
        ws.offsets[k + 1] += ws.offsets[k];
        ws.stack[k] = ws.offsets[k];  // fill cursor
    }
    for (std::size_t k = 0; k < edge_count; ++k) {
        const std::uint32_t a = ws.ends[2 * k];
        const std::uint32_t b = ws.ends[2 * k + 1];
        ws.targets[ws.stack[a]++] = b;
        ws.targets[ws.stack[b]++] = a;
    }
    // Lists hold a handful of entries: insertion sort, then drop repeats.
    std::uint32_t write = 0;
    std::uint32_t low = 0;
    for (std::size_t node = 0; node < size; ++node) {
        const std::uint32_t high = ws.offsets[node + 1];
        for (std::uint32_t k = low + 1; k < high; ++k) {
            const std::uint32_t value = ws.targets[k];
            std::uint32_t slot = k;
            for (; slot > low && ws.targets[slot - 1] > value; --slot) ws.targets[slot] = ws.targets[slot - 1];
            ws.targets[slot] = value;
        }
        ws.offsets[node] = write;
        for (std::uint32_t k = low; k < high; ++k) {
            if (write == ws.offsets[node] || ws.targets[k] != ws.targets[write - 1]) ws.targets[write++] = ws.targets[k];
        }
        low = high;
    }
    ws.offsets[size] = write;
}

// Depth-first placement from universe position `start`, which keeps its
// stored position; a neighbour is placed by the minimum-image step from the
// node that first reaches it. Returns the number of nodes placed.
std::size_t place_nodes(const FrameRecord& frame, std::span<const std::int32_t> universe, std::uint32_t start,
                        const Workspace& ws, std::span<Point> points) {
    std::fill_n(ws.placed.begin(), universe.size(), 0U);
    points[start] = stored_position(frame, universe[start]);
    ws.placed[start] = 1;
    std::size_t placed_count = 1;
    std::size_t stack_size = 0;
    ws.stack[stack_size++] = start;
    while (stack_size > 0) {
        const std::uint32_t current = ws.stack[--stack_size];
        const Point& current_stored = stored_position(frame, universe[current]);
        for (std::uint32_t arc = ws.offsets[current]; arc < ws.offsets[current + 1]; ++arc) {
            const std::uint32_t next = ws.targets[arc];
            if (ws.placed[next]) continue;
            const Point step = displacement(current_stored, stored_position(frame, universe[next]), frame.box);
            points[next] = add(points[current], step);
            ws.placed[next] = 1;
            ++placed_count;
            ws.stack[stack_size++] = next;
        }
    }
    return placed_count;
}

void require_connected(std::size_t placed_count, std::size_t distinct_nodes) {
    if (placed_count != distinct_nodes) {
        throw std::runtime_error("cannot unwrap a disconnected topology object");
    }
}

[[noreturn]] void throw_missing_position() { throw std::out_of_range("map::at"); }

// Rings up to this many nodes and edges are unwrapped in fixed scratch space.
constexpr std::size_t kSmallRingLimit = 16;
constexpr std::size_t kSmallCapacity = 3 * kSmallRingLimit;

}  // namespace

const Point& UnwrappedPositions::at(std::int32_t id) const { return points[index_of(id)]; }

std::size_t UnwrappedPositions::index_of(std::int32_t id) const {
    const auto found = std::lower_bound(ids.begin(), ids.end(), id);
    if (found == ids.end() || *found != id) throw_missing_position();
    return static_cast<std::size_t>(found - ids.begin());
}

UnwrappedPositions unwrap_topology(const FrameRecord& frame, std::vector<std::int32_t> nodes,
                                   const std::vector<IndexPair>& edges) {
    UnwrappedPositions result;
    if (nodes.empty()) return result;
    // Callers mostly hand the nodes over sorted and distinct already.
    if (std::adjacent_find(nodes.begin(), nodes.end(), std::greater_equal<>()) != nodes.end()) {
        std::sort(nodes.begin(), nodes.end());
        nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    }

    DynamicWorkspace scratch(nodes.size(), edges.size());
    const Workspace ws = scratch.view();
    const std::span<const std::int32_t> universe = locate_endpoints(nodes, edges, ws);
    link_neighbours(universe.size(), edges.size(), ws);
    std::vector<Point> points(universe.size());
    const std::size_t placed_count = place_nodes(frame, universe, position_in(universe, nodes.front()), ws, points);
    require_connected(placed_count, nodes.size());

    if (universe.size() == nodes.size()) {
        // The universe is the node list and every node is placed.
        result.ids = std::move(nodes);
        result.points = std::move(points);
        return result;
    }
    result.ids.reserve(placed_count);
    result.points.reserve(placed_count);
    for (std::size_t k = 0; k < universe.size(); ++k) {
        if (!ws.placed[k]) continue;
        result.ids.push_back(universe[k]);
        result.points.push_back(points[k]);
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
    const std::span<const std::int32_t> universe = locate_endpoints(distinct, ring.edges, ws);
    link_neighbours(universe.size(), ring.edges.size(), ws);
    const std::size_t placed_count =
        place_nodes(frame, universe, position_in(universe, distinct.front()), ws, scratch.points);
    require_connected(placed_count, distinct.size());

    // Positions in ring order, looked up by identifier.
    std::array<Point, kSmallRingLimit> members;
    std::size_t count = 0;
    for (const std::int32_t id : ring.nodes) {
        const std::uint32_t k = position_in(universe, id);
        if (k == kAbsent || !ws.placed[k]) throw_missing_position();
        members[count++] = scratch.points[k];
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
