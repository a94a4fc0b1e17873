// The partial cage the depth-first walk stands on. Faces are added and
// removed in stack order, and the state keeps up to date what choosing the
// next face asks for:
// - per edge, how many faces hold it (one: open, two: closed);
// - per ring, one byte: its size slot and how many reasons keep it from
//   being a face (below the seed floor, already a face, one per closed edge).
//   A ring is admissible while it has no such reason (an edge never gets a
//   third face).
// Where every edge lies in few rings, the state also keeps per edge and size
// slot how many admissible rings hold it, updated as rings gain or lose
// their last reason; where edges lie in many rings (dense graphs) those
// counts would cost more to keep than to take, and the admissible rings
// through an open edge are counted from its ring list when the next face is
// chosen. Memory is a few bytes per ring and edge, allocated once per walker.
// A walker that tells admissibility by the word masks of edge_masks.hpp
// builds its state without the per-ring bookkeeping; such a state keeps the
// faces, open edges and counts only.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "cage_search/cage_types.hpp"
#include "cage_search/search_tables.hpp"

namespace zel_cpp {

// Bit s - 4 set: faces of size s still fit some viable target.
inline std::uint32_t room_mask(const std::array<bool, 3>& room) {
    return (room[0] ? 1U : 0U) | (room[1] ? 2U : 0U) | (room[2] ? 4U : 0U);
}

class CageSearchState {
public:
    // Throws std::logic_error "cage face size is outside 4/5/6" for a ring
    // of another size.
    // Without `track_admissibility`, admissible, admissible_in,
    // admissible_through and count_through are not kept and must not be
    // asked.
    explicit CageSearchState(const SearchTables& tables, bool track_admissibility = true);

    // Rings below `floor` are never faces again. The floor only rises, and
    // only while the state holds no face.
    void raise_seed_floor(std::int32_t floor);
    std::int32_t seed_floor() const { return floor_; }

    // `ring` must be admissible.
    void add_face(std::int32_t ring);
    void remove_last_face();

    // In the order they were added.
    std::span<const std::int32_t> faces() const { return faces_; }
    // One number per face, never given twice by this state: a face list
    // prefix is unchanged as long as its last face keeps its stamp.
    std::span<const std::uint64_t> face_stamps() const { return stamps_; }
    // In no particular order.
    std::span<const std::int32_t> open_edges() const { return open_; }
    const FaceCounts& face_counts() const { return face_counts_; }
    std::int64_t face_size_sum() const { return face_size_sum_; }
    std::int64_t open_count() const { return static_cast<std::int64_t>(open_.size()); }

    bool admissible(std::int32_t ring) const { return code_[ring] < blocked_step; }
    // Admissible with a size in `mask` (see room_mask).
    bool admissible_in(std::int32_t ring, std::uint32_t mask) const {
        const std::uint32_t code = code_[ring];
        return code < blocked_step && ((mask >> code) & 1U) != 0;
    }
    // Admissible rings through `edge` whose size s has room[s - 4] set.
    std::int64_t admissible_through(std::int32_t edge, const std::array<bool, 3>& room) const {
        return count_through(edge, room_mask(room), std::numeric_limits<std::int64_t>::max());
    }
    // The same count for a mask, stopping once it exceeds `stop_above`.
    std::int64_t count_through(std::int32_t edge, std::uint32_t mask, std::int64_t stop_above) const {
        if (counted_) {
            const std::array<std::uint8_t, 4>& by_size = admissible_by_size_[edge];
            return ((mask & 1U) != 0 ? by_size[0] : 0) + ((mask & 2U) != 0 ? by_size[1] : 0) +
                   ((mask & 4U) != 0 ? by_size[2] : 0);
        }
        std::int64_t count = 0;
        for (const std::int32_t d : tables_.edge_rings(edge)) {
            if (admissible_in(d, mask) && ++count > stop_above) break;
        }
        return count;
    }
    // Whether admissible counts per edge are kept, so that counting costs a
    // few loads whatever the edge.
    bool keeps_counts() const { return counted_; }
    // Open edges the state would have after adding `ring`.
    std::int64_t open_count_with(std::int32_t ring) const;
    bool is_open(std::int32_t edge) const { return faces_on_edge_[edge] == 1; }
    bool is_closed(std::int32_t edge) const { return faces_on_edge_[edge] == 2; }

private:
    // code_ = size slot + blocked_step * reasons.
    static constexpr std::uint8_t blocked_step = 4;

    // One more or one less reason for `ring`; the kept counts follow a ring
    // that gains its first or loses its last reason.
    void block(std::int32_t ring) {
        if (counted_ && code_[ring] < blocked_step) count_ring(ring, -1);
        code_[ring] = static_cast<std::uint8_t>(code_[ring] + blocked_step);
    }
    void unblock(std::int32_t ring) {
        code_[ring] = static_cast<std::uint8_t>(code_[ring] - blocked_step);
        if (counted_ && code_[ring] < blocked_step) count_ring(ring, +1);
    }
    void count_ring(std::int32_t ring, std::int32_t delta) {
        const std::uint8_t slot = code_[ring] & (blocked_step - 1);
        for (const std::int32_t e : tables_.ring_edges(ring)) {
            admissible_by_size_[e][slot] = static_cast<std::uint8_t>(admissible_by_size_[e][slot] + delta);
        }
    }
    void open_edge(std::int32_t edge);
    void unopen_edge(std::int32_t edge);

    const SearchTables& tables_;
    bool tracked_ = true;                            // code_ (and the counts) are kept
    std::int32_t floor_ = 0;
    std::uint64_t next_stamp_ = 0;
    std::vector<std::int32_t> faces_;
    std::vector<std::uint64_t> stamps_;              // parallel to faces_
    std::vector<std::int32_t> open_;                 // unordered; open_slot_ finds an edge in it
    std::vector<std::int32_t> open_slot_;            // per edge
    std::vector<std::uint8_t> faces_on_edge_;        // per edge: 0, 1 or 2
    std::vector<std::uint8_t> code_;                 // per ring
    bool counted_ = false;                           // admissible_by_size_ is kept
    // Per edge, when counted_: admissible rings per size slot. Counts stay
    // within kept_count_limit, so a byte each keeps the table small.
    std::vector<std::array<std::uint8_t, 4>> admissible_by_size_;
    FaceCounts face_counts_{0, 0, 0};
    std::int64_t face_size_sum_ = 0;
};

}  // namespace zel_cpp
