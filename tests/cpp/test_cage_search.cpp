#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cage_analysis/finalize.hpp"
#include "cage_search/cage_search.hpp"
#include "cage_search/boundary_candidates.hpp"
#include "cage_search/complete_search.hpp"
#include "cage_search/edge_masks.hpp"
#include "cage_search/viability.hpp"
#include "audited_viability.hpp"
#include "cage_search/target_set.hpp"
#include "polyhedra.hpp"
#include "rings/rings.hpp"

namespace zel_cpp {
namespace {

using testing_polyhedra::cage_51262_cycles;
using testing_polyhedra::make_dodecahedron;
using testing_polyhedra::rings_from_cycles;
using testing_audit::SearchAudit;

struct TestFrame {
    FrameRecord frame;
    std::vector<RingRecord> rings;
};

std::vector<std::vector<std::int32_t>> offset_cycles(std::vector<std::vector<std::int32_t>> cycles,
                                                     std::int32_t offset) {
    for (auto& cycle : cycles) {
        for (auto& node : cycle) node += offset;
    }
    return cycles;
}

// Positions for identifiers below `count`: a dodecahedron of edge 0.28 nm at
// (1, 1, 1) for 0..19, scattered points elsewhere.
std::vector<Point> positions_for(std::int32_t count) {
    const auto dodecahedron = make_dodecahedron(0.28, {1.0, 1.0, 1.0});
    std::vector<Point> positions(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        positions[i] = i < 20 ? dodecahedron.positions[i]
                              : Point{3.0 + 0.1 * std::sin(i), 3.0 + 0.1 * std::cos(i), 3.0 + 0.01 * i};
    }
    return positions;
}

TestFrame frame_of(const std::vector<std::vector<std::int32_t>>& cycles, std::int32_t count = 300) {
    TestFrame t;
    t.frame.positions = positions_for(count);
    t.rings = rings_from_cycles(cycles);
    return t;
}

std::vector<std::vector<std::int32_t>> dodecahedron_cycles(std::int32_t offset = 0) {
    return offset_cycles(make_dodecahedron(0.28, {1.0, 1.0, 1.0}).pentagons, offset);
}

std::vector<std::vector<std::int32_t>> concat(std::initializer_list<std::vector<std::vector<std::int32_t>>> parts) {
    std::vector<std::vector<std::int32_t>> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Two 5^12 6^2 cages (waters 200.. then 100..) before a dodecahedron (0..19).
TestFrame mixed_frame() {
    return frame_of(concat({offset_cycles(cage_51262_cycles(), 200), offset_cycles(cage_51262_cycles(), 100),
                            dodecahedron_cycles()}));
}

std::vector<std::int32_t> iota(std::int32_t from, std::int32_t to) {
    std::vector<std::int32_t> out;
    for (std::int32_t i = from; i < to; ++i) out.push_back(i);
    return out;
}

std::vector<std::string> ids_of(const std::vector<CageRecord>& cages) {
    std::vector<std::string> ids;
    for (const CageRecord& c : cages) ids.push_back(c.object_id);
    return ids;
}

struct Outcome {
    std::vector<CageRecord> cages;
    std::vector<WarningRecord> warnings;
};

Outcome run(const TestFrame& t, const AnalysisOptions& options) {
    Outcome out;
    out.cages = search_cages(t.frame, options, t.rings, out.warnings);
    return out;
}

Outcome run_audited(const TestFrame& t, const AnalysisOptions& options, SearchAudit& audit) {
    Outcome out;
    out.cages = testing_audit::search_cages_audited(t.frame, options, t.rings, out.warnings, audit);
    return out;
}

std::string describe(const CageRecord& c) {
    std::string text = c.object_id + "|" + c.cage_type + "|" + c.isomer + "|";
    for (const auto r : c.ring_indices) text += std::to_string(r) + ",";
    text += "|";
    for (const auto w : c.waters) text += std::to_string(w) + ",";
    return text;
}

std::vector<std::string> describe(const std::vector<CageRecord>& cages) {
    std::vector<std::string> out;
    for (const CageRecord& c : cages) out.push_back(describe(c));
    return out;
}

const WarningRecord per_seed_warning_1{
    "max_states_per_seed", "max_states_per_seed",
    "Cage search reached max_states_per_seed=1; increase it for exhaustive cage counts."};

// ---------------------------------------------------------------- cages found

TEST(CageSearch, DodecahedronGivesOne512Cage) {
    const TestFrame t = frame_of(dodecahedron_cycles(), 20);
    const Outcome out = run(t, {});
    ASSERT_EQ(out.cages.size(), 1u);
    const CageRecord& cage = out.cages[0];
    EXPECT_EQ(cage.object_id, "512_00001");
    EXPECT_EQ(cage.cage_type, "512");
    EXPECT_EQ(cage.ring_indices, iota(0, 12));
    EXPECT_EQ(cage.waters, iota(0, 20));
    EXPECT_EQ(cage.isomer, "");
    EXPECT_TRUE(cage.guest_indices.empty());
    for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(cage.center[axis], 1.0, 1e-12);
    EXPECT_TRUE(out.warnings.empty());
}

TEST(CageSearch, CagesSortedByTypeThenIdentifierAndNumberedInFindingOrder) {
    const Outcome out = run(mixed_frame(), {});
    ASSERT_EQ(ids_of(out.cages), (std::vector<std::string>{"512_00001", "51262_00001", "51262_00002"}));
    EXPECT_EQ(out.cages[0].ring_indices, iota(28, 40));
    // The cage on waters 200.. has the lower ring numbers, so it was found first.
    EXPECT_EQ(out.cages[1].waters, iota(200, 224));
    EXPECT_EQ(out.cages[1].ring_indices, iota(0, 14));
    EXPECT_EQ(out.cages[2].waters, iota(100, 124));
    EXPECT_EQ(out.cages[1].isomer, "2x6sep");
    EXPECT_TRUE(out.warnings.empty());
}

TEST(CageSearch, SameWatersFromAnotherFaceSetAreRecordedOnce) {
    // Every pentagon listed twice: many face sets close over the same twenty waters.
    const TestFrame t = frame_of(concat({dodecahedron_cycles(), dodecahedron_cycles()}), 20);
    const Outcome out = run(t, {});
    ASSERT_EQ(ids_of(out.cages), (std::vector<std::string>{"512_00001"}));
    EXPECT_EQ(out.cages[0].waters, iota(0, 20));
    EXPECT_EQ(out.cages[0].ring_indices.size(), 12u);
}

TEST(CageSearch, RejectedCageLeavesNoNumberBehind) {
    // Dodecahedron 0..19 with water 0 pushed outwards (puckered faces), then a
    // regular one on 100..119.
    TestFrame t;
    const auto first = make_dodecahedron(0.28, {1.0, 1.0, 1.0});
    const auto second = make_dodecahedron(0.28, {3.0, 3.0, 3.0}, 100);
    t.frame.positions = second.positions;
    for (std::size_t i = 0; i < 20; ++i) t.frame.positions[i] = first.positions[i];
    for (int axis = 0; axis < 3; ++axis) t.frame.positions[0][axis] += 0.1 * (t.frame.positions[0][axis] - 1.0) / 0.3925;
    t.rings = rings_from_cycles(concat({first.pentagons, second.pentagons}));
    AnalysisOptions options;
    options.scientific_validation = true;
    options.max_face_planarity_rms_nm = 0.02;
    const Outcome out = run(t, options);
    ASSERT_EQ(ids_of(out.cages), (std::vector<std::string>{"512_00001"}));
    EXPECT_EQ(out.cages[0].waters, iota(100, 120));
    EXPECT_TRUE(out.warnings.empty());
    options.scientific_validation = false;
    EXPECT_EQ(ids_of(run(t, options).cages), (std::vector<std::string>{"512_00001", "512_00002"}));
}

TEST(CageObjectId, PadsToAtLeastFiveDigits) {
    EXPECT_EQ(cage_object_id("512", 1), "512_00001");
    EXPECT_EQ(cage_object_id("4^6-6^2", 99999), "4^6-6^2_99999");
    EXPECT_EQ(cage_object_id("51262", 123456), "51262_123456");
    EXPECT_EQ(cage_object_id("512", INT_MAX), "512_2147483647");
}

TEST(CageSearch, HugeLimitsGiveTheSameCages) {
    const TestFrame t = mixed_frame();
    AnalysisOptions huge;
    huge.max_faces = INT_MAX;
    huge.max_states_per_seed = INT_MAX;
    huge.max_total_states = INT_MAX;
    huge.max_boundary_candidates = INT_MAX;
    const Outcome out = run(t, huge);
    EXPECT_EQ(describe(out.cages), describe(run(t, {}).cages));
    EXPECT_TRUE(out.warnings.empty());
}

// ---------------------------------------------------------------- options and type lists

struct OptionCase {
    std::string label;
    std::vector<std::int32_t> ring_sizes;
    std::vector<std::string> targets;
    std::vector<std::string> report;
    std::vector<std::string> ids;
};

class CageSearchOptionsTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(CageSearchOptionsTest, SelectsTargetsAndReports) {
    const OptionCase& c = GetParam();
    AnalysisOptions options;
    options.ring_sizes = c.ring_sizes;
    options.cage_target_types = c.targets;
    options.cage_report_types = c.report;
    EXPECT_EQ(ids_of(run(mixed_frame(), options).cages), c.ids);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, CageSearchOptionsTest,
    ::testing::Values(
        OptionCase{"report_I", {4, 5, 6}, {}, {"I"}, {"512_00001", "51262_00001", "51262_00002"}},
        OptionCase{"report_II", {4, 5, 6}, {}, {"ii"}, {"512_00001"}},
        OptionCase{"report_I2II", {4, 5, 6}, {}, {"I2II"}, {}},
        OptionCase{"report_named", {4, 5, 6}, {}, {"5^12-6^2"}, {"51262_00001", "51262_00002"}},
        OptionCase{"report_all_wins", {4, 5, 6}, {}, {"I2II", "ALL"}, {"512_00001", "51262_00001", "51262_00002"}},
        OptionCase{"target_512", {4, 5, 6}, {"512"}, {}, {"512_00001"}},
        OptionCase{"target_structure", {4, 5, 6}, {"hs-i"}, {}, {"512_00001", "51262_00001", "51262_00002"}},
        OptionCase{"no_pentagons", {4, 6}, {}, {}, {}}, OptionCase{"only_hexagons", {6}, {}, {}, {}},
        OptionCase{"no_squares", {5, 6}, {}, {}, {"512_00001", "51262_00001", "51262_00002"}}),
    [](const auto& case_info) { return case_info.param.label; });

TEST(CageSearch, DisabledSearchExaminesNothing) {
    AnalysisOptions options;
    options.cage_enabled = false;
    options.cage_target_types = {"bogus"};
    options.cage_report_types = {"bogus"};
    const Outcome out = run(mixed_frame(), options);
    EXPECT_TRUE(out.cages.empty());
    EXPECT_TRUE(out.warnings.empty());
}

TEST(CageSearch, UnsupportedTypesFailWhereTheyAreRead) {
    const auto expect_unsupported = [](const TestFrame& t, const AnalysisOptions& options) {
        std::vector<WarningRecord> warnings;
        try {
            (void)search_cages(t.frame, options, t.rings, warnings);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "unsupported cage type: bogus");
        }
    };
    AnalysisOptions bad_target;
    bad_target.cage_target_types = {"bogus"};
    AnalysisOptions bad_report;
    bad_report.cage_report_types = {"I", "bogus"};
    const TestFrame empty = frame_of({}, 0);
    expect_unsupported(empty, bad_target);
    expect_unsupported(mixed_frame(), bad_report);

    // The report list is read after the search, so not at all without rings
    // of a needed size.
    std::vector<WarningRecord> warnings;
    EXPECT_TRUE(search_cages(empty.frame, bad_report, empty.rings, warnings).empty());
    bad_report.ring_sizes = {4};
    EXPECT_TRUE(search_cages(mixed_frame().frame, bad_report, mixed_frame().rings, warnings).empty());
    EXPECT_TRUE(warnings.empty());
}

// ---------------------------------------------------------------- limits

std::int64_t counted_states(const TestFrame& t, const AnalysisOptions& options) {
    SearchAudit audit;
    (void)run_audited(t, options, audit);
    return audit.counted_states;
}

TEST(CageSearchLimits, OneStatePerSeedWarnsOnce) {
    AnalysisOptions options;
    options.max_states_per_seed = 1;
    const Outcome out = run(mixed_frame(), options);
    EXPECT_TRUE(out.cages.empty());
    EXPECT_EQ(out.warnings, (std::vector<WarningRecord>{per_seed_warning_1}));
}

TEST(CageSearchLimits, TotalLimitEndsTheSearchAndKeepsCages) {
    const TestFrame one = frame_of(dodecahedron_cycles(), 120);
    const TestFrame two = frame_of(concat({dodecahedron_cycles(), dodecahedron_cycles(100)}), 120);
    const std::int64_t single = counted_states(one, {});
    ASSERT_EQ(counted_states(two, {}), 2 * single);
    const std::string total_warning_for = "Cage search reached max_total_states=";
    const auto total_warning = [&](std::int64_t n) {
        return WarningRecord{"max_total_states", "max_total_states",
                             total_warning_for + std::to_string(n) + "; increase it for exhaustive cage counts."};
    };

    AnalysisOptions options;
    // Exactly enough for everything: the last seed empties its stack, no seed follows.
    options.max_total_states = static_cast<std::int32_t>(2 * single);
    Outcome out = run(two, options);
    EXPECT_EQ(ids_of(out.cages), (std::vector<std::string>{"512_00001", "512_00002"}));
    EXPECT_TRUE(out.warnings.empty());

    // Exhausted as the first cage's seeds end: the next seed's start check warns.
    options.max_total_states = static_cast<std::int32_t>(single);
    out = run(two, options);
    ASSERT_EQ(out.cages.size(), 1u);
    EXPECT_EQ(out.cages[0].waters, iota(0, 20));
    EXPECT_EQ(out.warnings, (std::vector<WarningRecord>{total_warning(single)}));

    // Exhausted inside a seed of the second cage.
    options.max_total_states = static_cast<std::int32_t>(single + 1);
    out = run(two, options);
    EXPECT_EQ(out.cages.size(), 1u);
    EXPECT_EQ(out.warnings, (std::vector<WarningRecord>{total_warning(single + 1)}));

    // Both limits: the per-seed warning comes first.
    options.max_states_per_seed = 1;
    options.max_total_states = 3;
    out = run(two, options);
    EXPECT_TRUE(out.cages.empty());
    EXPECT_EQ(out.warnings, (std::vector<WarningRecord>{per_seed_warning_1, total_warning(3)}));
}

TEST(CageSearchLimits, RankingCutWarns) {
    AnalysisOptions options;
    options.max_boundary_candidates = 1;
    const Outcome out = run(frame_of(concat({dodecahedron_cycles(), dodecahedron_cycles()}), 20), options);
    ASSERT_FALSE(out.warnings.empty());
    EXPECT_EQ(out.warnings.back(),
              (WarningRecord{"max_boundary_candidates", "max_boundary_candidates",
                             "Cage search ranked more shared-edge candidates than max_boundary_candidates=1."}));
    // Nothing to rank in a lone dodecahedron: every edge has one admissible ring.
    EXPECT_TRUE(run(frame_of(dodecahedron_cycles(), 20), options).warnings.empty());
}

// ---------------------------------------------------------------- audited runs

// Clathrate sI, one cubic cell of 1.2 nm (fractional oxygen coordinates).
constexpr double si_sites[46][3] = {
    {0.25, 0.0, 0.5}, {0.75, 0.0, 0.5}, {0.5, 0.75, 0.0}, {0.5, 0.25, 0.0}, {0.0, 0.5, 0.25}, {0.0, 0.5, 0.75},
    {0.18295, 0.18295, 0.18295}, {0.18295, 0.18295, 0.81705}, {0.18295, 0.81705, 0.18295},
    {0.18295, 0.81705, 0.81705}, {0.81705, 0.18295, 0.18295}, {0.81705, 0.18295, 0.81705},
    {0.81705, 0.81705, 0.18295}, {0.81705, 0.81705, 0.81705}, {0.68295, 0.68295, 0.68295},
    {0.68295, 0.68295, 0.31705}, {0.68295, 0.31705, 0.68295}, {0.68295, 0.31705, 0.31705},
    {0.31705, 0.68295, 0.68295}, {0.31705, 0.68295, 0.31705}, {0.31705, 0.31705, 0.68295},
    {0.31705, 0.31705, 0.31705}, {0.0, 0.30971, 0.11629}, {0.0, 0.30971, 0.88371}, {0.0, 0.69029, 0.11629},
    {0.0, 0.69029, 0.88371}, {0.5, 0.61629, 0.80971}, {0.5, 0.61629, 0.19029}, {0.5, 0.38371, 0.80971},
    {0.5, 0.38371, 0.19029}, {0.80971, 0.5, 0.61629}, {0.80971, 0.5, 0.38371}, {0.19029, 0.5, 0.61629},
    {0.19029, 0.5, 0.38371}, {0.30971, 0.11629, 0.0}, {0.30971, 0.88371, 0.0}, {0.69029, 0.11629, 0.0},
    {0.69029, 0.88371, 0.0}, {0.11629, 0.0, 0.30971}, {0.11629, 0.0, 0.69029}, {0.88371, 0.0, 0.30971},
    {0.88371, 0.0, 0.69029}, {0.61629, 0.80971, 0.5}, {0.61629, 0.19029, 0.5}, {0.38371, 0.80971, 0.5},
    {0.38371, 0.19029, 0.5}};

// Rings of the graph bonding oxygens within 0.35 nm under the frame's box.
std::vector<RingRecord> rings_within_cutoff(FrameRecord& frame, bool chordless) {
    const auto n = static_cast<std::int32_t>(frame.positions.size());
    WaterAdjacency adjacency;
    adjacency.offsets.push_back(0);
    for (std::int32_t p = 0; p < n; ++p) {
        frame.waters.push_back({p, {}});
        adjacency.ids.push_back(p);
        adjacency.water_of.push_back(p);
        for (std::int32_t q = 0; q < n; ++q) {
            const Point& x = frame.positions[p];
            const Point& y = frame.positions[q];
            const Point d = minimum_image({y[0] - x[0], y[1] - x[1], y[2] - x[2]}, frame.box);
            if (q != p && std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) <= 0.35) adjacency.neighbors.push_back(q);
        }
        adjacency.offsets.push_back(static_cast<std::int32_t>(adjacency.neighbors.size()));
    }
    return find_rings(adjacency, {4, 5, 6}, chordless);
}

// Periodic sI supercell with its chordless rings.
TestFrame si_supercell(int nx, int ny, int nz) {
    constexpr double a = 1.2;
    TestFrame t;
    for (int i = 0; i < nx; ++i) {
        for (int j = 0; j < ny; ++j) {
            for (int k = 0; k < nz; ++k) {
                for (const auto& s : si_sites) {
                    t.frame.positions.push_back({(i + s[0]) * a, (j + s[1]) * a, (k + s[2]) * a});
                }
            }
        }
    }
    t.frame.box = make_periodic_box({nx * a, ny * a, nz * a});
    t.rings = rings_within_cutoff(t.frame, true);
    return t;
}

// A liquid-like frame: random oxygens in a periodic box, about four bonds each.
TestFrame random_liquid(unsigned seed, std::int32_t count, double length, bool chordless) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> coordinate(0.0, length);
    TestFrame t;
    for (std::int32_t i = 0; i < count; ++i) t.frame.positions.push_back({coordinate(rng), coordinate(rng), coordinate(rng)});
    t.frame.box = make_periodic_box({length, length, length});
    t.rings = rings_within_cutoff(t.frame, chordless);
    return t;
}

