#include <gtest/gtest.h>

#include <ostream>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "cage_analysis/geometry.hpp"
#include "polyhedra.hpp"

namespace zel_cpp {
namespace {

using testing_polyhedra::all_faces;
using testing_polyhedra::make_dodecahedron;
using testing_polyhedra::ring_from_cycle;
using testing_polyhedra::rings_from_cycles;

constexpr double kPi = std::numbers::pi;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Regular pentagon of edge a: area 1.7204774... a^2; dodecahedron: volume 7.6631189... a^3.
const double kPentagonArea = 0.25 * std::sqrt(5.0 * (5.0 + 2.0 * std::sqrt(5.0))) * 0.28 * 0.28;
const double kDodecahedronVolume = (15.0 + 7.0 * std::sqrt(5.0)) / 4.0 * 0.28 * 0.28 * 0.28;

Point minus(const Point& a, const Point& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Point cross(const Point& a, const Point& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Point& a, const Point& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void expect_point(const Point& actual, const Point& expected, double tolerance = 1e-12) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(actual[k], expected[k], tolerance) << "component " << k;
}

// Unwrapped positions of waters 0 .. n-1.
UnwrappedPositions positions_of(const std::vector<Point>& points) {
    UnwrappedPositions unwrapped;
    for (std::size_t k = 0; k < points.size(); ++k) unwrapped.ids.push_back(static_cast<std::int32_t>(k));
    unwrapped.points = points;
    return unwrapped;
}

struct DodecahedronCage {
    std::vector<RingRecord> rings;
    std::vector<std::int32_t> faces;
    UnwrappedPositions unwrapped;
};

DodecahedronCage dodecahedron_cage(const Point& center) {
    const auto d = make_dodecahedron(0.28, center);
    return {rings_from_cycles(d.pentagons), all_faces(rings_from_cycles(d.pentagons)), positions_of(d.positions)};
}

AnalysisOptions validating() {
    AnalysisOptions options;
    options.scientific_validation = true;
    return options;
}

// ---------------------------------------------------------------- plane_normal

struct NormalCase {
    std::string name;
    SymmetricMatrix3 matrix;
    Point expected;
    friend void PrintTo(const NormalCase& c, std::ostream* os) { *os << c.name; }
};

class PlaneNormalTable : public ::testing::TestWithParam<NormalCase> {};

TEST_P(PlaneNormalTable, PicksTheAxisOfTheSmallestDiagonalWithTiesToTheLowerIndex) {
    EXPECT_EQ(plane_normal(GetParam().matrix), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Diagonal, PlaneNormalTable,
    ::testing::Values(NormalCase{"diag_1_1_0", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 0}}}, {0, 0, 1}},
                      NormalCase{"diag_0_0_5", {{{0, 0, 0}, {0, 0, 0}, {0, 0, 5}}}, {1, 0, 0}},
                      NormalCase{"zero", {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}, {1, 0, 0}},
                      NormalCase{"diag_3_1_2", {{{3, 0, 0}, {0, 1, 0}, {0, 0, 2}}}, {0, 1, 0}},
                      NormalCase{"diag_2_2_2", {{{2, 0, 0}, {0, 2, 0}, {0, 0, 2}}}, {1, 0, 0}},
                      NormalCase{"below_tolerance_off_diagonal", {{{1, 1e-16, 0}, {1e-16, 0.5, 0}, {0, 0, 2}}}, {0, 1, 0}},
                      NormalCase{"not_finite", {{{kNaN, 1, 0}, {1, 1, 0}, {0, 0, 1}}}, {0, 0, 1}}),
    [](const auto& test_case) { return test_case.param.name; });

TEST(PlaneNormal, FindsTheSmallestEigenvectorOfARotatedMatrix) {
    // Eigenvalues 4, 2, 0.5 along orthonormal axes u, v, w: A = sum lambda x x^T.
    const double s2 = std::sqrt(2.0), s3 = std::sqrt(3.0), s6 = std::sqrt(6.0);
    const Point u{1 / s3, 1 / s3, 1 / s3}, v{1 / s2, -1 / s2, 0}, w{1 / s6, 1 / s6, -2 / s6};
    SymmetricMatrix3 a{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) a[i][j] = 4 * u[i] * u[j] + 2 * v[i] * v[j] + 0.5 * w[i] * w[j];
    }
    const Point n = plane_normal(a);
    EXPECT_NEAR(std::abs(dot(n, w)), 1.0, 1e-12);
    EXPECT_NEAR(dot(n, n), 1.0, 1e-12);
}

// ------------------------------------------------------------ face_statistics

