#include "rings/rings.hpp"

#include "core/parallel.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

namespace zel_cpp {

namespace {

// Mask: the word of per-node bits below. One byte holds the depths of rings
// up to nine nodes and keeps the whole table in a fast cache.
template <class Mask>
struct RingSearch {
    RingSearch(const WaterAdjacency& adjacency_, const std::vector<std::int32_t>& sizes_, bool chordless_)
        : adjacency(adjacency_),
          sizes(sizes_),
          longest(static_cast<std::size_t>(sizes_.back())),
          chordless(chordless_),
          touching(adjacency_.size(), 0),
          near(adjacency_.size(), Stamp{-1, -1}),
          far(adjacency_.size(), Stamp{-1, -1}) {}

    const WaterAdjacency& adjacency;
    const std::vector<std::int32_t>& sizes;  // ascending, distinct, all >= 3
    std::size_t longest;
    bool chordless;

    std::vector<std::int32_t> found_nodes;  // node positions of every ring, back to back
    std::vector<std::int32_t> found_sizes;

    // touching[v]: bit k is set when v is bonded to the path's node at depth
    // k, so the closing and chord tests of a candidate are one lookup; the
    // top bit is set while v is on the path. Depths beyond the mask's width
    // are tested by scanning (only for huge sizes). A depth's bit is kept
    // only where some later candidate reads it: depth 0 always (closing),
    // and with `chordless` the depths up to longest - 3 (chords).
    std::vector<Mask> touching;
    static constexpr std::size_t mask_depths = 8 * sizeof(Mask) - 1;
    static constexpr Mask on_path = static_cast<Mask>(Mask{1} << mask_depths);

    // A ring closes at a neighbour of the start above the path's second
    // node, so a node can lead to a ring within d more depths only when such
    // a neighbour lies at most d bonds away. near[u] = {start, w}: w is the
    // largest neighbour of the start that can close and is bonded to u;
    // far[u] the same for the neighbours two bonds away from u. Written per
    // start, read only where the stamp names the current start.
    struct Stamp {
        std::int32_t start;
        std::int32_t closing;
    };
    std::vector<Stamp> near;
    std::vector<Stamp> far;

    static bool reaches(const Stamp& stamp, std::int32_t start, std::int32_t second) {
        return stamp.start == start && stamp.closing > second;
    }

    bool allowed(std::size_t length) const {
        return std::binary_search(sizes.begin(), sizes.end(), static_cast<std::int32_t>(length));
    }

    bool keeps_bit(std::size_t depth) const {
        return depth == 0 || (chordless && depth + 3 <= longest && depth < mask_depths);
    }

    void enter(std::int32_t node, std::size_t depth) {
        touching[node] |= on_path;
        if (!keeps_bit(depth)) return;
        const auto bit = static_cast<Mask>(Mask{1} << depth);
        for (const std::int32_t w : adjacency.neighbors_of(static_cast<std::size_t>(node))) touching[w] |= bit;
    }

    void leave(std::int32_t node, std::size_t depth) {
        touching[node] &= static_cast<Mask>(~on_path);
        if (!keeps_bit(depth)) return;
        const auto bit = static_cast<Mask>(~(Mask{1} << depth));
        for (const std::int32_t w : adjacency.neighbors_of(static_cast<std::size_t>(node))) touching[w] &= bit;
    }

    // Whether `candidate` (whose mask word is `bits`) is bonded to a path
    // node other than the start and the last one.
    bool has_chord(std::int32_t candidate, Mask bits, const std::vector<std::int32_t>& path) const {
        const std::size_t inner = path.size() - 1;  // depths 1 .. inner - 1
        const std::size_t masked = std::min(inner, mask_depths);
        const std::uint64_t below = (std::uint64_t{1} << masked) - 1;
        if ((bits & below & ~std::uint64_t{1}) != 0) return true;
        for (std::size_t k = masked; k < inner; ++k) {
            if (adjacency.bonded(path[k], candidate)) return true;
        }
        return false;
    }

    void record(const std::vector<std::int32_t>& path, std::int32_t last) {
        found_nodes.insert(found_nodes.end(), path.begin(), path.end());
        found_nodes.push_back(last);
        found_sizes.push_back(static_cast<std::int32_t>(path.size() + 1));
    }

    // One neighbour range still to try at one depth of the path.
    struct Level {
        std::int32_t next;
        std::int32_t end;
    };

    // The last depth below `path` (which ends one before it): its candidates
    // can only close a ring of the largest size, never grow.
    void close_largest(std::int32_t start, std::vector<std::int32_t>& path, InterruptPoller& poller) {
        const std::int32_t last = path.back();
        const auto neighbors = adjacency.neighbors_of(static_cast<std::size_t>(last));
        poller.poll(static_cast<std::int64_t>(neighbors.size()));
        for (const std::int32_t candidate : neighbors) {
            if (candidate <= start) continue;
            const Mask bits = touching[candidate];
            if ((bits & 1U) == 0 || (bits & on_path) != 0) continue;
            if (chordless && has_chord(candidate, bits, path)) continue;
            if (path[1] < candidate) record(path, candidate);
        }
    }