// Distinct random cycles of 4 to 6 waters over `waters` identifiers, mixed
// with the dodecahedron's faces when `with_cage` is set, in shuffled order.
TestFrame random_ring_set(unsigned seed, std::int32_t waters, std::size_t extra, bool with_cage, bool periodic) {
    std::mt19937 rng(seed);
    std::vector<std::vector<std::int32_t>> cycles;
    if (with_cage) cycles = dodecahedron_cycles();
    std::set<std::vector<std::int32_t>> seen;
    for (const auto& c : cycles) {
        auto key = c;
        std::sort(key.begin(), key.end());
        seen.insert(key);
    }
    std::vector<std::int32_t> pool = iota(0, waters);
    while (cycles.size() < (with_cage ? 12 : 0) + extra) {
        std::shuffle(pool.begin(), pool.end(), rng);
        const auto size = static_cast<std::size_t>(4 + rng() % 3);
        std::vector<std::int32_t> cycle(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(size));
        auto key = cycle;
        std::sort(key.begin(), key.end());
        if (seen.insert(key).second) cycles.push_back(cycle);
    }
    std::shuffle(cycles.begin(), cycles.end(), rng);
    TestFrame t = frame_of(cycles, std::max(waters, 20));
    if (periodic) {
        std::uniform_real_distribution<double> coordinate(0.0, 1.5);
        for (auto& p : t.frame.positions) p = {coordinate(rng), coordinate(rng), coordinate(rng)};
        t.frame.box = make_periodic_box({1.5, 1.5, 1.5});
    }
    return t;
}

