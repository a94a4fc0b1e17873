#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "cage_search/boundary_candidates.hpp"
#include "cage_search/search_internal.hpp"

namespace zel_cpp {
namespace {

constexpr std::array<bool, 3> room_all{true, true, true};

// Tables over abstract rings: edge numbers per ring position, sizes and centres.
SearchTables make_tables(const std::vector<std::vector<std::int32_t>>& ring_edges, std::vector<std::int32_t> sizes,
                         std::vector<Point> centers = {}) {
    SearchTables t;
    std::int32_t edge_count = 0;
    t.ring_edge_offsets.push_back(0);
    for (const auto& edges : ring_edges) {
        for (const std::int32_t e : edges) edge_count = std::max(edge_count, e + 1);
        t.ring_edge_list.insert(t.ring_edge_list.end(), edges.begin(), edges.end());
        t.ring_edge_offsets.push_back(static_cast<std::int32_t>(t.ring_edge_list.size()));
    }
    t.edge_ring_offsets.push_back(0);
    for (std::int32_t e = 0; e < edge_count; ++e) {
        for (std::size_t p = 0; p < ring_edges.size(); ++p) {
            if (std::find(ring_edges[p].begin(), ring_edges[p].end(), e) != ring_edges[p].end()) {
                t.edge_ring_list.push_back(static_cast<std::int32_t>(p));
            }
        }
        t.edge_ring_offsets.push_back(static_cast<std::int32_t>(t.edge_ring_list.size()));
    }
    t.ring_size = std::move(sizes);
    for (std::size_t p = 0; p < ring_edges.size(); ++p) t.selected_ring_index.push_back(static_cast<std::int32_t>(p));
    t.ring_centers = centers.empty() ? std::vector<Point>(ring_edges.size(), Point{0.0, 0.0, 0.0}) : std::move(centers);
    return t;
}

CageSearchState make_state(std::vector<std::int32_t> faces, std::vector<std::int32_t> open,
                           std::vector<std::int32_t> closed = {}) {
    CageSearchState s;
    s.faces = std::move(faces);
    s.open_edges = std::move(open);
    s.closed_edges = std::move(closed);
    return s;
}

std::vector<std::int32_t> select(const CageSearchState& state, std::int32_t seed, const SearchTables& tables,
                                 std::int32_t limit, bool& truncated, const std::array<bool, 3>& room = room_all,
                                 const std::optional<PeriodicBox>& box = std::nullopt) {
    CandidateMarks marks;
    return select_boundary_candidates(state, seed, tables, room, box, limit, truncated, marks);
}

TEST(BoundaryCandidates, EdgeWithoutAdmissibleRingEndsTheState) {
    // Edge 0 is held by ring 0 (below the seed), ring 1 (a face) and ring 3
    // (shares the closed edge 4); edge 1 would offer ring 2.
    const SearchTables t = make_tables({{0, 5}, {0, 1, 2}, {1, 3}, {0, 4}, {2, 6}}, {5, 5, 5, 5, 5});
    bool truncated = false;
    EXPECT_TRUE(select(make_state({1}, {0, 1, 2}, {4}), 1, t, 8, truncated).empty());
    // Without the excluding closed edge, ring 3 closes edge 0: both edges 0
    // and 1 offer one ring, the lower-numbered edge wins.
    EXPECT_EQ(select(make_state({1}, {0, 1, 2}), 1, t, 8, truncated), (std::vector<std::int32_t>{3}));
    EXPECT_FALSE(truncated);
}

TEST(BoundaryCandidates, FewestAdmissibleRingsWinLowerEdgeOnTie) {
    // Edge 0 has three admissible rings, edges 1 and 2 two each.
    const SearchTables t = make_tables({{0, 1, 2}, {0}, {0}, {0}, {1}, {2}, {1}, {2}}, {6, 5, 5, 5, 5, 5, 5, 5});
    bool truncated = false;
    EXPECT_EQ(select(make_state({0}, {0, 1, 2}), 0, t, 8, truncated), (std::vector<std::int32_t>{4, 6}));
    // An open edge number beyond the edge index is ignored.
    EXPECT_EQ(select(make_state({0}, {0, 99}), 0, t, 8, truncated), (std::vector<std::int32_t>{1, 2, 3}));
}

TEST(BoundaryCandidates, RingWithoutRoomInAnyTargetIsNotAdmissible) {
    const SearchTables t = make_tables({{0}, {0}, {0}}, {5, 6, 5});
    bool truncated = false;
    EXPECT_EQ(select(make_state({0}, {0}), 0, t, 8, truncated), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(select(make_state({0}, {0}), 0, t, 8, truncated, {true, true, false}), (std::vector<std::int32_t>{2}));
    EXPECT_TRUE(select(make_state({0}, {0}), 0, t, 8, truncated, {false, false, false}).empty());

    // The room comes from the viable targets: with "512" alone a hexagon never fits.
    const TargetSet only_512 = build_target_set({4, 5, 6}, 20, {"512"});
    const ViableTargets viable = all_targets(only_512);
    EXPECT_EQ(room_for_face(only_512, viable, {0, 1, 0}), (std::array<bool, 3>{false, true, false}));
    EXPECT_EQ(room_for_face(only_512, viable, {0, 12, 0}), (std::array<bool, 3>{false, false, false}));
}

TEST(BoundaryCandidates, FaceSizeOutsideFourToSixIsALogicError) {
    const SearchTables t = make_tables({{0}, {0}}, {5, 7});
    bool truncated = false;
    try {
        (void)select(make_state({0}, {0}), 0, t, 8, truncated);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "cage face size is outside 4/5/6");
    }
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
    EXPECT_EQ(select(make_state({0}, {0}), 0, fan(c.xs), c.limit, truncated), c.expected);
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
    EXPECT_EQ(select(make_state({0}, {0}), 0, t, 1, truncated, room_all, box), (std::vector<std::int32_t>{1}));
    EXPECT_EQ(select(make_state({0}, {0}), 0, t, 1, truncated), (std::vector<std::int32_t>{2}));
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
