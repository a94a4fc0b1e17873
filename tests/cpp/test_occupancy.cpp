#include <gtest/gtest.h>

#include <ostream>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cage_analysis/occupancy.hpp"
#include "polyhedra.hpp"

namespace zel_cpp {
namespace {

using testing_polyhedra::all_faces;
using testing_polyhedra::make_dodecahedron;
using testing_polyhedra::rings_from_cycles;

constexpr double kPi = std::numbers::pi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A regular dodecahedron of edge 0.28 nm (inradius 0.312 nm, circumradius
// 0.392 nm) around `center`, with its waters as the unwrapped positions.
struct Cage {
    Point center;
    std::vector<RingRecord> rings;
    std::vector<std::int32_t> faces;
    UnwrappedPositions unwrapped;
    Point face_direction;  // unit vector from the centre through the middle of face 0
};

Cage dodecahedron_around(const Point& center) {
    const auto d = make_dodecahedron(0.28, center);
    Cage cage{center, rings_from_cycles(d.pentagons), {}, {}, {}};
    cage.faces = all_faces(cage.rings);
    cage.unwrapped.ids = d.waters;
    cage.unwrapped.points = d.positions;
    Point middle{0, 0, 0};
    for (const std::int32_t id : cage.rings[0].nodes) {
        for (int k = 0; k < 3; ++k) middle[k] += (d.positions[id][k] - center[k]) / 5.0;
    }
    const double length = std::sqrt(middle[0] * middle[0] + middle[1] * middle[1] + middle[2] * middle[2]);
    cage.face_direction = {middle[0] / length, middle[1] / length, middle[2] / length};
    return cage;
}

Point along(const Cage& cage, double distance) {
    return {cage.center[0] + distance * cage.face_direction[0], cage.center[1] + distance * cage.face_direction[1],
            cage.center[2] + distance * cage.face_direction[2]};
}

std::vector<std::int32_t> guests_in(const Cage& cage, const std::string& mode, double radius,
                                    const std::vector<Point>& guest_centers,
                                    std::optional<std::array<double, 3>> box = std::nullopt) {
    FrameRecord frame;
    frame.guests.resize(guest_centers.size());
    if (box) frame.box = make_periodic_box(*box);
    AnalysisOptions options;
    options.occupancy_mode = mode;
    options.occupancy_radius_nm = radius;
    return find_cage_guests(frame, options, cage.rings, cage.faces, cage.unwrapped, cage.center, guest_centers);
}

// One guest on the line from the centre through face 0.
struct PlacementCase {
    std::string name;
    std::string mode;
    double radius;
    double distance;
    bool counted;
    friend void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }
};

class OccupancyTable : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(OccupancyTable, CountsTheGuestAccordingToTheMode) {
    const PlacementCase& c = GetParam();
    const Cage cage = dodecahedron_around({1.5, 1.5, 1.5});
    const auto found = guests_in(cage, c.mode, c.radius, {along(cage, c.distance)});
    EXPECT_EQ(found, c.counted ? std::vector<std::int32_t>{0} : std::vector<std::int32_t>{});
}

INSTANTIATE_TEST_SUITE_P(
    Modes, OccupancyTable,
    ::testing::Values(PlacementCase{"polyhedron_at_centre", "polyhedron", 0.5, 0.0, true},
                      PlacementCase{"polyhedron_inside_near_face", "polyhedron", 0.5, 0.30, true},
                      PlacementCase{"polyhedron_just_outside_face", "polyhedron", 0.5, 0.33, false},
                      PlacementCase{"polyhedron_far_away", "polyhedron", 0.5, 4.0, false},
                      PlacementCase{"center_within_radius_outside_cage", "center", 0.5, 0.33, true},
                      PlacementCase{"center_inside_cage_beyond_radius", "center", 0.2, 0.25, false},
                      PlacementCase{"radius_within_radius", "radius", 0.5, 0.33, true},
                      PlacementCase{"radius_beyond_radius", "radius", 0.2, 0.25, false},
                      PlacementCase{"auto_inside_cage_beyond_radius", "auto", 0.2, 0.25, true},
                      PlacementCase{"auto_within_radius_outside_cage", "auto", 0.5, 0.33, true},
                      PlacementCase{"auto_neither", "auto", 0.2, 0.4, false},
                      PlacementCase{"capitalised_polyhedron", "Polyhedron", 0.5, 0.0, true},
                      PlacementCase{"capitals_auto", "AUTO", 0.5, 0.33, true},
                      PlacementCase{"mixed_case_radius", "RaDiUs", 0.5, 0.33, true}),
    [](const auto& test_case) { return test_case.param.name; });

class RejectedMode : public ::testing::TestWithParam<std::string> {};

TEST_P(RejectedMode, FailsWithTheModeMessageEvenWithoutGuests) {
    const Cage cage = dodecahedron_around({0, 0, 0});
    try {
        guests_in(cage, GetParam(), 0.5, {});
        ADD_FAILURE() << "expected invalid_argument";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), "occupancy_mode must be polyhedron, radius/center, or auto");
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, RejectedMode,
                         ::testing::Values(" auto", "auto ", "", "centre", "poly", "inside", std::string("auto\0", 5),
                                           "\xC3\x81UTO"));

TEST(Occupancy, CenterModeCountsAGuestAtExactlyTheRadius) {
    const Cage cage = dodecahedron_around({1.0, 1.0, 1.0});
    const std::vector<Point> guests{{1.5, 1.0, 1.0}, {std::nextafter(1.5, 2.0), 1.0, 1.0}, {1.0, 0.5, 1.0}};
    EXPECT_EQ(guests_in(cage, "center", 0.5, guests), (std::vector<std::int32_t>{0, 2}));
}

TEST(Occupancy, RadiusIsAnotherNameForCenter) {
    const Cage cage = dodecahedron_around({1.0, 1.0, 1.0});
    std::vector<Point> guests;
    for (int k = 0; k < 40; ++k) guests.push_back(along(cage, 0.015 * k));
    const auto by_center = guests_in(cage, "center", 0.37, guests);
    EXPECT_EQ(guests_in(cage, "radius", 0.37, guests), by_center);
    EXPECT_EQ(by_center.size(), 25U);  // distances 0 .. 0.36
}

TEST(Occupancy, GuestIndicesComeOutAscendingForMixedGuests) {
    const Cage cage = dodecahedron_around({1.5, 1.5, 1.5});
    const std::vector<Point> guests{along(cage, 2.0), along(cage, 0.0), along(cage, 0.33), along(cage, -0.2)};
    EXPECT_EQ(guests_in(cage, "polyhedron", 0.5, guests), (std::vector<std::int32_t>{1, 3}));
}

TEST(Occupancy, GuestStoredAcrossThePeriodicBoundaryIsBroughtNextToTheCage) {
    // Cage unwrapped around x = 0.1 (partly at negative x); the guest is
    // stored one box length away, and a second one just outside face 0.
    const Cage cage = dodecahedron_around({0.1, 1.5, 1.5});
    const Point outside = along(cage, 0.33);
    const std::vector<Point> guests{{3.1, 1.5, 1.5}, {outside[0] + 3.0, outside[1], outside[2] - 3.0}};
    EXPECT_EQ(guests_in(cage, "polyhedron", 0.5, guests, std::array<double, 3>{3, 3, 3}),
              (std::vector<std::int32_t>{0}));
    EXPECT_EQ(guests_in(cage, "center", 0.5, guests, std::array<double, 3>{3, 3, 3}),
              (std::vector<std::int32_t>{0, 1}));
    EXPECT_TRUE(guests_in(cage, "auto", 0.5, guests).empty());  // no box: far away
}

TEST(Occupancy, GuestOnACageWaterIsDecidedByTheRemainingTriangles) {
    // Seen from a corner of the dodecahedron the other faces span its solid
    // angle at that corner (about 2.96 sr), below the 2 pi threshold.
    const Cage cage = dodecahedron_around({1.5, 1.5, 1.5});
    const std::vector<Point> guests{cage.unwrapped.points[7]};
    EXPECT_TRUE(guests_in(cage, "polyhedron", 0.5, guests).empty());
    EXPECT_EQ(guests_in(cage, "center", 0.5, guests), (std::vector<std::int32_t>{0}));
}

TEST(Occupancy, NonFiniteGuestOrCentreIsNeverCounted) {
    const Cage cage = dodecahedron_around({1.5, 1.5, 1.5});
    const std::vector<Point> guests{{kNaN, 1.5, 1.5}, {kInf, 1.5, 1.5}, {1.5, -kInf, kNaN}};
    for (const std::string mode : {"polyhedron", "center", "auto"}) {
        EXPECT_TRUE(guests_in(cage, mode, 0.5, guests).empty()) << mode;
        EXPECT_TRUE(guests_in(cage, mode, 0.5, guests, std::array<double, 3>{3, 3, 3}).empty()) << mode;
    }
    Cage lost = cage;
    lost.center = {kNaN, 0, 0};
    EXPECT_TRUE(guests_in(lost, "auto", 0.5, {{1.5, 1.5, 1.5}}, std::array<double, 3>{3, 3, 3}).empty());
}

TEST(Occupancy, CenterModeDoesNotTriangulate) {
    Cage cage = dodecahedron_around({1.5, 1.5, 1.5});
    cage.rings[3].nodes[2] = 99;  // a face water without an unwrapped position
    const std::vector<Point> guests{cage.center};
    EXPECT_EQ(guests_in(cage, "center", 0.5, guests), (std::vector<std::int32_t>{0}));
    EXPECT_THROW(guests_in(cage, "polyhedron", 0.5, guests), std::out_of_range);
}

TEST(SolidAngle, OctantTriangleSubtendsAnEighthOfTheSphereWithItsOrientationsSign) {
    const Point origin{0, 0, 0};
    EXPECT_NEAR(solid_angle({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, origin), kPi / 2, 1e-12);
    EXPECT_NEAR(solid_angle({{1, 0, 0}, {0, 0, 1}, {0, 1, 0}}, origin), -kPi / 2, 1e-12);
    EXPECT_EQ(solid_angle({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 1, 0}), 0.0);
    EXPECT_EQ(solid_angle({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {1e-13, 1, 0}), 0.0);
}

TEST(SolidAngle, ClosedOrientedCageSumsToAFullSphereInsideAndNothingOutside) {
    const Cage cage = dodecahedron_around({1.5, 1.5, 1.5});
    const auto triangles = triangulate_cage(cage.rings, cage.faces, cage.unwrapped, cage.center);
    double inside = 0.0;
    double outside = 0.0;
    for (const Triangle& t : triangles) {
        inside += solid_angle(t, along(cage, 0.1));
        outside += solid_angle(t, along(cage, 0.6));
    }
    EXPECT_NEAR(inside, 4 * kPi, 1e-9);
    EXPECT_NEAR(outside, 0.0, 1e-9);
}

}  // namespace
}  // namespace zel_cpp
