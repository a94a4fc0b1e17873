#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "cage_analysis/cage_clusters.hpp"

namespace zel_cpp {
namespace {

using Indices = std::vector<std::int64_t>;

struct Table {
    Indices ring_offsets;
    Indices rings;
    std::size_t ring_count = 0;
    Indices water_offsets;
    Indices waters;
    std::size_t water_count = 0;
};

CageClusterLabels clusters_of(const Table& t) {
    return cage_clusters(t.ring_offsets, t.rings, t.ring_count, t.water_offsets, t.waters, t.water_count);
}

// Ragged offsets of rows given by their lengths.
Indices offsets_of(const std::vector<int>& lengths) {
    Indices offsets{0};
    for (const int length : lengths) offsets.push_back(offsets.back() + length);
    return offsets;
}

TEST(CageClusters, TwoClustersRankedBySizeWithSharedWaters) {
    // Cages 0 and 2 share ring 3; cage 1 stands alone; water 2 is in both clusters.
    const Table t{{0, 2, 3, 5}, {0, 3, 1, 2, 3}, 5, {0, 3, 5, 8}, {0, 1, 2, 2, 5, 1, 3, 4}, 7};
    const CageClusterLabels labels = clusters_of(t);
    EXPECT_EQ(labels.cage_cluster, (Indices{0, 1, 0}));
    EXPECT_EQ(labels.cluster_cages, (Indices{2, 1}));
    EXPECT_EQ(labels.cluster_waters, (Indices{5, 2}));
    EXPECT_EQ(labels.water_cluster, (Indices{0, 0, 0, 0, 0, 1, -1}));
}

TEST(CageClusters, EqualCagesRankByWatersThenByTheEarliestCage) {
    // Four single cages without shared rings: 0 and 3 hold 2 waters, 1 and 2 hold 3.
    const Table t{{0, 1, 2, 3, 4}, {0, 1, 2, 3}, 4, offsets_of({2, 3, 3, 2}), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10};
    const CageClusterLabels labels = clusters_of(t);
    EXPECT_EQ(labels.cage_cluster, (Indices{2, 0, 1, 3}));
    EXPECT_EQ(labels.cluster_cages, (Indices{1, 1, 1, 1}));
    EXPECT_EQ(labels.cluster_waters, (Indices{3, 3, 2, 2}));
}

TEST(CageClusters, ChainJoinedFromItsEndIsOneCluster) {
    // Cage k shares ring k with cage k + 1 (cage 0 also holds ring kCages,
    // its own); in reverse order every union meets a tree whose root is not
    // the cage at hand, and the roots must still end on cage 0.
    constexpr int kCages = 50;
    Table t;
    std::vector<int> lengths;
    for (int cage = 0; cage < kCages; ++cage) {
        lengths.push_back(2);
        t.rings.push_back(cage == 0 ? kCages : cage - 1);
        t.rings.push_back(cage);
        t.waters.push_back(cage);
        t.waters.push_back(cage + 1);
    }
    // The same chain with the cage order reversed: the rings of the last cage come first.
    Table reversed;
    for (int cage = kCages - 1; cage >= 0; --cage) {
        reversed.rings.push_back(t.rings[static_cast<std::size_t>(2 * cage)]);
        reversed.rings.push_back(t.rings[static_cast<std::size_t>(2 * cage + 1)]);
        reversed.waters.push_back(cage);
        reversed.waters.push_back(cage + 1);
    }
    for (Table* table : {&t, &reversed}) {
        table->ring_offsets = offsets_of(lengths);
        table->water_offsets = offsets_of(lengths);
        table->ring_count = kCages + 1;
        table->water_count = kCages + 1;
        const CageClusterLabels labels = clusters_of(*table);
        EXPECT_EQ(labels.cage_cluster, Indices(kCages, 0));
        EXPECT_EQ(labels.cluster_cages, (Indices{kCages}));
        EXPECT_EQ(labels.cluster_waters, (Indices{kCages + 1}));
        EXPECT_EQ(labels.water_cluster, Indices(kCages + 1, 0));
    }
}

TEST(CageClusters, CageWithoutRingsOrWatersIsItsOwnCluster) {
    // Cage 1 lists nothing; a ring listed twice by cage 0 joins it to nothing else.
    const Table t{{0, 2, 2, 3}, {4, 4, 1}, 5, {0, 2, 2, 3}, {0, 1, 2}, 3};
    const CageClusterLabels labels = clusters_of(t);
    EXPECT_EQ(labels.cage_cluster, (Indices{0, 2, 1}));
    EXPECT_EQ(labels.cluster_waters, (Indices{2, 1, 0}));
    EXPECT_EQ(labels.water_cluster, (Indices{0, 0, 1}));
}

TEST(CageClusters, NoCagesGiveNoClusters) {
    const CageClusterLabels labels = clusters_of(Table{{0}, {}, 3, {0}, {}, 2});
    EXPECT_TRUE(labels.cage_cluster.empty());
    EXPECT_TRUE(labels.cluster_cages.empty());
    EXPECT_EQ(labels.water_cluster, (Indices{-1, -1}));
}

TEST(CageClusters, RefusesIndicesAndOffsetsOutOfBounds) {
    const Table good{{0, 2, 3, 5}, {0, 3, 1, 2, 3}, 5, {0, 3, 5, 8}, {0, 1, 2, 2, 5, 1, 3, 4}, 7};
    const std::vector<Table> bad = {
        {good.ring_offsets, good.rings, 3, good.water_offsets, good.waters, 7},
        {good.ring_offsets, good.rings, 5, good.water_offsets, good.waters, 5},
        {good.ring_offsets, {0, 3, 1, 2, -1}, 5, good.water_offsets, good.waters, 7},
        {{0, 3, 2, 5}, good.rings, 5, good.water_offsets, good.waters, 7},
        {{0, 2, 3}, good.rings, 5, good.water_offsets, good.waters, 7},
        {{}, {}, 0, {}, {}, 0},
    };
    EXPECT_NO_THROW(clusters_of(good));
    for (const Table& table : bad) EXPECT_THROW(clusters_of(table), std::invalid_argument);
}

}  // namespace
}  // namespace zel_cpp
