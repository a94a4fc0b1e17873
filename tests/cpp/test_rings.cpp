#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "graph/graph.hpp"
#include "rings/rings.hpp"

namespace zel_cpp {
namespace {

using Ring = std::vector<std::int32_t>;

// Adjacency of waters with the given identifiers and explicit edges.
WaterAdjacency adjacency_of(const std::vector<std::int32_t>& ids, const std::vector<IndexPair>& edges) {
    FrameRecord frame;
    const std::int32_t largest = ids.empty() ? 0 : *std::max_element(ids.begin(), ids.end());
    frame.positions.resize(static_cast<std::size_t>(largest) + 1);
    for (const std::int32_t id : ids) frame.waters.push_back({id, {}});
    frame.pair_edges = edges;
    AnalysisOptions options;
    options.bond_mode = "pairs";
    return build_graph(frame, options).adjacency;
}

std::vector<Ring> ring_nodes(const std::vector<RingRecord>& rings) {
    std::vector<Ring> nodes;
    for (const RingRecord& ring : rings) nodes.push_back(ring.nodes);
    return nodes;
}

struct RingCase {
    std::string name;
    std::vector<std::int32_t> ids;
    std::vector<IndexPair> edges;
    std::vector<std::int32_t> sizes;
    bool chordless;
    std::vector<Ring> expected;
};

void PrintTo(const RingCase& value, std::ostream* out) { *out << value.name; }

class RingCases : public ::testing::TestWithParam<RingCase> {};

TEST_P(RingCases, FindsTheExpectedRingsInOrder) {
    const RingCase& param = GetParam();
    EXPECT_EQ(ring_nodes(find_rings(adjacency_of(param.ids, param.edges), param.sizes, param.chordless)),
              param.expected);
}

const std::vector<std::int32_t> square_ids{10, 20, 30, 40};
const std::vector<IndexPair> square{{10, 20}, {20, 30}, {30, 40}, {10, 40}};
const std::vector<IndexPair> square_with_chord{{10, 20}, {20, 30}, {30, 40}, {10, 40}, {10, 30}};
const std::vector<std::int32_t> hexagon_ids{3, 8, 1, 7, 2, 9};
const std::vector<IndexPair> hexagon{{3, 8}, {8, 1}, {1, 7}, {7, 2}, {2, 9}, {9, 3}};
// Two pentagons through 1 and 4; the second has the chord 1-4.
const std::vector<std::int32_t> pentagon_ids{1, 2, 3, 4, 5, 6, 7, 9};
const std::vector<IndexPair> pentagons{{1, 2}, {2, 9}, {9, 5}, {5, 4}, {4, 1},
                                       {1, 3}, {3, 4}, {4, 6}, {6, 7}, {7, 1}};

INSTANTIATE_TEST_SUITE_P(
    Graphs, RingCases,
    ::testing::Values(
        RingCase{"Square", square_ids, square, {4}, true, {{10, 20, 30, 40}}},
        RingCase{"SquareWithChordChordless", square_ids, square_with_chord, {3, 4}, true,
                 {{10, 20, 30}, {10, 30, 40}}},
        RingCase{"SquareWithChordAllCycles", square_ids, square_with_chord, {3, 4}, false,
                 {{10, 20, 30}, {10, 30, 40}, {10, 20, 30, 40}}},
        RingCase{"HexagonTooLarge", hexagon_ids, hexagon, {4, 5}, true, {}},
        RingCase{"Hexagon", hexagon_ids, hexagon, {4, 5, 6}, true, {{1, 7, 2, 9, 3, 8}}},
        RingCase{"EqualSizesByNodes", pentagon_ids, pentagons, {5}, false, {{1, 2, 9, 5, 4}, {1, 3, 4, 6, 7}}},
        RingCase{"ChordedPentagonDropped", pentagon_ids, pentagons, {3, 4, 5}, true,
                 {{1, 3, 4}, {1, 4, 6, 7}, {1, 2, 9, 5, 4}}},
        RingCase{"TreeAndIsolatedWaters", {1, 2, 3, 4, 5, 6}, {{1, 2}, {2, 3}, {2, 4}, {4, 5}}, {3, 4, 5, 6}, false,
                 {}},
        RingCase{"EmptySizeList", square_ids, square, {}, true, {}},
        RingCase{"EmptyGraph", {}, {}, {4, 5, 6}, true, {}}),
    [](const ::testing::TestParamInfo<RingCase>& case_info) { return case_info.param.name; });

TEST(RingRecords, EdgesAreSortedPairsOfConsecutiveNodes) {
    const auto rings = find_rings(adjacency_of(square_ids, square), {4}, true);
    ASSERT_EQ(rings.size(), 1u);
    EXPECT_EQ(rings[0].size, 4);
    EXPECT_EQ(rings[0].edges, (std::vector<IndexPair>{{10, 20}, {10, 40}, {20, 30}, {30, 40}}));
}

// Sizes arrive cleaned by the driver; a list that is not is refused rather
// than searched with the wrong lengths.
TEST(RingSizes, UnsortedOrRepeatedSizesAreRejected) {
    const WaterAdjacency adjacency = adjacency_of(square_ids, square_with_chord);
    for (const std::vector<std::int32_t>& sizes :
         {std::vector<std::int32_t>{4, 3, 4, 3}, std::vector<std::int32_t>{4, 4}, std::vector<std::int32_t>{5, 4}}) {
        try {
            find_rings(adjacency, sizes, false);
            ADD_FAILURE() << "expected invalid_argument";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "ring sizes must be ascending and distinct");
        }
    }
}

TEST(RingSizes, BelowThreeIsRejectedOnlyWhenSizesAreGiven) {
    const WaterAdjacency adjacency = adjacency_of(square_ids, square);
    EXPECT_THROW(
        {
            try {
                find_rings(adjacency, {2, 4}, true);
            } catch (const std::invalid_argument& error) {
                EXPECT_STREQ(error.what(), "ring sizes must be at least three");
                throw;
            }
        },
        std::invalid_argument);
    EXPECT_THROW(find_rings(adjacency, {4, -1}, false), std::invalid_argument);
    EXPECT_NO_THROW(find_rings(adjacency, {}, true));
}

// The enumeration written as plainly as possible: recursion, ordered sets and
// the explicit canonical form of every closed path.
class ReferenceRings {
public:
    ReferenceRings(const std::map<std::int32_t, std::set<std::int32_t>>& adjacency, std::set<std::int32_t> sizes,
                   bool chordless)
        : adjacency_(adjacency), sizes_(std::move(sizes)), chordless_(chordless) {}