struct AuditCase {
    std::string label;
    TestFrame (*frame)();
    std::int32_t max_faces;
    std::int32_t max_boundary_candidates;
    std::int32_t max_states_per_seed;
    std::int32_t max_total_states;
    std::vector<std::string> targets;
};

class CageSearchAuditTest : public ::testing::TestWithParam<AuditCase> {};

// The audited run is the search with an exact visited set and target-by-target
// viability: it must never reject a state, its viability must agree with the
// compact target set everywhere, and its outcome must equal the plain search.
TEST_P(CageSearchAuditTest, VisitedSetNeverRejectsAndTargetsAgree) {
    const AuditCase& c = GetParam();
    const TestFrame t = c.frame();
    AnalysisOptions options;
    options.max_faces = c.max_faces;
    options.max_boundary_candidates = c.max_boundary_candidates;
    options.max_states_per_seed = c.max_states_per_seed;
    options.max_total_states = c.max_total_states;
    options.cage_target_types = c.targets;
    SearchAudit audit;
    const Outcome audited = run_audited(t, options, audit);
    const Outcome plain = run(t, options);
    EXPECT_GT(audit.counted_states, 0);
    EXPECT_EQ(audit.visited_rejections, 0);
    EXPECT_EQ(audit.viability_mismatches, 0);
    EXPECT_EQ(audit.bookkeeping_mismatches, 0);
    EXPECT_EQ(describe(audited.cages), describe(plain.cages));
    EXPECT_EQ(audited.warnings, plain.warnings);
    // Seeds spread over threads give the sequential outcome, limits included.
    for (const std::int32_t threads : {2, 3}) {
        options.threads = threads;
        const Outcome parallel = run(t, options);
        EXPECT_EQ(describe(parallel.cages), describe(plain.cages)) << threads << " threads";
        EXPECT_EQ(parallel.warnings, plain.warnings) << threads << " threads";
    }
}

