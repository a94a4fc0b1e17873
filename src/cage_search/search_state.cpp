/*
 * Keeps a partial cage consistent while faces are pushed and popped in stack order. Adding a face
 * moves each of its edges from unused to open or from open to closed, and removing it takes those
 * steps back. With tracking on, a closing edge also adds one reason against each ring through it,
 * and reopening takes back exactly those reasons.
 */
#include "cage_search/search_state.hpp"

#include <algorithm>
#include <stdexcept>

namespace zel_cpp {

namespace {

// Edges in at most this many rings: the per-edge counts are kept (in a byte
// per size slot).
constexpr std::size_t kept_count_limit = 16;
static_assert(kept_count_limit <= 255);

}  // namespace

CageSearchState::CageSearchState(const SearchTables& tables, bool track_admissibility)
    : tables_(tables),
      tracked_(track_admissibility),
      open_slot_(static_cast<std::size_t>(tables.edge_count()), -1),
      faces_on_edge_(static_cast<std::size_t>(tables.edge_count()), 0),
      code_(static_cast<std::size_t>(tables.ring_count()), 0) {
    // A ring has at most six edges, so its reasons (floor, face, six closed
    // edges) and its size slot fit a byte.
    for (std::int32_t p = 0; p < tables.ring_count(); ++p) {
        const std::int32_t size = tables.ring_size[p];
        if (size < 4 || size > 6 || tables.ring_edges(p).size() > 6) {
            throw std::logic_error("cage face size is outside 4/5/6");
        }
        code_[p] = static_cast<std::uint8_t>(size - 4);
    }
    std::size_t longest = 0;
    for (std::int32_t e = 0; e < tables.edge_count(); ++e) longest = std::max(longest, tables.edge_rings(e).size());
    counted_ = tracked_ && longest <= kept_count_limit;
    if (counted_) {
        admissible_by_size_.assign(static_cast<std::size_t>(tables.edge_count()), {0, 0, 0, 0});
        for (std::int32_t p = 0; p < tables.ring_count(); ++p) count_ring(p, +1);
    }
}

// With tracking, each ring from the old floor up to floor - 1 gets a reason that is never taken
// back; a lower or equal floor changes nothing.
void CageSearchState::raise_seed_floor(std::int32_t floor) {
    if (!tracked_) {
        floor_ = std::max(floor_, floor);
        return;
    }
    for (; floor_ < floor; ++floor_) block(floor_);
}

void CageSearchState::open_edge(std::int32_t edge) {
    open_slot_[edge] = static_cast<std::int32_t>(open_.size());
    open_.push_back(edge);
}

// Moves the last open edge into the freed slot, so removal takes constant time. The -1 is written
// last because edge may itself be that last one.
void CageSearchState::unopen_edge(std::int32_t edge) {
    const std::int32_t slot = open_slot_[edge];
    const std::int32_t last = open_.back();
    open_[slot] = last;
    open_slot_[last] = slot;
    open_.pop_back();
    open_slot_[edge] = -1;
}

// A shared open edge closes and any other edge opens: with 8 open edges, a hexagon sharing 2 gives
// 8 + 6 - 4 = 10. This holds only while no edge of the ring is closed already.
std::int64_t CageSearchState::open_count_with(std::int32_t ring) const {
    const auto edges = tables_.ring_edges(ring);
    std::int64_t shared = 0;
    for (const std::int32_t e : edges) shared += faces_on_edge_[e] == 1 ? 1 : 0;
    return open_count() + static_cast<std::int64_t>(edges.size()) - 2 * shared;
}

void CageSearchState::add_face(std::int32_t ring) {
    if (tracked_) block(ring);
    for (const std::int32_t e : tables_.ring_edges(ring)) {
        if (++faces_on_edge_[e] == 1) {
            open_edge(e);
            continue;
        }
        // The edge closes: every ring through it loses admissibility.
        unopen_edge(e);
        if (tracked_) {
            // The list includes both faces on the edge, so they gain a further reason too.
            for (const std::int32_t d : tables_.edge_rings(e)) block(d);
        }
    }
    faces_.push_back(ring);
    stamps_.push_back(next_stamp_++);
    ++face_counts_[tables_.ring_size[ring] - 4];
    face_size_sum_ += tables_.ring_size[ring];
}

// Needs at least one face. The set of open edges is restored but not always its order: closing a
// in [a, b, c] leaves [c, b], and reopening it gives [c, b, a].
void CageSearchState::remove_last_face() {
    const std::int32_t ring = faces_.back();
    faces_.pop_back();
    stamps_.pop_back();
    --face_counts_[tables_.ring_size[ring] - 4];
    face_size_sum_ -= tables_.ring_size[ring];
    const auto edges = tables_.ring_edges(ring);
    for (auto it = edges.rbegin(); it != edges.rend(); ++it) {
        const std::int32_t e = *it;
        if (faces_on_edge_[e]-- == 1) {
            unopen_edge(e);
            continue;
        }
        if (tracked_) {
            for (const std::int32_t d : tables_.edge_rings(e)) unblock(d);
        }
        open_edge(e);
    }
    if (tracked_) unblock(ring);
}

}  // namespace zel_cpp
