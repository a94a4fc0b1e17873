#include "structure/neighbors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "core/parallel.hpp"
#include "core/point_math.hpp"
#include "graph/cell_grid.hpp"

namespace zel_cpp {

namespace {

constexpr std::size_t cells_per_chunk = 512;
constexpr std::size_t waters_per_chunk = 4096;
constexpr double min_cell_width = 0.5;  // nm
// Rows still short after a pass are finished by a scan over every water when
// there are this few of them, or when the scan is cheaper than another pass.
// A scanned water costs a minimum-image distance, about as much as six of the
// pairs a pass visits (which the pass mostly drops before measuring them).
constexpr std::size_t few_short_rows = 64;
constexpr double scan_cost = 6.0;
constexpr double liquid_density = 33.0;  // waters per nm^3

struct Pair {
    std::int32_t first;
    std::int32_t second;
    double squared;
};

// Pairs of finite waters closer than `radius`, from the cell grid, in an order
// that does not depend on the thread count. `keep(i, j)` filters them first.
template <class Keep>
std::vector<Pair> close_pairs(const FrameRecord& frame, const std::vector<Point>& points, double radius,
                              std::int32_t threads, Keep&& keep, bool inclusive = false) {
    // Cells somewhat wider than a water shell: fewer cells to look up per
    // water outweigh the few more distances tried.
    const CellGrid grid(frame, std::max(radius, min_cell_width));
    const double limit = radius * radius;
    const ShortStep short_step(frame.box);
    const std::size_t chunks = chunk_count(grid.occupied_cells(), cells_per_chunk);
    std::vector<std::vector<Pair>> found(chunks);
    for_each_range(threads, grid.occupied_cells(), cells_per_chunk,
                   [&](std::size_t chunk, std::size_t begin, std::size_t end, std::size_t) {
                       std::vector<Pair>& out = found[chunk];
                       grid.for_each_pair_from(begin, end, [&](std::int32_t i, std::int32_t j) {
                           if (!keep(i, j)) return;
                           const Point step = short_step(points[i], points[j]);
                           const double squared = dot(step, step);
                           if (squared < limit || (inclusive && squared == limit)) out.push_back({i, j, squared});
                       });
                   });
    std::size_t total = 0;
    for (const auto& chunk : found) total += chunk.size();
    std::vector<Pair> pairs;
    pairs.reserve(total);
    for (auto& chunk : found) {
        pairs.insert(pairs.end(), chunk.begin(), chunk.end());
        std::vector<Pair>().swap(chunk);
    }
    return pairs;
}

// Rows of both directions of every pair, each row sorted by (distance,
// position) and cut to `keep_per_row` entries; the steps are taken from the
// row's own water.
NeighborList rows_from_pairs(const FrameRecord& frame, const std::vector<Point>& points,
                             const std::vector<Pair>& pairs, std::size_t keep_per_row, std::int32_t threads) {
    const std::size_t water_count = points.size();
    std::vector<std::int32_t> starts(water_count + 1, 0);
    for (const Pair& pair : pairs) {
        ++starts[static_cast<std::size_t>(pair.first) + 1];
        ++starts[static_cast<std::size_t>(pair.second) + 1];
    }
    for (std::size_t i = 0; i < water_count; ++i) starts[i + 1] += starts[i];

    struct Entry {
        double squared;
        std::int32_t index;
    };
    std::vector<Entry> entries(static_cast<std::size_t>(starts[water_count]));
    {
        std::vector<std::int32_t> fill(starts.begin(), starts.end() - 1);
        for (const Pair& pair : pairs) {
            entries[static_cast<std::size_t>(fill[pair.first]++)] = {pair.squared, pair.second};
            entries[static_cast<std::size_t>(fill[pair.second]++)] = {pair.squared, pair.first};
        }
    }

    NeighborList list;
    list.offsets.assign(water_count + 1, 0);
    for (std::size_t i = 0; i < water_count; ++i) {
        const auto row = static_cast<std::size_t>(starts[i + 1] - starts[i]);
        list.offsets[i + 1] = list.offsets[i] + static_cast<std::int32_t>(std::min(row, keep_per_row));
    }
    const auto total = static_cast<std::size_t>(list.offsets[water_count]);
    list.indices.resize(total);
    list.vectors.resize(total);
    list.squared.resize(total);
    const ShortStep short_step(frame.box);
    for_each_range(threads, water_count, waters_per_chunk,
                   [&](std::size_t, std::size_t begin, std::size_t end, std::size_t) {
                       for (std::size_t i = begin; i < end; ++i) {
                           auto first = entries.begin() + starts[i];
                           auto last = entries.begin() + starts[i + 1];
                           const auto by_distance = [](const Entry& a, const Entry& b) {
                               return a.squared < b.squared || (a.squared == b.squared && a.index < b.index);
                           };
                           const auto kept = static_cast<std::ptrdiff_t>(list.count(i));
                           if (kept < last - first) {
                               std::partial_sort(first, first + kept, last, by_distance);
                           } else {
                               std::sort(first, last, by_distance);
                           }
                           auto out = static_cast<std::size_t>(list.offsets[i]);
                           for (auto entry = first; entry != first + kept; ++entry, ++out) {
                               list.indices[out] = entry->index;
                               list.vectors[out] = short_step(points[i], points[static_cast<std::size_t>(entry->index)]);
                               list.squared[out] = dot(list.vectors[out], list.vectors[out]);
                           }
                       }
                   });
    return list;
}

// The extent of the finite points along each axis.
std::array<double, 3> occupied_extent(const std::vector<Point>& points) {
    std::array<double, 3> low{}, high{};
    bool first = true;
    for (const Point& p : points) {
        if (!is_finite_point(p)) continue;
        for (int axis = 0; axis < 3; ++axis) {
            low[axis] = first ? p[axis] : std::min(low[axis], p[axis]);
            high[axis] = first ? p[axis] : std::max(high[axis], p[axis]);
        }
        first = false;
    }
    return {high[0] - low[0], high[1] - low[1], high[2] - low[2]};
}

// A radius that holds about `wanted` neighbours at the frame's mean density,
// or nothing sensible (0) when the waters span no volume.
double radius_for(const std::vector<Point>& points, const FrameRecord& frame, std::size_t finite, double wanted) {
    double volume = 0.0;
    if (frame.box && frame.box->triclinic) {
        const auto& v = frame.box->vectors;
        volume = std::fabs(dot(v[0], cross(v[1], v[2])));
    } else {
        const std::array<double, 3> extent = occupied_extent(points);
        volume = 1.0;
        for (int axis = 0; axis < 3; ++axis) {
            const bool periodic = frame.box && frame.box->periodic[axis];
            volume *= periodic ? frame.box->lengths[axis] : extent[axis];
        }
    }
    if (!(volume > 0.0) || !std::isfinite(volume) || finite < 2) return 0.0;
    const double density = static_cast<double>(finite) / volume;
    return std::cbrt(3.0 * wanted / (4.0 * std::numbers::pi * density));
}

// No two waters of the frame lie farther apart than this (minimum image).
double widest_separation(const std::vector<Point>& points, const FrameRecord& frame) {
    if (frame.box && frame.box->triclinic) return std::sqrt(frame.box->span_squared);
    const std::array<double, 3> occupied = occupied_extent(points);
    double sum = 0.0;
    for (int axis = 0; axis < 3; ++axis) {
        double extent = occupied[axis];
        if (frame.box && frame.box->periodic[axis]) extent = std::min(extent, frame.box->lengths[axis]);
        sum += extent * extent;
    }
    return std::sqrt(sum);
}

NeighborList complete_rows(const FrameRecord& frame, const std::vector<Point>& points, NeighborList list,
                           std::size_t wanted, double radius, std::int32_t threads);

}  // namespace

std::vector<Point> oxygen_points(const FrameRecord& frame) {
    std::vector<Point> points;
    points.reserve(frame.waters.size());
    for (const WaterRecord& water : frame.waters) {
        if (water.oxygen < 0 || static_cast<std::size_t>(water.oxygen) >= frame.positions.size()) {
            throw std::out_of_range("water oxygen index is outside positions");
        }
        points.push_back(frame.positions[static_cast<std::size_t>(water.oxygen)]);
    }
    return points;
}

NeighborList neighbors_within(const FrameRecord& frame, double cutoff, std::int32_t threads, bool inclusive) {
    if (!std::isfinite(cutoff) || cutoff <= 0.0) throw std::invalid_argument("cutoff must be positive and finite");
    const std::vector<Point> points = oxygen_points(frame);
    const std::vector<Pair> pairs =
        close_pairs(frame, points, cutoff, threads, [](std::int32_t, std::int32_t) { return true; }, inclusive);
    return rows_from_pairs(frame, points, pairs, std::numeric_limits<std::size_t>::max(), threads);
}

NeighborList nearest_neighbors(const FrameRecord& frame, std::int32_t count, std::int32_t threads) {
    if (count < 1) throw std::invalid_argument("the number of neighbours must be a positive integer");
    const std::vector<Point> points = oxygen_points(frame);
    std::size_t finite = 0;
    for (const Point& p : points) finite += is_finite_point(p) ? 1 : 0;
    if (finite < 2) return rows_from_pairs(frame, points, {}, 1, threads);
    // No row can hold more than the other finite waters.
    const std::size_t wanted = std::min(static_cast<std::size_t>(count), finite - 1);

    // A radius that holds the wanted neighbours of most waters at the mean
    // density; complete_rows finds the rest.
    const double widest = widest_separation(points, frame) * (1.0 + 1e-9) + 1e-12;
    // The mean density of a frame with empty regions (a droplet, a slab in a
    // wide cell) understates the density where the waters are: the radius
    // that holds them in liquid water bounds the first pass.
    const double extra = static_cast<double>(wanted) + 3.0;
    double radius = radius_for(points, frame, finite, extra);
    const double in_liquid = std::cbrt(3.0 * extra / (4.0 * std::numbers::pi * liquid_density));
    if (!(radius > 0.0)) radius = widest;
    radius = std::min({radius, in_liquid, widest});
    NeighborList list = rows_from_pairs(
        frame, points, close_pairs(frame, points, radius, threads, [](std::int32_t, std::int32_t) { return true; }),
        wanted, threads);
    return complete_rows(frame, points, std::move(list), wanted, radius, threads);
}

NeighborList nearest_from_shell(const FrameRecord& frame, const NeighborList& shell, double cutoff,
                                std::int32_t count, std::int32_t threads) {
    if (count < 1) throw std::invalid_argument("the number of neighbours must be a positive integer");
    const auto wanted = static_cast<std::size_t>(count);
    NeighborList list;
    list.offsets.assign(shell.size() + 1, 0);
    for (std::size_t i = 0; i < shell.size(); ++i) {
        const std::size_t kept = std::min(shell.count(i), wanted);
        list.offsets[i + 1] = list.offsets[i] + static_cast<std::int32_t>(kept);
        const auto begin = static_cast<std::ptrdiff_t>(shell.offsets[i]);
        const auto end = begin + static_cast<std::ptrdiff_t>(kept);
        list.indices.insert(list.indices.end(), shell.indices.begin() + begin, shell.indices.begin() + end);
        list.vectors.insert(list.vectors.end(), shell.vectors.begin() + begin, shell.vectors.begin() + end);
        list.squared.insert(list.squared.end(), shell.squared.begin() + begin, shell.squared.begin() + end);
    }
    return complete_rows(frame, oxygen_points(frame), std::move(list), wanted, cutoff, threads);
}

namespace {

// Rows of `list` found within `radius` that hold fewer than the wanted
// neighbours are searched again with the radius doubled, over the pairs that
// touch them only, until they are full or the radius spans the frame. A row
// with all of its wanted neighbours within the radius is exact, so the passes
// taken never show in the result.
NeighborList complete_rows(const FrameRecord& frame, const std::vector<Point>& points, NeighborList list,
                           std::size_t wanted, double radius, std::int32_t threads) {
    const std::size_t water_count = points.size();
    std::size_t finite = 0;
    for (const Point& p : points) finite += is_finite_point(p) ? 1 : 0;
    if (finite < 2) return list;
    const std::size_t reachable = std::min(wanted, finite - 1);
    const double widest = widest_separation(points, frame) * (1.0 + 1e-9) + 1e-12;

    std::vector<char> short_row(water_count, 0);
    std::vector<std::int32_t> pending;
    for (std::size_t i = 0; i < water_count; ++i) {
        if (is_finite_point(points[i]) && list.count(i) < reachable) {
            short_row[i] = 1;
            pending.push_back(static_cast<std::int32_t>(i));
        }
    }
    if (pending.empty()) return list;

    // Rows found in the later passes, by water.
    std::vector<std::vector<std::int32_t>> found_rows(water_count);
    while (!pending.empty()) {
        // A few short rows (or a radius that would pair most of the frame)
        // are cheaper to finish by scanning every water for each of them.
        // A pass at radius R visits about 27 * 33 * R^3 waters per water
        // where the frame is as dense as liquid water. Both choices cost time
        // in proportion to the waters; a fixed budget of scanned distances
        // instead let the scan, whose short rows grow with the frame, cost
        // the square of the waters up to that budget.
        const double doubled = 2.0 * radius;
        const double pass_visits = 900.0 * doubled * doubled * doubled;
        if (pending.size() <= few_short_rows || static_cast<double>(pending.size()) * scan_cost <= pass_visits ||
            4.0 * radius >= widest) {
            for_each_range(threads, pending.size(), 8, [&](std::size_t, std::size_t begin, std::size_t end, std::size_t) {
                const ShortStep step_to(frame.box);
                std::vector<std::pair<double, std::int32_t>> candidates;
                for (std::size_t k = begin; k < end; ++k) {
                    const auto i = static_cast<std::size_t>(pending[k]);
                    candidates.clear();
                    for (std::size_t j = 0; j < water_count; ++j) {
                        if (j == i || !is_finite_point(points[j])) continue;
                        const Point step = step_to(points[i], points[j]);
                        candidates.emplace_back(dot(step, step), static_cast<std::int32_t>(j));
                    }
                    const std::size_t kept = std::min(wanted, candidates.size());
                    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(kept),
                                      candidates.end());
                    found_rows[i].clear();
                    for (std::size_t n = 0; n < kept; ++n) found_rows[i].push_back(candidates[n].second);
                }
            });
            break;
        }
        const bool last_pass = radius >= widest;
        radius = std::min(2.0 * radius, widest);
        const NeighborList wider = rows_from_pairs(
            frame, points,
            close_pairs(frame, points, radius, threads,
                        [&](std::int32_t i, std::int32_t j) {
                            return short_row[static_cast<std::size_t>(i)] != 0 ||
                                   short_row[static_cast<std::size_t>(j)] != 0;
                        }),
            wanted, threads);
        std::vector<std::int32_t> still;
        for (const std::int32_t water : pending) {
            const auto i = static_cast<std::size_t>(water);
            if (wider.count(i) >= reachable || last_pass || radius >= widest) {
                const auto row = wider.neighbors_of(i);
                found_rows[i].assign(row.begin(), row.end());
                short_row[i] = 0;
            } else {
                still.push_back(water);
            }
        }
        pending.swap(still);
    }

