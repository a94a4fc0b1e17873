// Triclinic cells: the minimum image is the shortest of all lattice images,
// and the cell grids miss no pair that the minimum image puts within reach.
// Brute force over the given cell vectors is the oracle throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cage_analysis/occupancy.hpp"
#include "core/point_math.hpp"
#include "graph/cell_grid.hpp"

namespace zel_cpp {
namespace {

using Cell = std::array<Point, 3>;

Point combine(const Cell& cell, double n0, double n1, double n2) {
    return {n0 * cell[0][0] + n1 * cell[1][0] + n2 * cell[2][0], n0 * cell[0][1] + n1 * cell[1][1] + n2 * cell[2][1],
            n0 * cell[0][2] + n1 * cell[1][2] + n2 * cell[2][2]};
}

// Fractional coordinates of a point in the given (unreduced) cell.
Point fractional(const Cell& cell, const Point& p) {
    const double volume = dot(cell[0], cross(cell[1], cell[2]));
    return {dot(cross(cell[1], cell[2]), p) / volume, dot(cross(cell[2], cell[0]), p) / volume,
            dot(cross(cell[0], cell[1]), p) / volume};
}

// The squared length of the shortest image of d no longer than `bound`
// (bound itself when there is none), by enumeration over the given cell: an
// image v = d - n.cell has |t_i - n_i| = |dot(dual_i, v)| <= |v| |dual_i|,
// where t are the fractional coordinates of d.
double brute_shortest_squared(const Cell& cell, const Point& d, double bound) {
    const double volume = dot(cell[0], cross(cell[1], cell[2]));
    const Point t = fractional(cell, d);
    std::array<double, 3> low{};
    std::array<double, 3> high{};
    for (int i = 0; i < 3; ++i) {
        const double reach = bound * norm(cross(cell[(i + 1) % 3], cell[(i + 2) % 3])) / std::fabs(volume) + 1e-6;
        low[i] = std::ceil(t[i] - reach);
        high[i] = std::floor(t[i] + reach);
    }
    double best = bound * bound;
    for (double i = low[0]; i <= high[0]; ++i) {
        for (double j = low[1]; j <= high[1]; ++j) {
            for (double k = low[2]; k <= high[2]; ++k) {
                const Point image = sub(d, combine(cell, i, j, k));
                best = std::min(best, dot(image, image));
            }
        }
    }
    return best;
}

// The largest |dual_i| of the given cell: one over its thinnest width.
double widest_dual(const Cell& cell) {
    const double volume = std::fabs(dot(cell[0], cross(cell[1], cell[2])));
    double widest = 0.0;
    for (int i = 0; i < 3; ++i) {
        widest = std::max(widest, norm(cross(cell[(i + 1) % 3], cell[(i + 2) % 3])) / volume);
    }
    return widest;
}

struct NamedCell {
    std::string name;
    Cell vectors;
};

std::string cell_name(const ::testing::TestParamInfo<NamedCell>& info) { return info.param.name; }

// Hand-picked skews and near-degenerate angles.
std::vector<NamedCell> named_cells() {
    const double s3 = std::sqrt(3.0);
    std::vector<NamedCell> cells{
        {"hexagonal", {Point{1.22, 0.0, 0.0}, Point{-0.61, 0.61 * s3, 0.0}, Point{0.0, 0.0, 1.01}}},
        {"b_plus_a", {Point{2.0, 0.0, 0.0}, Point{2.0, 2.0, 0.0}, Point{0.0, 0.0, 2.0}}},
        {"b_plus_3a", {Point{2.0, 0.0, 0.0}, Point{6.0, 2.0, 0.0}, Point{0.0, 0.0, 2.0}}},
        {"c_plus_5a_minus_4b", {Point{1.5, 0.0, 0.0}, Point{0.3, 1.7, 0.0}, Point{7.5 - 1.2, -6.8, 1.9}}},
        {"monoclinic_100deg", {Point{2.1, 0.0, 0.0}, Point{0.0, 2.4, 0.0}, Point{-0.3647, 0.0, 2.0681}}},
        // Rhombic dodecahedron, xy-square (GROMACS), side 3 nm.
        {"dodecahedron", {Point{3.0, 0.0, 0.0}, Point{0.0, 3.0, 0.0}, Point{1.5, 1.5, 1.5 * std::sqrt(2.0)}}},
        // Truncated octahedron (GROMACS), side 3 nm.
        {"octahedron",
         {Point{3.0, 0.0, 0.0}, Point{1.0, 2.0 * std::sqrt(2.0), 0.0}, Point{-1.0, std::sqrt(2.0), std::sqrt(6.0)}}},
        // 0.1 degree of shear, as anisotropic pressure coupling leaves it.
        {"shear_0_1_deg", {Point{3.0, 0.0, 0.0}, Point{3.0 * std::tan(0.1 * std::numbers::pi / 180.0), 3.0, 0.0},
                           Point{0.0, 0.0, 3.0}}},
        // gamma 1 degree: a needle of a cell.
        {"gamma_1_deg", {Point{2.0, 0.0, 0.0}, Point{2.0 * std::cos(std::numbers::pi / 180.0),
                                                     2.0 * std::sin(std::numbers::pi / 180.0), 0.0},
                         Point{0.1, 0.2, 2.0}}},
        {"gamma_179_deg", {Point{2.0, 0.0, 0.0}, Point{-2.0 * std::cos(std::numbers::pi / 180.0),
                                                       2.0 * std::sin(std::numbers::pi / 180.0), 0.0},
                           Point{0.1, 0.2, 2.0}}},
        {"left_handed", {Point{2.0, 0.0, 0.0}, Point{0.5, 2.0, 0.0}, Point{0.3, 0.2, -1.8}}},
    };
    // Random lower-triangular cells with skews of up to three box lengths.
    std::mt19937_64 engine(20240611);
    std::uniform_real_distribution<double> length(1.0, 3.0);
    std::uniform_real_distribution<double> skew(-3.0, 3.0);
    for (int k = 0; k < 12; ++k) {
        const double a = length(engine);
        const double b = length(engine);
        const double c = length(engine);
        cells.push_back({"random_" + std::to_string(k),
                         {Point{a, 0.0, 0.0}, Point{skew(engine) * a, b, 0.0},
                          Point{skew(engine) * a, skew(engine) * b, c}}});
    }
    return cells;
}

class TriclinicCells : public ::testing::TestWithParam<NamedCell> {};

TEST_P(TriclinicCells, MinimumImageIsTheShortestImage) {
    const Cell& cell = GetParam().vectors;
    const std::optional<PeriodicBox> box = make_cell_box(cell);
    ASSERT_TRUE(box->triclinic);
    std::mt19937_64 engine(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const double scale = box->lengths[0] + box->lengths[1] + box->lengths[2];
    for (int trial = 0; trial < 4000; ++trial) {
        // Short steps (the fast path), steps across the cell, far images.
        const double spread = trial % 3 == 0 ? 0.2 : trial % 3 == 1 ? scale : 10.0 * scale;
        const Point d{spread * unit(engine), spread * unit(engine), spread * unit(engine)};
        const Point image = minimum_image(d, box);
        // The image differs from d by a lattice vector of the given cell.
        const Point n = fractional(cell, sub(d, image));
        for (const double component : n) ASSERT_NEAR(component, std::nearbyint(component), 1e-9);
        const double length = dot(image, image);
        const double expected = brute_shortest_squared(cell, d, std::sqrt(length) * (1.0 + 1e-9));
        // Rounding grows with the lattice vectors taken off a far displacement.
        const double cells_away = norm(d) * widest_dual(cell);
        ASSERT_LE(std::sqrt(length), std::sqrt(expected) + 1e-15 * (1.0 + norm(d)) * (1.0 + cells_away))
            << GetParam().name << " trial " << trial << " d " << d[0] << " " << d[1] << " " << d[2];
    }
}

TEST_P(TriclinicCells, MinimumImageIsOddAndPeriodic) {
    const Cell& cell = GetParam().vectors;
    const std::optional<PeriodicBox> box = make_cell_box(cell);
    std::mt19937_64 engine(8);
    std::uniform_real_distribution<double> unit(-2.0, 2.0);
    for (int trial = 0; trial < 500; ++trial) {
        const Point d{unit(engine), unit(engine), unit(engine)};
        const Point image = minimum_image(d, box);
        const Point negated = minimum_image({-d[0], -d[1], -d[2]}, box);
        EXPECT_NEAR(norm(image), norm(negated), 1e-12);
        // A whole lattice vector further away: the same length.
        const Point moved = add(d, combine(cell, 2.0, -1.0, 1.0));
        EXPECT_NEAR(norm(minimum_image(moved, box)), norm(image), 1e-9);
    }
}

TEST_P(TriclinicCells, ReducedBasisIsMinkowskiReducedAndSpansTheSameLattice) {
    const Cell& cell = GetParam().vectors;
    const PeriodicBox box = make_cell_box(cell);
    const auto& b = box.basis;
    const double volume = std::fabs(dot(cell[0], cross(cell[1], cell[2])));
    EXPECT_NEAR(std::fabs(dot(b[0], cross(b[1], b[2]))), volume, 1e-9 * volume);
    for (const Point& v : b) {
        const Point n = fractional(cell, v);
        for (const double component : n) EXPECT_NEAR(component, std::nearbyint(component), 1e-9);
    }
    const auto squared = [](const Point& p) { return dot(p, p); };
    const double slack = 1.0 - 1e-9;
    EXPECT_LE(squared(b[0]), squared(b[1]));
    EXPECT_LE(squared(b[1]), squared(b[2]));
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < i; ++j) {
            EXPECT_GE(squared(add(b[i], b[j])), squared(b[i]) * slack);
            EXPECT_GE(squared(sub(b[i], b[j])), squared(b[i]) * slack);
        }
        EXPECT_NEAR(dot(box.dual[i], b[i]), 1.0, 1e-12);
    }
    for (const double s0 : {-1.0, 1.0}) {
        for (const double s1 : {-1.0, 1.0}) {
            EXPECT_GE(squared(add(b[2], combine(b, s0, s1, 0.0))), squared(b[2]) * slack);
        }
    }
}

// The set of pairs (i < j) within the cutoff under the minimum image.
std::set<std::pair<std::int32_t, std::int32_t>> pairs_within(const FrameRecord& frame, double cutoff) {
    std::set<std::pair<std::int32_t, std::int32_t>> pairs;
    const auto n = static_cast<std::int32_t>(frame.waters.size());
    for (std::int32_t i = 0; i < n; ++i) {
        for (std::int32_t j = i + 1; j < n; ++j) {
            if (distance(frame.positions[i], frame.positions[j], frame.box) <= cutoff) pairs.emplace(i, j);
        }
    }
    return pairs;
}

FrameRecord random_waters(const Cell& cell, std::int32_t count, std::uint64_t seed) {
    FrameRecord frame;
    frame.box = make_cell_box(cell);
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> unit(-0.5, 1.5);  // some points outside the cell
    for (std::int32_t i = 0; i < count; ++i) {
        frame.positions.push_back(combine(cell, unit(engine), unit(engine), unit(engine)));
        frame.waters.push_back(WaterRecord{i, {}});
    }
    return frame;
}

TEST_P(TriclinicCells, CellGridFindsEveryPairWithinTheCutoff) {
    const Cell& cell = GetParam().vectors;
    for (const double cutoff : {0.35, 0.6, 1.1}) {
        const FrameRecord frame = random_waters(cell, 600, 3);
        const auto expected = pairs_within(frame, cutoff);
        std::set<std::pair<std::int32_t, std::int32_t>> visited;
        std::set<std::pair<std::int32_t, std::int32_t>> found;
        CellGrid(frame, cutoff).for_each_pair([&](std::int32_t i, std::int32_t j) {
            ASSERT_LT(i, j);
            ASSERT_TRUE(visited.emplace(i, j).second) << "pair visited twice";
            if (distance(frame.positions[i], frame.positions[j], frame.box) <= cutoff) found.emplace(i, j);
        });
        EXPECT_EQ(found, expected) << GetParam().name << " cutoff " << cutoff;
    }
}

TEST_P(TriclinicCells, GuestIndexCollectsEveryGuestWithinReach) {
    const Cell& cell = GetParam().vectors;
    const FrameRecord guests = random_waters(cell, 400, 5);
    for (const double width : {0.3, 0.75}) {
        const GuestIndex index(guests.positions, guests.box, width);
        std::mt19937_64 engine(9);
        std::uniform_real_distribution<double> unit(-1.0, 2.0);
        std::vector<std::int32_t> near;
        for (int trial = 0; trial < 200; ++trial) {
            const Point centre = combine(cell, unit(engine), unit(engine), unit(engine));
            const double reach = trial % 2 == 0 ? width : 2.5 * width;
            index.collect_near(centre, reach, near);
            ASSERT_TRUE(std::is_sorted(near.begin(), near.end()));
            for (std::int32_t g = 0; g < static_cast<std::int32_t>(guests.positions.size()); ++g) {
                if (distance(centre, guests.positions[g], guests.box) <= reach) {
                    ASSERT_TRUE(std::binary_search(near.begin(), near.end(), g))
                        << GetParam().name << " guest " << g << " trial " << trial;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cells, TriclinicCells, ::testing::ValuesIn(named_cells()), cell_name);

TEST(TriclinicBox, DiagonalVectorsAreTheOrthorhombicBox) {
    for (const std::array<double, 3>& lengths : std::vector<std::array<double, 3>>{
             {3.0, 2.5, 4.0}, {3.0, 0.0, 4.0}, {3.0, std::nan(""), -1.0}, {1e300, 1e-300, 2.0}}) {
        const PeriodicBox box =
            make_cell_box({Point{lengths[0], 0.0, 0.0}, Point{0.0, lengths[1], 0.0}, Point{0.0, 0.0, lengths[2]}});
        const PeriodicBox plain = make_periodic_box(lengths);
        EXPECT_FALSE(box.triclinic);
        EXPECT_EQ(box.periodic, plain.periodic);
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_EQ(std::isnan(box.lengths[axis]) || box.lengths[axis] == plain.lengths[axis], true);
        }
        const Point d{2.75, -1.25, 7.5};
        const Point a = minimum_image(d, box);
        const Point b = minimum_image(d, plain);
        for (int axis = 0; axis < 3; ++axis) EXPECT_EQ(a[axis], b[axis]);
    }
    EXPECT_FALSE(make_box_from_dimensions({3.0, 0.0, 4.0, 90.0, 90.0, 90.0}).triclinic);
    EXPECT_FALSE(make_box_from_dimensions({3.0, 0.0, 4.0, 90.0, 90.0, 90.0}).periodic[1]);
}

TEST(TriclinicBox, FromDimensionsFollowsTheLowerTriangularConvention) {
    // Values as MDAnalysis' triclinic_vectors gives them (float64).
    const PeriodicBox box = make_box_from_dimensions({1.22, 1.22, 1.01, 90.0, 90.0, 120.0});
    ASSERT_TRUE(box.triclinic);
    EXPECT_DOUBLE_EQ(box.vectors[0][0], 1.22);
    EXPECT_DOUBLE_EQ(box.vectors[1][0], -0.61);
    EXPECT_DOUBLE_EQ(box.vectors[1][1], 1.22 * std::sqrt(3.0) / 2.0);
    EXPECT_EQ(box.vectors[2][0], 0.0);
    EXPECT_EQ(box.vectors[2][1], 0.0);
    EXPECT_DOUBLE_EQ(box.vectors[2][2], 1.01);
    // Rhombic dodecahedron, xy-square: 60, 60, 90 degrees.
    const PeriodicBox dodecahedron = make_box_from_dimensions({3.0, 3.0, 3.0, 60.0, 60.0, 90.0});
    EXPECT_EQ(dodecahedron.vectors[1][0], 0.0);
    EXPECT_NEAR(dodecahedron.vectors[2][0], 1.5, 1e-15);
    EXPECT_NEAR(dodecahedron.vectors[2][1], 1.5, 1e-15);
    EXPECT_NEAR(dodecahedron.vectors[2][2], 1.5 * std::sqrt(2.0), 1e-15);
}

TEST(TriclinicBox, RefusesCellsThatAreNotFullyPeriodic) {
    const auto message = [](auto&& make) -> std::string {
        try {
            make();
        } catch (const std::invalid_argument& error) {
            return error.what();
        }
        return "accepted";
    };
    const std::string finite = "triclinic cell vectors must be finite";
    const std::string volume = "triclinic cell vectors must span a finite volume greater than 1e-12 nm^3";
    EXPECT_EQ(message([] { make_cell_box({Point{3, 0, 0}, Point{1, std::nan(""), 0}, Point{0, 0, 3}}); }), finite);
    EXPECT_EQ(message([] { make_cell_box({Point{3, 0, 0}, Point{1, 0, 0}, Point{0, 0, 3}}); }), volume);
    EXPECT_EQ(message([] { make_cell_box({Point{3, 0, 0}, Point{3, 1e-14, 0}, Point{0, 0, 3}}); }), volume);
    EXPECT_EQ(message([] { make_cell_box({Point{1e200, 0, 0}, Point{1, 1e200, 0}, Point{0, 0, 1e200}}); }), volume);
    // A zero length with an oblique angle: no cell.
    const std::string angles =
        "cell lengths must be positive and the angles strictly between 0 and 180 degrees, each smaller than the "
        "sum of the other two";
    for (const std::array<double, 6>& dimensions : std::vector<std::array<double, 6>>{
             {3, 0, 3, 90, 90, 120}, {3, 3, 3, 0, 90, 120}, {3, 3, 3, 90, 90, 180}, {3, 3, 3, 30, 30, 90},
             {3, 3, 3, 90, 90, std::nan("")}, {3, -1, 3, 90, 90, 120}}) {
        EXPECT_EQ(message([&] { make_box_from_dimensions(dimensions); }), angles)
            << dimensions[3] << " " << dimensions[4] << " " << dimensions[5];
    }
    EXPECT_EQ(message([] { make_box_from_dimensions({std::numeric_limits<double>::infinity(), 3, 3, 90, 90, 120}); }),
              finite);
}

TEST(TriclinicBox, TiesKeepTheWrapInTheReducedBasis) {
    // Hexagonal cell: a / 2 has two shortest images, +a/2 and -a/2; the wrap
    // (ties to even) keeps +a/2 and so does every call.
    const double s3 = std::sqrt(3.0);
    const std::optional<PeriodicBox> box =
        make_cell_box({Point{2.0, 0.0, 0.0}, Point{-1.0, s3, 0.0}, Point{0.0, 0.0, 3.0}});
    const Point half = minimum_image({1.0, 0.0, 0.0}, box);
    EXPECT_NEAR(std::fabs(half[0]), 1.0, 1e-15);
    EXPECT_EQ(minimum_image({1.0, 0.0, 0.0}, box), half);
}

}  // namespace
}  // namespace zel_cpp