struct FaceCase {
    std::string name;
    std::vector<Point> points;  // in ring order
    double planarity_rms;
    double edge_cv;
    double area;
    friend void PrintTo(const FaceCase& c, std::ostream* os) { *os << c.name; }
};

class FaceTable : public ::testing::TestWithParam<FaceCase> {};

TEST_P(FaceTable, MeasuresPlanarityEdgeSpreadAndArea) {
    const FaceCase& c = GetParam();
    std::vector<std::int32_t> cycle;
    // Ring order differs from identifier order, so a lookup by position would be caught.
    for (std::size_t k = 0; k < c.points.size(); ++k) cycle.push_back(static_cast<std::int32_t>(c.points.size() - 1 - k));
    std::vector<Point> by_id(c.points.rbegin(), c.points.rend());
    const FaceStatistics stats = face_statistics(ring_from_cycle(cycle), positions_of(by_id));
    EXPECT_NEAR(stats.planarity_rms, c.planarity_rms, 1e-12);
    if (std::isinf(c.edge_cv)) {
        EXPECT_EQ(stats.edge_cv, kInf);
    } else {
        EXPECT_NEAR(stats.edge_cv, c.edge_cv, 1e-12);
    }
    EXPECT_NEAR(stats.area, c.area, 1e-12);
    EXPECT_NEAR(dot(stats.normal, stats.normal), 1.0, 1e-12);
}

std::vector<Point> chair_hexagon() {
    std::vector<Point> points;
    for (int k = 0; k < 6; ++k) {
        points.push_back({1.0 + 0.28 * std::cos(k * kPi / 3), 2.0 + 0.28 * std::sin(k * kPi / 3), k % 2 ? -0.07 : 0.07});
    }
    return points;
}

// A 0.1 x 0.3 rectangle, tilted out of every coordinate plane.
std::vector<Point> tilted_rectangle() {
    const double s2 = std::sqrt(2.0), s6 = std::sqrt(6.0);
    const Point e1{1 / s2, -1 / s2, 0}, e2{1 / s6, 1 / s6, -2 / s6};
    std::vector<Point> points;
    for (const auto& [a, b] : {std::pair{0.0, 0.0}, {0.1, 0.0}, {0.1, 0.3}, {0.0, 0.3}}) {
        points.push_back({0.5 + a * e1[0] + b * e2[0], 0.5 + a * e1[1] + b * e2[1], 0.5 + a * e1[2] + b * e2[2]});
    }
    return points;
}

std::vector<Point> regular_pentagon() {
    std::vector<Point> points;
    const double radius = 0.28 / (2.0 * std::sin(kPi / 5));
    for (int k = 0; k < 5; ++k) points.push_back({radius * std::cos(2 * kPi * k / 5), 0.4, radius * std::sin(2 * kPi * k / 5)});
    return points;
}

INSTANTIATE_TEST_SUITE_P(
    Faces, FaceTable,
    ::testing::Values(FaceCase{"regular_pentagon", regular_pentagon(), 0.0, 0.0, kPentagonArea},
                      FaceCase{"chair_hexagon", chair_hexagon(), 0.07, 0.0, 1.5 * std::sqrt(3.0) * 0.28 * 0.28},
                      FaceCase{"rectangle", {{0, 0, 0}, {0.1, 0, 0}, {0.1, 0.3, 0}, {0, 0.3, 0}}, 0.0, 0.5, 0.03},
                      FaceCase{"tilted_rectangle", tilted_rectangle(), 0.0, 0.5, 0.03},
                      FaceCase{"coincident", std::vector<Point>(5, Point{1, 1, 1}), 0.0, kInf, 0.0}),
    [](const auto& test_case) { return test_case.param.name; });

TEST(FaceStatistics, EmptyFaceOrMissingWaterFails) {
    const UnwrappedPositions unwrapped = positions_of({{0, 0, 0}});
    EXPECT_THROW(face_statistics(RingRecord{}, unwrapped), std::invalid_argument);
    EXPECT_THROW(face_statistics(ring_from_cycle({0, 4, 5}), unwrapped), std::out_of_range);
}

// ------------------------------------------------------------ triangulate_cage