    // Depth-first over simple paths from `start` that enter only larger node
    // positions, with an explicit stack so that long size lists cannot
    // exhaust the call stack. Neighbours are tried in ascending order, so
    // rings of one size are emitted in lexicographic order.
    void search_from(std::int32_t start, std::vector<std::int32_t>& path, std::vector<Level>& levels,
                     InterruptPoller& poller) {
        path.assign(1, start);
        levels.clear();
        if (longest <= 2) return;
        // Stamps for the neighbours that can close a ring: above the start
        // and above another neighbour that can be second, so all but the
        // smallest above the start. Ascending: the last stamp written names
        // the largest.
        bool above_second = false;
        for (const std::int32_t w : adjacency.neighbors_of(static_cast<std::size_t>(start))) {
            if (w <= start) continue;
            if (!above_second) {
                above_second = true;
                continue;
            }
            for (const std::int32_t u : adjacency.neighbors_of(static_cast<std::size_t>(w))) {
                near[u] = {start, w};
                if (longest < 4) continue;
                for (const std::int32_t v : adjacency.neighbors_of(static_cast<std::size_t>(u))) far[v] = {start, w};
            }
        }
        const std::int32_t first_offset = adjacency.offsets[start];
        const std::int32_t end_offset = adjacency.offsets[start + 1];
        if (first_offset == end_offset) return;
        const std::int32_t largest_neighbor = adjacency.neighbors[end_offset - 1];
        enter(start, 0);
        levels.push_back({first_offset, end_offset});
        while (!levels.empty()) {
            poller.poll();
            Level& level = levels.back();
            if (level.next == level.end) {
                levels.pop_back();
                leave(path.back(), path.size() - 1);
                path.pop_back();
                continue;
            }
            const std::int32_t candidate = adjacency.neighbors[level.next++];
            if (candidate <= start) continue;
            // The second node must be below the node that closes the ring,
            // a neighbour of the start: the start's largest neighbour (the
            // last of its row) can never be second.
            if (path.size() == 1 && candidate >= largest_neighbor) continue;
            const Mask bits = touching[candidate];
            if ((bits & on_path) != 0) continue;

            // The candidate follows the path's last node; a bond to the
            // start closes a ring, a bond to any other earlier node is a chord.
            bool closing = false;
            if (chordless) {
                if (path.size() >= 2) {
                    closing = (bits & 1U) != 0;
                    if (has_chord(candidate, bits, path)) continue;
                }
            } else {
                closing = (bits & 1U) != 0;
            }

            const std::size_t length = path.size() + 1;
            if (closing && length >= 3 && path[1] < candidate && allowed(length)) record(path, candidate);
            // A path that touches the start again has a chord in every longer
            // ring through it; a path of the largest size cannot grow.
            if ((chordless && closing) || length >= longest) continue;
            // The rings below the candidate close within the one or two
            // depths left.
            const std::int32_t second = path.size() >= 2 ? path[1] : candidate;
            if (length + 2 == longest && !reaches(near[candidate], start, second) &&
                !reaches(far[candidate], start, second)) {
                continue;
            }
            if (length + 1 == longest) {
                // The candidate's own neighbours are the last depth.
                if (!reaches(near[candidate], start, second)) continue;
                path.push_back(candidate);
                close_largest(start, path, poller);
                path.pop_back();
                continue;
            }
            enter(candidate, path.size());
            path.push_back(candidate);
            levels.push_back({adjacency.offsets[candidate], adjacency.offsets[candidate + 1]});
        }
    }
};

// Start nodes per chunk of the search.
constexpr std::size_t starts_per_chunk = 2048;

// Every start node's rings, chunk by chunk, on the call's threads.
template <class Mask>
void search_chunks(const WaterAdjacency& adjacency, const std::vector<std::int32_t>& ring_sizes, bool chordless,
                   std::int32_t threads, const InterruptCheck* interrupt,
                   std::vector<std::vector<std::int32_t>>& chunk_nodes,
                   std::vector<std::vector<std::int32_t>>& chunk_sizes) {
    std::vector<std::unique_ptr<RingSearch<Mask>>> searches(usable_threads(threads, chunk_nodes.size()));
    for_each_range(threads, adjacency.size(), starts_per_chunk, [&](std::size_t chunk, std::size_t first,
                                                                    std::size_t last, std::size_t worker) {
        if (!searches[worker]) {
            searches[worker] = std::make_unique<RingSearch<Mask>>(adjacency, ring_sizes, chordless);
        }
        RingSearch<Mask>& search = *searches[worker];
        InterruptPoller poller(interrupt);
        std::vector<std::int32_t> path;
        std::vector<typename RingSearch<Mask>::Level> levels;
        for (std::size_t start = first; start < last; ++start) {
            search.search_from(static_cast<std::int32_t>(start), path, levels, poller);
        }
        chunk_nodes[chunk] = std::move(search.found_nodes);
        chunk_sizes[chunk] = std::move(search.found_sizes);
        search.found_nodes.clear();
        search.found_sizes.clear();
    });
}

}  // namespace

std::vector<RingRecord> find_rings(const WaterAdjacency& adjacency, const std::vector<std::int32_t>& ring_sizes,
                                   bool chordless, std::int32_t threads, const InterruptCheck* interrupt) {
    if (ring_sizes.empty()) return {};
    if (std::adjacent_find(ring_sizes.begin(), ring_sizes.end(), std::greater_equal<>()) != ring_sizes.end()) {
        throw std::invalid_argument("ring sizes must be ascending and distinct");
    }
    if (ring_sizes.front() < 3) throw std::invalid_argument("ring sizes must be at least three");

    // Rings are found per start node in ascending order; chunks of start
    // nodes are searched apart and joined in start order.
    const std::size_t chunks = chunk_count(adjacency.size(), starts_per_chunk);
    std::vector<std::vector<std::int32_t>> chunk_nodes(chunks);
    std::vector<std::vector<std::int32_t>> chunk_sizes(chunks);
    if (ring_sizes.back() <= 9) {
        search_chunks<std::uint8_t>(adjacency, ring_sizes, chordless, threads, interrupt, chunk_nodes, chunk_sizes);
    } else {
        search_chunks<std::uint64_t>(adjacency, ring_sizes, chordless, threads, interrupt, chunk_nodes, chunk_sizes);
    }
    std::vector<std::int32_t> found_nodes;
    std::vector<std::int32_t> found_sizes;
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        found_nodes.insert(found_nodes.end(), chunk_nodes[chunk].begin(), chunk_nodes[chunk].end());
        found_sizes.insert(found_sizes.end(), chunk_sizes[chunk].begin(), chunk_sizes[chunk].end());
        chunk_nodes[chunk] = {};
        chunk_sizes[chunk] = {};
    }

