// The partial cage the depth-first walk stands on. Faces are added and
// removed in stack order, and the state keeps up to date what choosing the
// next face asks for, so that the choice costs a few loads per open edge
// instead of a scan of every ring through every open edge:
// - per edge, how many faces hold it (one: open, two: closed);
// - per ring, whether it is a face and how many of its edges are closed;
// - per edge and face size, how many admissible rings hold it. A ring is
//   admissible while it lies at or above the seed floor, is not a face and
//   has no closed edge (an edge never gets a third face).
// Memory is a few bytes per ring and edge, allocated once per walker; a
// face costs work in its own edges and in the rings through the edges it
// closes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "cage_search/cage_types.hpp"
#include "cage_search/search_tables.hpp"

namespace zel_cpp {

class CageSearchState {
public:
    // Throws std::logic_error "cage face size is outside 4/5/6" for a ring
    // of another size.
    explicit CageSearchState(const SearchTables& tables);

    // Rings below `floor` are never faces again. The floor only rises, and
    // only while the state holds no face.
    void raise_seed_floor(std::int32_t floor);
    std::int32_t seed_floor() const { return floor_; }

    // `ring` must be admissible.
    void add_face(std::int32_t ring);
    void remove_last_face();

    // In the order they were added.
    std::span<const std::int32_t> faces() const { return faces_; }
    // In no particular order.
    std::span<const std::int32_t> open_edges() const { return open_; }
    const FaceCounts& face_counts() const { return face_counts_; }
    std::int64_t face_size_sum() const { return face_size_sum_; }
    std::int64_t open_count() const { return static_cast<std::int64_t>(open_.size()); }

    bool admissible(std::int32_t ring) const {
        return ring >= floor_ && !is_face_[ring] && closed_edges_of_[ring] == 0;
    }
    // Admissible rings through `edge` whose size s has room[s - 4] set.
    std::int64_t admissible_through(std::int32_t edge, const std::array<bool, 3>& room) const {
        const std::array<std::int32_t, 3>& by_size = admissible_by_size_[edge];
        return (room[0] ? by_size[0] : 0) + (room[1] ? by_size[1] : 0) + (room[2] ? by_size[2] : 0);
    }
    // Open edges the state would have after adding `ring`.
    std::int64_t open_count_with(std::int32_t ring) const;
    bool is_open(std::int32_t edge) const { return faces_on_edge_[edge] == 1; }
    bool is_closed(std::int32_t edge) const { return faces_on_edge_[edge] == 2; }

private:
    void count_ring(std::int32_t ring, std::int32_t delta);
    void open_edge(std::int32_t edge);
    void unopen_edge(std::int32_t edge);

    const SearchTables& tables_;
    std::int32_t floor_ = 0;
    std::vector<std::int32_t> faces_;
    std::vector<std::int32_t> open_;                 // unordered; open_slot_ finds an edge in it
    std::vector<std::int32_t> open_slot_;            // per edge
    std::vector<std::uint8_t> faces_on_edge_;        // per edge: 0, 1 or 2
    std::vector<std::uint8_t> is_face_;              // per ring
    std::vector<std::uint8_t> closed_edges_of_;      // per ring
    std::vector<std::array<std::int32_t, 3>> admissible_by_size_;  // per edge
    FaceCounts face_counts_{0, 0, 0};
    std::int64_t face_size_sum_ = 0;
};

}  // namespace zel_cpp