    std::vector<Ring> run() {
        const std::size_t longest = static_cast<std::size_t>(*sizes_.rbegin());
        for (const auto& [start, neighbours] : adjacency_) {
            start_ = start;
            path_ = {start};
            visited_ = {start};
            extend(longest);
        }
        std::vector<Ring> rings(found_.begin(), found_.end());
        std::stable_sort(rings.begin(), rings.end(), [](const Ring& a, const Ring& b) { return a.size() < b.size(); });
        return rings;
    }

private:
    bool bonded(std::int32_t a, std::int32_t b) const { return adjacency_.at(a).count(b) > 0; }

    static Ring canonical(const Ring& path) {
        Ring best;
        const std::size_t k = path.size();
        for (int direction = 0; direction < 2; ++direction) {
            Ring walk = path;
            if (direction == 1) std::reverse(walk.begin(), walk.end());
            for (std::size_t r = 0; r < k; ++r) {
                Ring candidate;
                for (std::size_t i = 0; i < k; ++i) candidate.push_back(walk[(r + i) % k]);
                if (best.empty() || candidate < best) best = candidate;
            }
        }
        return best;
    }

    void extend(std::size_t longest) {
        if (path_.size() >= longest) return;
        for (const std::int32_t v : adjacency_.at(path_.back())) {
            if (v <= start_ || visited_.count(v)) continue;
            bool closing = false;
            if (chordless_) {
                bool chord = false;
                for (std::size_t k = 0; path_.size() >= 2 && k + 1 < path_.size(); ++k) {
                    if (bonded(path_[k], v)) (path_[k] == start_ ? closing : chord) = true;
                }
                if (chord) continue;
            } else {
                closing = bonded(v, start_);
            }
            path_.push_back(v);
            const std::int32_t length = static_cast<std::int32_t>(path_.size());
            if (closing && sizes_.count(length) && length >= 3 && path_[1] < path_.back()) {
                found_.insert(canonical(path_));
            }
            if (!(chordless_ && closing)) {
                visited_.insert(v);
                extend(longest);
                visited_.erase(v);
            }
            path_.pop_back();
        }
    }