    // Rings of one size already come in lexicographic order; a stable
    // bucketing by size completes the order (size, nodes).
    const std::size_t ring_count = found_sizes.size();
    std::vector<std::size_t> bucket_start(ring_sizes.size() + 1, 0);
    std::vector<std::size_t> bucket_of(ring_count);
    std::vector<std::size_t> node_offset(ring_count);
    std::size_t offset = 0;
    for (std::size_t ring = 0; ring < ring_count; ++ring) {
        const std::int32_t size = found_sizes[ring];
        bucket_of[ring] = static_cast<std::size_t>(
            std::lower_bound(ring_sizes.begin(), ring_sizes.end(), size) - ring_sizes.begin());
        ++bucket_start[bucket_of[ring] + 1];
        node_offset[ring] = offset;
        offset += static_cast<std::size_t>(size);
    }
    for (std::size_t b = 0; b < ring_sizes.size(); ++b) bucket_start[b + 1] += bucket_start[b];

    // Each ring's place in the output is known up front, so the records are
    // filled on the call's threads.
    std::vector<std::size_t> slot_of(ring_count);
    for (std::size_t ring = 0; ring < ring_count; ++ring) slot_of[ring] = bucket_start[bucket_of[ring]]++;
    std::vector<RingRecord> rings(ring_count);
    constexpr std::size_t records_per_chunk = 8192;
    for_each_range(threads, ring_count, records_per_chunk, [&](std::size_t, std::size_t begin, std::size_t end,
                                                               std::size_t) {
        for (std::size_t ring = begin; ring < end; ++ring) {
            RingRecord& record = rings[slot_of[ring]];
            const std::int32_t size = found_sizes[ring];
            record.size = size;
            const std::int32_t* const nodes = found_nodes.data() + node_offset[ring];
            record.nodes.resize(static_cast<std::size_t>(size));
            for (std::int32_t k = 0; k < size; ++k) record.nodes[k] = adjacency.ids[nodes[k]];
            // Consecutive pairs, the closing one last, each put in place by
            // insertion (a handful of pairs, mostly in order already).
            record.edges.resize(static_cast<std::size_t>(size));
            IndexPair* const edges = record.edges.data();
            for (std::int32_t k = 0; k < size; ++k) {
                const std::int32_t a = record.nodes[k];
                const std::int32_t b = record.nodes[k + 1 < size ? k + 1 : 0];
                const IndexPair edge{std::min(a, b), std::max(a, b)};
                std::int32_t slot = k;
                while (slot > 0 && edge < edges[slot - 1]) {
                    edges[slot] = edges[slot - 1];
                    --slot;
                }
                edges[slot] = edge;
            }
        }
    });
    return rings;
}

}  // namespace zel_cpp