TestFrame mixed() { return mixed_frame(); }
TestFrame doubled() { return frame_of(concat({dodecahedron_cycles(), dodecahedron_cycles()}), 20); }
TestFrame cage_with_random_rings() { return random_ring_set(1, 20, 30, true, true); }
TestFrame loose_random_rings() { return random_ring_set(2, 12, 40, false, false); }
TestFrame liquid_1() { return random_liquid(11, 110, 1.5, true); }
TestFrame liquid_2() { return random_liquid(12, 60, 1.5, false); }
TestFrame liquid_3() { return random_liquid(13, 160, 1.6, true); }
TestFrame si_2x1x1() { return si_supercell(2, 1, 1); }

INSTANTIATE_TEST_SUITE_P(
    Frames, CageSearchAuditTest,
    ::testing::Values(AuditCase{"mixed", mixed, 20, 8, 20000, 400000, {}},
                      AuditCase{"mixed_wide", mixed, 60, 2, 20000, 400000, {"I", "5^12-6^30", "4^2-5^8-6^1"}},
                      AuditCase{"doubled", doubled, 20, 8, 20000, 400000, {}},
                      AuditCase{"doubled_narrow", doubled, 40, 1, 20000, 400000, {}},
                      AuditCase{"cage_with_random_rings", cage_with_random_rings, 45, 8, 3000, 400000,
                                {"II", "4^1-5^10-6^20"}},
                      AuditCase{"loose_random_rings", loose_random_rings, 30, 8, 3000, 400000, {}},
                      AuditCase{"liquid_1", liquid_1, 20, 8, 2000, 40000, {}},
                      AuditCase{"liquid_1_wide", liquid_1, 90, 3, 2000, 40000, {}},
                      AuditCase{"liquid_2", liquid_2, 20, 2, 1000, 40000, {"H"}},
                      AuditCase{"liquid_3", liquid_3, 40, 8, 1000, 40000, {}},
                      AuditCase{"si_2x1x1", si_2x1x1, 20, 8, 500, 30000, {}},
                      AuditCase{"si_2x1x1_wide", si_2x1x1, 70, 4, 300, 30000, {}}),
    [](const auto& case_info) { return case_info.param.label; });


