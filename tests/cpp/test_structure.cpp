// The building blocks of the structure analyses against brute force: nearest
// neighbour rows (whichever way a row was found), the real spherical
// harmonics' normalisation and invariance, and the ranking of clusters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include "core/point_math.hpp"
#include "structure/clusters.hpp"
#include "structure/harmonics.hpp"
#include "structure/neighbors.hpp"
#include "structure/steinhardt.hpp"

namespace zel_cpp {
namespace {

FrameRecord oxygen_frame(const std::vector<Point>& points, std::optional<PeriodicBox> box) {
    FrameRecord frame;
    frame.positions = points;
    frame.box = box;
    for (std::size_t k = 0; k < points.size(); ++k) frame.waters.push_back({static_cast<std::int32_t>(k), {}});
    return frame;
}

std::vector<std::pair<double, std::int32_t>> brute_nearest(const FrameRecord& frame, std::size_t i, std::size_t k) {
    std::vector<std::pair<double, std::int32_t>> all;
    for (std::size_t j = 0; j < frame.positions.size(); ++j) {
        if (j == i) continue;
        const Point step = minimum_image(sub(frame.positions[j], frame.positions[i]), frame.box);
        all.emplace_back(dot(step, step), static_cast<std::int32_t>(j));
    }
    std::sort(all.begin(), all.end());
    all.resize(std::min(k, all.size()));
    return all;
}

struct NearestCase {
    const char* name;
    bool periodic;
    bool triclinic;
    double spread;  // the far cloud: waters this far out have short first-pass rows
};

class NearestNeighbors : public ::testing::TestWithParam<NearestCase> {};

TEST_P(NearestNeighbors, RowsAreTheBruteForceNearest) {
    const NearestCase& param = GetParam();
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Point> points;
    const double side = 2.0;
    for (int k = 0; k < 300; ++k) points.push_back({side * unit(rng), side * unit(rng), side * unit(rng)});
    // A few stray waters far from the dense block.
    for (int k = 0; k < 5; ++k) points.push_back({param.spread * unit(rng), param.spread, param.spread * unit(rng)});
    // Exact ties: two waters at equal distance from a third.
    points.push_back({0.5, 0.5, 0.5});
    points.push_back({0.8, 0.5, 0.5});
    points.push_back({0.2, 0.5, 0.5});
    std::optional<PeriodicBox> box;
    if (param.periodic) box = make_periodic_box({param.spread + 1.0, param.spread + 1.0, param.spread + 1.0});
    if (param.triclinic) {
        const double l = param.spread + 1.0;
        box = make_cell_box({Point{l, 0.0, 0.0}, Point{0.3 * l, l, 0.0}, Point{0.2 * l, 0.1 * l, l}});
    }
    const FrameRecord frame = oxygen_frame(points, box);
    for (const std::int32_t count : {1, 4, 12}) {
        for (const std::int32_t threads : {1, 3}) {
            const NeighborList list = nearest_neighbors(frame, count, threads);
            ASSERT_EQ(list.size(), points.size());
            for (std::size_t i = 0; i < points.size(); ++i) {
                const auto expected = brute_nearest(frame, i, static_cast<std::size_t>(count));
                ASSERT_EQ(list.count(i), expected.size()) << param.name << " water " << i;
                for (std::size_t n = 0; n < expected.size(); ++n) {
                    EXPECT_EQ(list.neighbors_of(i)[n], expected[n].second) << param.name << " water " << i;
                    EXPECT_EQ(list.squared[static_cast<std::size_t>(list.offsets[i]) + n], expected[n].first);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, NearestNeighbors,
                         ::testing::Values(NearestCase{"open", false, false, 6.0},
                                           NearestCase{"periodic", true, false, 6.0},
                                           NearestCase{"triclinic", false, true, 4.0}),
                         [](const ::testing::TestParamInfo<NearestCase>& test) { return std::string(test.param.name); });

TEST(NearestNeighbors, ManyShortRowsTakeTheWiderPasses) {
    // A dense block and thousands of stray waters in a wide open region: too
    // many short rows for a scan each, so they go through the doubled radii.
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Point> points;
    for (int k = 0; k < 16000; ++k) points.push_back({5.0 * unit(rng), 5.0 * unit(rng), 5.0 * unit(rng)});
    for (int k = 0; k < 4500; ++k) points.push_back({60.0 * unit(rng), 6.0 + 60.0 * unit(rng), 60.0 * unit(rng)});
    const FrameRecord frame = oxygen_frame(points, std::nullopt);
    const NeighborList list = nearest_neighbors(frame, 4, 2);
    for (std::size_t i = 0; i < points.size(); i += 67) {
        const auto expected = brute_nearest(frame, i, 4);
        ASSERT_EQ(list.count(i), expected.size()) << "water " << i;
        for (std::size_t n = 0; n < expected.size(); ++n) {
            EXPECT_EQ(list.neighbors_of(i)[n], expected[n].second) << "water " << i;
        }
    }
}

TEST(NearestNeighbors, FewerWatersThanAsked) {
    const FrameRecord frame = oxygen_frame({{0, 0, 0}, {0.3, 0, 0}, {0, 0.5, 0}}, std::nullopt);
    const NeighborList list = nearest_neighbors(frame, 4, 1);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(list.count(i), 2u);
    EXPECT_EQ(list.neighbors_of(0)[0], 1);
    EXPECT_EQ(list.neighbors_of(0)[1], 2);
}

TEST(NeighborsWithin, StrictCutoffAndNonFiniteWaters) {
    const double nan = std::nan("");
    const FrameRecord frame = oxygen_frame({{0, 0, 0}, {0.35, 0, 0}, {0.2, 0, 0}, {nan, 0, 0}}, std::nullopt);
    const NeighborList list = neighbors_within(frame, 0.35, 1);
    ASSERT_EQ(list.count(0), 1u);
    EXPECT_EQ(list.neighbors_of(0)[0], 2);
    EXPECT_EQ(list.count(3), 0u);
}

TEST(RealHarmonics, SumOfSquaresIsTheAdditionTheorem) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal;
    for (std::int32_t l = 0; l <= max_harmonic_degree; ++l) {
        const RealHarmonics harmonics(l);
        for (int trial = 0; trial < 20; ++trial) {
            Point step{normal(rng), normal(rng), normal(rng)};
            if (trial == 0) step = {0.0, 0.0, 2.0};  // the pole
            std::vector<double> values(harmonics.size(), 0.0);
            harmonics.accumulate(step, values);
            double sum = 0.0;
            for (const double v : values) sum += v * v;
            EXPECT_NEAR(sum, (2.0 * l + 1.0) / (4.0 * std::numbers::pi), 1e-12) << "l = " << l;
        }
    }
}

TEST(RealHarmonics, ProductDependsOnlyOnTheAngle) {
    // sum_m Y_lm(a) Y_lm(b) = (2l + 1) / (4 pi) P_l(cos angle): check l = 3
    // against the Legendre polynomial.
    const RealHarmonics harmonics(3);
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    for (int trial = 0; trial < 50; ++trial) {
        const Point a{normal(rng), normal(rng), normal(rng)};
        const Point b{normal(rng), normal(rng), normal(rng)};
        std::vector<double> ya(7, 0.0), yb(7, 0.0);
        harmonics.accumulate(a, ya);
        harmonics.accumulate(b, yb);
        double product = 0.0;
        for (std::size_t m = 0; m < 7; ++m) product += ya[m] * yb[m];
        const double x = dot(a, b) / (norm(a) * norm(b));
        const double legendre = 0.5 * (5.0 * x * x * x - 3.0 * x);
        EXPECT_NEAR(product, 7.0 / (4.0 * std::numbers::pi) * legendre, 1e-12);
    }
}

TEST(Steinhardt, PerfectTetrahedronAndNoNeighbours) {
    // A water with its four neighbours at the corners of a regular
    // tetrahedron: q_3 = sqrt(4 pi / 7 * |mean Y_3|^2) is 0.745356 (sqrt(5)/3).
    const double s = 0.15;
    const FrameRecord frame =
        oxygen_frame({{0, 0, 0}, {s, s, s}, {s, -s, -s}, {-s, s, -s}, {-s, -s, s}, {9, 9, 9}}, std::nullopt);
    const NeighborList list = neighbors_within(frame, 0.3, 1);
    const SteinhardtRecord record = compute_steinhardt(list, {3, 4}, true, 1);
    EXPECT_NEAR(record.q[0], std::sqrt(5.0) / 3.0, 1e-12);
    EXPECT_TRUE(std::isnan(record.q[5 * 2]));
    EXPECT_TRUE(std::isnan(record.qbar[5 * 2 + 1]));
}

TEST(RankClusters, LargestFirstTiesToTheSmallerNode) {
    // Members 0-1 and 3-4 (size 2 each), 6-7-8 (size 3); 2 and 5 are not members.
    const std::vector<bool> member{true, true, false, true, true, false, true, true, true};
    const std::vector<IndexPair> bonds{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {6, 7}, {7, 8}, {5, 6}};
    const ClusterRecord record = rank_clusters(member, bonds);
    EXPECT_EQ(record.sizes, (std::vector<std::int32_t>{3, 2, 2}));
    EXPECT_EQ(record.rank_of, (std::vector<std::int32_t>{1, 1, -1, 2, 2, -1, 0, 0, 0}));
}

}  // namespace
}  // namespace zel_cpp
