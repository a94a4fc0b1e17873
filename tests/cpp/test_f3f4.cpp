#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "graph/graph.hpp"
#include "order/f3f4.hpp"

namespace zel_cpp {
namespace {

const double k_ref = std::pow(std::cos(1.9106119321581925), 2);

// Atoms at the given points; atom k is water k's oxygen for k < water count.
FrameRecord frame_of(const std::vector<Point>& atoms, std::size_t waters) {
    FrameRecord frame;
    frame.positions = atoms;
    for (std::size_t k = 0; k < waters; ++k) frame.waters.push_back({static_cast<std::int32_t>(k), {}});
    return frame;
}

struct F3Case {
    std::string name;
    std::vector<Point> neighbours;  // around a centre oxygen at the origin
    std::optional<std::array<double, 3>> box;
    std::optional<double> expected;
};

void PrintTo(const F3Case& value, std::ostream* out) { *out << value.name; }

class WaterF3 : public ::testing::TestWithParam<F3Case> {};

TEST_P(WaterF3, MatchesTheAngleTerms) {
    const F3Case& param = GetParam();
    std::vector<Point> atoms{{0.0, 0.0, 0.0}};
    std::vector<std::int32_t> neighbours;
    for (const Point& p : param.neighbours) {
        neighbours.push_back(static_cast<std::int32_t>(atoms.size()));
        atoms.push_back(p);
    }
    FrameRecord frame = frame_of(atoms, atoms.size());
    if (param.box) frame.box = make_periodic_box(*param.box);
    const std::optional<double> f3 = water_f3(frame, 0, neighbours);
    ASSERT_EQ(f3.has_value(), param.expected.has_value());
    if (f3) {
        EXPECT_NEAR(*f3, *param.expected, 1e-15 + 1e-9 * std::fabs(*param.expected));
    }
}

const double tet = 0.1;
INSTANTIATE_TEST_SUITE_P(
    Geometries, WaterF3,
    ::testing::Values(
        // cos = -1/3 everywhere: a tiny positive value, since the reference
        // angle is slightly below the exact tetrahedral angle.
        F3Case{"Tetrahedral", {{tet, tet, tet}, {tet, -tet, -tet}, {-tet, tet, -tet}, {-tet, -tet, tet}}, std::nullopt,
               (k_ref - 1.0 / 9.0) * (k_ref - 1.0 / 9.0)},
        F3Case{"Opposite", {{0.28, 0.0, 0.0}, {-0.1, 0.0, 0.0}}, std::nullopt, (k_ref - 1.0) * (k_ref - 1.0)},
        F3Case{"RightAngle", {{0.28, 0.0, 0.0}, {0.0, 0.0, 0.3}}, std::nullopt, k_ref * k_ref},
        F3Case{"OppositeThroughTheWrap", {{0.28, 0.0, 0.0}, {2.9, 0.0, 0.0}}, std::array<double, 3>{3.0, 3.0, 3.0},
               (k_ref - 1.0) * (k_ref - 1.0)},
        // The coincident neighbour is skipped: only the right angle remains.
        F3Case{"CoincidentNeighbourSkipped", {{0.0, 0.0, 0.0}, {0.28, 0.0, 0.0}, {0.0, 0.3, 0.0}}, std::nullopt,
               k_ref * k_ref},
        F3Case{"MeanOfPairTerms", {{0.28, 0.0, 0.0}, {-0.1, 0.0, 0.0}, {0.0, 0.3, 0.0}}, std::nullopt,
               ((k_ref - 1.0) * (k_ref - 1.0) + 2.0 * k_ref * k_ref) / 3.0},
        F3Case{"OneNeighbour", {{0.28, 0.0, 0.0}}, std::nullopt, std::nullopt},
        F3Case{"OnlyDegeneratePairs", {{0.0, 0.0, 0.0}, {0.28, 0.0, 0.0}}, std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<F3Case>& case_info) { return case_info.param.name; });

TEST(WaterF3, TetrahedralValueIsTinyButNotZero) {
    const FrameRecord frame = frame_of({{0, 0, 0}, {tet, tet, tet}, {tet, -tet, -tet}, {-tet, tet, -tet}, {-tet, -tet, tet}}, 5);
    const double f3 = *water_f3(frame, 0, {1, 2, 3, 4});
    EXPECT_GT(f3, 0.0);
    EXPECT_LT(f3, 1e-8);
}

struct OuterPairCase {
    std::string name;
    std::vector<Point> a_hydrogens;  // atoms 0.. of water A's hydrogens
    std::vector<Point> b_hydrogens;
    std::pair<int, int> expected;  // positions in the two hydrogen lists
};

void PrintTo(const OuterPairCase& value, std::ostream* out) { *out << value.name; }

class OuterHydrogenPair : public ::testing::TestWithParam<OuterPairCase> {};

TEST_P(OuterHydrogenPair, PicksTheFarthestPairAndKeepsTheEarlierOnTies) {
    const OuterPairCase& param = GetParam();
    FrameRecord frame;
    WaterRecord a{100, {}};
    WaterRecord b{101, {}};
    for (const Point& p : param.a_hydrogens) {
        a.hydrogens.push_back(static_cast<std::int32_t>(frame.positions.size()));
        frame.positions.push_back(p);
    }
    for (const Point& p : param.b_hydrogens) {
        b.hydrogens.push_back(static_cast<std::int32_t>(frame.positions.size()));
        frame.positions.push_back(p);
    }
    const auto [h, g] = outer_hydrogen_pair(frame, a, b);
    EXPECT_EQ(h, a.hydrogens[param.expected.first]);
    EXPECT_EQ(g, b.hydrogens[param.expected.second]);
}

INSTANTIATE_TEST_SUITE_P(
    Hydrogens, OuterHydrogenPair,
    ::testing::Values(
        OuterPairCase{"Farthest", {{0, 0, 0}, {-1, 0, 0}}, {{2, 0, 0}, {3, 0, 0}}, {1, 1}},
        OuterPairCase{"AllTiedKeepsFirst", {{0, 0, 0}, {0, 0, 0}}, {{1, 0, 0}, {1, 0, 0}}, {0, 0}},
        OuterPairCase{"TieOnBKeepsFirstOfB", {{-1, 0, 0}, {0, 0, 0}}, {{1, 1, 0}, {1, -1, 0}}, {0, 0}},
        OuterPairCase{"TieOnAKeepsFirstOfA", {{0, 1, 0}, {0, -1, 0}}, {{0, 0, 0}, {2, 0, 0}}, {0, 1}},
        OuterPairCase{"ThirdHydrogenIgnored", {{0, 0, 0}, {0, 0, 0}, {-9, 0, 0}}, {{1, 0, 0}, {2, 0, 0}, {9, 0, 0}},
                      {0, 1}}),
    [](const ::testing::TestParamInfo<OuterPairCase>& case_info) { return case_info.param.name; });

// Two bonded waters along x, each with two hydrogens; the torsion of the
// outermost hydrogens about the O-O axis is `angle`.
FrameRecord torsion_pair(double angle, double separation) {
    FrameRecord frame;
    frame.positions = {{0, 0, 0}, {separation, 0, 0}};
    const double r = 0.1;
    // Water 0: outer hydrogen at +y, inner one close to the axis towards water 1.
    frame.positions.push_back({-0.03, r, 0.0});
    frame.positions.push_back({0.09, 0.0, 0.01});
    // Water 1: outer hydrogen rotated by `angle` about x, inner one near the axis.
    frame.positions.push_back({separation + 0.03, r * std::cos(angle), r * std::sin(angle)});
    frame.positions.push_back({separation - 0.09, 0.0, -0.01});
    frame.waters = {{0, {2, 3}}, {1, {4, 5}}};
    frame.pair_edges = {{0, 1}};
    return frame;
}

F3F4Summary order_of(const FrameRecord& frame, bool f3 = true, bool f4 = true,
                     std::vector<WarningRecord>* warnings_out = nullptr) {
    AnalysisOptions options;
    options.bond_mode = "pairs";
    options.compute_f3 = f3;
    options.compute_f4 = f4;
    const GraphRecord graph = build_graph(frame, options);
    std::vector<WarningRecord> warnings;
    F3F4Summary summary = compute_f3f4(frame, options, graph, warnings);
    if (warnings_out) *warnings_out = warnings;
    return summary;
}

class F4Torsion : public ::testing::TestWithParam<double> {};

TEST_P(F4Torsion, IsCosineOfThreeTimesTheTorsion) {
    const double angle = GetParam();
    const F3F4Summary summary = order_of(torsion_pair(angle, 0.28));
    ASSERT_EQ(summary.f4_valid, 2);
    EXPECT_NEAR(*summary.per_water[0].f4, std::cos(3.0 * angle), 1e-12);
    EXPECT_NEAR(*summary.per_water[1].f4, std::cos(3.0 * angle), 1e-12);
    EXPECT_NEAR(*summary.f4_mean, std::cos(3.0 * angle), 1e-12);
    // One neighbour each: F3 is not defined.
    EXPECT_EQ(summary.f3_valid, 0);
    EXPECT_FALSE(summary.f3_mean.has_value());
}

INSTANTIATE_TEST_SUITE_P(Angles, F4Torsion, ::testing::Values(0.0, 0.4, 1.0471975511965976, 2.0, 3.141592653589793));

TEST(F4, CoincidentOxygensContributeOne) {
    const F3F4Summary summary = order_of(torsion_pair(1.0, 0.0));
    ASSERT_EQ(summary.f4_valid, 2);
    EXPECT_EQ(*summary.per_water[0].f4, 1.0);
    EXPECT_EQ(*summary.per_water[1].f4, 1.0);
}

TEST(F3F4Summary, MeansAreOverWatersAndSwitchedOffQuantitiesStayAbsent) {
    // A centre water with three neighbours in the plane; only the centre has an F3.
    const FrameRecord base = frame_of({{0, 0, 0}, {0.28, 0, 0}, {-0.1, 0, 0}, {0, 0.3, 0}}, 4);
    FrameRecord frame = base;
    frame.pair_edges = {{0, 1}, {0, 2}, {0, 3}};
    std::vector<WarningRecord> warnings;
    const F3F4Summary both = order_of(frame, true, true, &warnings);
    ASSERT_EQ(both.per_water.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(both.per_water[k].water_index, static_cast<std::int32_t>(k));
        EXPECT_EQ(both.per_water[k].oxygen, static_cast<std::int32_t>(k));
        EXPECT_FALSE(both.per_water[k].f4.has_value());
    }
    EXPECT_EQ(both.f3_valid, 1);
    EXPECT_EQ(*both.f3_mean, *both.per_water[0].f3);
    EXPECT_EQ(warnings, (std::vector<WarningRecord>{{"f4_unavailable", "",
                                                     "F4 is unavailable because usable water-hydrogen coordinates "
                                                     "are missing."}}));

    const F3F4Summary none = order_of(frame, false, false, &warnings);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(none.f3_valid, 0);
    EXPECT_FALSE(none.f3_mean.has_value());
    EXPECT_FALSE(none.per_water[0].f3.has_value());
}

TEST(F3F4Summary, NoWatersGiveNothingAndNoWarning) {
    std::vector<WarningRecord> warnings;
    const F3F4Summary summary = order_of(FrameRecord{}, true, true, &warnings);
    EXPECT_TRUE(summary.per_water.empty());
    EXPECT_FALSE(summary.f4_mean.has_value());
    EXPECT_EQ(summary.f4_valid, 0);
    EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace zel_cpp