TEST(Triangulation, FansEachFaceFromItsFirstWaterFacingAwayFromTheReference) {
    const DodecahedronCage cage = dodecahedron_cage({1.0, 1.0, 1.0});
    for (const Point& reference : {Point{1.0, 1.0, 1.0}, Point{5.0, -3.0, 1.0}}) {
        const std::vector<Triangle> triangles = triangulate_cage(cage.rings, cage.faces, cage.unwrapped, reference);
        ASSERT_EQ(triangles.size(), 36U);
        for (std::size_t t = 0; t < triangles.size(); ++t) {
            const RingRecord& ring = cage.rings[t / 3];
            const Triangle& tri = triangles[t];
            EXPECT_EQ(tri.p0, cage.unwrapped.at(ring.nodes[0]));
            const Point& w1 = cage.unwrapped.at(ring.nodes[t % 3 + 1]);
            const Point& w2 = cage.unwrapped.at(ring.nodes[t % 3 + 2]);
            EXPECT_TRUE((tri.p1 == w1 && tri.p2 == w2) || (tri.p1 == w2 && tri.p2 == w1));
            const Point g{(tri.p0[0] + tri.p1[0] + tri.p2[0]) / 3, (tri.p0[1] + tri.p1[1] + tri.p2[1]) / 3,
                          (tri.p0[2] + tri.p1[2] + tri.p2[2]) / 3};
            EXPECT_GE(dot(cross(minus(tri.p1, tri.p0), minus(tri.p2, tri.p0)), minus(g, reference)), 0.0);
        }
    }
}

TEST(Triangulation, FacesOfFewerThanThreeWatersGiveNothing) {
    std::vector<RingRecord> rings{ring_from_cycle({0, 1}), RingRecord{}, ring_from_cycle({0, 1, 2, 3, 4, 5})};
    std::vector<Point> points;
    for (int k = 0; k < 6; ++k) points.push_back({std::cos(k * kPi / 3), std::sin(k * kPi / 3), 0.0});
    EXPECT_EQ(triangulate_cage(rings, {0, 1, 2}, positions_of(points), {0, 0, -1}).size(), 4U);
}

// ------------------------------------------------------------------ cage_center

TEST(CageCenter, RegularDodecahedronPassesValidationWithItsCentreAtTheMean) {
    const Point center{1.2, -0.4, 3.0};
    const DodecahedronCage cage = dodecahedron_cage(center);
    for (const std::int32_t face : cage.faces) {
        const FaceStatistics stats = face_statistics(cage.rings[face], cage.unwrapped);
        EXPECT_NEAR(stats.planarity_rms, 0.0, 1e-12);
        EXPECT_NEAR(stats.edge_cv, 0.0, 1e-12);
        EXPECT_NEAR(stats.area, kPentagonArea, 1e-12);
    }
    const CageCenter result = cage_center(validating(), cage.rings, cage.faces, cage.unwrapped);
    EXPECT_TRUE(result.valid);
    expect_point(result.center, center);
    EXPECT_NEAR(kDodecahedronVolume, 0.168, 5e-4);
}

TEST(CageCenter, MinimumVolumeBracketsTheEnclosedVolume) {
    const DodecahedronCage cage = dodecahedron_cage({0, 0, 0});
    AnalysisOptions options = validating();
    options.min_cage_volume_nm3 = kDodecahedronVolume * (1 - 1e-9);
    EXPECT_TRUE(cage_center(options, cage.rings, cage.faces, cage.unwrapped).valid);
    options.min_cage_volume_nm3 = kDodecahedronVolume * (1 + 1e-9);
    EXPECT_FALSE(cage_center(options, cage.rings, cage.faces, cage.unwrapped).valid);
}

// One water pushed 0.06 nm outwards: its three faces pucker and the solid's
// centroid moves away from the mean of the waters.
DodecahedronCage puckered_cage() {
    DodecahedronCage cage = dodecahedron_cage({2.0, 2.0, 2.0});
    Point& p = cage.unwrapped.points[0];
    const Point out = minus(p, {2.0, 2.0, 2.0});
    const double length = std::sqrt(dot(out, out));
    for (int k = 0; k < 3; ++k) p[k] += 0.06 * out[k] / length;
    return cage;
}

TEST(CageCenter, WithoutValidationAnyClosedCageIsAcceptedAtThePlainMean) {
    const DodecahedronCage cage = puckered_cage();
    const CageCenter result = cage_center(AnalysisOptions{}, cage.rings, cage.faces, cage.unwrapped);
    EXPECT_TRUE(result.valid);
    EXPECT_EQ(result.center, average_points(cage.unwrapped.points));
}