// ---------------------------------------------------------------- dense frames

// Waters packed so densely (about 100 per nm^3, bonds up to 0.35 nm) that
// edges lie in dozens of rings: the walk then tells admissibility by word
// masks instead of ring lists.
TestFrame dense_cluster(unsigned seed, bool periodic) {
    constexpr double length = 0.75;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> coordinate(0.0, length);
    TestFrame t;
    for (int i = 0; i < 42; ++i) t.frame.positions.push_back({coordinate(rng), coordinate(rng), coordinate(rng)});
    if (periodic) t.frame.box = make_periodic_box({length, length, length});
    t.rings = rings_within_cutoff(t.frame, true);
    return t;
}

struct DenseCase {
    std::string label;
    bool periodic;
    std::int32_t max_faces;
    std::int32_t max_boundary_candidates;
    std::int32_t max_states_per_seed;
    std::int32_t max_total_states;
};

class CageSearchDenseTest : public ::testing::TestWithParam<DenseCase> {};

std::vector<std::string> closed_sets(const SeedLoopResult& loop) {
    std::vector<std::string> out;
    for (const ClosedFaceSet& c : loop.closed) {
        std::string text = c.target.name + ":";
        for (const std::int32_t f : c.faces) text += std::to_string(f) + ",";
        out.push_back(text);
    }
    return out;
}

// The walk with word masks counts, flags and closes exactly what the walk
// over ring lists does, on one thread and on several.
TEST_P(CageSearchDenseTest, WordMasksGiveTheRingListWalk) {
    const DenseCase& c = GetParam();
    const TestFrame t = dense_cluster(c.periodic ? 21 : 22, c.periodic);
    AnalysisOptions options;
    options.max_faces = c.max_faces;
    options.max_boundary_candidates = c.max_boundary_candidates;
    options.max_states_per_seed = c.max_states_per_seed;
    options.max_total_states = c.max_total_states;
    const std::optional<CageSearchInputs> inputs = prepare_cage_search(t.frame, options, t.rings);
    ASSERT_TRUE(inputs.has_value());
    const std::optional<EdgeRingMasks> masks = build_edge_ring_masks(inputs->tables);
    ASSERT_TRUE(masks.has_value()) << "the frame is not dense enough for the masks";
    const CompactViability viability{inputs->targets};
    const SeedLoopResult lists =
        run_seed_loop_sequential(inputs->tables, viability, t.frame.box, options, nullptr, -1, nullptr);
    const SeedLoopResult masked =
        run_seed_loop_sequential(inputs->tables, viability, t.frame.box, options, nullptr, -1, &*masks);
    EXPECT_GT(lists.counted_states, 1000);
    EXPECT_EQ(masked.counted_states, lists.counted_states);
    EXPECT_EQ(masked.per_seed_hit, lists.per_seed_hit);
    EXPECT_EQ(masked.total_hit, lists.total_hit);
    EXPECT_EQ(masked.ranking_truncated, lists.ranking_truncated);
    EXPECT_EQ(closed_sets(masked), closed_sets(lists));
    options.threads = 3;
    const SeedLoopResult parallel = run_seed_loop(inputs->tables, viability, t.frame.box, options, nullptr);
    EXPECT_EQ(parallel.counted_states, lists.counted_states);
    EXPECT_EQ(parallel.total_hit, lists.total_hit);
    EXPECT_EQ(parallel.ranking_truncated, lists.ranking_truncated);
    EXPECT_EQ(closed_sets(parallel), closed_sets(lists));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, CageSearchDenseTest,
    ::testing::Values(DenseCase{"cluster", false, 20, 8, 20000, 60000},
                      DenseCase{"cluster_narrow", false, 20, 1, 3000, 60000},
                      DenseCase{"cluster_deep", false, 40, 3, 20000, 60000},
                      DenseCase{"cluster_unranked", false, 20, 100000, 500, 60000},
                      DenseCase{"periodic", true, 20, 8, 2000, 20000},
                      DenseCase{"periodic_narrow", true, 30, 2, 20000, 20000}),
    [](const auto& case_info) { return case_info.param.label; });

