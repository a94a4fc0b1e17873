/*
 * Tests graph building between waters in three bond modes (oxygen distance, hydrogen bond and
 * listed pairs) together with the cell grid that proposes close pairs. The main method is
 * comparison: random or hand-picked frames go through build_graph, and the edges must equal those
 * of a plain loop over all pairs. The grid is also checked by itself, since it has to offer each
 * close pair exactly once in both of its traversals. Edges are written as (smaller, larger) oxygen
 * atom index and sorted, which lets whole vectors be compared. Other cases cover huge, non-finite
 * and boundary coordinates, where cell arithmetic is most fragile.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/point_math.hpp"
#include "core/records.hpp"
#include "graph/cell_grid.hpp"
#include "graph/graph.hpp"

namespace zel_cpp {
namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_value = std::numeric_limits<double>::infinity();

// One water per point, oxygen atom index 2k + 1 so that identifiers differ
// from water positions; no hydrogens.
FrameRecord oxygen_frame(const std::vector<Point>& oxygens, std::optional<std::array<double, 3>> box) {
    FrameRecord frame;
    for (std::size_t k = 0; k < oxygens.size(); ++k) {
        // A filler atom at the origin before each oxygen. Water 0 gets atom 1 and water 1 gets
        // atom 3, so code that mistakes a water position for an atom index reads a wrong point or
        // names a wrong edge.
        frame.positions.push_back({0.0, 0.0, 0.0});
        frame.positions.push_back(oxygens[k]);
        frame.waters.push_back({static_cast<std::int32_t>(2 * k + 1), {}});
    }
    if (box) frame.box = make_periodic_box(*box);
    return frame;
}

// Every pair whose minimum-image distance passes the graph's test, by brute force.
std::vector<IndexPair> all_pairs_within(const FrameRecord& frame, double cutoff) {
    std::vector<IndexPair> edges;
    for (std::size_t i = 0; i < frame.waters.size(); ++i) {
        for (std::size_t j = i + 1; j < frame.waters.size(); ++j) {
            const Point& a = frame.positions[frame.waters[i].oxygen];
            const Point& b = frame.positions[frame.waters[j].oxygen];
            const Point d = minimum_image({b[0] - a[0], b[1] - a[1], b[2] - a[2]}, frame.box);
            const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            // A NaN distance fails this comparison, so a water with a NaN coordinate gets no
            // expected edge.
            if (r <= cutoff) {
                const std::int32_t x = frame.waters[i].oxygen;
                const std::int32_t y = frame.waters[j].oxygen;
                edges.emplace_back(std::min(x, y), std::max(x, y));
            }
        }
    }
    // The loop runs in water order, which need not be identifier order; sorting gives the order
    // expected of graph.edges.
    std::sort(edges.begin(), edges.end());
    return edges;
}

// The pairs the graph's cell grid offers for the distance test, (i, j) with
// i < j positions in frame.waters.
std::vector<IndexPair> grid_pairs(const FrameRecord& frame, double cutoff) {
    std::vector<IndexPair> pairs;
    CellGrid(frame, cutoff).for_each_pair([&pairs](std::int32_t i, std::int32_t j) { pairs.emplace_back(i, j); });
    return pairs;
}

GraphRecord oo_graph(const FrameRecord& frame, double cutoff) {
    AnalysisOptions options;
    options.bond_mode = "oo";
    options.oo_cutoff_nm = cutoff;
    return build_graph(frame, options);
}

// The adjacency rows must hold exactly the edges, both ways, ascending.
void expect_adjacency_matches(const FrameRecord& frame, const GraphRecord& graph) {
    // A node is the rank of an oxygen index in ascending order. ids maps a node to its oxygen,
    // water_of maps it to the place in frame.waters, and offsets has one entry more than there are
    // nodes because it delimits the rows.
    const WaterAdjacency& adjacency = graph.adjacency;
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_EQ(adjacency.size(), frame.waters.size());
    ASSERT_EQ(adjacency.offsets.size(), adjacency.size() + 1);
    ASSERT_TRUE(std::is_sorted(adjacency.ids.begin(), adjacency.ids.end()));
    std::vector<IndexPair> from_rows;
    for (std::size_t node = 0; node < adjacency.size(); ++node) {
        EXPECT_EQ(frame.waters[adjacency.water_of[node]].oxygen, adjacency.ids[node]);
        const auto row = adjacency.neighbors_of(node);
        EXPECT_TRUE(std::is_sorted(row.begin(), row.end()));
        for (const std::int32_t other : row) {
            EXPECT_TRUE(adjacency.bonded(other, static_cast<std::int32_t>(node)));
            // Each bond sits in two rows, so it is taken only from the row of its smaller node. As
            // nodes, ids and rows all ascend, from_rows is already in the order of graph.edges and
            // needs no sort.
            if (static_cast<std::size_t>(other) > node) {
                from_rows.emplace_back(adjacency.ids[node], adjacency.ids[other]);
            }
        }
    }
    EXPECT_EQ(from_rows, graph.edges);
}

// Input for a random frame. The extent is not read when on_lattice is set, which is why the
// lattice cases leave it empty.
struct RandomFrameCase {
    std::string name;
    std::optional<std::array<double, 3>> box;
    std::array<double, 3> extent;  // oxygens drawn in [-extent, 2 extent) per axis
    double cutoff;
    int waters;
    bool on_lattice;  // coordinates on multiples of the cutoff, nudged by an ulp
};

void PrintTo(const RandomFrameCase& value, std::ostream* out) { *out << value.name; }

class CandidateGridMatchesBruteForce : public ::testing::TestWithParam<RandomFrameCase> {};

TEST_P(CandidateGridMatchesBruteForce, SameEdgesAndEveryClosePairIsACandidate) {
    const RandomFrameCase& param = GetParam();
    // The fixed seed makes a failure repeatable with the same standard library. The generator
    // lives outside the loop, so the four rounds see different frames.
    std::mt19937_64 random(12345);
    std::uniform_real_distribution<double> unit(-1.0, 2.0);
    // With the box of 2.25 and a cutoff of 0.25 the box is 9 steps long, so steps -12 to 24 run
    // from -3.0 to 6.0 and reach beyond the box on both sides.
    std::uniform_int_distribution<int> step(-12, 24);
    std::uniform_int_distribution<int> nudge(-1, 1);
    for (int round = 0; round < 4; ++round) {
        std::vector<Point> oxygens;
        for (int k = 0; k < param.waters; ++k) {
            Point p{};
            for (int axis = 0; axis < 3; ++axis) {
                if (param.on_lattice) {
                    double value = step(random) * param.cutoff;
                    const int direction = nudge(random);
                    // Moves the value by one representable step up or down, to just beside a cell
                    // boundary. Zero has to be left out, because 0 * infinity is NaN and nextafter
                    // would then return NaN.
                    if (direction != 0) value = std::nextafter(value, direction * inf_value);
                    p[axis] = value;
                } else {
                    p[axis] = unit(random) * param.extent[axis];
                }
            }
            oxygens.push_back(p);
        }
        const FrameRecord frame = oxygen_frame(oxygens, param.box);
        const std::vector<IndexPair> expected = all_pairs_within(frame, param.cutoff);

        const GraphRecord graph = oo_graph(frame, param.cutoff);
        EXPECT_EQ(graph.edges, expected);
        expect_adjacency_matches(frame, graph);

        std::vector<IndexPair> candidates = grid_pairs(frame, param.cutoff);
        // With i < j enforced, a pair offered twice appears as two equal entries, which the sort
        // brings together for adjacent_find.
        for (const auto& [i, j] : candidates) ASSERT_LT(i, j);
        std::sort(candidates.begin(), candidates.end());
        EXPECT_EQ(std::adjacent_find(candidates.begin(), candidates.end()), candidates.end());
        std::set<IndexPair> candidate_ids;
        for (const auto& [i, j] : candidates) {
            // Oxygen indices grow with water position in these frames, so i < j already gives the
            // (smaller, larger) form used for edges.
            candidate_ids.insert({frame.waters[i].oxygen, frame.waters[j].oxygen});
        }
        // The check goes one way only: the grid may offer pairs that are too far apart, as the
        // distance test removes them, but a close pair it misses is lost for good.
        for (const IndexPair& edge : expected) EXPECT_TRUE(candidate_ids.count(edge)) << edge.first << "-" << edge.second;

        // The unordered search by runs of cells offers the same pairs, each once.
        const CellGrid grid(frame, param.cutoff);
        // The run traversal speaks in slots, the grid's own ordering of waters, and this table
        // turns a slot back into a position in frame.waters.
        const std::vector<std::int32_t>& slots = grid.slot_waters();
        std::vector<IndexPair> by_runs;
        // Slot order says nothing about water order, so each pair is put into (smaller, larger)
        // form before comparison.
        const auto add = [&](std::int32_t a, std::int32_t b) {
            by_runs.emplace_back(std::min(slots[a], slots[b]), std::max(slots[a], slots[b]));
        };
        // The first callback gets one half-open slot range whose members pair among themselves;
        // the second gets two ranges to be paired crosswise. Together they must cover the same
        // pairs as for_each_pair.
        grid.for_each_run_from(
            0, grid.occupied_cells(),
            [&](std::int32_t first, std::int32_t last) {
                for (std::int32_t a = first; a < last; ++a) {
                    for (std::int32_t b = a + 1; b < last; ++b) add(a, b);
                }
            },
            [&](std::int32_t first, std::int32_t last, std::int32_t other_first, std::int32_t other_last) {
                for (std::int32_t a = first; a < last; ++a) {
                    for (std::int32_t b = other_first; b < other_last; ++b) add(a, b);
                }
            });
        std::sort(by_runs.begin(), by_runs.end());
        // Comparing sorted vectors, not sets, also catches a pair that the runs deliver twice.
        EXPECT_EQ(by_runs, candidates);
    }
}

// The small boxes strain the search around the wrap. In a box of 0.5 with a cutoff of 0.35, waters
// 0.2 apart one way are 0.3 apart the other way, both within reach, yet the pair may be offered
// only once. For NaN and infinite box lengths the expected edges come from minimum_image with the
// same box, so the graph has to agree with that function.
INSTANTIATE_TEST_SUITE_P(
    Frames, CandidateGridMatchesBruteForce,
    ::testing::Values(
        RandomFrameCase{"Periodic", std::array<double, 3>{3.0, 3.0, 3.0}, {3.0, 3.0, 3.0}, 0.35, 400, false},
        RandomFrameCase{"PeriodicOnCellBoundaries", std::array<double, 3>{2.25, 2.25, 2.25}, {}, 0.25, 400, true},
        RandomFrameCase{"PartlyPeriodic", std::array<double, 3>{3.0, 0.0, 2.6}, {3.0, 2.0, 2.6}, 0.35, 400, false},
        RandomFrameCase{"NaNAndInfiniteLengths", std::array<double, 3>{nan_value, 2.5, inf_value}, {1.5, 2.5, 1.5},
                        0.35, 300, false},
        RandomFrameCase{"NoBox", std::nullopt, {2.0, 2.0, 2.0}, 0.35, 400, false},
        RandomFrameCase{"NoBoxOnLattice", std::nullopt, {}, 0.3, 400, true},
        RandomFrameCase{"BoxBelowTwoCutoffs", std::array<double, 3>{0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, 0.35, 60, false},
        RandomFrameCase{"OneThinAxis", std::array<double, 3>{0.6, 3.0, 3.0}, {0.6, 3.0, 3.0}, 0.35, 300, false},
        RandomFrameCase{"ThreeCellsPerAxis", std::array<double, 3>{1.2, 1.2, 1.2}, {1.2, 1.2, 1.2}, 0.35, 200,
                        false}),
    [](const ::testing::TestParamInfo<RandomFrameCase>& case_info) { return case_info.param.name; });

struct PairCase {
    std::string name;
    std::optional<std::array<double, 3>> box;
    Point a;
    Point b;
    double cutoff;
    bool bonded;
};

void PrintTo(const PairCase& value, std::ostream* out) { *out << value.name; }

class CloseOxygenPair : public ::testing::TestWithParam<PairCase> {};

TEST_P(CloseOxygenPair, BondedExactlyWhenWithinTheCutoff) {
    const PairCase& param = GetParam();
    // The third water, at the origin, gives the grid something besides the tested pair. The pair
    // itself has oxygen indices 1 and 3.
    const FrameRecord frame = oxygen_frame({param.a, param.b, {0.0, 0.0, 0.0}}, param.box);
    const GraphRecord graph = oo_graph(frame, param.cutoff);
    const bool bonded = std::find(graph.edges.begin(), graph.edges.end(), IndexPair{1, 3}) != graph.edges.end();
    EXPECT_EQ(bonded, param.bonded);
    // Compares the whole edge list too, so a false bond to the third water would not go unnoticed.
    EXPECT_EQ(graph.edges, all_pairs_within(frame, param.cutoff));
}

// In OutsideTheBoxAndAtItsEdge the first point wraps to (0, 2.9, 1.5), 0.1 from the second.
// WideSpreadWithoutBox spans 2e15 / 1e-6 = 2e21 cutoffs, more than a 64-bit integer can count. In
// OppositeExtremesWithoutBox the difference overflows to infinity, which must read as not bonded.
INSTANTIATE_TEST_SUITE_P(
    Pairs, CloseOxygenPair,
    ::testing::Values(
        // Rounding the cell index of these would put them two cells apart.
        PairCase{"RoundedCellIndex", std::array<double, 3>{2.25, 2.25, 2.25}, {1.7499999999999998, 1.0, 1.0},
                 {1.9999999999999998, 1.0, 1.0}, 0.25, true},
        PairCase{"RoundedCellIndexWithoutBox", std::nullopt, {1.7499999999999998, 1.0, 1.0},
                 {1.9999999999999998, 1.0, 1.0}, 0.25, true},
        PairCase{"AcrossThePeriodicWrap", std::array<double, 3>{3.0, 3.0, 3.0}, {0.05, 1.0, 1.0},
                 {2.95, 1.0, 1.0}, 0.35, true},
        PairCase{"OutsideTheBoxAndAtItsEdge", std::array<double, 3>{3.0, 3.0, 3.0}, {3.0, -6.1, 7.5},
                 {0.1, 2.9, 1.5}, 0.35, true},
        PairCase{"HugeBoxTinyCutoff", std::array<double, 3>{1e9, 1e9, 1e9}, {5.0, 5.0, 5.0},
                 {5.0 + 1e-7, 5.0, 5.0}, 1e-6, true},
        PairCase{"HugeBoxTinyCutoffApart", std::array<double, 3>{1e9, 1e9, 1e9}, {5.0, 5.0, 5.0},
                 {5.0 + 3e-6, 5.0, 5.0}, 1e-6, false},
        PairCase{"HugeBoxTinyCutoffAcrossTheWrap", std::array<double, 3>{1e9, 1e9, 1e9}, {1e-7, 5.0, 5.0},
                 {1e9 - 1e-7, 5.0, 5.0}, 1e-6, true},
        PairCase{"HugeCoordinatesInASmallBox", std::array<double, 3>{3.0, 3.0, 3.0}, {1e12, 1e15, -3e13},
                 {1e12 + 0.2, 1e15, -3e13}, 0.35, true},
        PairCase{"ExtremeCoordinatesInASmallBox", std::array<double, 3>{2.25, 2.25, 2.25}, {1e300, -1e300, 7e200},
                 {1e300, -1e300, 7e200}, 0.35, true},
        PairCase{"WideSpreadWithoutBox", std::nullopt, {1e15, 0.0, 0.0}, {-1e15, 1e-3, 0.0}, 1e-6, false},
        PairCase{"OppositeExtremesWithoutBox", std::nullopt, {1.7e308, 0.0, 0.0}, {-1.7e308, 0.0, 0.0}, 0.35,
                 false}),
    [](const ::testing::TestParamInfo<PairCase>& case_info) { return case_info.param.name; });

TEST(CellGridClamping, ManyWatersInAHugeBoxMatchBruteForce) {
    // Box over cutoff far beyond the 32-bit range, in both periodic and open frames.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> near(0.0, 4e-6);
    std::vector<Point> oxygens;
    // The waters fill a cube four cutoffs wide, so there are pairs on both sides of the limit.
    // Near 1e8 doubles are about 1.5e-8 apart, still fine enough against a cutoff of 1e-6.
    for (int k = 0; k < 200; ++k) oxygens.push_back({near(random), near(random), 1e8 + near(random)});
    for (const auto& box : {std::optional<std::array<double, 3>>{{1e12, 1e12, 1e12}},
                            std::optional<std::array<double, 3>>{}}) {
        const FrameRecord frame = oxygen_frame(oxygens, box);
        EXPECT_EQ(oo_graph(frame, 1e-6).edges, all_pairs_within(frame, 1e-6));
    }
}

struct NonFiniteCase {
    std::string name;
    std::optional<std::array<double, 3>> box;
    Point broken;
};

void PrintTo(const NonFiniteCase& value, std::ostream* out) { *out << value.name; }

class NonFiniteOxygen : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(NonFiniteOxygen, IsNeverBonded) {
    const NonFiniteCase& param = GetParam();
    // Waters 0 and 1 are close; water 2 is broken and sits among them.
    FrameRecord frame = oxygen_frame({{1.0, 1.0, 1.0}, {1.2, 1.0, 1.0}, param.broken, {1.1, 1.0, 1.0}}, param.box);
    for (const std::string mode : {"oo", "hbond"}) {
        AnalysisOptions options;
        options.bond_mode = mode;
        if (mode == "hbond") {
            // Every water gets a hydrogen pointing along +x, one pointing along -x.
            for (WaterRecord& water : frame.waters) {
                // Copied, not referenced: the push_back calls below may reallocate positions and
                // would leave a reference dangling.
                const Point o = frame.positions[water.oxygen];
                water.hydrogens.clear();
                // The oxygens lie on a line along x, so each water has a hydrogen pointing
                // straight at the others, and the angle test cannot be what removes a bond.
                for (const double dx : {0.1, -0.1}) {
                    water.hydrogens.push_back(static_cast<std::int32_t>(frame.positions.size()));
                    frame.positions.push_back({o[0] + dx, o[1], o[2]});
                }
            }
        }
        const GraphRecord graph = build_graph(frame, options);
        EXPECT_EQ(graph.edges, (std::vector<IndexPair>{{1, 3}, {1, 7}, {3, 7}})) << mode;
        // Node 2 is oxygen 5, the broken water. It keeps its place in the adjacency, with an empty
        // row.
        EXPECT_TRUE(graph.adjacency.neighbors_of(2).empty()) << mode;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Coordinates, NonFiniteOxygen,
    ::testing::Values(NonFiniteCase{"NaNPeriodic", std::array<double, 3>{3.0, 3.0, 3.0}, {nan_value, 1.0, 1.0}},
                      NonFiniteCase{"NaNNoBox", std::nullopt, {1.0, nan_value, 1.0}},
                      NonFiniteCase{"InfinitePeriodic", std::array<double, 3>{3.0, 3.0, 3.0}, {1.0, 1.0, inf_value}},
                      NonFiniteCase{"NegativeInfiniteNoBox", std::nullopt, {-inf_value, 1.0, 1.0}},
                      NonFiniteCase{"AllNaN", std::array<double, 3>{3.0, 0.0, 3.0},
                                    {nan_value, nan_value, nan_value}}),
    [](const ::testing::TestParamInfo<NonFiniteCase>& case_info) { return case_info.param.name; });

// Without a single finite oxygen there is no extent to lay cells over. The grid itself must offer
// nothing here, a stricter demand than the distance test rejecting what it offers.
TEST(NonFiniteOxygen, OnlyBrokenWatersGiveNoEdgesAndNoCandidates) {
    const FrameRecord frame =
        oxygen_frame({{nan_value, 0.0, 0.0}, {inf_value, 0.0, 0.0}, {nan_value, 0.0, 0.0}}, std::nullopt);
    EXPECT_TRUE(oo_graph(frame, 0.35).edges.empty());
    EXPECT_TRUE(grid_pairs(frame, 0.35).empty());
}

TEST(GridPairs, FewerThanTwoWatersGiveNone) {
    EXPECT_TRUE(grid_pairs(oxygen_frame({}, std::nullopt), 0.35).empty());
    EXPECT_TRUE(grid_pairs(oxygen_frame({{0.0, 0.0, 0.0}}, std::array<double, 3>{1.0, 1.0, 1.0}), 0.35)
                    .empty());
}

// The waters are listed as oxygens 3, 1, 0, so the sorted ids {0, 1, 3} lead back to water
// positions {2, 1, 0}. Oxygens 0 and 3 are 0.2 apart and bond, while node 1 is far away and has an
// empty row.
TEST(GraphAdjacency, IsolatedWatersAreNodesAndIdentifiersAscend) {
    // Waters listed out of identifier order, one isolated.
    FrameRecord frame;
    frame.positions = {{0.0, 0.0, 0.0}, {5.0, 5.0, 5.0}, {0.0, 0.0, 0.0}, {0.2, 0.0, 0.0}, {0.0, 0.0, 0.0}};
    frame.waters = {{3, {}}, {1, {}}, {0, {}}};
    const GraphRecord graph = oo_graph(frame, 0.35);
    EXPECT_EQ(graph.edges, (std::vector<IndexPair>{{0, 3}}));
    EXPECT_EQ(graph.adjacency.ids, (std::vector<std::int32_t>{0, 1, 3}));
    EXPECT_EQ(graph.adjacency.water_of, (std::vector<std::int32_t>{2, 1, 0}));
    EXPECT_TRUE(graph.adjacency.neighbors_of(1).empty());
    expect_adjacency_matches(frame, graph);
}

TEST(GraphAdjacency, RepeatedExplicitPairsCollapse) {
    FrameRecord frame;
    // All positions are zero, so the edges can come only from the listed pairs.
    frame.positions.resize(8);
    frame.waters = {{6, {}}, {2, {}}, {4, {}}};
    // The three forms of 2-6 become one edge. The pair {1, 0} is dropped because neither atom is a
    // water's oxygen, and {4, 4} because it joins a water to itself.
    frame.pair_edges = {{6, 2}, {2, 6}, {1, 0}, {4, 2}, {6, 2}, {4, 4}};
    AnalysisOptions options;
    options.bond_mode = "pairs";
    const GraphRecord graph = build_graph(frame, options);
    EXPECT_EQ(graph.edges, (std::vector<IndexPair>{{2, 4}, {2, 6}}));
    expect_adjacency_matches(frame, graph);
}


// Hydrogen-bond graphs against every pair put through donates_hbond, with
// waters that list zero to three hydrogens, some sitting on their oxygen.
class HbondGraphMatchesBruteForce : public ::testing::TestWithParam<RandomFrameCase> {};

TEST_P(HbondGraphMatchesBruteForce, SameEdges) {
    const RandomFrameCase& param = GetParam();
    std::mt19937_64 random(2024);
    std::uniform_real_distribution<double> unit(-1.0, 2.0);
    std::uniform_real_distribution<double> bond(-0.1, 0.1);
    std::uniform_int_distribution<int> hydrogens(0, 3);
    // Only the distance is set in the options below, so the expected edges hold as long as the
    // default angle limit is 30 degrees, a cosine of about 0.866.
    const double cosine_limit = std::cos(30.0 * 3.141592653589793 / 180.0);
    for (int round = 0; round < 4; ++round) {
        FrameRecord frame;
        for (int k = 0; k < param.waters; ++k) {
            // Brace lists evaluate from left to right, so the x, y and z draws keep a fixed order;
            // function arguments would not promise that.
            const Point o{unit(random) * param.extent[0], unit(random) * param.extent[1], unit(random) * param.extent[2]};
            // The oxygen's index is the size before its position is appended, so this line has to
            // come before the push_back.
            WaterRecord water{static_cast<std::int32_t>(frame.positions.size()), {}};
            frame.positions.push_back(o);
            const int count = hydrogens(random);
            for (int h = 0; h < count; ++h) {
                water.hydrogens.push_back(static_cast<std::int32_t>(frame.positions.size()));
                // Puts some hydrogens exactly on their oxygen, for example h = 1 of water 10,
                // giving an O-H vector of zero length with no direction for the angle test.
                const bool on_oxygen = (k + h) % 11 == 0;
                frame.positions.push_back(on_oxygen ? o : Point{o[0] + bond(random), o[1] + bond(random), o[2] + bond(random)});
            }
            frame.waters.push_back(water);
        }
        if (param.box) frame.box = make_periodic_box(*param.box);

        std::vector<IndexPair> expected;
        for (std::size_t i = 0; i < frame.waters.size(); ++i) {
            for (std::size_t j = i + 1; j < frame.waters.size(); ++j) {
                const Point d = displacement(frame.positions[frame.waters[i].oxygen],
                                             frame.positions[frame.waters[j].oxygen], frame.box);
                const double r = norm(d);
                if (!(r <= param.cutoff)) continue;
                // Either water may be the donor and one is enough. The vector must point from the
                // donor to the other water, hence the sign change for j.
                if (donates_hbond(frame, frame.waters[i], d, r, cosine_limit) ||
                    donates_hbond(frame, frame.waters[j], {-d[0], -d[1], -d[2]}, r, cosine_limit)) {
                    // Oxygens were appended in water order, so i < j already puts the smaller
                    // index first.
                    expected.emplace_back(frame.waters[i].oxygen, frame.waters[j].oxygen);
                }
            }
        }
        std::sort(expected.begin(), expected.end());

        AnalysisOptions options;
        options.bond_mode = "hbond";
        options.hbond_distance_nm = param.cutoff;
        // The edges must be the same, order included, for one thread and for four, so the way work
        // is divided must not show in the result.
        for (const std::int32_t threads : {1, 4}) {
            options.threads = threads;
            EXPECT_EQ(build_graph(frame, options).edges, expected) << "round " << round << ", threads " << threads;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, HbondGraphMatchesBruteForce,
    ::testing::Values(
        RandomFrameCase{"Periodic", std::array<double, 3>{3.0, 3.0, 3.0}, {3.0, 3.0, 3.0}, 0.35, 500, false},
        RandomFrameCase{"PartlyPeriodic", std::array<double, 3>{3.0, 0.0, 2.6}, {3.0, 2.0, 2.6}, 0.35, 400, false},
        RandomFrameCase{"NoBox", std::nullopt, {2.0, 2.0, 2.0}, 0.35, 400, false},
        RandomFrameCase{"ThreeCellsPerAxis", std::array<double, 3>{1.2, 1.2, 1.2}, {1.2, 1.2, 1.2}, 0.35, 200,
                        false}),
    [](const ::testing::TestParamInfo<RandomFrameCase>& case_info) { return case_info.param.name; });

// A hydrogen index outside the positions is an error of the pair that reaches it.
TEST(HbondGraph, HydrogenOutsidePositionsRaises) {
    FrameRecord frame = oxygen_frame({{1.0, 1.0, 1.0}, {1.2, 1.0, 1.0}}, std::array<double, 3>{3.0, 3.0, 3.0});
    // The index equals the number of positions, the first one out of range. The two oxygens are
    // 0.2 apart, close enough for the pair to reach the hydrogen, and the exception has to make
    // its way out of build_graph.
    frame.waters[0].hydrogens = {static_cast<std::int32_t>(frame.positions.size())};
    AnalysisOptions options;
    options.bond_mode = "hbond";
    EXPECT_THROW(build_graph(frame, options), std::out_of_range);
}

}  // namespace
}  // namespace zel_cpp