    const std::map<std::int32_t, std::set<std::int32_t>>& adjacency_;
    std::set<std::int32_t> sizes_;
    bool chordless_;
    std::int32_t start_ = 0;
    Ring path_;
    std::set<std::int32_t> visited_;
    std::set<Ring> found_;
};

class RingsMatchReference : public ::testing::TestWithParam<bool> {};

TEST_P(RingsMatchReference, OnRandomGraphs) {
    const bool chordless = GetParam();
    std::mt19937 random(99);
    for (int round = 0; round < 30; ++round) {
        const int count = 8 + round;
        std::vector<std::int32_t> ids;
        for (int k = 0; k < count; ++k) ids.push_back(3 * k + (k % 2));  // ascending, with gaps
        std::shuffle(ids.begin(), ids.end(), random);
        std::map<std::int32_t, std::set<std::int32_t>> map;
        for (const std::int32_t id : ids) map[id];
        std::vector<IndexPair> edges;
        std::uniform_int_distribution<int> pick(0, count - 1);
        const int wanted = count + count / 2 + round % 7;
        for (int e = 0; e < wanted; ++e) {
            const std::int32_t a = ids[pick(random)];
            const std::int32_t b = ids[pick(random)];
            if (a == b) continue;
            edges.emplace_back(a, b);
            map[a].insert(b);
            map[b].insert(a);
        }
        const WaterAdjacency adjacency = adjacency_of(ids, edges);
        // The largest size decides where the search stops and which depths
        // it prunes, so it runs from 3 (the last depth right after the
        // start's neighbours) to 8.
        for (const std::vector<std::int32_t>& sizes :
             {std::vector<std::int32_t>{4, 5, 6}, std::vector<std::int32_t>{3, 6}, std::vector<std::int32_t>{5},
              std::vector<std::int32_t>{3}, std::vector<std::int32_t>{4}, std::vector<std::int32_t>{3, 4, 8}}) {
            const std::vector<Ring> expected =
                ReferenceRings(map, std::set<std::int32_t>(sizes.begin(), sizes.end()), chordless).run();
            const std::vector<RingRecord> rings = find_rings(adjacency, sizes, chordless);
            EXPECT_EQ(ring_nodes(rings), expected) << "round " << round;
            for (const RingRecord& ring : rings) {
                std::set<IndexPair> pairs;
                for (std::size_t k = 0; k < ring.nodes.size(); ++k) {
                    const std::int32_t a = ring.nodes[k];
                    const std::int32_t b = ring.nodes[(k + 1) % ring.nodes.size()];
                    pairs.emplace(std::min(a, b), std::max(a, b));
                }
                EXPECT_EQ(ring.edges, std::vector<IndexPair>(pairs.begin(), pairs.end())) << "round " << round;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RingsMatchReference, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& case_info) {
                             return case_info.param ? std::string("Chordless") : std::string("AllCycles");
                         });

}  // namespace
}  // namespace zel_cpp