// One ranker followed over a random walk with backtracking, so that rings
// come back on branches sharing prefixes of different lengths (deeper than
// the kept prefixes too): every cut equals the ranking by face_distance
// measured from scratch.
TEST(CageSearchDense, RankingAlongBranchesMatchesFaceDistance) {
    for (const bool periodic : {false, true}) {
        const TestFrame t = dense_cluster(periodic ? 23 : 24, periodic);
        AnalysisOptions options;
        const std::optional<CageSearchInputs> inputs = prepare_cage_search(t.frame, options, t.rings);
        ASSERT_TRUE(inputs.has_value());
        const SearchTables& tables = inputs->tables;
        CageSearchState state(tables);
        BoundaryRanker ranker(tables, t.frame.box);
        std::mt19937 rng(periodic ? 5 : 6);
        state.add_face(0);
        std::int32_t cuts = 0;
        for (int step = 0; step < 4000; ++step) {
            std::vector<std::int32_t> rings;
            boundary_rings(state, tables, 7U, rings);
            const bool back = rings.empty() || state.faces().size() >= 30 || rng() % 4 == 0;
            if (back) {
                state.remove_last_face();
                // Now and then a new first face, so that no prefix lasts.
                if (state.faces().empty()) state.add_face(static_cast<std::int32_t>(rng() % 40));
                continue;
            }
            const std::size_t limit = 1 + rng() % 6;
            if (rings.size() > limit) {
                std::vector<std::pair<double, std::int32_t>> reference;
                for (const std::int32_t d : rings) {
                    reference.emplace_back(face_distance(d, state.faces(), tables.ring_centers, t.frame.box), d);
                }
                std::sort(reference.begin(), reference.end());
                std::vector<std::int32_t> expected;
                for (std::size_t i = 0; i < limit; ++i) expected.push_back(reference[i].second);
                std::vector<std::int32_t> cut = rings;
                ranker.cut(state, limit, cut);
                ASSERT_EQ(cut, expected) << "step " << step;
                ++cuts;
            }
            state.add_face(rings[rng() % rings.size()]);
        }
        EXPECT_GT(cuts, 500);
    }
}

TEST(CageSearchCrystal, SI2x2x2GivesItsPhysicalCages) {
    const TestFrame t = si_supercell(2, 2, 2);
    SearchAudit audit;
    const Outcome out = run_audited(t, {}, audit);
    EXPECT_EQ(audit.visited_rejections, 0);
    EXPECT_EQ(audit.viability_mismatches, 0);
    EXPECT_EQ(audit.bookkeeping_mismatches, 0);
    EXPECT_TRUE(out.warnings.empty());
    std::size_t small = 0;
    std::size_t large = 0;
    for (const CageRecord& c : out.cages) {
        if (c.cage_type == "512") ++small;
        if (c.cage_type == "51262") {
            ++large;
            EXPECT_EQ(c.isomer, "2x6sep");
        }
    }
    EXPECT_EQ(small, 16u);
    EXPECT_EQ(large, 48u);
    EXPECT_EQ(out.cages.size(), 64u);
    EXPECT_EQ(describe(out.cages), describe(run(t, {}).cages));
}

// ---------------------------------------------------------------- compact targets

// Chains of random states checked against the target-by-target filter over
// the enumerated list, for restricted and unrestricted lists.
TEST(CompactTargets, AgreeWithTheEnumeratedList) {
    std::mt19937 rng(7);
    const std::vector<std::vector<std::string>> restrictions{
        {}, {"I"}, {"H", "5^12-6^17", "4^6-6^30"}, {"4^2-5^8-6^3", "4^2-5^8-6^9", "4^5-5^2-6^2"}};
    const std::vector<std::set<std::int32_t>> size_sets{{4, 5, 6}, {5, 6}, {4, 6}, {4, 5}};
    for (const auto& sizes : size_sets) {
        for (const std::int32_t max_faces : {6, 12, 20, 37, 90}) {
            for (const auto& restriction : restrictions) {
                const TargetSet set = build_target_set(sizes, max_faces, restriction);
                const std::vector<CageTarget> list = enumerate_cage_targets(sizes, max_faces, restriction);
                ASSERT_EQ(expand_viable(set, all_targets(set)), iota(0, static_cast<std::int32_t>(list.size())));
                for (int chain = 0; chain < 40; ++chain) {
                    ViableTargets viable = all_targets(set);
                    std::vector<std::int32_t> literal = iota(0, static_cast<std::int32_t>(list.size()));
                    FaceCounts counts{0, 0, 0};
                    std::int64_t sum = 0;
                    std::int64_t open = 0;
                    for (int step = 0; step < 40 && !literal.empty(); ++step) {
                        const auto size = static_cast<std::int32_t>(4 + rng() % 3);
                        const auto shared = static_cast<std::int64_t>(rng() % (std::min<std::int64_t>(open, size) + 1));
                        ++counts[size - 4];
                        sum += size;
                        open += size - 2 * shared;
                        viable = filter_viable(set, viable, counts, sum, open);
                        literal = filter_viable_targets(list, counts, sum, open, literal);
                        ASSERT_EQ(expand_viable(set, viable), literal);
                        std::array<bool, 3> room{false, false, false};
                        std::optional<std::string> match;
                        for (const std::int32_t t : literal) {
                            const FaceCounts c{list[t].count4, list[t].count5, list[t].count6};
                            for (int k = 0; k < 3; ++k) room[k] = room[k] || c[k] > counts[k];
                            if (c == counts && !match) match = list[t].name;
                        }
                        ASSERT_EQ(room_for_face(set, viable, counts), room);
                        const auto compact = matching_target(set, viable, counts);
                        ASSERT_EQ(compact ? std::optional<std::string>(compact->name) : std::nullopt, match);
                    }
                }
            }
        }
    }
}

