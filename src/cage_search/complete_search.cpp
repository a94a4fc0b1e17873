#include "cage_search/complete_search.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "cage_search/search_state.hpp"
#include "core/parallel.hpp"

namespace zel_cpp {

namespace {

constexpr std::size_t seeds_per_chunk = 64;

// A set of numbers below a fixed bound with constant-time insertion and
// removal: the members stand in a list in the order they were inserted,
// except that a removal moves the last member into the gap.
class SlotSet {
public:
    explicit SlotSet(std::size_t bound) : slot_(bound, -1) {}

    void insert(std::int32_t x) {
        slot_[x] = static_cast<std::int32_t>(members_.size());
        members_.push_back(x);
    }
    void erase(std::int32_t x) {
        const std::int32_t slot = slot_[x];
        const std::int32_t last = members_.back();
        members_[slot] = last;
        slot_[last] = slot;
        members_.pop_back();
        slot_[x] = -1;
    }
    bool empty() const { return members_.empty(); }
    std::size_t size() const { return members_.size(); }
    std::int32_t operator[](std::size_t k) const { return members_[k]; }

private:
    std::vector<std::int32_t> slot_;  // per number: its place in members_, -1 when absent
    std::vector<std::int32_t> members_;
};

// The walk of one seed at a time. It keeps one face set and moves it: a
// face is added when a state is entered and removed when it is left. Per
// edge and per water it counts the faces that hold them, which is all that
// the tests of a ring need. Allocated once per thread, on that thread, and
// on cache lines of its own: its counters change at every step.
class alignas(64) CornerWalker {
public:
    CornerWalker(const SearchTables& tables, const RingCorners& corners, const TargetSet& targets,
                 std::int64_t max_states, const InterruptCheck* interrupt)
        : tables_(tables),
          corners_(corners),
          targets_(targets),
          max_states_(max_states),
          poller_(interrupt),
          faces_on_edge_(static_cast<std::size_t>(tables.edge_count()), 0),
          open_(static_cast<std::size_t>(tables.edge_count())),
          faces_on_water_(static_cast<std::size_t>(corners.water_count), 0),
          used_at_water_(static_cast<std::size_t>(corners.water_count), 0),
          edges_at_water_(static_cast<std::size_t>(corners.water_count) * 3, -1),
          corners_at_(static_cast<std::size_t>(corners.water_count)),
          in_state_(static_cast<std::size_t>(tables.ring_count()), 0) {}

    struct SeedOutcome {
        std::int64_t counted = 0;
        bool stopped = false;
    };

    // Appends the seed's closed face sets to `closed`, in ascending order.
    SeedOutcome walk(std::int32_t seed, std::vector<ClosedFaceSet>& closed) {
        SeedOutcome outcome;
        const std::int32_t size = tables_.ring_size[seed];
        if (size == 6) return outcome;  // every cage has a face of another size to seed it
        seed_ = seed;
        FaceCounts counts{0, 0, 0};
        ++counts[size - 4];
        ViableTargets viable = filter_viable(targets_, all_targets(targets_), counts, size,
                                             static_cast<std::int64_t>(tables_.ring_edges(seed).size()));
        if (!viable.any()) return outcome;

        const std::size_t first_closed = closed.size();
        levels_.clear();
        candidates_.clear();
        add_face(seed);
        bool going = enter(viable, outcome, closed);
        while (going && !levels_.empty()) {
            Level& level = levels_.back();
            if (level.next == level.end) {
                candidates_.resize(level.begin);
                levels_.pop_back();
                remove_last_face();
                continue;
            }
            const std::int32_t ring = candidates_[level.next++];
            const std::int32_t ring_size = tables_.ring_size[ring];
            FaceCounts child_counts = face_counts_;
            ++child_counts[ring_size - 4];
            const ViableTargets child =
                filter_viable(targets_, level.viable, child_counts, face_size_sum_ + ring_size, open_after(ring));
            if (!child.any()) continue;
            add_face(ring);
            going = enter(child, outcome, closed);
        }
        // A stop leaves the waiting states behind.
        while (!faces_.empty()) remove_last_face();
        outcome.stopped = !going;
        std::sort(closed.begin() + static_cast<std::ptrdiff_t>(first_closed), closed.end(),
                  [](const ClosedFaceSet& a, const ClosedFaceSet& b) { return a.faces < b.faces; });
        return outcome;
    }

private:
    struct Level {
        std::size_t begin;
        std::size_t next;
        std::size_t end;
        ViableTargets viable;
    };

