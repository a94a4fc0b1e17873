/*
 * Checks how unwrap_topology turns stored water coordinates, possibly split across a periodic
 * boundary, into one connected set of positions, and how ring_center and average_points reduce
 * such a set to a mean. The tests build a frame with frame_of, pass node ids and edges, and
 * compare the placed points or the failure. The expected values share one model: the smallest node
 * id keeps its stored position, and other waters are placed by walking the edges and adding each
 * bond's reduced displacement. Because placement depends on that walk, several cases fix its order
 * as well as its result.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cage_analysis/unwrap.hpp"
#include "polyhedra.hpp"

namespace zel_cpp {
namespace {

using testing_polyhedra::ring_from_cycle;

constexpr double kPi = std::numbers::pi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Without a box argument frame.box keeps its default state, which the tests use for a frame with
// no periodicity. With one, the three numbers are the box lengths along x, y and z.
FrameRecord frame_of(std::vector<Point> positions, std::optional<std::array<double, 3>> box = std::nullopt) {
    FrameRecord frame;
    frame.positions = std::move(positions);
    if (box) frame.box = make_periodic_box(*box);
    return frame;
}

// Exception has to be named by the caller, while Call is deduced. The catch also accepts types
// derived from Exception; an unrelated type passes through and GoogleTest reports it as a failure
// of the test.
template <class Exception, class Call>
void expect_failure(Call call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "expected an exception with message: " << message;
    } catch (const Exception& error) {
        EXPECT_EQ(std::string(error.what()), message);
    }
}

void expect_point(const Point& actual, const Point& expected, double tolerance = 1e-12) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(actual[k], expected[k], tolerance) << "component " << k;
}

// One bond from water 0 at the origin to water 1 at `offset`: the unwrapped
// water 1 shows the reduced displacement.
struct BondCase {
    std::string name;
    // An empty optional means no box at all, which is a separate case from a box with an unusable
    // length on one axis.
    std::optional<std::array<double, 3>> box;
    Point offset;
    Point expected;
    // GoogleTest finds this through argument-dependent lookup and prints the case name in failure
    // output.
    friend void PrintTo(const BondCase& c, std::ostream* os) { *os << c.name; }
};

class BondStep : public ::testing::TestWithParam<BondCase> {};

TEST_P(BondStep, ReducesTheBondByTheMinimumImageOnPeriodicAxesOnly) {
    const BondCase& c = GetParam();
    const FrameRecord frame = frame_of({{0.0, 0.0, 0.0}, c.offset}, c.box);
    // The node list is given as {1, 0} so that water 0 has to be chosen as the start by its id,
    // not by its place in the list.
    const UnwrappedPositions unwrapped = unwrap_topology(frame, {1, 0}, {{0, 1}});
    ASSERT_EQ(unwrapped.ids, (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(unwrapped.at(0), (Point{0.0, 0.0, 0.0}));
    EXPECT_EQ(unwrapped.at(1), c.expected);  // exact: one subtraction of a whole box length
}

// With length 2, 1.5 becomes 1.5 - 2 = -0.5, while z stays 7.0 when its length is zero, NaN,
// infinite or negative. The half-box cases fix how ties round: 1.0 / 2 = 0.5 goes to 0, so both
// signs stay, but 3.0 / 2 = 1.5 goes to 2, giving 3 - 4 = -1. That is rounding half to even;
// rounding halves away from zero would flip the half-box cases. Likewise -8.5 / 2 = -4.25 goes to
// -4 and leaves -0.5.
INSTANTIATE_TEST_SUITE_P(
    Boxes, BondStep,
    ::testing::Values(BondCase{"no_box", std::nullopt, {1.5, -1.5, 7.0}, {1.5, -1.5, 7.0}},
                      BondCase{"z_length_zero", std::array<double, 3>{2, 2, 0}, {1.5, -1.5, 7.0}, {-0.5, 0.5, 7.0}},
                      BondCase{"z_length_nan", std::array<double, 3>{2, 2, kNaN}, {1.5, -1.5, 7.0}, {-0.5, 0.5, 7.0}},
                      BondCase{"z_length_inf", std::array<double, 3>{2, 2, kInf}, {1.5, -1.5, 7.0}, {-0.5, 0.5, 7.0}},
                      BondCase{"z_length_negative", std::array<double, 3>{2, 2, -3}, {1.5, -1.5, 7.0}, {-0.5, 0.5, 7.0}},
                      BondCase{"plus_half_box_stays", std::array<double, 3>{2, 2, 2}, {1.0, 0.0, 0.0}, {1.0, 0.0, 0.0}},
                      BondCase{"minus_half_box_stays", std::array<double, 3>{2, 2, 2}, {-1.0, 0.0, 0.0}, {-1.0, 0.0, 0.0}},
                      BondCase{"one_and_a_half_boxes", std::array<double, 3>{2, 2, 2}, {3.0, 0.0, 0.0}, {-1.0, 0.0, 0.0}},
                      BondCase{"several_boxes", std::array<double, 3>{2, 2, 2}, {0.0, -8.5, 4.25}, {0.0, -0.5, 0.25}}),
    [](const auto& test_case) { return test_case.param.name; });

// A regular hexagon of edge 0.28 nm centred at x = 0.02 in a 3 nm box, each
// water wrapped into the box. Water 0 (the leftmost) is stored at x = 2.74.
FrameRecord straddling_hexagon() {
    std::vector<Point> positions;
    for (int k = 0; k < 6; ++k) {
        const double angle = kPi + k * kPi / 3.0;
        double x = 0.02 + 0.28 * std::cos(angle);
        // Only x can leave the box, since y stays within 1.5 ± 0.28. Waters 1 and 5 land at 0.02 -
        // 0.14 = -0.12 and are stored at 2.88, while 2, 3 and 4 stay near zero.
        if (x < 0.0) x += 3.0;
        positions.push_back({x, 1.5 + 0.28 * std::sin(angle), 1.5});
    }
    return frame_of(positions, std::array<double, 3>{3.0, 3.0, 3.0});
}

TEST(Unwrap, RingAcrossTheBoundaryStaysCompactAndItsCentreIsNotWrapped) {
    const FrameRecord frame = straddling_hexagon();
    const RingRecord ring = ring_from_cycle({0, 1, 2, 3, 4, 5});
    const UnwrappedPositions unwrapped = unwrap_topology(frame, ring.nodes, ring.edges);
    ASSERT_EQ(unwrapped.size(), 6U);
    EXPECT_EQ(unwrapped.at(0), frame.positions[0]);
    for (int k = 0; k < 6; ++k) {
        const Point& a = unwrapped.at(k);
        const Point& b = unwrapped.at((k + 1) % 6);
        // In a regular hexagon the edge equals the radius, so 0.28 holds for every pair, including
        // the closing one from 5 to 0.
        EXPECT_NEAR(std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]), 0.28, 1e-12);
    }
    // Water 0 anchors the ring at 2.74, so the centre is 2.74 + 0.28 = 3.02, past the box length
    // of 3. Wrapping the mean would give 0.02.
    expect_point(ring_center(frame, ring), {3.02, 1.5, 1.5});
}

TEST(Unwrap, RingCentreIsTheMeanOfTheUnwrappedWatersInRingOrder) {
    // Rings small and large (the large one beyond any fixed scratch size),
    // straddling the boundary, with a ring order that is not ascending.
    for (const int size : {5, 6, 40}) {
        std::vector<Point> positions;
        std::vector<std::int32_t> cycle;
        for (int k = 0; k < size; ++k) {
            const double angle = 2.0 * kPi * k / size;
            // The x radius grows with size, so neighbours are at most about 0.2 apart in x, well
            // under half the box, even when the ring of 40 spans more than half of it. The
            // argument of fmod stays positive, which keeps the result in [0, 3).
            positions.push_back({std::fmod(3.0 + 0.1 * size * std::cos(angle) / kPi, 3.0), 0.3 * std::sin(angle), 1.0});
        }
        // The modulo maps k = 0 to water 0; a ring of 5 becomes 0, 4, 3, 2, 1.
        for (int k = 0; k < size; ++k) cycle.push_back((size - k) % size);
        const FrameRecord frame = frame_of(positions, std::array<double, 3>{3.0, 3.0, 0.0});
        const RingRecord ring = ring_from_cycle(cycle);
        const UnwrappedPositions unwrapped = unwrap_topology(frame, ring.nodes, ring.edges);
        std::vector<Point> members;
        for (const std::int32_t id : ring.nodes) members.push_back(unwrapped.at(id));
        // The comparison is exact, and floating-point sums depend on order, so members must be
        // collected in the order of ring.nodes.
        EXPECT_EQ(ring_center(frame, ring), average_points(members)) << "ring of " << size;
    }
}

TEST(Unwrap, WaterReachedAlongSeveralPathsIsPlacedWhenFirstDiscovered) {
    // Box 1 nm, bonds longer than half the box, so the path decides.
    // Triangle 0-1-2: water 2 is a neighbour of 0, so it is placed from 0
    // (0.8 reduces to -0.2), not through 1 (0.4 + 0.4 = 0.8).
    const FrameRecord triangle = frame_of({{0, 0, 0}, {0.4, 0, 0}, {0.8, 0, 0}}, std::array<double, 3>{1, 1, 1});
    const UnwrappedPositions a = unwrap_topology(triangle, {0, 1, 2}, {{0, 1}, {1, 2}, {0, 2}});
    EXPECT_DOUBLE_EQ(a.at(2)[0], -0.2);

    // Square 0-1-3-2: after 0 places 1 and 2, the last pushed (2) is expanded
    // first and places 3 from 2 (0.1 + 0.65 - 1 = -0.25); from 1 it would be 0.75.
    const FrameRecord square =
        frame_of({{0, 0, 0}, {0.3, 0, 0}, {0.1, 0, 0}, {0.75, 0, 0}}, std::array<double, 3>{1, 1, 1});
    // Expanding in first-in, first-out order would reach 3 from 1 and give 0.75, so this check
    // fixes the last-in, first-out order.
    const UnwrappedPositions b = unwrap_topology(square, {3, 2, 1, 0}, {{1, 3}, {0, 1}, {2, 3}, {0, 2}});
    EXPECT_DOUBLE_EQ(b.at(3)[0], -0.25);
}

TEST(Unwrap, NodeListOrderAndRepeatsDoNotMatter) {
    const FrameRecord frame = straddling_hexagon();
    const RingRecord ring = ring_from_cycle({0, 1, 2, 3, 4, 5});
    const UnwrappedPositions sorted = unwrap_topology(frame, {0, 1, 2, 3, 4, 5}, ring.edges);
    // Ids 4 and 0 appear twice. Counting the eight entries instead of the six distinct ids would
    // make the ring look disconnected.
    const UnwrappedPositions shuffled = unwrap_topology(frame, {4, 0, 5, 4, 2, 1, 3, 0}, ring.edges);
    EXPECT_EQ(shuffled.ids, sorted.ids);
    EXPECT_EQ(shuffled.points, sorted.points);
}

TEST(Unwrap, SmallestNodeKeepsItsStoredPositionEvenOutsideTheBox) {
    const FrameRecord frame = frame_of({{0, 0, 0}, {5.5, -7.0, 1.0}}, std::array<double, 3>{2, 2, 2});
    // A lone node has no bond to reduce, so 5.5 stays as stored although the box length is 2.
    const UnwrappedPositions unwrapped = unwrap_topology(frame, {1}, {});
    ASSERT_EQ(unwrapped.ids, (std::vector<std::int32_t>{1}));
    EXPECT_EQ(unwrapped.at(1), (Point{5.5, -7.0, 1.0}));
}

TEST(Unwrap, EmptyNodeListGivesNothing) {
    const FrameRecord frame = frame_of({{0, 0, 0}});
    // The edge names an existing water, yet with no nodes there is no start, and the result is
    // empty instead of an error.
    EXPECT_TRUE(unwrap_topology(frame, {}, {{0, 0}}).empty());
}

TEST(Unwrap, UnreachableNodeIsADisconnectedObject) {
    const FrameRecord frame = frame_of({{0, 0, 0}, {0.1, 0, 0}, {0.2, 0, 0}});
    expect_failure<std::runtime_error>([&] { unwrap_topology(frame, {0, 1}, {}); },
                                       "cannot unwrap a disconnected topology object");
    // Here the start itself, water 0, has no edge, so one placed water stands against three nodes.
    expect_failure<std::runtime_error>([&] { unwrap_topology(frame, {0, 1, 2}, {{1, 2}}); },
                                       "cannot unwrap a disconnected topology object");
}

TEST(Unwrap, EdgeEndpointsOutsideTheNodeListAreTraversedAndCounted) {
    const FrameRecord frame = frame_of({{0, 0, 0}, {0.1, 0, 0}, {0.2, 0, 0}, {0.3, 0, 0}});
    // 0 and 2 are joined only through 1, which is not a node: 1 is placed as
    // well, so three entries stand against two nodes.
    expect_failure<std::runtime_error>([&] { unwrap_topology(frame, {0, 2}, {{0, 1}, {1, 2}}); },
                                       "cannot unwrap a disconnected topology object");
    // The reached outsider 3 makes up for the unreachable node 2 in the count.
    const UnwrappedPositions unwrapped = unwrap_topology(frame, {0, 1, 2}, {{0, 1}, {1, 3}});
    EXPECT_EQ(unwrapped.ids, (std::vector<std::int32_t>{0, 1, 3}));
    // An id that was never placed throws on lookup, so a successful unwrap alone does not
    // guarantee an entry for each requested node.
    expect_failure<std::out_of_range>([&] { (void)unwrapped.at(2); }, "map::at");
}

TEST(Unwrap, IdentifierOutsideThePositionsFailsCleanly) {
    const FrameRecord frame = frame_of({{0, 0, 0}, {0.1, 0, 0}});
    EXPECT_THROW(unwrap_topology(frame, {0, 1}, {{0, 1}, {1, 9}}), std::out_of_range);
    // The negative id is the smallest and therefore the start, so it must be rejected before it is
    // used as an index.
    EXPECT_THROW(unwrap_topology(frame, {-4, 0}, {{-4, 0}}), std::out_of_range);
    EXPECT_THROW(ring_center(frame, ring_from_cycle({0, 1, 7})), std::out_of_range);
}

TEST(Unwrap, NonFiniteCoordinatesPropagateWithoutFailing) {
    const FrameRecord frame = frame_of({{0, 0, 0}, {kNaN, 0.1, kInf}, {0.2, 0.2, 0}}, std::array<double, 3>{1, 1, 1});
    const Point center = ring_center(frame, ring_from_cycle({0, 1, 2}));
    EXPECT_TRUE(std::isnan(center[0]));
    // The infinite z ends as NaN, not infinity, because reducing it subtracts an infinite number
    // of box lengths. The y component is finite and is not checked.
    EXPECT_TRUE(std::isnan(center[2]));
}

TEST(Unwrap, AveragingNothingFails) {
    expect_failure<std::invalid_argument>([] { average_points({}); }, "cannot average an empty coordinate list");
    const FrameRecord frame = frame_of({{0, 0, 0}});
    // A default ring has no nodes, so the unwrap step succeeds with nothing and the error comes
    // from the averaging.
    expect_failure<std::invalid_argument>([&] { ring_center(frame, RingRecord{}); },
                                          "cannot average an empty coordinate list");
    const std::vector<Point> points{{1, 2, 3}, {3, 2, 1}, {2, 5, -1}};
    EXPECT_EQ(average_points(points), (Point{2.0, 3.0, 1.0}));
}

}  // namespace
}  // namespace zel_cpp