TEST(CompactTargets, HugeMaxFacesStaysSmall) {
    const TargetSet set = build_target_set({4, 5, 6}, INT_MAX, {});
    ASSERT_EQ(set.blocks.size(), 7u);
    EXPECT_EQ(set.blocks[0].largest_count6(), INT_MAX - 12);
    // A closed state of twelve pentagons and a hundred hexagons matches its target.
    const FaceCounts counts{0, 12, 100};
    const ViableTargets viable = filter_viable(set, all_targets(set), counts, 660, 0);
    EXPECT_EQ(matching_target(set, viable, counts)->name, "5^12-6^100");
    // A huge open boundary needs hexagons beyond any int32 count.
    const ViableTargets none = filter_viable(set, all_targets(set), {0, 0, 1}, 6, std::int64_t{1} << 40);
    EXPECT_FALSE(none.any());
}

// ---------------------------------------------------------------- complete search

AnalysisOptions complete_options() {
    AnalysisOptions options;
    options.cage_search = complete_cage_search;
    return options;
}

AnalysisOptions exhaustive_bounded(std::int32_t max_faces = 20) {
    AnalysisOptions options;
    options.max_faces = max_faces;
    options.max_states_per_seed = INT_MAX;
    options.max_total_states = INT_MAX;
    options.max_boundary_candidates = INT_MAX;
    return options;
}

// A cage without its identifier, which the two searches give in their own orders.
std::multiset<std::string> cage_contents(const std::vector<CageRecord>& cages) {
    std::multiset<std::string> out;
    for (const CageRecord& c : cages) out.insert(describe(c).substr(c.object_id.size()));
    return out;
}

struct CompleteCase {
    std::string label;
    TestFrame (*frame)();
    std::int32_t max_faces;
    std::vector<std::string> targets;
};

class CompleteSearchTest : public ::testing::TestWithParam<CompleteCase> {};

TestFrame dense_open() { return dense_cluster(22, false); }
TestFrame random_rings_1() { return random_ring_set(5, 16, 60, true, false); }
TestFrame random_rings_2() { return random_ring_set(6, 20, 80, false, true); }

// Where the bounded search runs to its end (no limit, no ranking cut), the
// complete search records the same cages: same types, rings, waters,
// centres, guests and isomers. Identifiers run in each type from 00001.
TEST_P(CompleteSearchTest, GivesTheCagesOfTheExhaustiveBoundedSearch) {
    const CompleteCase& c = GetParam();
    const TestFrame t = c.frame();
    AnalysisOptions bounded = exhaustive_bounded(c.max_faces);
    bounded.cage_target_types = c.targets;
    AnalysisOptions complete = bounded;
    complete.cage_search = complete_cage_search;
    const Outcome expected = run(t, bounded);
    const Outcome got = run(t, complete);
    EXPECT_TRUE(expected.warnings.empty());
    EXPECT_TRUE(got.warnings.empty());
    EXPECT_EQ(cage_contents(got.cages), cage_contents(expected.cages));
    std::map<std::string, std::int32_t> numbers;
    for (const CageRecord& cage : got.cages) {
        EXPECT_EQ(cage.object_id, cage_object_id(cage.cage_type, ++numbers[cage.cage_type]));
    }
    for (const std::int32_t threads : {2, 3, 8}) {
        complete.threads = threads;
        EXPECT_EQ(describe(run(t, complete).cages), describe(got.cages)) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, CompleteSearchTest,
    ::testing::Values(CompleteCase{"mixed", mixed, 20, {}},
                      CompleteCase{"mixed_wide", mixed, 60, {"I", "5^12-6^30", "4^2-5^8-6^1"}},
                      CompleteCase{"doubled", doubled, 20, {}},
                      CompleteCase{"cage_with_random_rings", cage_with_random_rings, 45, {"II", "4^1-5^10-6^20"}},
                      CompleteCase{"loose_random_rings", loose_random_rings, 30, {}},
                      CompleteCase{"random_rings_1", random_rings_1, 20, {}},
                      CompleteCase{"random_rings_2", random_rings_2, 24, {}},
                      CompleteCase{"liquid_1", liquid_1, 20, {}},
                      CompleteCase{"liquid_3", liquid_3, 14, {}},
                      CompleteCase{"si_2x1x1", si_2x1x1, 20, {}},
                      CompleteCase{"dense_open", dense_open, 12, {"512", "4^1-5^10"}}),
    [](const auto& case_info) { return case_info.param.label; });

TEST(CompleteSearch, SiCrystalGivesEveryCageOnce) {
    const TestFrame t = si_supercell(2, 2, 2);
    const Outcome out = run(t, complete_options());
    std::map<std::string, int> by_type;
    for (const CageRecord& c : out.cages) ++by_type[c.cage_type];
    EXPECT_EQ(by_type, (std::map<std::string, int>{{"512", 16}, {"51262", 48}}));
    EXPECT_TRUE(out.warnings.empty());
}

// Closed face sets come seed by seed, and within a seed in ascending order
// of their face lists; each seed is its set's lowest face that is not a
// hexagon. The same on every thread count, the per-seed bound included.
TEST(CompleteSearch, ClosedSetsInSeedThenFaceOrderOnEveryThreadCount) {
    const TestFrame t = si_supercell(2, 1, 1);
    const std::optional<CageSearchInputs> inputs = prepare_cage_search(t.frame, complete_options(), t.rings);
    ASSERT_TRUE(inputs.has_value());
    const RingCorners corners = build_ring_corners(inputs->tables, t.rings);
    const SeedLoopResult one = run_complete_search(inputs->tables, corners, inputs->targets, INT_MAX, 1);
    ASSERT_FALSE(one.closed.empty());
    EXPECT_EQ(one.complete_seeds_stopped, 0);
    const auto seed_of = [&](const ClosedFaceSet& c) {
        for (const std::int32_t f : c.faces) {
            if (inputs->tables.ring_size[f] != 6) return f;
        }
        return -1;
    };
    for (std::size_t k = 1; k < one.closed.size(); ++k) {
        const auto before = std::make_pair(seed_of(one.closed[k - 1]), one.closed[k - 1].faces);
        const auto after = std::make_pair(seed_of(one.closed[k]), one.closed[k].faces);
        EXPECT_LT(before, after);
    }
    for (const std::int64_t bound : {std::int64_t{INT_MAX}, std::int64_t{5}}) {
        const SeedLoopResult sequential = run_complete_search(inputs->tables, corners, inputs->targets, bound, 1);
        for (const std::int32_t threads : {2, 3, 8}) {
            const SeedLoopResult parallel = run_complete_search(inputs->tables, corners, inputs->targets, bound, threads);
            EXPECT_EQ(closed_sets(parallel), closed_sets(sequential)) << threads << " threads, bound " << bound;
            EXPECT_EQ(parallel.counted_states, sequential.counted_states);
            EXPECT_EQ(parallel.complete_seeds_stopped, sequential.complete_seeds_stopped);
        }
    }
}

// The bound stops a seed's walk and says how many seeds it stopped; the
// bounded search's limits play no part.
TEST(CompleteSearch, PerSeedBoundWarnsWithTheSeedsItStopped) {
    const TestFrame t = mixed_frame();
    AnalysisOptions options = complete_options();
    options.max_states_per_seed = 1;
    options.max_total_states = 1;
    options.max_boundary_candidates = 1;
    const Outcome unbounded = run(t, options);
    EXPECT_EQ(unbounded.cages.size(), 3u);
    EXPECT_TRUE(unbounded.warnings.empty());
    options.complete_max_states_per_seed = 1;
    const Outcome stopped = run(t, options);
    EXPECT_TRUE(stopped.cages.empty());
    // Walks that have a child to enter are stopped, each counted once,
    // whatever the thread count.
    ASSERT_EQ(stopped.warnings.size(), 1u);
    const std::string head = "Complete cage search stopped at complete_max_states_per_seed=1 in ";
    const std::string tail = " seed rings; cages through them may be missing.";
    EXPECT_EQ(stopped.warnings[0].code, "complete_max_states_per_seed");
    EXPECT_EQ(stopped.warnings[0].option, "complete_max_states_per_seed");
    const std::string& text = stopped.warnings[0].text;
    ASSERT_EQ(text.substr(0, head.size()), head);
    ASSERT_EQ(text.substr(text.size() - tail.size()), tail);
    const int seeds = std::stoi(text.substr(head.size()));
    EXPECT_GE(seeds, 1);
    EXPECT_LE(seeds, 36);  // the pentagons
    options.threads = 3;
    EXPECT_EQ(run(t, options).warnings, stopped.warnings);
    // A bound that some walk needs in full loses its cage, and says so.
    options.complete_max_states_per_seed = 13;
    const Outcome short_walks = run(t, options);
    EXPECT_LT(short_walks.cages.size(), 3u);
    EXPECT_EQ(short_walks.warnings.size(), 1u);
}

TEST(CompleteSearch, UnknownModeFailsOnlyWhenCagesAreSearched) {
    const TestFrame t = mixed_frame();
    AnalysisOptions options;
    options.cage_search = "exhaustive";
    std::vector<WarningRecord> warnings;
    EXPECT_THROW(
        {
            try {
                search_cages(t.frame, options, t.rings, warnings);
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "cage_search must be bounded or complete");
                throw;
            }
        },
        std::invalid_argument);
    options.cage_enabled = false;
    EXPECT_TRUE(search_cages(t.frame, options, t.rings, warnings).empty());
}

