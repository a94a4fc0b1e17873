/*
 * Checks which guests are counted as lying in a cage, in the modes polyhedron, center (also called
 * radius) and auto. dodecahedron_around builds a cage of known size, along places points on a line
 * through one face, and guests_in runs index_guests and find_cage_guests on them. The guest index
 * is then compared with plain_near and plain_cage_guests, which visit every guest. The last tests
 * cover the solid angles, whose sum over the cage's triangles tells inside from outside, and the
 * closed-surface check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cage_analysis/occupancy.hpp"
#include "core/point_math.hpp"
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
        // Averages the five corners relative to the centre. The mean points straight through the
        // middle of the face, and its length is the inradius, 0.312.
        for (int k = 0; k < 3; ++k) middle[k] += (d.positions[id][k] - center[k]) / 5.0;
    }
    const double length = std::sqrt(middle[0] * middle[0] + middle[1] * middle[1] + middle[2] * middle[2]);
    cage.face_direction = {middle[0] / length, middle[1] / length, middle[2] / length};
    return cage;
}

// A point 0.312 along this line lies in the plane of face 0. A negative distance goes towards the
// opposite side.
Point along(const Cage& cage, double distance) {
    return {cage.center[0] + distance * cage.face_direction[0], cage.center[1] + distance * cage.face_direction[1],
            cage.center[2] + distance * cage.face_direction[2]};
}

std::vector<std::int32_t> guests_in(const Cage& cage, const std::string& mode, double radius,
                                    const std::vector<Point>& guest_centers,
                                    std::optional<std::array<double, 3>> box = std::nullopt) {
    FrameRecord frame;
    // Only the number of guests is put in the frame; the guests' places come from guest_centers
    // through the index.
    frame.guests.resize(guest_centers.size());
    if (box) frame.box = make_periodic_box(*box);
    AnalysisOptions options;
    options.occupancy_mode = mode;
    options.occupancy_radius_nm = radius;
    return find_cage_guests(frame, options, cage.rings, cage.faces, cage.unwrapped, cage.center,
                            index_guests(guest_centers, frame, options));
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

// The distances sit around the inradius of 0.312. A guest at 0.30 is inside the face and one at
// 0.33 outside it, yet within the radius of 0.5; one at 0.25 is inside the cage but beyond the
// radius of 0.2. auto counts a guest that passes either test, so 0.4 with radius 0.2 fails both.
// The last three rows require the mode to be read without regard to case.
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
        // The guest list is empty, so the mode has to be checked even when there is nothing to
        // count. Without an exception the next line records the failure; an exception of another
        // type is not caught here and fails the test too.
        guests_in(cage, GetParam(), 0.5, {});
        ADD_FAILURE() << "expected invalid_argument";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), "occupancy_mode must be polyhedron, radius/center, or auto");
    }
}

// Spaces are not trimmed, and shortened or similar words are not accepted. The explicit length 5
// keeps the trailing null byte; built from the bare literal the string would end before it and
// read as the valid mode auto.
INSTANTIATE_TEST_SUITE_P(Texts, RejectedMode,
                         ::testing::Values(" auto", "auto ", "", "centre", "poly", "inside", std::string("auto\0", 5),
                                           "\xC3\x81UTO"));

TEST(Occupancy, CenterModeCountsAGuestAtExactlyTheRadius) {
    const Cage cage = dodecahedron_around({1.0, 1.0, 1.0});
    // These values are exact in binary, so the first guest is at exactly 0.5 and counts. The
    // second is one double further out and does not, and the third checks the limit along another
    // axis.
    const std::vector<Point> guests{{1.5, 1.0, 1.0}, {std::nextafter(1.5, 2.0), 1.0, 1.0}, {1.0, 0.5, 1.0}};
    EXPECT_EQ(guests_in(cage, "center", 0.5, guests), (std::vector<std::int32_t>{0, 2}));
}

TEST(Occupancy, RadiusIsAnotherNameForCenter) {
    const Cage cage = dodecahedron_around({1.0, 1.0, 1.0});
    std::vector<Point> guests;
    // Steps 0 to 24 reach 0.36 and step 25 reaches 0.375. The radius of 0.37 falls clearly between
    // the two, so rounding in along cannot change the count of 25.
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
    // With box length 3 the first guest folds back to x = 0.1, the cage centre. The second folds
    // back to 0.33 along the axis, outside the face but within the radius of 0.5, so center mode
    // counts both.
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
    // Only the centre is lost; the waters stay where they were, and even a guest in the middle of
    // them must not be counted.
    lost.center = {kNaN, 0, 0};
    EXPECT_TRUE(guests_in(lost, "auto", 0.5, {{1.5, 1.5, 1.5}}, std::array<double, 3>{3, 3, 3}).empty());
}

TEST(Occupancy, CenterModeDoesNotTriangulate) {
    Cage cage = dodecahedron_around({1.5, 1.5, 1.5});
    // The cage has 20 waters and none is numbered 99, so looking up this corner must throw. center
    // mode uses only distances from the centre and has to work without the face corners.
    cage.rings[3].nodes[2] = 99;  // a face water without an unwrapped position
    const std::vector<Point> guests{cage.center};
    EXPECT_EQ(guests_in(cage, "center", 0.5, guests), (std::vector<std::int32_t>{0}));
    EXPECT_THROW(guests_in(cage, "polyhedron", 0.5, guests), std::out_of_range);
}

// ---------------------------------------------------------------- the guest index against the plain loop

using Box = std::optional<std::array<double, 3>>;

// Finite guests whose computed minimum-image distance from a finite `center`
// is at most `reach`, by testing every guest.
std::vector<std::int32_t> plain_near(const std::vector<Point>& guests, const Box& box, const Point& center,
                                     double reach) {
    std::optional<PeriodicBox> periodic;
    if (box) periodic = make_periodic_box(*box);
    std::vector<std::int32_t> near;
    for (std::size_t g = 0; g < guests.size() && is_finite_point(center); ++g) {
        if (is_finite_point(guests[g]) && distance(center, guests[g], periodic) <= reach) {
            near.push_back(static_cast<std::int32_t>(g));
        }
    }
    return near;
}

// The occupancy test written as the loop over every guest of the frame that
// the index replaces.
std::vector<std::int32_t> plain_cage_guests(const Cage& cage, const std::string& mode, double radius,
                                            const std::vector<Point>& guests, const Box& box) {
    std::optional<PeriodicBox> periodic;
    if (box) periodic = make_periodic_box(*box);
    // A sphere around the centre that holds the radius and every cage water. The 0.25 added below
    // widens it, so the skip further down only saves work: a point beyond the farthest corner is
    // outside the cage anyway.
    double bounding = radius;
    for (const Point& water : cage.unwrapped.points) bounding = std::max(bounding, norm(sub(water, cage.center)));
    if (!guests.empty()) bounding += 0.25;
    const auto triangles = triangulate_cage(cage.rings, cage.faces, cage.unwrapped, cage.center);
    std::vector<std::int32_t> inside;
    for (std::size_t g = 0; g < guests.size(); ++g) {
        // The guest is moved to its image nearest the centre, and the solid angles are taken at
        // centre plus d, not at the stored position, which may be whole boxes away.
        const Point d = displacement(cage.center, guests[g], periodic);
        const double t = norm(d);
        bool in_polyhedron = false;
        if (!(t > bounding)) {
            double total = 0.0;
            for (const Triangle& triangle : triangles) total += solid_angle(triangle, add(cage.center, d));
            // The signed angles sum to about 4 pi in size for a point inside and about 0 outside,
            // so 2 pi is the halfway mark. The absolute value makes the result independent of the
            // direction in which the faces are turned.
            in_polyhedron = std::abs(total) > 2 * kPi;
        }
        // The last branch stands for auto and takes any other text as well, radius included, so
        // callers have to pass center for the distance rule.
        const bool counted = mode == "center"       ? t <= radius
                             : mode == "polyhedron" ? in_polyhedron
                                                    : t <= radius || in_polyhedron;
        if (counted) inside.push_back(static_cast<std::int32_t>(g));
    }
    return inside;
}

struct IndexCase {
    std::string name;
    Box box;
    std::array<double, 3> extent;  // guests and centres drawn in [-extent, 2 extent) per axis
    int guests;
    friend void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }
};

// Random points, with some moved whole box lengths away (the same place on a
// periodic axis), some on the far side of the box, and a few not finite.
std::vector<Point> scattered(std::mt19937_64& random, const IndexCase& c, int count) {
    std::uniform_real_distribution<double> unit(-1.0, 2.0);
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> images(-1000, 1000);
    std::vector<Point> points;
    for (int k = 0; k < count; ++k) {
        Point p{};
        for (int axis = 0; axis < 3; ++axis) p[axis] = unit(random) * c.extent[axis];
        // Kinds 0, 1 and 2 each come up about one time in ten; the other points stay as drawn.
        // Without a box kinds 0 and 1 change nothing.
        const int how = kind(random);
        if (how == 0 && c.box) {
            for (int axis = 0; axis < 3; ++axis) p[axis] += images(random) * (*c.box)[axis];
        } else if (how == 1 && c.box) {
            p[0] = std::nextafter((*c.box)[0], 0.0);  // at the far edge of the box
        } else if (how == 2) {
            p[k % 3] = k % 2 ? kNaN : -kInf;
        }
        points.push_back(p);
    }
    return points;
}

class GuestIndexCases : public ::testing::TestWithParam<IndexCase> {};

TEST_P(GuestIndexCases, OffersEveryGuestWithinReachAscendingAndNeverANonFiniteOne) {
    const IndexCase& c = GetParam();
    std::mt19937_64 random(2024);
    std::optional<PeriodicBox> periodic;
    if (c.box) periodic = make_periodic_box(*c.box);
    for (const double width : {0.3, 0.75, 2.0}) {
        const std::vector<Point> guests = scattered(random, c, c.guests);
        const GuestIndex index(guests, periodic, width);
        // The vector is reused for all queries, so collect_near has to replace its contents.
        // Leftovers would break the ascending order or show up for a non-finite centre.
        std::vector<std::int32_t> near;
        for (const Point& center : scattered(random, c, 40)) {
            for (const double reach : {0.0, 0.2, 0.75, 1.6, 40.0, kInf}) {
                index.collect_near(center, reach, near);
                EXPECT_TRUE(std::is_sorted(near.begin(), near.end()));
                EXPECT_EQ(std::adjacent_find(near.begin(), near.end()), near.end());
                for (const std::int32_t g : near) EXPECT_TRUE(is_finite_point(guests[g])) << g;
                if (!is_finite_point(center)) {
                    EXPECT_TRUE(near.empty());
                }
                // Checked in one direction only: the index may also offer guests beyond the reach,
                // but it must not miss one within it. binary_search relies on the order checked
                // above.
                for (const std::int32_t g : plain_near(guests, c.box, center, reach)) {
                    EXPECT_TRUE(std::binary_search(near.begin(), near.end(), g))
                        << "guest " << g << " reach " << reach << " width " << width;
                }
            }
        }
    }
}

TEST_P(GuestIndexCases, CageGuestsAreTheSameAsTheLoopOverEveryGuest) {
    const IndexCase& c = GetParam();
    std::mt19937_64 random(77);
    for (const Point& center : scattered(random, c, 12)) {
        if (!is_finite_point(center)) continue;
        const Cage cage = dodecahedron_around(center);
        // Guests in and around the cage, stored anywhere in the frame.
        std::vector<Point> guests = scattered(random, c, c.guests);
        // Each offset stays within 0.5 per axis, at most about 0.87 from the centre, so with a
        // circumradius of 0.392 these guests can fall inside or outside the cage.
        std::uniform_real_distribution<double> offset(-0.5, 0.5);
        std::uniform_int_distribution<int> images(-3, 3);
        for (int k = 0; k < 30; ++k) {
            Point p{center[0] + offset(random), center[1] + offset(random), center[2] + offset(random)};
            for (int axis = 0; axis < 3 && c.box; ++axis) p[axis] += images(random) * (*c.box)[axis];
            guests.push_back(p);
        }
        for (const std::string mode : {"polyhedron", "center", "auto"}) {
            for (const double radius : {0.2, 0.5, 3.0}) {
                EXPECT_EQ(guests_in(cage, mode, radius, guests, c.box),
                          plain_cage_guests(cage, mode, radius, guests, c.box))
                    << mode << " " << radius;
            }
        }
    }
}

// ThinBox has a side of 0.6, less than the cage's diameter of about 0.78, so the cage reaches past
// half the box. In HugeBox the points are drawn between -3 and 6, while those moved by whole box
// lengths can lie about 1e12 away.
INSTANTIATE_TEST_SUITE_P(
    Boxes, GuestIndexCases,
    ::testing::Values(IndexCase{"Periodic", std::array<double, 3>{3.0, 3.0, 3.0}, {3.0, 3.0, 3.0}, 300},
                      IndexCase{"LongBox", std::array<double, 3>{2.4, 2.4, 9.6}, {2.4, 2.4, 9.6}, 400},
                      IndexCase{"PartlyPeriodic", std::array<double, 3>{3.0, 0.0, 2.6}, {3.0, 2.0, 2.6}, 300},
                      IndexCase{"NaNAndInfiniteLengths", std::array<double, 3>{kNaN, 2.5, kInf}, {1.5, 2.5, 1.5}, 200},
                      IndexCase{"ThinBox", std::array<double, 3>{0.6, 1.3, 0.9}, {0.6, 1.3, 0.9}, 100},
                      IndexCase{"NoBox", std::nullopt, {4.0, 4.0, 4.0}, 300},
                      IndexCase{"HugeBox", std::array<double, 3>{1e9, 1e9, 1e9}, {3.0, 3.0, 3.0}, 200}),
    [](const auto& test_case) { return test_case.param.name; });

TEST(GuestIndex, ExtremeCoordinatesStillOfferTheGuestsWithinReach) {
    // Coordinates whose rounding dwarfs the box, and spreads that overflow.
    std::vector<Point> guests{{1e300, -1e300, 7e200}, {1e15, 2.0, 2.0}, {-1.7e308, 0.0, 0.0}};
    guests.insert(guests.end(), {{1.7e308, 0.0, 0.0}, {1e-160, 0.0, 0.0}, {0.0, 0.0, 0.0}});
    for (const Box& box : {Box{std::array<double, 3>{2.25, 2.25, 2.25}}, Box{}}) {
        std::optional<PeriodicBox> periodic;
        if (box) periodic = make_periodic_box(*box);
        const GuestIndex index(guests, periodic, 0.75);
        std::vector<std::int32_t> near;
        for (const Point& center : guests) {
            // The square of 1e-170 is too small for a double and becomes zero, so this reach also
            // tests any step that works with squares.
            for (const double reach : {0.0, 1e-170, 0.75, 1e16}) {
                index.collect_near(center, reach, near);
                for (const std::int32_t g : plain_near(guests, box, center, reach)) {
                    EXPECT_TRUE(std::binary_search(near.begin(), near.end(), g)) << g;
                }
            }
        }
    }
}

TEST(SolidAngle, OctantTriangleSubtendsAnEighthOfTheSphereWithItsOrientationsSign) {
    const Point origin{0, 0, 0};
    // An octant is an eighth of 4 pi, that is pi / 2. Swapping two corners turns the triangle
    // round and flips the sign.
    EXPECT_NEAR(solid_angle({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, origin), kPi / 2, 1e-12);
    EXPECT_NEAR(solid_angle({{1, 0, 0}, {0, 0, 1}, {0, 1, 0}}, origin), -kPi / 2, 1e-12);
    // Seen from one of its own corners, or from 1e-13 beside it, a triangle has no well-defined
    // angle and must count as exactly zero.
    EXPECT_EQ(solid_angle({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 1, 0}), 0.0);
    EXPECT_EQ(solid_angle({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {1e-13, 1, 0}), 0.0);
}

TEST(SolidAngle, ClosedOrientedCageSumsToAFullSphereInsideAndNothingOutside) {
    const Cage cage = dodecahedron_around({1.5, 1.5, 1.5});
    const auto triangles = triangulate_cage(cage.rings, cage.faces, cage.unwrapped, cage.center);
    double inside = 0.0;
    double outside = 0.0;
    for (const Triangle& t : triangles) {
        // 0.1 is inside the inradius of 0.312 and 0.6 beyond the circumradius of 0.392. The sum is
        // checked without an absolute value, so the triangles must also be turned the positive way
        // round.
        inside += solid_angle(t, along(cage, 0.1));
        outside += solid_angle(t, along(cage, 0.6));
    }
    EXPECT_NEAR(inside, 4 * kPi, 1e-9);
    EXPECT_NEAR(outside, 0.0, 1e-9);
}

TEST(SolidAngle, ClosedOrientedSurfaceNeedsEveryEdgeOnceEachWay) {
    const Cage cage = dodecahedron_around({1.5, 1.5, 1.5});
    std::vector<std::array<std::int32_t, 3>> corners;
    const auto triangles = triangulate_cage(cage.rings, cage.faces, cage.unwrapped, cage.center, &corners);
    ASSERT_EQ(corners.size(), triangles.size());
    EXPECT_TRUE(is_closed_oriented_surface(corners));
    auto flipped = corners;
    // Swapping two corners reverses the triangle, so each of its three edges now runs the same way
    // as in the neighbouring triangle.
    std::swap(flipped[5][1], flipped[5][2]);
    EXPECT_FALSE(is_closed_oriented_surface(flipped));
    auto open = corners;
    // Removing a triangle leaves three edges without their opposite; the doubled one further down
    // makes three edges run twice the same way.
    open.pop_back();
    EXPECT_FALSE(is_closed_oriented_surface(open));
    auto doubled = corners;
    doubled.push_back(corners[0]);
    EXPECT_FALSE(is_closed_oriented_surface(doubled));
}

// A guest outside every vertex of a closed surface is outside without its
// solid angles; a surface with a face turned the wrong way is summed in full.
TEST(Occupancy, GuestsBeyondEveryVertexAreDecidedAsByTheFullSum) {
    const Cage cage = dodecahedron_around({1.5, 1.5, 1.5});
    const auto triangles = triangulate_cage(cage.rings, cage.faces, cage.unwrapped, cage.center);
    // Even the nearest step, 0.45, lies beyond the corners at 0.392. It is still within the radius
    // of 0.5, which must not matter in polyhedron mode.
    for (const double step : {0.45, 0.6, 1.2, 5.0}) {
        const Point guest = along(cage, step);
        double total = 0.0;
        for (const Triangle& t : triangles) total += solid_angle(t, guest);
        EXPECT_LE(std::abs(total), 1e-9) << step;
        EXPECT_EQ(guests_in(cage, "polyhedron", 0.5, {guest}, std::nullopt).empty(), std::abs(total) <= 2 * kPi);
    }
}

}  // namespace
}  // namespace zel_cpp
