/*
 * Links guests that lie close together and share enough waters between them, then clusters the
 * linked guests. One grid pass collects the waters near each guest, a second the candidate guest
 * pairs, and a merge of two guests' water lists counts the waters inside both cones. Pairs that
 * reach min_waters become links, and rank_clusters runs over them twice, for guests with at least
 * one link and with at least three. Threads write only to their own chunk, guest or pair slots, so
 * the result does not depend on how the work is shared out.
 */
#include "structure/mcg.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "core/guest_centers.hpp"
#include "core/parallel.hpp"
#include "core/point_math.hpp"
#include "graph/cell_grid.hpp"
#include "structure/neighbors.hpp"

namespace zel_cpp {

namespace {

constexpr std::size_t cells_per_chunk = 256;
constexpr std::size_t pairs_per_chunk = 1024;

// The water field is a position in frame.waters, not an atom index. The squared length is kept so
// that the cone test need not compute it again for each guest pair.
struct Step {
    std::int32_t water;
    Point step;  // guest to water
    double squared;
};

// A frame whose "waters" are the given points, so that the cell grid can
// pair them.
FrameRecord point_frame(const std::vector<Point>& points, const std::optional<PeriodicBox>& box) {
    FrameRecord frame;
    frame.positions = points;
    frame.box = box;
    frame.waters.resize(points.size());
    for (std::size_t k = 0; k < points.size(); ++k) frame.waters[k].oxygen = static_cast<std::int32_t>(k);
    return frame;
}

// Pairs (i, j), i < j, of points closer than or as close as `radius`, each
// with its minimum-image step, grouped by cell chunk; `keep(i, j)` filters first.
template <class Keep>
std::vector<std::pair<IndexPair, Point>> pairs_within(const FrameRecord& frame, double radius, std::int32_t threads,
                                                      Keep&& keep) {
    const CellGrid grid(frame, radius);
    const double limit = radius * radius;
    const ShortStep short_step(frame.box);
    // Each chunk of cells fills its own vector, so no lock is needed, and joining them in chunk
    // order gives the same list for any thread count.
    std::vector<std::vector<std::pair<IndexPair, Point>>> found(chunk_count(grid.occupied_cells(), cells_per_chunk));
    for_each_range(threads, grid.occupied_cells(), cells_per_chunk,
                   [&](std::size_t chunk, std::size_t begin, std::size_t end, std::size_t) {
                       grid.for_each_pair_from(begin, end, [&](std::int32_t i, std::int32_t j) {
                           if (!keep(i, j)) return;
                           const Point step = short_step(frame.positions[static_cast<std::size_t>(i)],
                                                         frame.positions[static_cast<std::size_t>(j)]);
                           if (dot(step, step) <= limit) found[chunk].push_back({{i, j}, step});
                       });
                   });
    std::vector<std::pair<IndexPair, Point>> pairs;
    for (const auto& chunk : found) pairs.insert(pairs.end(), chunk.begin(), chunk.end());
    return pairs;
}

void check(const McgOptions& options) {
    // The finite test also refuses NaN and infinity. The cone test below is written as a negated
    // range for the same reason: NaN fails both comparisons and is rejected.
    const auto positive = [](double value) { return std::isfinite(value) && value > 0.0; };
    if (!positive(options.guest_distance)) throw std::invalid_argument("guest_distance must be positive and finite");
    if (!positive(options.water_distance)) throw std::invalid_argument("water_distance must be positive and finite");
    if (!(options.cone_degrees >= 0.0 && options.cone_degrees <= 180.0)) {
        throw std::invalid_argument("cone_degrees must be between 0 and 180");
    }
    if (options.min_waters < 1) throw std::invalid_argument("min_waters must be a positive integer");
    if (options.threads < 1) throw std::invalid_argument("threads must be a positive integer");
}

}  // namespace

McgRecord compute_mcg(const FrameRecord& frame, const McgOptions& options) {
    check(options);
    const std::vector<Point> guests = guest_centers(frame);
    const std::size_t guest_count = guests.size();

    // Waters near each guest: one grid over guests and oxygens together,
    // keeping the guest-water pairs (guests first).
    std::vector<Point> points = guests;
    points.reserve(guest_count + frame.waters.size());
    for (const WaterRecord& water : frame.waters) points.push_back(frame.positions.at(water.oxygen));
    const FrameRecord combined = point_frame(points, frame.box);
    // Keeps pairs with exactly one guest. Since i < j and the guests come first in points,
    // pair.first is then the guest and pair.second the water, and the step runs from guest to
    // water; the code below relies on this.
    const auto guest_water = pairs_within(combined, options.water_distance, options.threads,
                                          [guest_count](std::int32_t i, std::int32_t j) {
                                              return (static_cast<std::size_t>(i) < guest_count) !=
                                                     (static_cast<std::size_t>(j) < guest_count);
                                          });
    // Counting sort by guest: counts are stored one place up and summed into row starts. Guests
    // with 2, 0 and 3 waters give offsets 0, 2, 2, 5, so guest 1 has an empty row.
    std::vector<std::int32_t> offsets(guest_count + 1, 0);
    for (const auto& [pair, step] : guest_water) ++offsets[static_cast<std::size_t>(pair.first) + 1];
    for (std::size_t g = 0; g < guest_count; ++g) offsets[g + 1] += offsets[g];
    std::vector<Step> near(guest_water.size());
    {
        // A moving copy of the row starts, so that offsets itself stays intact for the later
        // lookups.
        std::vector<std::int32_t> fill(offsets.begin(), offsets.end() - 1);
        for (const auto& [pair, step] : guest_water) {
            near[static_cast<std::size_t>(fill[static_cast<std::size_t>(pair.first)]++)] = {
                pair.second - static_cast<std::int32_t>(guest_count), step, dot(step, step)};
        }
    }
    // Each guest's waters in ascending order, for the merges below.
    for_each_range(options.threads, guest_count, 256, [&](std::size_t, std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t g = begin; g < end; ++g) {
            std::sort(near.begin() + offsets[g], near.begin() + offsets[g + 1],
                      [](const Step& a, const Step& b) { return a.water < b.water; });
        }
    });

