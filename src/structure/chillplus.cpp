#include "structure/chillplus.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>

#include "core/parallel.hpp"
#include "structure/neighbors.hpp"
#include "structure/steinhardt.hpp"

namespace zel_cpp {

namespace {

constexpr std::size_t waters_per_chunk = 4096;
constexpr std::size_t q3_width = 7;

struct BondCounts {
    std::int8_t staggered = 0;
    std::int8_t eclipsed = 0;
};

double correlation(const double* a, const double* b) {
    double ab = 0.0;
    double aa = 0.0;
    double bb = 0.0;
    for (std::size_t m = 0; m < q3_width; ++m) {
        ab += a[m] * b[m];
        aa += a[m] * a[m];
        bb += b[m] * b[m];
    }
    return ab / (std::sqrt(aa) * std::sqrt(bb));
}

bool staggered_bond(double c, ChillRules rules) { return rules == ChillRules::published ? c <= -0.8 : c < -0.8; }

bool eclipsed_bond(double c, ChillRules rules) {
    return rules == ChillRules::published ? (c >= -0.35 && c <= 0.25) : (c > -0.35 && c < 0.25);
}

// The label from the bond counts of a water with four bonds; interfacial
// ice candidates are returned as such and settled by the caller.
IceClass label_from_counts(BondCounts counts) {
    if (counts.staggered == 4) return IceClass::cubic_ice;
    if (counts.staggered == 3 && counts.eclipsed == 1) return IceClass::hexagonal_ice;
    if (counts.eclipsed == 4) return IceClass::clathrate;
    if (counts.eclipsed == 3) return IceClass::interfacial_clathrate;
    if (counts.staggered == 2 || counts.staggered == 3) return IceClass::interfacial_ice;
    return IceClass::liquid;
}

// The OVITO rules count every periodic image within the cutoff; the
// minimum image finds them all only when no two images of a water fit in one
// shell, that is when the shortest lattice vector is longer than two cutoffs.
void check_single_images(const PeriodicBox& box, double cutoff) {
    double shortest = std::numeric_limits<double>::infinity();
    if (box.triclinic) {
        shortest = std::sqrt(box.basis[0][0] * box.basis[0][0] + box.basis[0][1] * box.basis[0][1] +
                             box.basis[0][2] * box.basis[0][2]);
    } else {
        for (int axis = 0; axis < 3; ++axis) {
            if (box.periodic[axis]) shortest = std::min(shortest, box.lengths[axis]);
        }
    }
    if (!(shortest > 2.0 * cutoff)) {
        throw std::invalid_argument("rules \"ovito\" need a cell whose shortest period is longer than twice the "
                                    "cutoff (" + std::to_string(2.0 * cutoff) + " nm); this cell's is " +
                                    std::to_string(shortest) + " nm");
    }
}

}  // namespace

ChillRules chill_rules_named(const std::string& name) {
    if (name == "published") return ChillRules::published;
    if (name == "ovito") return ChillRules::ovito;
    throw std::invalid_argument("rules must be \"published\" or \"ovito\", not \"" + name + "\"");
}

ChillPlusRecord compute_chillplus(const FrameRecord& frame, ChillRules rules, double cutoff, std::int32_t threads) {
    if (!std::isfinite(cutoff) || cutoff <= 0.0) throw std::invalid_argument("cutoff must be positive and finite");
    const bool published = rules == ChillRules::published;
    if (!published && frame.box) check_single_images(*frame.box, cutoff);

    // Published: the shell is the waters closer than the cutoff, a water's
    // bonds are its (up to) four nearest in it, and q_3m runs over its four
    // nearest waters wherever they are. OVITO: the shell includes the cutoff,
    // and every shell water is a bond and enters q_3m.
    const NeighborList shell = neighbors_within(frame, cutoff, threads, !published);
    const std::size_t water_count = shell.size();
    const std::vector<double> q3 = published
                                       ? bond_harmonics(nearest_from_shell(frame, shell, cutoff, 4, threads), 3, threads)
                                       : bond_harmonics(shell, 3, threads);
    const auto bonds_of = [&](std::size_t i) {
        const std::span<const std::int32_t> row = shell.neighbors_of(i);
        return published ? row.first(std::min<std::size_t>(row.size(), 4)) : row;
    };

    ChillPlusRecord record;
    record.labels.assign(water_count, static_cast<std::int8_t>(IceClass::liquid));
    record.neighbors.resize(water_count);
    record.staggered.assign(water_count, 0);
    record.eclipsed.assign(water_count, 0);
    for_each_range(threads, water_count, waters_per_chunk,
                   [&](std::size_t, std::size_t begin, std::size_t end, std::size_t) {
                       for (std::size_t i = begin; i < end; ++i) {
                           record.neighbors[i] = static_cast<std::int32_t>(shell.count(i));
                           BondCounts counts;
                           for (const std::int32_t j : bonds_of(i)) {
                               const double c = correlation(q3.data() + i * q3_width,
                                                            q3.data() + static_cast<std::size_t>(j) * q3_width);
                               if (staggered_bond(c, rules)) ++counts.staggered;
                               if (eclipsed_bond(c, rules)) ++counts.eclipsed;
                           }
                           record.staggered[i] = counts.staggered;
                           record.eclipsed[i] = counts.eclipsed;
                           // Only four-coordinated waters can be ice or hydrate.
                           if (shell.count(i) != 4) continue;
                           record.labels[i] = static_cast<std::int8_t>(label_from_counts(counts));
                       }
                   });

    if (published) {
        // An interfacial-ice candidate (two staggered bonds, or three and no
        // eclipsed one) stays interfacial ice only beside a water that
        // completes it: one bonded neighbour with so many staggered bonds of
        // its own that the two hold at least five. Counts, not labels, are
        // compared, so the outcome does not depend on any order.
        std::vector<std::int8_t> settled = record.labels;
        for_each_range(threads, water_count, waters_per_chunk,
                       [&](std::size_t, std::size_t begin, std::size_t end, std::size_t) {
                           for (std::size_t i = begin; i < end; ++i) {
                               if (record.labels[i] != static_cast<std::int8_t>(IceClass::interfacial_ice)) continue;
                               bool completed = false;
                               for (const std::int32_t j : bonds_of(i)) {
                                   completed = completed ||
                                               record.staggered[i] + record.staggered[static_cast<std::size_t>(j)] >= 5;
                               }
                               if (!completed) settled[i] = static_cast<std::int8_t>(IceClass::liquid);
                           }
                       });
        record.labels = std::move(settled);
    }
    return record;
}

}  // namespace zel_cpp