    // The state just reached by its last face: counted, then recorded or
    // expanded. False when the bound stops the walk.
    bool enter(const ViableTargets& viable, SeedOutcome& outcome, std::vector<ClosedFaceSet>& closed) {
        if (outcome.counted >= max_states_) return false;
        ++outcome.counted;
        poller_.poll(16);
        if (open_.empty()) {
            if (std::optional<CageTarget> target = matching_target(targets_, viable, face_counts_)) {
                ClosedFaceSet& found = closed.emplace_back();
                found.faces = faces_;
                std::sort(found.faces.begin(), found.faces.end());
                found.target = std::move(*target);
            }
            remove_last_face();
            return true;
        }
        const std::uint32_t room = room_mask(room_for_face(targets_, viable, face_counts_));
        const std::size_t begin = candidates_.size();
        gather_candidates(room);
        if (candidates_.size() == begin) {
            remove_last_face();
            return true;
        }
        levels_.push_back(Level{begin, begin, candidates_.size(), viable});
        return true;
    }

    // Whether ring d may join the face set (see the header).
    bool may_join(std::int32_t d, std::uint32_t room) const {
        const std::int32_t slot = tables_.ring_size[d] - 4;
        if (((room >> slot) & 1U) == 0 || in_state_[d] != 0) return false;
        if (slot != 2 && d < seed_) return false;
        for (std::int32_t i = 0; i < slot + 4; ++i) {
            const std::uint8_t before = faces_on_edge_[corners_.edge_before(d, i)];
            const std::uint8_t after = faces_on_edge_[corners_.edge_after(d, i)];
            if (before >= 2) return false;  // every edge is some corner's edge before
            const int fresh = (before == 0 ? 1 : 0) + (after == 0 ? 1 : 0);
            if (faces_on_water_[corners_.water(d, i)] + fresh != 2) return false;
        }
        return true;
    }

    // Appends to candidates_ the rings that may close the most constrained
    // open edge; none when some open edge has none. Where waters hold two
    // faces (corners), the third face at such a water must hold both of its
    // open edges: the rings common to the two edges' lists, usually one or
    // none, so only corners are looked at, the latest first. Only a state
    // without corners (a seed alone) looks at its open edges one by one.
    void gather_candidates(std::uint32_t room) {
        if (!corners_at_.empty()) {
            gather_corner_candidates(room);
            return;
        }
        std::size_t best_count = static_cast<std::size_t>(-1);
        std::int32_t best_edge = -1;
        for (std::size_t k = open_.size(); k-- > 0;) {
            const std::int32_t edge = open_[k];
            std::size_t count = 0;
            for (const std::int32_t d : tables_.edge_rings(edge)) {
                if (may_join(d, room) && ++count >= best_count) break;
            }
            if (count < best_count) {
                best_count = count;
                best_edge = edge;
                if (count <= 1) break;
            }
        }
        if (best_count == 0) return;
        for (const std::int32_t d : tables_.edge_rings(best_edge)) {
            if (may_join(d, room)) candidates_.push_back(d);
        }
    }

    // The two open edges at a corner water.
    std::pair<std::int32_t, std::int32_t> corner_edges(std::int32_t water) const {
        const std::int32_t* edges = &edges_at_water_[static_cast<std::size_t>(water) * 3];
        if (faces_on_edge_[edges[0]] == 2) return {edges[1], edges[2]};
        if (faces_on_edge_[edges[1]] == 2) return {edges[0], edges[2]};
        return {edges[0], edges[1]};
    }

    // Calls visit(d) for each ring through both edges of a corner that may
    // join, in ascending order, until visit returns false.
    template <class Visit>
    void for_each_corner_ring(std::int32_t water, std::uint32_t room, Visit&& visit) const {
        const auto [first, second] = corner_edges(water);
        const auto a = tables_.edge_rings(first);
        const auto b = tables_.edge_rings(second);
        std::size_t i = 0, j = 0;
        while (i < a.size() && j < b.size()) {
            if (a[i] < b[j]) {
                ++i;
            } else if (b[j] < a[i]) {
                ++j;
            } else {
                if (may_join(a[i], room) && !visit(a[i])) return;
                ++i;
                ++j;
            }
        }
    }

