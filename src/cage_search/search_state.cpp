#include "cage_search/search_state.hpp"

#include <stdexcept>

namespace zel_cpp {

CageSearchState::CageSearchState(const SearchTables& tables)
    : tables_(tables),
      open_slot_(static_cast<std::size_t>(tables.edge_count()), -1),
      faces_on_edge_(static_cast<std::size_t>(tables.edge_count()), 0),
      is_face_(static_cast<std::size_t>(tables.ring_count()), 0),
      closed_edges_of_(static_cast<std::size_t>(tables.ring_count()), 0),
      admissible_by_size_(static_cast<std::size_t>(tables.edge_count()), {0, 0, 0}) {
    // A ring has at most six edges, so its count of closed edges fits a byte.
    for (std::int32_t p = 0; p < tables.ring_count(); ++p) {
        const std::int32_t size = tables.ring_size[p];
        if (size < 4 || size > 6 || tables.ring_edges(p).size() > 6) {
            throw std::logic_error("cage face size is outside 4/5/6");
        }
        count_ring(p, +1);
    }
}

void CageSearchState::count_ring(std::int32_t ring, std::int32_t delta) {
    const std::int32_t size_slot = tables_.ring_size[ring] - 4;
    for (const std::int32_t e : tables_.ring_edges(ring)) admissible_by_size_[e][size_slot] += delta;
}

void CageSearchState::raise_seed_floor(std::int32_t floor) {
    // Without faces every ring at or above the old floor is admissible.
    for (; floor_ < floor; ++floor_) count_ring(floor_, -1);
}

void CageSearchState::open_edge(std::int32_t edge) {
    open_slot_[edge] = static_cast<std::int32_t>(open_.size());
    open_.push_back(edge);
}

void CageSearchState::unopen_edge(std::int32_t edge) {
    const std::int32_t slot = open_slot_[edge];
    const std::int32_t last = open_.back();
    open_[slot] = last;
    open_slot_[last] = slot;
    open_.pop_back();
    open_slot_[edge] = -1;
}

std::int64_t CageSearchState::open_count_with(std::int32_t ring) const {
    const auto edges = tables_.ring_edges(ring);
    std::int64_t shared = 0;
    for (const std::int32_t e : edges) shared += faces_on_edge_[e] == 1 ? 1 : 0;
    return open_count() + static_cast<std::int64_t>(edges.size()) - 2 * shared;
}

void CageSearchState::add_face(std::int32_t ring) {
    count_ring(ring, -1);
    is_face_[ring] = 1;
    for (const std::int32_t e : tables_.ring_edges(ring)) {
        if (++faces_on_edge_[e] == 1) {
            open_edge(e);
            continue;
        }
        // The edge closes: every ring through it loses admissibility.
        unopen_edge(e);
        for (const std::int32_t d : tables_.edge_rings(e)) {
            if (closed_edges_of_[d]++ == 0 && d >= floor_ && !is_face_[d]) count_ring(d, -1);
        }
    }
    faces_.push_back(ring);
    ++face_counts_[tables_.ring_size[ring] - 4];
    face_size_sum_ += tables_.ring_size[ring];
}

void CageSearchState::remove_last_face() {
    const std::int32_t ring = faces_.back();
    faces_.pop_back();
    --face_counts_[tables_.ring_size[ring] - 4];
    face_size_sum_ -= tables_.ring_size[ring];
    const auto edges = tables_.ring_edges(ring);
    for (auto it = edges.rbegin(); it != edges.rend(); ++it) {
        const std::int32_t e = *it;
        if (faces_on_edge_[e]-- == 1) {
            unopen_edge(e);
            continue;
        }
        for (const std::int32_t d : tables_.edge_rings(e)) {
            if (--closed_edges_of_[d] == 0 && d >= floor_ && !is_face_[d]) count_ring(d, +1);
        }
        open_edge(e);
    }
    is_face_[ring] = 0;
    count_ring(ring, +1);
}

}  // namespace zel_cpp