    // Splice the rows of the later passes in.
    const ShortStep short_step(frame.box);
    NeighborList merged;
    merged.offsets.assign(water_count + 1, 0);
    for (std::size_t i = 0; i < water_count; ++i) {
        const std::size_t row = found_rows[i].empty() ? list.count(i) : found_rows[i].size();
        merged.offsets[i + 1] = merged.offsets[i] + static_cast<std::int32_t>(row);
    }
    const auto total = static_cast<std::size_t>(merged.offsets[water_count]);
    merged.indices.reserve(total);
    merged.vectors.reserve(total);
    merged.squared.reserve(total);
    for (std::size_t i = 0; i < water_count; ++i) {
        if (found_rows[i].empty()) {
            const auto begin = static_cast<std::ptrdiff_t>(list.offsets[i]);
            const auto end = static_cast<std::ptrdiff_t>(list.offsets[i + 1]);
            merged.indices.insert(merged.indices.end(), list.indices.begin() + begin, list.indices.begin() + end);
            merged.vectors.insert(merged.vectors.end(), list.vectors.begin() + begin, list.vectors.begin() + end);
            merged.squared.insert(merged.squared.end(), list.squared.begin() + begin, list.squared.begin() + end);
            continue;
        }
        for (const std::int32_t j : found_rows[i]) {
            const Point step = short_step(points[i], points[static_cast<std::size_t>(j)]);
            merged.indices.push_back(j);
            merged.vectors.push_back(step);
            merged.squared.push_back(dot(step, step));
        }
    }
    return merged;
}

}  // namespace

}  // namespace zel_cpp