    // Candidate guest pairs, then the shared waters inside both cones.
    const FrameRecord guest_frame = point_frame(guests, frame.box);
    auto candidates =
        pairs_within(guest_frame, options.guest_distance, options.threads, [](std::int32_t, std::int32_t) {
            return true;
        });
    // The grid yields pairs in cell order; sorting by the index pair puts record.pairs in
    // ascending guest order.
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The cosine falls steadily from 0 to 180 degrees, so an angle is within the cone when its
    // cosine is at least this value. For 60 degrees the bound is 0.5, and a water at 45 degrees,
    // cosine about 0.71, passes.
    const double cone_cosine = std::cos(options.cone_degrees * std::numbers::pi / 180.0);
    std::vector<std::int32_t> shared(candidates.size(), 0);
    for_each_range(options.threads, candidates.size(), pairs_per_chunk,
                   [&](std::size_t, std::size_t begin, std::size_t end, std::size_t) {
                       for (std::size_t k = begin; k < end; ++k) {
                           const auto& [pair, axis] = candidates[k];
                           const double axis_length = norm(axis);
                           // Two guests at the same point have no axis to measure an angle from.
                           // Their count stays 0, and as min_waters is at least 1 they are never
                           // linked.
                           if (!(axis_length > 0.0)) continue;
                           const Step* a = near.data() + offsets[static_cast<std::size_t>(pair.first)];
                           const Step* a_end = near.data() + offsets[static_cast<std::size_t>(pair.first) + 1];
                           const Step* b = near.data() + offsets[static_cast<std::size_t>(pair.second)];
                           const Step* b_end = near.data() + offsets[static_cast<std::size_t>(pair.second) + 1];
                           std::int32_t count = 0;
                           // Both rows ascend by water, so one pass finds the common ones: rows 2,
                           // 5, 9 and 5, 7, 9 meet at 5 and 9. An unsorted row would lose matches.
                           while (a != a_end && b != b_end) {
                               if (a->water < b->water) {
                                   ++a;
                               } else if (b->water < a->water) {
                                   ++b;
                               } else {
                                   // Angle at the first guest between the axis and the water,
                                   // and at the second between the reversed axis and the water.
                                   const bool in_first = dot(axis, a->step) >=
                                                         cone_cosine * axis_length * std::sqrt(a->squared);
                                   // The axis points from the first guest to the second, so its
                                   // sign is turned here. Both tests multiply the bound by the two
                                   // lengths instead of dividing, which avoids a division by zero
                                   // for a water lying on a guest.
                                   const bool in_second = -dot(axis, b->step) >=
                                                          cone_cosine * axis_length * std::sqrt(b->squared);
                                   if (in_first && in_second) ++count;
                                   ++a;
                                   ++b;
                               }
                           }
                           shared[k] = count;
                       }
                   });

    McgRecord record;
    record.links.assign(guest_count, 0);
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        if (shared[k] < options.min_waters) continue;
        const IndexPair& pair = candidates[k].first;
        record.pairs.push_back(pair);
        record.shared_waters.push_back(shared[k]);
        ++record.links[static_cast<std::size_t>(pair.first)];
        ++record.links[static_cast<std::size_t>(pair.second)];
    }
    // Links are counted once over all accepted pairs and not again after guests are dropped. A
    // guest with three partners that have no other link is therefore kept in keep3 while its
    // partners are not, and it forms a cluster of size 1, since rank_clusters skips bonds with an
    // end that is not chosen.
    std::vector<bool> keep1(guest_count), keep3(guest_count);
    for (std::size_t g = 0; g < guest_count; ++g) {
        keep1[g] = record.links[g] >= 1;
        keep3[g] = record.links[g] >= 3;
    }
    record.mcg1 = rank_clusters(keep1, record.pairs);
    record.mcg3 = rank_clusters(keep3, record.pairs);
    return record;
}

}  // namespace zel_cpp
