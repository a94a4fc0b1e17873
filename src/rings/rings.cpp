#include "rings/rings.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace zel_cpp {

namespace {

struct RingSearch {
    const WaterAdjacency& adjacency;
    const std::vector<std::int32_t>& sizes;  // ascending, distinct, all >= 3
    std::size_t longest;
    bool chordless;

    std::vector<std::int32_t> found_nodes;  // node positions of every ring, back to back
    std::vector<std::int32_t> found_sizes;

    bool allowed(std::size_t length) const {
        return std::binary_search(sizes.begin(), sizes.end(), static_cast<std::int32_t>(length));
    }

    // One neighbour range still to try at one depth of the path.
    struct Level {
        std::int32_t next;
        std::int32_t end;
    };

    // Depth-first over simple paths from `start` that enter only larger node
    // positions, with an explicit stack so that long size lists cannot
    // exhaust the call stack. Neighbours are tried in ascending order, so
    // rings of one size are emitted in lexicographic order.
    void search_from(std::int32_t start, std::vector<std::int32_t>& path, std::vector<Level>& levels) {
        path.assign(1, start);
        levels.clear();
        if (longest > 1) levels.push_back({adjacency.offsets[start], adjacency.offsets[start + 1]});
        while (!levels.empty()) {
            Level& level = levels.back();
            if (level.next == level.end) {
                levels.pop_back();
                path.pop_back();
                continue;
            }
            const std::int32_t candidate = adjacency.neighbors[level.next++];
            if (candidate <= start) continue;
            if (std::find(path.begin(), path.end(), candidate) != path.end()) continue;

            bool closing = false;
            if (chordless) {
                bool chord = false;
                if (path.size() >= 2) {
                    for (std::size_t k = 0; k + 1 < path.size(); ++k) {
                        if (!adjacency.bonded(path[k], candidate)) continue;
                        if (k == 0) {
                            closing = true;
                        } else {
                            chord = true;
                            break;
                        }
                    }
                }
                if (chord) continue;
            } else {
                closing = adjacency.bonded(candidate, start);
            }

            const std::size_t length = path.size() + 1;
            if (closing && length >= 3 && path[1] < candidate && allowed(length)) {
                found_nodes.insert(found_nodes.end(), path.begin(), path.end());
                found_nodes.push_back(candidate);
                found_sizes.push_back(static_cast<std::int32_t>(length));
            }
            // A path that touches the start again has a chord in every longer
            // ring through it; a path of the largest size cannot grow.
            if ((chordless && closing) || length >= longest) continue;
            path.push_back(candidate);
            levels.push_back({adjacency.offsets[candidate], adjacency.offsets[candidate + 1]});
        }
    }
};

}  // namespace

std::vector<RingRecord> find_rings(const WaterAdjacency& adjacency, const std::vector<std::int32_t>& ring_sizes,
                                   bool chordless) {
    if (ring_sizes.empty()) return {};
    if (std::adjacent_find(ring_sizes.begin(), ring_sizes.end(), std::greater_equal<>()) != ring_sizes.end()) {
        throw std::invalid_argument("ring sizes must be ascending and distinct");
    }
    if (ring_sizes.front() < 3) throw std::invalid_argument("ring sizes must be at least three");

    RingSearch search{adjacency, ring_sizes, static_cast<std::size_t>(ring_sizes.back()), chordless, {}, {}};
    std::vector<std::int32_t> path;
    std::vector<RingSearch::Level> levels;
    const auto node_count = static_cast<std::int32_t>(adjacency.size());
    for (std::int32_t start = 0; start < node_count; ++start) search.search_from(start, path, levels);

    // Rings of one size already come in lexicographic order; a stable
    // bucketing by size completes the order (size, nodes).
    const std::size_t ring_count = search.found_sizes.size();
    std::vector<std::size_t> bucket_start(ring_sizes.size() + 1, 0);
    std::vector<std::size_t> bucket_of(ring_count);
    std::vector<std::size_t> node_offset(ring_count);
    std::size_t offset = 0;
    for (std::size_t ring = 0; ring < ring_count; ++ring) {
        const std::int32_t size = search.found_sizes[ring];
        bucket_of[ring] = static_cast<std::size_t>(
            std::lower_bound(ring_sizes.begin(), ring_sizes.end(), size) - ring_sizes.begin());
        ++bucket_start[bucket_of[ring] + 1];
        node_offset[ring] = offset;
        offset += static_cast<std::size_t>(size);
    }
    for (std::size_t b = 0; b < ring_sizes.size(); ++b) bucket_start[b + 1] += bucket_start[b];

    std::vector<RingRecord> rings(ring_count);
    for (std::size_t ring = 0; ring < ring_count; ++ring) {
        RingRecord& record = rings[bucket_start[bucket_of[ring]]++];
        const std::int32_t size = search.found_sizes[ring];
        record.size = size;
        record.nodes.resize(static_cast<std::size_t>(size));
        for (std::int32_t k = 0; k < size; ++k) {
            record.nodes[k] = adjacency.ids[search.found_nodes[node_offset[ring] + static_cast<std::size_t>(k)]];
        }
        record.edges.resize(static_cast<std::size_t>(size));
        for (std::int32_t k = 0; k < size; ++k) {
            const std::int32_t a = record.nodes[k];
            const std::int32_t b = record.nodes[(k + 1) % size];
            record.edges[k] = {std::min(a, b), std::max(a, b)};
        }
        std::sort(record.edges.begin(), record.edges.end());
    }
    return rings;
}

}  // namespace zel_cpp