// Hexagons alone seed no cage; the report types are still read.
TEST(CompleteSearch, HexagonsAloneGiveNoCageAndStillCheckTheReportTypes) {
    const TestFrame t = frame_of({{0, 1, 2, 3, 4, 5}, {0, 1, 7, 8, 9, 10}, {1, 2, 11, 12, 13, 7}}, 20);
    AnalysisOptions options = complete_options();
    const Outcome out = run(t, options);
    EXPECT_TRUE(out.cages.empty());
    EXPECT_TRUE(out.warnings.empty());
    options.cage_report_types = {"5^12-7^2"};
    EXPECT_THROW(run(t, options), std::invalid_argument);
}

// The two ring edges at every water of a ring, in ring order.
TEST(RingCorners, NameTheRingEdgesAtEachWater) {
    const TestFrame t = frame_of({{3, 9, 4, 7, 5}, {9, 3, 12, 20}}, 25);
    const std::optional<CageSearchInputs> inputs = prepare_cage_search(t.frame, complete_options(), t.rings);
    ASSERT_TRUE(inputs.has_value());
    const RingCorners corners = build_ring_corners(inputs->tables, t.rings);
    // Waters 3, 4, 5, 7, 9, 12, 20 are numbered 0..6; edges in (first, second) order:
    // (3,5) (3,9) (3,12) (4,7) (4,9) (5,7) (9,20) (12,20).
    EXPECT_EQ(corners.water_count, 7);
    const std::vector<std::int32_t> waters0{0, 4, 1, 3, 2};
    const std::vector<std::pair<std::int32_t, std::int32_t>> edges0{{0, 1}, {1, 4}, {4, 3}, {3, 5}, {5, 0}};
    for (std::int32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(corners.water(0, i), waters0[i]);
        EXPECT_EQ(std::make_pair(corners.edge_before(0, i), corners.edge_after(0, i)), edges0[i]) << i;
    }
    const std::vector<std::int32_t> waters1{4, 0, 5, 6};
    const std::vector<std::pair<std::int32_t, std::int32_t>> edges1{{6, 1}, {1, 2}, {2, 7}, {7, 6}};
    for (std::int32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(corners.water(1, i), waters1[i]);
        EXPECT_EQ(std::make_pair(corners.edge_before(1, i), corners.edge_after(1, i)), edges1[i]) << i;
    }
}

}  // namespace
}  // namespace zel_cpp
