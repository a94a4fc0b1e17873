#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "cage_analysis/closure.hpp"
#include "polyhedra.hpp"

namespace zel_cpp {
namespace {

using testing_polyhedra::all_faces;
using testing_polyhedra::cage_51262_cycles;
using testing_polyhedra::make_dodecahedron;
using testing_polyhedra::ring_from_cycle;
using testing_polyhedra::rings_from_cycles;

using Cycles = std::vector<std::vector<std::int32_t>>;

Cycles dodecahedron_cycles(std::int32_t first_id = 0) {
    return make_dodecahedron(0.28, {0.0, 0.0, 0.0}, first_id).pentagons;
}

Cycles concat(Cycles a, const Cycles& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Hexagons tiling a torus (brick-wall honeycomb, 6 x 4 waters): bonds used
// twice, three neighbours per water, links are cycles, but V - E + F = 0.
Cycles hexagonal_torus() {
    constexpr int kWidth = 6;
    constexpr int kHeight = 4;
    const auto id = [](int x, int y) { return static_cast<std::int32_t>((x % kWidth) + kWidth * (y % kHeight)); };
    Cycles bricks;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            if ((x + y) % 2 != 0) continue;
            bricks.push_back({id(x, y), id(x + 1, y), id(x + 2, y), id(x + 2, y + 1), id(x + 1, y + 1), id(x, y + 1)});
        }
    }
    return bricks;
}

struct ClosureCase {
    std::string name;
    Cycles cycles;
    bool closed;
    friend void PrintTo(const ClosureCase& c, std::ostream* os) { *os << c.name; }
};

class ClosureTable : public ::testing::TestWithParam<ClosureCase> {};

TEST_P(ClosureTable, DecidesWhetherTheFacesCloseIntoOneCage) {
    const auto rings = rings_from_cycles(GetParam().cycles);
    EXPECT_EQ(is_closed_cage(rings, all_faces(rings)), GetParam().closed);
}

INSTANTIATE_TEST_SUITE_P(
    Polyhedra, ClosureTable,
    ::testing::Values(
        ClosureCase{"dodecahedron", dodecahedron_cycles(), true},
        ClosureCase{"cage_51262", cage_51262_cycles(), true},
        ClosureCase{"tetrahedron", {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}}, true},
        ClosureCase{"triangular_prism", {{0, 1, 2}, {3, 4, 5}, {0, 1, 4, 3}, {1, 2, 5, 4}, {2, 0, 3, 5}}, true},
        ClosureCase{"single_ring", {{0, 1, 2, 3, 4}}, false},
        ClosureCase{"empty_list", {}, false},
        ClosureCase{"rings_without_edges", {{}, {}}, false},
        // Bond counts and degrees are right, but V - E + F = 4.
        ClosureCase{"two_disjoint_dodecahedra", concat(dodecahedron_cycles(), dodecahedron_cycles(20)), false},
        ClosureCase{"hexagonal_torus", hexagonal_torus(), false},
        // Closed, V - E + F = 2, but the apex has four cage neighbours.
        ClosureCase{"square_pyramid", {{0, 1, 2, 3}, {0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}}, false},
        // Every bond of the dodecahedron used twice, but one face is listed twice more.
        ClosureCase{"face_repeated", concat(dodecahedron_cycles(), {dodecahedron_cycles()[0]}), false}),
    [](const auto& test_case) { return test_case.param.name; });

TEST(Closure, SurfaceThatCountsRightButWhoseFacesDoNotHangTogetherFailsTheWalks) {
    // Two dodecahedra: each bond twice, but the face graph has two components.
    const auto two = rings_from_cycles(concat(dodecahedron_cycles(), dodecahedron_cycles(20)));
    EXPECT_FALSE(faces_connected(two, all_faces(two)));
    const auto one = rings_from_cycles(dodecahedron_cycles());
    EXPECT_TRUE(faces_connected(one, all_faces(one)));
    EXPECT_FALSE(faces_connected(one, {}));
    // One bond used by a single face.
    const auto lone = rings_from_cycles({{0, 1, 2}});
    EXPECT_FALSE(faces_connected(lone, all_faces(lone)));
}

TEST(Closure, VertexLinkThatSplitsIntoTwoCyclesIsRejected) {
    // Two tetrahedra glued at water 0: the faces around 0 form two triangles.
    const auto rings = rings_from_cycles({{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3},
                                          {0, 4, 5}, {0, 4, 6}, {0, 5, 6}, {4, 5, 6}});
    EXPECT_FALSE(vertex_links_are_cycles(rings, all_faces(rings)));
    EXPECT_FALSE(is_closed_cage(rings, all_faces(rings)));
    const auto single = rings_from_cycles({{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}});
    EXPECT_TRUE(vertex_links_are_cycles(single, all_faces(single)));
}