TEST(CageCenter, UnderValidationTheCentreIsTheCentroidOfTheSolid) {
    const DodecahedronCage cage = puckered_cage();
    AnalysisOptions options = validating();
    options.max_face_planarity_rms_nm = 1.0;
    options.max_face_edge_cv = 1.0;
    const CageCenter result = cage_center(options, cage.rings, cage.faces, cage.unwrapped);
    ASSERT_TRUE(result.valid);

    // Reference: tetrahedra from the coordinate origin over the same oriented surface.
    double volume = 0.0;
    Point moment{0, 0, 0};
    for (const Triangle& t : triangulate_cage(cage.rings, cage.faces, cage.unwrapped, {2.0, 2.0, 2.0})) {
        const double v = dot(t.p0, cross(t.p1, t.p2)) / 6.0;
        volume += v;
        for (int k = 0; k < 3; ++k) moment[k] += v * (t.p0[k] + t.p1[k] + t.p2[k]) / 4.0;
    }
    expect_point(result.center, {moment[0] / volume, moment[1] / volume, moment[2] / volume}, 1e-10);
    const Point mean = average_points(cage.unwrapped.points);
    EXPECT_GT(std::abs(result.center[0] - mean[0]) + std::abs(result.center[1] - mean[1]) +
                  std::abs(result.center[2] - mean[2]),
              1e-3);
}

TEST(CageCenter, FaceLimitsRejectAndAValueEqualToTheLimitPasses) {
    const DodecahedronCage cage = puckered_cage();
    double worst_rms = 0.0;
    double worst_cv = 0.0;
    for (const std::int32_t face : cage.faces) {
        const FaceStatistics stats = face_statistics(cage.rings[face], cage.unwrapped);
        worst_rms = std::max(worst_rms, stats.planarity_rms);
        worst_cv = std::max(worst_cv, stats.edge_cv);
    }
    ASSERT_GT(worst_rms, 1e-3);
    AnalysisOptions options = validating();
    options.max_face_planarity_rms_nm = worst_rms;
    options.max_face_edge_cv = worst_cv;
    EXPECT_TRUE(cage_center(options, cage.rings, cage.faces, cage.unwrapped).valid);
    options.max_face_planarity_rms_nm = std::nextafter(worst_rms, 0.0);
    EXPECT_FALSE(cage_center(options, cage.rings, cage.faces, cage.unwrapped).valid);
    options.max_face_planarity_rms_nm = worst_rms;
    options.max_face_edge_cv = std::nextafter(worst_cv, 0.0);
    EXPECT_FALSE(cage_center(options, cage.rings, cage.faces, cage.unwrapped).valid);
}

TEST(CageCenter, CollapsedCageIsRejectedByTheAreaTestWhateverTheOtherLimits) {
    DodecahedronCage cage = dodecahedron_cage({0, 0, 0});
    for (Point& p : cage.unwrapped.points) p = {0.5, 0.5, 0.5};
    AnalysisOptions options = validating();
    options.max_face_planarity_rms_nm = kInf;
    options.max_face_edge_cv = kInf;
    options.min_cage_volume_nm3 = 0.0;
    EXPECT_FALSE(cage_center(options, cage.rings, cage.faces, cage.unwrapped).valid);
    const CageCenter plain = cage_center(AnalysisOptions{}, cage.rings, cage.faces, cage.unwrapped);
    EXPECT_TRUE(plain.valid);
    EXPECT_EQ(plain.center, (Point{0.5, 0.5, 0.5}));
}

TEST(CageCenter, ChairFaceFailsTheDefaultPlanarityLimitButPassesAWiderOne) {
    // A hexagonal prism: chair hexagons top and bottom, six rectangles of
    // 0.28 x 0.5 between them (edge_cv ~0.28 with the chair edges).
    std::vector<Point> points;
    for (const double z : {0.0, 0.5}) {
        for (const Point& p : chair_hexagon()) points.push_back({p[0], p[1], p[2] + z});
    }
    std::vector<std::vector<std::int32_t>> cycles{{0, 1, 2, 3, 4, 5}, {6, 7, 8, 9, 10, 11}};
    for (int k = 0; k < 6; ++k) cycles.push_back({k, (k + 1) % 6, 6 + (k + 1) % 6, 6 + k});
    const auto rings = rings_from_cycles(cycles);
    const UnwrappedPositions unwrapped = positions_of(points);
    AnalysisOptions options = validating();
    options.max_face_edge_cv = 1.0;
    EXPECT_FALSE(cage_center(options, rings, all_faces(rings), unwrapped).valid);
    options.max_face_planarity_rms_nm = 0.08;
    EXPECT_TRUE(cage_center(options, rings, all_faces(rings), unwrapped).valid);
}

TEST(CageCenter, EmptyCageFailsToAverage) {
    try {
        cage_center(AnalysisOptions{}, {}, {}, UnwrappedPositions{});
        ADD_FAILURE() << "expected invalid_argument";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), "cannot average an empty coordinate list");
    }
}

}  // namespace
}  // namespace zel_cpp
