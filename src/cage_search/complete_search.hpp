// The complete cage search: every closed face set that matches a target and
// can pass the closure test, with no state budget and no ranking cut.
//
// Why a walk over corners finds every cage. A cage that passes the closure
// test is a closed surface in which every water has exactly three cage
// neighbours and its faces around it close into one ring; each bond lies in
// two faces, so each water lies in exactly three faces, and any two of them
// share exactly one bond at that water. Every target has 2*count4 + count5 =
// 12, so every cage has at least six faces that are not hexagons.
//
// The walk grows a face set S from a seed ring. Each step takes one open
// edge e of S (an edge of exactly one face) and branches over every ring
// that may be the second face on e. A ring d may join S when
// - d is not in S, and if d is not a hexagon its position is above the seed;
// - no edge of d already has two faces;
// - at every water w of d with f faces in S (so 2 - f of its bonds still
//   unused when f <= 2), d brings exactly 2 - f bonds at w that S does not
//   use yet: at a water with no face both, at a water with one face one (d
//   shares one bond of the corner there), at a water with two faces none (d
//   is the third face, through the corner left open between the other two);
//   a water with three faces takes no more;
// - some target stays viable (face counts within it, the face size left at
//   least the open edges and of the same parity).
// Completeness: let C be a cage that passes the closure test and matches a
// target, and let the seed be C's non-hexagonal face of lowest position.
// While S is a proper subset of C, S has an open edge (C's faces hang
// together, so some face of C outside S shares a bond with S, and that bond
// has only one face in S). Whatever open edge e is taken, exactly one face
// d of C besides S's own holds e, and d passes every test above because S+d
// is part of C: C gives each bond two faces, each water three faces sharing
// a bond pairwise, and its counts are a target's. So one branch always stays
// within C, every step adds a face, and the walk reaches C, which has no open
// edge and whose counts match. No face set is met twice: the branches of one
// step put different faces on e, and a cage has only two faces on e, so no
// face set lies below two branches; a face set is only walked from its own
// seed. So the walk needs no visited set. Its closed face sets are those of
// the bounded search when that one runs to its end, less some that the
// closure test would refuse, so the finalisation records the same cages.
//
// Pruning never loses a cage: a state with an open edge that no ring may
// close has no cage above it, and each test above holds for every part of a
// cage. The forced corner (the third face at a water with two) is what
// keeps the walk short: in a crystal it has one candidate, and in a liquid
// usually none. The walk takes such an edge whenever there is one: at a
// water with two faces, the rings that may join through one of its open
// edges are exactly those through both (the third edge there is closed, and
// a new one would be a fourth neighbour), the rings common to two short
// lists.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cage_search/search_tables.hpp"
#include "cage_search/seed_loop.hpp"
#include "cage_search/target_set.hpp"
#include "core/interrupt.hpp"
#include "core/records.hpp"

namespace zel_cpp {

// Per selected ring, its waters in ring order (as compact water numbers
// 0..water_count-1) and at each of them the two edge numbers of the ring
// that meet there. Rings hold at most six waters.
struct RingCorners {
    static constexpr std::size_t stride = 6;
    std::int32_t water_count = 0;
    std::vector<std::int32_t> waters;       // stride entries per ring position
    std::vector<std::int32_t> corner_edges; // 2 * stride entries per ring position

    std::int32_t water(std::int32_t p, std::int32_t i) const {
        return waters[static_cast<std::size_t>(p) * stride + static_cast<std::size_t>(i)];
    }
    std::int32_t edge_before(std::int32_t p, std::int32_t i) const {
        return corner_edges[(static_cast<std::size_t>(p) * stride + static_cast<std::size_t>(i)) * 2];
    }
    std::int32_t edge_after(std::int32_t p, std::int32_t i) const {
        return corner_edges[(static_cast<std::size_t>(p) * stride + static_cast<std::size_t>(i)) * 2 + 1];
    }
};

// From the rings' node order and the search tables' edge numbers (a ring's
// edges ascending map onto its edge numbers ascending), on `threads` threads.
RingCorners build_ring_corners(const SearchTables& tables, const std::vector<RingRecord>& rings,
                               std::int32_t threads = 1);

// The seed loop of the complete search, over `threads` threads with the
// same outcome on any number. Closed face sets come seed by seed in
// ascending seed position, and within a seed by ascending face lists
// (compared position by position). A seed that reaches
// `max_states_per_seed` (a bound against hostile input, never reached on
// real frames) stops there and is counted in complete_seeds_stopped.
SeedLoopResult run_complete_search(const SearchTables& tables, const RingCorners& corners, const TargetSet& targets,
                                   std::int64_t max_states_per_seed, std::int32_t threads,
                                   const InterruptCheck* interrupt = nullptr);

}  // namespace zel_cpp