    void gather_corner_candidates(std::uint32_t room) {
        std::size_t best_count = static_cast<std::size_t>(-1);
        std::int32_t best_water = -1;
        for (std::size_t k = corners_at_.size(); k-- > 0;) {
            const std::int32_t water = corners_at_[k];
            std::size_t count = 0;
            for_each_corner_ring(water, room, [&](std::int32_t) { return ++count < best_count; });
            if (count < best_count) {
                best_count = count;
                best_water = water;
                if (count <= 1) break;
            }
        }
        if (best_count == 0) return;
        for_each_corner_ring(best_water, room, [&](std::int32_t d) {
            candidates_.push_back(d);
            return true;
        });
    }

    // Open edges once ring d is added.
    std::int64_t open_after(std::int32_t d) const {
        std::int64_t open = static_cast<std::int64_t>(open_.size());
        for (const std::int32_t e : tables_.ring_edges(d)) open += faces_on_edge_[e] == 0 ? 1 : -1;
        return open;
    }

    void add_face(std::int32_t d) {
        const std::int32_t size = tables_.ring_size[d];
        for (std::int32_t i = 0; i < size; ++i) {
            const std::int32_t water = corners_.water(d, i);
            for (const std::int32_t e : {corners_.edge_before(d, i), corners_.edge_after(d, i)}) {
                if (faces_on_edge_[e] == 0) edges_at_water_[static_cast<std::size_t>(water) * 3 + used_at_water_[water]++] = e;
            }
            const std::uint8_t faces = ++faces_on_water_[water];
            if (faces == 2) corners_at_.insert(water);
            if (faces == 3) corners_at_.erase(water);
        }
        for (const std::int32_t e : tables_.ring_edges(d)) {
            if (faces_on_edge_[e]++ == 0) {
                open_.insert(e);
            } else {
                open_.erase(e);
            }
        }
        in_state_[d] = 1;
        faces_.push_back(d);
        ++face_counts_[size - 4];
        face_size_sum_ += size;
    }

    void remove_last_face() {
        const std::int32_t d = faces_.back();
        faces_.pop_back();
        const auto edges = tables_.ring_edges(d);
        for (auto it = edges.rbegin(); it != edges.rend(); ++it) {
            const std::int32_t e = *it;
            if (--faces_on_edge_[e] == 0) {
                open_.erase(e);
            } else {
                open_.insert(e);
            }
        }
        const std::int32_t size = tables_.ring_size[d];
        for (std::int32_t i = size; i-- > 0;) {
            const std::int32_t water = corners_.water(d, i);
            for (const std::int32_t e : {corners_.edge_before(d, i), corners_.edge_after(d, i)}) {
                if (faces_on_edge_[e] == 0) --used_at_water_[water];
            }
            const std::uint8_t faces = faces_on_water_[water]--;
            if (faces == 3) corners_at_.insert(water);
            if (faces == 2) corners_at_.erase(water);
        }
        in_state_[d] = 0;
        --face_counts_[size - 4];
        face_size_sum_ -= size;
    }

