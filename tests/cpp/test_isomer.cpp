/*
 * Checks how hexagonal faces that share bonds are turned into an adjacency list and then into a
 * short label. hexagons_sharing builds rings from a list of hexagon pairs, hexagon_adjacency
 * recovers those pairs from the rings, and isomer_label names the arrangement, so each table row
 * makes the full trip. The later tests add rings made from vertex cycles and an adjacency written
 * by hand.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cage_analysis/isomer.hpp"
#include "polyhedra.hpp"

namespace zel_cpp {
namespace {

using testing_polyhedra::all_faces;
using testing_polyhedra::cage_51262_cycles;
using testing_polyhedra::rings_from_cycles;

// Hexagonal rings in which each listed pair shares one bond of its own; the
// remaining bonds of each hexagon are private. Only `size` and `edges` matter
// for the adjacency. A pentagon sharing a bond with hexagon 0 is put first in
// the face list: it must neither count nor shift the hexagon positions.
std::vector<RingRecord> hexagons_sharing(int count, const std::vector<std::pair<int, int>>& pairs) {
    std::vector<std::vector<IndexPair>> edges(static_cast<std::size_t>(count));
    std::int32_t next_id = 0;
    for (const auto& [a, b] : pairs) {
        // Each listed pair gets two water ids of its own, so two shared bonds never touch. For the
        // chain {0, 1}, {1, 2} hexagons 0 and 1 both hold bond (0, 1), and hexagons 1 and 2 both
        // hold (2, 3).
        const IndexPair bond{next_id, next_id + 1};
        next_id += 2;
        edges[static_cast<std::size_t>(a)].push_back(bond);
        edges[static_cast<std::size_t>(b)].push_back(bond);
    }
    std::vector<RingRecord> rings;
    RingRecord pentagon;
    pentagon.size = 5;
    for (auto& hexagon_edges : edges) {
        while (hexagon_edges.size() < 6) {
            hexagon_edges.emplace_back(next_id, next_id + 1);
            next_id += 2;
        }
        // Taken only on the first pass, so the pentagon borrows the last bond of hexagon 0, after
        // that hexagon has been filled up to six.
        if (pentagon.edges.empty()) pentagon.edges.push_back(hexagon_edges.back());
        std::sort(hexagon_edges.begin(), hexagon_edges.end());
    }
    // With the pentagon at ring 0, hexagon k sits at ring k + 1, yet the adjacency must still call
    // it k.
    rings.push_back(pentagon);
    for (auto& hexagon_edges : edges) {
        RingRecord hexagon;
        hexagon.size = 6;
        hexagon.edges = hexagon_edges;
        rings.push_back(hexagon);
    }
    return rings;
}

struct LabelCase {
    std::string name;
    int hexagons;
    std::vector<std::pair<int, int>> pairs;
    std::string label;
    friend void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }
};

class IsomerTable : public ::testing::TestWithParam<LabelCase> {};

TEST_P(IsomerTable, NamesTheArrangementOfTheHexagons) {
    const auto rings = hexagons_sharing(GetParam().hexagons, GetParam().pairs);
    const HexagonAdjacency adjacency = hexagon_adjacency(rings, all_faces(rings));
    ASSERT_EQ(adjacency.size(), static_cast<std::size_t>(GetParam().hexagons));
    EXPECT_EQ(isomer_label(adjacency), GetParam().label);
}

// Three bonds among four hexagons occur in three rows, told apart by their degrees: star3 has 3,
// 1, 1, 1, chain4 has 2, 2, 1, 1, and the triangle with a single has 2, 2, 2, 0. With five
// hexagons the label spells out the counts: the path has 5 nodes, 4 edges and degrees 2, 2, 2, 1,
// 1, giving 6n5e4d22211.
INSTANTIATE_TEST_SUITE_P(
    Rows, IsomerTable,
    ::testing::Values(LabelCase{"single", 1, {}, "6single"},
                      LabelCase{"two_separate", 2, {}, "2x6sep"},
                      LabelCase{"two_adjacent", 2, {{0, 1}}, "6adj"},
                      LabelCase{"three_separate", 3, {}, "3x6sep"},
                      LabelCase{"pair_and_single", 3, {{0, 2}}, "6pair+single"},
                      LabelCase{"chain3", 3, {{0, 1}, {1, 2}}, "6chain3"},
                      LabelCase{"triangle", 3, {{0, 1}, {1, 2}, {0, 2}}, "6tri3"},
                      LabelCase{"four_separate", 4, {}, "4x6sep"},
                      LabelCase{"pair_and_two_singles", 4, {{1, 3}}, "6pair+2single"},
                      LabelCase{"two_pairs", 4, {{0, 1}, {2, 3}}, "2x6pair"},
                      LabelCase{"chain3_and_single", 4, {{0, 1}, {1, 2}}, "6chain3+single"},
                      LabelCase{"star3", 4, {{0, 1}, {0, 2}, {0, 3}}, "6star3"},
                      LabelCase{"chain4", 4, {{0, 1}, {1, 2}, {2, 3}}, "6chain4"},
                      LabelCase{"triangle_and_single", 4, {{0, 1}, {1, 2}, {0, 2}}, "6tri3+single"},
                      LabelCase{"cycle4", 4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, "6cycle4"},
                      LabelCase{"triangle_with_tail", 4, {{0, 1}, {1, 2}, {0, 2}, {2, 3}}, "6tri3+tail"},
                      LabelCase{"k4_minus_edge", 4, {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}}, "6K4-e"},
                      LabelCase{"k4", 4, {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}, "6K4"},
                      LabelCase{"five_in_a_ring", 5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}}, "6n5e5d22222"},
                      LabelCase{"five_in_a_path", 5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, "6n5e4d22211"},
                      LabelCase{"five_separate", 5, {}, "5x6sep"}),
    [](const auto& test_case) { return test_case.param.name; });

TEST(Isomer, AdjacencyListsPositionsAmongHexagonsAscending) {
    // Hexagon 0 meets 2, 3 and 1 in that order, and its row must still read 1, 2, 3.
    const auto rings = hexagons_sharing(4, {{2, 0}, {0, 3}, {1, 0}});
    const HexagonAdjacency adjacency = hexagon_adjacency(rings, all_faces(rings));
    const HexagonAdjacency expected{{1, 2, 3}, {0}, {0}, {0}};
    EXPECT_EQ(adjacency, expected);
}

TEST(Isomer, HexagonsSharingOnlyAWaterAreNotAdjacent) {
    const auto rings = rings_from_cycles({{0, 1, 2, 3, 4, 5}, {5, 6, 7, 8, 9, 10}});
    const HexagonAdjacency adjacency = hexagon_adjacency(rings, all_faces(rings));
    EXPECT_EQ(adjacency, (HexagonAdjacency{{}, {}}));
    EXPECT_EQ(isomer_label(adjacency), "2x6sep");
}

TEST(Isomer, CageWithTwoOpposedHexagonsIsTwoSeparate) {
    const auto rings = rings_from_cycles(cage_51262_cycles());
    EXPECT_EQ(isomer_label(hexagon_adjacency(rings, all_faces(rings))), "2x6sep");
    // These two pentagons share the bond 0-1, but with no hexagon the adjacency has no rows at
    // all.
    const auto pentagons_only = rings_from_cycles({{0, 1, 2, 3, 4}, {0, 1, 5, 6, 7}});
    EXPECT_TRUE(hexagon_adjacency(pentagons_only, all_faces(pentagons_only)).empty());
}

TEST(Isomer, MultiDigitDegreeIsWrittenInFull) {
    // A star of one centre and ten leaves (degrees 10, 1 x 10).
    HexagonAdjacency star(11);
    // Filled in by hand and in both directions, because hexagons_sharing would have to give the
    // centre ten bonds.
    for (std::int32_t leaf = 1; leaf <= 10; ++leaf) {
        star[0].push_back(leaf);
        star[static_cast<std::size_t>(leaf)].push_back(0);
    }
    EXPECT_EQ(isomer_label(star), "6n11e10d101111111111");
}

}  // namespace
}  // namespace zel_cpp