TEST(Closure, FaceNamingAWaterWithoutABondThereFailsOnlyTheLinkTest) {
    // The extra water already belongs to the cage, so V, E, F and the degrees
    // are unchanged; its link gains a face with no neighbours.
    auto rings = rings_from_cycles(dodecahedron_cycles());
    const std::int32_t far_water = rings[11].nodes[0];
    ASSERT_EQ(std::count(rings[0].nodes.begin(), rings[0].nodes.end(), far_water), 0);
    rings[0].nodes.push_back(far_water);
    const auto faces = all_faces(rings);
    EXPECT_TRUE(faces_connected(rings, faces));
    EXPECT_FALSE(vertex_links_are_cycles(rings, faces));
    EXPECT_FALSE(is_closed_cage(rings, faces));
}

TEST(Closure, ConnectedLinkThatIsAPathIsNotACycle) {
    // Around water 0 the faces A-B-C join in a path: the bonds (0,1) and
    // (0,4) are shared with a face D that does not list water 0 as a node.
    auto ring = [](std::vector<std::int32_t> nodes, std::vector<IndexPair> edges) {
        RingRecord r;
        r.size = static_cast<std::int32_t>(nodes.size());
        r.nodes = std::move(nodes);
        r.edges = std::move(edges);
        return r;
    };
    const std::vector<RingRecord> rings{ring({0, 1, 2}, {{0, 1}, {0, 2}}), ring({0, 2, 3}, {{0, 2}, {0, 3}}),
                                        ring({0, 3, 4}, {{0, 3}, {0, 4}}), ring({5, 6}, {{0, 1}, {0, 4}})};
    EXPECT_FALSE(vertex_links_are_cycles(rings, all_faces(rings)));
}

// Prism over an n-gon: closed, three neighbours per water, for any n.
Cycles prism(std::int32_t n) {
    Cycles faces(2);
    for (std::int32_t k = 0; k < n; ++k) {
        faces[0].push_back(k);
        faces[1].push_back(n + k);
        faces.push_back({k, (k + 1) % n, n + (k + 1) % n, n + k});
    }
    return faces;
}

// Double pyramid over an n-gon: each apex lies on n faces.
Cycles bipyramid(std::int32_t n) {
    Cycles faces;
    for (std::int32_t k = 0; k < n; ++k) {
        faces.push_back({n, k, (k + 1) % n});
        faces.push_back({n + 1, k, (k + 1) % n});
    }
    return faces;
}

TEST(Closure, LargeSurfacesAndLongLinksAreJudgedLikeSmallOnes) {
    // Twelve hundred waters: far more than any cage.
    const auto big = rings_from_cycles(prism(600));
    EXPECT_TRUE(is_closed_cage(big, all_faces(big)));
    auto torn = big;
    torn[5].edges.pop_back();
    EXPECT_FALSE(is_closed_cage(torn, all_faces(torn)));
    EXPECT_FALSE(faces_connected(torn, all_faces(torn)));

    // Links of forty faces around each apex: cycles, but the apexes have
    // forty neighbours; without one face the apex links are paths.
    const auto spindle = rings_from_cycles(bipyramid(40));
    EXPECT_TRUE(vertex_links_are_cycles(spindle, all_faces(spindle)));
    EXPECT_TRUE(faces_connected(spindle, all_faces(spindle)));
    EXPECT_FALSE(is_closed_cage(spindle, all_faces(spindle)));
    std::vector<std::int32_t> open = all_faces(spindle);
    open.erase(open.begin());
    EXPECT_FALSE(vertex_links_are_cycles(spindle, open));
}

TEST(Closure, ReadsOnlyTheListedFacesOfALargerRingList) {
    // Dodecahedron faces at odd ring numbers, a stray ring in between.
    std::vector<RingRecord> rings;
    std::vector<std::int32_t> faces;
    for (const auto& cycle : dodecahedron_cycles()) {
        rings.push_back(ring_from_cycle({100, 101, 102}));
        faces.push_back(static_cast<std::int32_t>(rings.size()));
        rings.push_back(ring_from_cycle(cycle));
    }
    EXPECT_TRUE(is_closed_cage(rings, faces));
    EXPECT_TRUE(vertex_links_are_cycles({}, {}));
}

}  // namespace
}  // namespace zel_cpp
