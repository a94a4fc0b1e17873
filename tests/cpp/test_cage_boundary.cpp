#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "cage_search/boundary_candidates.hpp"
#include "cage_search/search_tables.hpp"
#include "cage_search/target_set.hpp"

namespace zel_cpp {
namespace {

constexpr std::array<bool, 3> room_all{true, true, true};

// Tables over abstract rings: edge numbers per ring position, sizes and centres.
SearchTables make_tables(const std::vector<std::vector<std::int32_t>>& ring_edges, std::vector<std::int32_t> sizes,
                         std::vector<Point> centers = {}) {
    return tables_from_ring_edges(ring_edges, std::move(sizes), std::move(centers));
}

// The state of a walk from seed `floor` that has added `faces` in order.
CageSearchState state_with(const SearchTables& tables, std::int32_t floor, const std::vector<std::int32_t>& faces) {
    CageSearchState state(tables);
    state.raise_seed_floor(floor);
    for (const std::int32_t f : faces) state.add_face(f);
    return state;
}

std::vector<std::int32_t> select(const CageSearchState& state, const SearchTables& tables, std::int32_t limit,
                                 bool& truncated, const std::array<bool, 3>& room = room_all,
                                 const std::optional<PeriodicBox>& box = std::nullopt) {
    std::vector<std::int32_t> candidates{-1};  // replaced, not appended to
    select_boundary_candidates(state, tables, room, box, limit, truncated, candidates);
    return candidates;
}

TEST(BoundaryCandidates, EdgeWithoutAdmissibleRingEndsTheState) {
    // Faces 1 and 4 close edge 4. Open edge 0 is held by ring 0 (below the
    // seed), ring 1 (a face) and ring 3 (shares the closed edge 4); edges 1,
    // 2 and 6 would offer rings 2, 6 and 5.
    const SearchTables t =
        make_tables({{0, 5}, {0, 1, 2, 4}, {1, 3}, {0, 4}, {4, 6}, {6, 7}, {2, 8}}, {5, 5, 5, 5, 5, 5, 5});
    bool truncated = false;
    EXPECT_TRUE(select(state_with(t, 1, {1, 4}), t, 8, truncated).empty());
    // Without the excluding closed edge, ring 3 closes edge 0: edges 0, 1 and
    // 2 offer one ring each, the lowest-numbered edge wins.
    EXPECT_EQ(select(state_with(t, 1, {1}), t, 8, truncated), (std::vector<std::int32_t>{3}));
    EXPECT_FALSE(truncated);
}

TEST(BoundaryCandidates, FewestAdmissibleRingsWinLowerEdgeOnTie) {
    // Edge 0 has three admissible rings, edges 1 and 2 two each.
    const SearchTables t = make_tables({{0, 1, 2}, {0}, {0}, {0}, {1}, {2}, {1}, {2}}, {6, 5, 5, 5, 5, 5, 5, 5});
    bool truncated = false;
    EXPECT_EQ(select(state_with(t, 0, {0}), t, 8, truncated), (std::vector<std::int32_t>{4, 6}));
    // Once ring 4 is a face, edge 1 is closed and edge 2 keeps its two rings.
    EXPECT_EQ(select(state_with(t, 0, {0, 4}), t, 8, truncated), (std::vector<std::int32_t>{5, 7}));
}

TEST(BoundaryCandidates, RingWithoutRoomInAnyTargetIsNotAdmissible) {
    const SearchTables t = make_tables({{0}, {0}, {0}}, {5, 6, 5});
    const CageSearchState state = state_with(t, 0, {0});
    bool truncated = false;
    EXPECT_EQ(select(state, t, 8, truncated), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(select(state, t, 8, truncated, {true, true, false}), (std::vector<std::int32_t>{2}));
    EXPECT_TRUE(select(state, t, 8, truncated, {false, false, false}).empty());

    // The room comes from the viable targets: with "512" alone a hexagon never fits.
    const TargetSet only_512 = build_target_set({4, 5, 6}, 20, {"512"});
    const ViableTargets viable = all_targets(only_512);
    EXPECT_EQ(room_for_face(only_512, viable, {0, 1, 0}), (std::array<bool, 3>{false, true, false}));
    EXPECT_EQ(room_for_face(only_512, viable, {0, 12, 0}), (std::array<bool, 3>{false, false, false}));
}

TEST(BoundaryCandidates, FaceSizeOutsideFourToSixIsALogicError) {
    const SearchTables t = make_tables({{0}, {0}}, {5, 7});
    try {
        const CageSearchState state(t);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "cage face size is outside 4/5/6");
    }
}

TEST(BoundaryCandidates, StateBookkeepingFollowsFacesBothWays) {
    // Rings 1 and 2 close edge 0 of ring 0; ring 3 shares edge 1 with ring 2.
    const SearchTables t = make_tables({{0, 1}, {0, 2}, {0, 3}, {3, 4}}, {5, 5, 6, 4});
    CageSearchState state = state_with(t, 0, {0});
    EXPECT_EQ(state.open_count(), 2);
    EXPECT_EQ(state.admissible_through(0, room_all), 2);
    EXPECT_EQ(state.open_count_with(1), 2);
    state.add_face(1);
    EXPECT_TRUE(state.is_closed(0));
    EXPECT_FALSE(state.admissible(2));  // through the closed edge 0
    EXPECT_EQ(state.admissible_through(3, room_all), 1);  // ring 3 only
    EXPECT_EQ(state.face_counts(), (FaceCounts{0, 2, 0}));
    state.remove_last_face();
    EXPECT_TRUE(state.is_open(0));
    EXPECT_TRUE(state.admissible(2));
    EXPECT_EQ(state.admissible_through(0, {false, false, true}), 1);
    EXPECT_EQ(state.face_size_sum(), 5);
}

// Ring 0 is the face at the origin; rings 1..n close edge 0 at the given x.
SearchTables fan(const std::vector<double>& xs) {
    std::vector<std::vector<std::int32_t>> edges{{0}};
    std::vector<std::int32_t> sizes{5};
    std::vector<Point> centers{{0.0, 0.0, 0.0}};
    for (const double x : xs) {
        edges.push_back({0});
        sizes.push_back(5);
        centers.push_back({x, 0.0, 0.0});
    }
    return make_tables(edges, sizes, centers);
}

struct RankCase {
    std::vector<double> xs;  // centre x of rings 1, 2, ...
    std::int32_t limit;
    std::vector<std::int32_t> expected;
    bool truncated;
};

class BoundaryRankingTest : public ::testing::TestWithParam<RankCase> {};

TEST_P(BoundaryRankingTest, RanksByDistanceWhenCut) {
    const RankCase& c = GetParam();
    bool truncated = false;
    const SearchTables t = fan(c.xs);
    EXPECT_EQ(select(state_with(t, 0, {0}), t, c.limit, truncated), c.expected);
    EXPECT_EQ(truncated, c.truncated);
}

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_value = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Lists, BoundaryRankingTest,
    ::testing::Values(
        // Eight fit the limit: ring order, no cut.
        RankCase{{8, 7, 6, 5, 4, 3, 2, 1}, 8, {1, 2, 3, 4, 5, 6, 7, 8}, false},
        // Nine: the eight nearest, nearest first.
        RankCase{{9, 8, 7, 6, 5, 4, 3, 2, 1}, 8, {9, 8, 7, 6, 5, 4, 3, 2}, true},
        // Equal distances: the lower ring position first.
        RankCase{{0.5, -0.5}, 1, {1}, true}, RankCase{{-0.5, 0.5, 0.25}, 2, {3, 1}, true},
        // Centres that are not numbers rank after every number, by position;
        // an infinite centre is infinitely far.
        RankCase{{nan_value, 0.5, nan_value, 0.2}, 3, {4, 2, 1}, true},
        RankCase{{nan_value, nan_value, inf_value}, 2, {1, 2}, true},
        RankCase{{inf_value, 1e100, nan_value}, 2, {2, 1}, true}));

TEST(BoundaryCandidates, PeriodicCandidatesRankByMinimumImage) {
    // Face at x = 0.1; ring 1 at x = 2.95 is 0.15 away through the boundary of
    // a 3 nm box, ring 2 at x = 0.5 is 0.4 away.
    SearchTables t = fan({2.95, 0.5});
    t.ring_centers[0] = {0.1, 0.0, 0.0};
    bool truncated = false;
    const auto box = make_periodic_box({3.0, 3.0, 3.0});
    const CageSearchState state = state_with(t, 0, {0});
    EXPECT_EQ(select(state, t, 1, truncated, room_all, box), (std::vector<std::int32_t>{1}));
    EXPECT_EQ(select(state, t, 1, truncated), (std::vector<std::int32_t>{2}));
    EXPECT_NEAR(face_distance(1, std::vector<std::int32_t>{0}, t.ring_centers, box), 0.15, 1e-12);
}

TEST(BoundaryCandidates, FaceDistanceTakesTheNearestFace) {
    const std::vector<Point> centers{{0, 0, 0}, {nan_value, 0, 0}, {3, 4, 0}, {1, 1, 1}};
    EXPECT_DOUBLE_EQ(face_distance(3, std::vector<std::int32_t>{0, 1, 2}, centers, std::nullopt), std::sqrt(3.0));
    EXPECT_EQ(face_distance(0, std::vector<std::int32_t>{1}, centers, std::nullopt), inf_value);
    EXPECT_EQ(face_distance(0, std::vector<std::int32_t>{}, centers, std::nullopt), inf_value);
}

}  // namespace
}  // namespace zel_cpp