    const SearchTables& tables_;
    const RingCorners& corners_;
    const TargetSet& targets_;
    std::int64_t max_states_;
    InterruptPoller poller_;
    std::int32_t seed_ = 0;
    std::vector<std::uint8_t> faces_on_edge_;  // 0, 1 (open) or 2 (closed)
    SlotSet open_;                             // open edges
    std::vector<std::uint8_t> faces_on_water_; // 0 to 3
    std::vector<std::uint8_t> used_at_water_;  // edges at the water that some face holds, 0 to 3
    std::vector<std::int32_t> edges_at_water_; // three per water: those edges, in the order they were taken
    SlotSet corners_at_;                      // waters with two faces
    std::vector<std::uint8_t> in_state_;       // per ring
    std::vector<std::int32_t> faces_;          // in the order they were added
    FaceCounts face_counts_{0, 0, 0};
    std::int64_t face_size_sum_ = 0;
    std::vector<Level> levels_;
    std::vector<std::int32_t> candidates_;     // the levels' candidate lists, stacked
};

}  // namespace

RingCorners build_ring_corners(const SearchTables& tables, const std::vector<RingRecord>& rings,
                               std::int32_t threads) {
    RingCorners corners;
    const std::size_t ring_count = tables.selected_ring_index.size();
    std::int32_t largest = -1;
    for (const std::int32_t r : tables.selected_ring_index) {
        for (const std::int32_t node : rings[r].nodes) largest = std::max(largest, node);
    }
    // Waters are numbered in ascending identifier order.
    std::vector<std::int32_t> compact(static_cast<std::size_t>(largest) + 1, -1);
    for (const std::int32_t r : tables.selected_ring_index) {
        for (const std::int32_t node : rings[r].nodes) compact[static_cast<std::size_t>(node)] = 0;
    }
    for (std::int32_t& number : compact) {
        if (number == 0) number = corners.water_count++;
    }
    corners.waters.assign(ring_count * RingCorners::stride, -1);
    corners.corner_edges.assign(ring_count * RingCorners::stride * 2, -1);
    constexpr std::size_t rings_per_chunk = 4096;
    for_each_range(threads, ring_count, rings_per_chunk, [&](std::size_t, std::size_t begin, std::size_t end,
                                                             std::size_t) {
        for (std::size_t p = begin; p < end; ++p) {
            const RingRecord& ring = rings[tables.selected_ring_index[p]];
            const auto numbers = tables.ring_edges(static_cast<std::int32_t>(p));
            const std::size_t n = ring.nodes.size();
            if (n > RingCorners::stride || numbers.size() != ring.edges.size() || n != ring.edges.size()) {
                throw std::logic_error("cage face size is outside 4/5/6");
            }
            const auto number_of = [&](std::int32_t a, std::int32_t b) {
                const IndexPair key{std::min(a, b), std::max(a, b)};
                const auto found = std::find(ring.edges.begin(), ring.edges.end(), key);
                return numbers[static_cast<std::size_t>(found - ring.edges.begin())];
            };
            for (std::size_t i = 0; i < n; ++i) {
                const std::int32_t node = ring.nodes[i];
                const std::size_t slot = p * RingCorners::stride + i;
                corners.waters[slot] = compact[static_cast<std::size_t>(node)];
                corners.corner_edges[2 * slot] = number_of(ring.nodes[(i + n - 1) % n], node);
                corners.corner_edges[2 * slot + 1] = number_of(node, ring.nodes[(i + 1) % n]);
            }
        }
    });
    return corners;
}

SeedLoopResult run_complete_search(const SearchTables& tables, const RingCorners& corners, const TargetSet& targets,
                                   std::int64_t max_states_per_seed, std::int32_t threads,
                                   const InterruptCheck* interrupt) {
    const auto seed_count = static_cast<std::size_t>(tables.ring_count());
    const std::size_t chunks = chunk_count(seed_count, seeds_per_chunk);
    struct alignas(64) ChunkOutcome {
        std::vector<ClosedFaceSet> closed;
        std::int64_t counted = 0;
        std::int64_t stopped = 0;
    };
    std::vector<ChunkOutcome> outcomes(chunks);
    std::vector<std::unique_ptr<CornerWalker>> walkers(usable_threads(threads, chunks));
    for_each_range(threads, seed_count, seeds_per_chunk,
                   [&](std::size_t chunk, std::size_t begin, std::size_t end, std::size_t worker) {
        // Built on the thread that uses it, so that it polls as that thread.
        if (!walkers[worker]) {
            walkers[worker] = std::make_unique<CornerWalker>(tables, corners, targets, max_states_per_seed, interrupt);
        }
        ChunkOutcome outcome;
        for (std::size_t seed = begin; seed < end; ++seed) {
            const CornerWalker::SeedOutcome walked =
                walkers[worker]->walk(static_cast<std::int32_t>(seed), outcome.closed);
            outcome.counted += walked.counted;
            outcome.stopped += walked.stopped ? 1 : 0;
        }
        outcomes[chunk] = std::move(outcome);
    });
    SeedLoopResult result;
    std::size_t closed_count = 0;
    for (const ChunkOutcome& outcome : outcomes) closed_count += outcome.closed.size();
    result.closed.reserve(closed_count);
    for (ChunkOutcome& outcome : outcomes) {
        result.counted_states += outcome.counted;
        result.complete_seeds_stopped += outcome.stopped;
        for (ClosedFaceSet& closed : outcome.closed) result.closed.push_back(std::move(closed));
    }
    return result;
}

}  // namespace zel_cpp
