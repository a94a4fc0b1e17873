// Which rings may be added next to a partial cage.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "cage_search/edge_masks.hpp"
#include "cage_search/search_state.hpp"
#include "core/records.hpp"

namespace zel_cpp {

// Smallest minimum-image distance from the centre of ring position `ring`
// to the centre of any face; +infinity without faces. Distances that are not
// numbers never win the minimum.
double face_distance(std::int32_t ring, std::span<const std::int32_t> faces, const std::vector<Point>& ring_centers,
                     const std::optional<PeriodicBox>& box);

// Ranks candidate lists by face_distance for one walker. The smallest squared
// distances of a ring to the faces are kept per ring for the face list
// prefixes they cover, so that a ring ranked again on a branch that shares a
// prefix measures only the faces past it; the square root of the smallest
// square is the smallest distance, square roots being monotone.
//
// With edge masks, the admissible rings of each open edge are kept as a mask
// per state of the branch: a child's masks are its parent's less the rings
// through the edges its new face closed, and an edge the new face opens
// starts from all its rings at or above the seed, less that face and the
// rings through closed edges. The state's own admissibility bookkeeping is
// then not needed.
class BoundaryRanker {
public:
    BoundaryRanker(const SearchTables& tables, const std::optional<PeriodicBox>& box,
                   const EdgeRingMasks* masks = nullptr);

    // Keeps the `limit` closest of `candidates` (ties and non-numbers by ring
    // position), closest first.
    void cut(const CageSearchState& state, std::size_t limit, std::vector<std::int32_t>& candidates);

    // boundary_rings for the walker's states. A count taken earlier on the
    // same branch bounds an edge's count from above (rings and room are only
    // lost down a branch), so the edge with the lowest bound is counted first
    // and the others mostly stop early.
    void boundary_rings(const CageSearchState& state, std::uint32_t room, std::vector<std::int32_t>& candidates);

private:
    double squared_distance(const Point& to, const Point& from) const;
    void masked_boundary_rings(const CageSearchState& state, std::uint32_t room,
                               std::vector<std::int32_t>& candidates);
    // The masks of the state's open edges, derived from its parent's when
    // those are the last ones made at the parent's depth.
    void build_frame(const CageSearchState& state);
    // Admissible rings through open edge e held by face `face` alone, given
    // the closed edges.
    void fresh_mask(std::int32_t e, std::int32_t face, const std::uint64_t* closed, std::uint64_t* out) const;
    // All rings of e's list at or above the floor, less `face`.
    void base_mask(std::int32_t e, std::int32_t face, std::uint64_t* out) const;
    // The rings through e that hold one of the closed edges.
    void closed_through(std::int32_t e, const std::uint64_t* closed, std::uint64_t* out) const;

    // One open edge of a frame and where its mask starts in frame_words_.
    struct MaskEntry {
        std::int32_t edge;
        std::int32_t offset;
    };

    const SearchTables& tables_;
    const std::optional<PeriodicBox>& box_;
    const EdgeRingMasks* masks_;
    // Per depth n (faces of the state), when masks_ is set: the stamp of the
    // state's last face, its entries [entry_end_[n - 1], entry_end_[n]) and
    // words [word_end_[n - 1], word_end_[n]), its closed edges.
    std::vector<std::uint64_t> frame_stamp_;
    std::vector<char> frame_made_;
    std::vector<std::size_t> entry_begin_;
    std::vector<std::size_t> entry_end_;
    std::vector<std::size_t> word_end_;
    std::vector<MaskEntry> frame_entries_;
    std::vector<std::uint64_t> frame_words_;
    std::vector<std::uint64_t> frame_closed_;
    std::vector<std::int32_t> frame_newly_;        // per depth: up to six edges its last face closed
    std::vector<std::int32_t> frame_newly_count_;  // per depth; -1 when the frame was made from scratch
    // Per edge: closed_through for the state at depth blocked_depth_ whose
    // last face has stamp blocked_stamp_ (depth 0: none).
    static constexpr std::int32_t max_catch_up = 6;
    std::vector<std::int32_t> blocked_depth_;
    std::vector<std::uint64_t> blocked_stamp_;
    std::vector<std::uint64_t> blocked_words_;
    std::vector<std::int32_t> below_;  // per edge: rings of its list below the seed floor
    std::int32_t floor_ = 0;
    // Per ring and per edge, allocated at the first ranking and the first
    // count from ring lists.
    // Per ring and face list prefix length k + 1 (k below prefix_depth_):
    // the smallest squared distance to those faces and the stamp of the
    // prefix's last face. A ring's entries [0, prefix_top_) were written
    // along one branch, so the ones whose stamps match the state's form its
    // longest measured prefix; candidates met again in a sibling's subtree
    // measure only the faces past the shared prefix.
    struct PrefixNearest {
        double nearest;
        std::uint64_t stamp;
    };
    static constexpr std::size_t prefix_bytes = std::size_t{8} << 20;
    static constexpr std::size_t prefix_depth_cap = 24;
    std::int32_t prefix_depth_ = 0;
    std::vector<std::int32_t> prefix_top_;  // per ring
    std::vector<PrefixNearest> prefix_;
    // Ranking order: distance key (see distance_key), then ring position.
    struct RankKey {
        std::uint64_t distance;
        std::int32_t ring;
        bool operator<(const RankKey& other) const {
            return distance != other.distance ? distance < other.distance : ring < other.ring;
        }
    };
    std::vector<RankKey> ranked_;
    std::vector<double> face_x_;  // the state's face centres, by coordinate
    std::vector<double> face_y_;
    std::vector<double> face_z_;
    std::vector<std::uint64_t> counted_stamp_;  // per edge: stamp of the last face when counted
    std::vector<std::int32_t> counted_faces_;   // per edge: faces then, 0 for never
    std::vector<std::int64_t> counted_value_;   // per edge
};

// Replaces `candidates` by the admissible rings of the open edge with the
// fewest of them (the lowest edge number on a tie), ascending; empty when
// some open edge has none. room[s - 4] tells whether a face of size s still
// fits some viable target. Lists longer than max_boundary_candidates are
// ranked by face_distance (ties and non-numbers by ring position), cut to the
// limit, and ranking_truncated is set.
void select_boundary_candidates(const CageSearchState& state, const SearchTables& tables,
                                const std::array<bool, 3>& room, const std::optional<PeriodicBox>& box,
                                std::int32_t max_boundary_candidates, bool& ranking_truncated,
                                std::vector<std::int32_t>& candidates);

// The same with the walker's ranker; the ranker's box is the one used.
void select_boundary_candidates(const CageSearchState& state, const std::array<bool, 3>& room,
                                BoundaryRanker& ranker,
                                std::int32_t max_boundary_candidates, bool& ranking_truncated,
                                std::vector<std::int32_t>& candidates);

// Only the most constrained open edge's admissible rings, ascending (empty
// for a dead end), without the cut.
void boundary_rings(const CageSearchState& state, const SearchTables& tables, std::uint32_t room,
                    std::vector<std::int32_t>& candidates);

}  // namespace zel_cpp
