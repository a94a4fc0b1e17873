#include "cage_analysis/occupancy.hpp"

#include <algorithm>
#include <bit>
#include <span>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/ascii.hpp"
#include "core/point_math.hpp"

namespace zel_cpp {
namespace {

constexpr double kBoundingMargin = 0.25;

// Cells per axis stay below 2^20 so that a cell coordinate fits the 21 bits
// of its part of the packed key.
constexpr std::int64_t kMaxCells = std::int64_t{1} << 20;

enum class OccupancyMode { center, polyhedron, either };

OccupancyMode parse_mode(const std::string& text) {
    const std::string mode = ascii_lower(text);
    if (mode == "radius" || mode == "center") return OccupancyMode::center;
    if (mode == "polyhedron") return OccupancyMode::polyhedron;
    if (mode == "auto") return OccupancyMode::either;
    throw std::invalid_argument("occupancy_mode must be polyhedron, radius/center, or auto");
}

// A coordinate on a periodic axis brought into [0, length]. fmod is exact;
// adding the length may round up to it, the same place as 0 on the axis.
double wrap(double coordinate, double length) {
    const double wrapped = std::fmod(coordinate, length);
    return wrapped < 0.0 ? wrapped + length : wrapped;
}

// How far the reach is widened on one axis so that rounding can never hide a
// guest: a few dozen units of rounding of every magnitude that enters the
// wrapped coordinates, the minimum-image difference and the distance, and an
// absolute floor below which squared differences vanish to zero.
double rounding_margin(double reach, double center, double magnitude, double period) {
    return 64.0 * std::numeric_limits<double>::epsilon() * (reach + std::fabs(center) + magnitude + period) + 1e-150;
}

// The solid angle of a triangle from the corners' offsets a, b, c from the
// point and their lengths (Van Oosterom and Strackee).
double corner_solid_angle(const Point& a, const Point& b, const Point& c, double la, double lb, double lc) {
    if (la <= degenerate_length || lb <= degenerate_length || lc <= degenerate_length) return 0.0;
    const double numerator = dot(a, cross(b, c));
    const double denominator = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la;
    return 2.0 * std::atan2(numerator, denominator);
}

// Room for `size` values on the stack when they fit, else on the heap.
template <class T, std::size_t N>
class Scratch {
public:
    Scratch(const Scratch&) = delete;  // the view points into the object
    Scratch& operator=(const Scratch&) = delete;
    explicit Scratch(std::size_t size) {
        if (size > N) heap_.resize(size);
        view_ = size > N ? std::span<T>(heap_) : std::span<T>(stack_.data(), size);
    }
    std::span<T> view() const { return view_; }

private:
    std::array<T, N> stack_;  // left uninitialised: every entry used is written first
    std::vector<T> heap_;
    std::span<T> view_;
};

// Cages up to these sizes are handled in stack scratch.
constexpr std::size_t kStackTriangles = 96;
constexpr std::size_t kStackWaters = 64;

// Every edge of the triangles crossed exactly once in each direction, for
// corners numbered below `count`.
bool closed_oriented(std::span<const TriangleCorners> triangles, std::size_t count) {
    if (count > kStackWaters) {
        std::vector<std::array<std::int32_t, 3>> corners;
        corners.reserve(triangles.size());
        for (const auto& [a, b, c] : triangles) {
            corners.push_back({static_cast<std::int32_t>(a), static_cast<std::int32_t>(b), static_cast<std::int32_t>(c)});
        }
        return is_closed_oriented_surface(corners);
    }
    // Bit j of row i: the directed edge i -> j.
    std::array<std::uint64_t, kStackWaters> rows{};
    const auto add = [&](std::uint32_t from, std::uint32_t to) {
        const std::uint64_t bit = std::uint64_t{1} << to;
        if (rows[from] & bit) return false;
        rows[from] |= bit;
        return true;
    };
    for (const auto& [a, b, c] : triangles) {
        if (!add(a, b) || !add(b, c) || !add(c, a)) return false;
    }
    // Each edge's reverse is there: the matrix equals its transpose.
    for (std::size_t i = 0; i < count; ++i) {
        for (std::uint64_t rest = rows[i]; rest != 0; rest &= rest - 1) {
            if (!(rows[static_cast<std::size_t>(std::countr_zero(rest))] >> i & 1U)) return false;
        }
    }
    return true;
}

}  // namespace

GuestIndex::GuestIndex(std::vector<Point> centers, const std::optional<PeriodicBox>& box, double cell_width)
    : centers_(std::move(centers)), box_(box) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::array<double, 3> low{inf, inf, inf};
    std::array<double, 3> high{-inf, -inf, -inf};
    for (std::size_t g = 0; g < centers_.size(); ++g) {
        const Point& p = centers_[g];
        if (!is_finite_point(p)) continue;
        binned_.push_back(static_cast<std::int32_t>(g));
        for (int axis = 0; axis < 3; ++axis) {
            low[axis] = std::min(low[axis], p[axis]);
            high[axis] = std::max(high[axis], p[axis]);
            magnitude_[axis] = std::max(magnitude_[axis], std::fabs(p[axis]));
        }
    }

    const bool usable_width = std::isfinite(cell_width) && cell_width > 0.0;
    if (box_ && box_->triclinic) {
        // Cells of the reduced basis over wrapped fractional coordinates, at
        // least cell_width wide across each basis vector; magnitude_ holds
        // the largest distance of a guest from the origin on every axis.
        triclinic_ = true;
        double largest = 0.0;
        for (const std::int32_t g : binned_) largest = std::max(largest, norm(centers_[static_cast<std::size_t>(g)]));
        magnitude_ = {largest, largest, largest};
        cell_span_ = norm(box_->basis[0]) + norm(box_->basis[1]) + norm(box_->basis[2]);
        for (int axis = 0; axis < 3; ++axis) {
            if (!usable_width || binned_.size() < 2) continue;
            const double ratio = 1.0 / (box_->dual_norm[axis] * cell_width);
            wraps_[axis] = true;
            counts_[axis] = ratio >= static_cast<double>(kMaxCells) ? kMaxCells
                            : ratio >= 1.0                          ? static_cast<std::int64_t>(ratio)
                                                                    : 1;
            period_[axis] = 1.0;
            scale_[axis] = static_cast<double>(counts_[axis]);
        }
    }
    for (int axis = 0; axis < 3; ++axis) {
        if (!usable_width || binned_.size() < 2 || triclinic_) continue;
        if (box_ && box_->periodic[axis]) {
            const double length = box_->lengths[axis];
            const double ratio = length / cell_width;
            wraps_[axis] = true;
            counts_[axis] = ratio >= static_cast<double>(kMaxCells) ? kMaxCells
                            : ratio >= 1.0                          ? static_cast<std::int64_t>(ratio)
                                                                    : 1;
            period_[axis] = length;
            scale_[axis] = static_cast<double>(counts_[axis]) / length;
        } else {
            const double span = high[axis] - low[axis];
            if (!std::isfinite(span)) continue;
            const double width = std::max(cell_width, span / static_cast<double>(kMaxCells - 1));
            counts_[axis] = std::min(static_cast<std::int64_t>(span / width) + 1, kMaxCells);
            origin_[axis] = low[axis];
            scale_[axis] = 1.0 / width;
        }
    }

    // Orthorhombic or no box: each candidate's per-axis distance bounds its
    // minimum-image distance from below, on coordinates wrapped once here.
    bounded_ = !box_ || !box_->triclinic;
    if (bounded_) {
        near_coordinates_.resize(centers_.size());
        for (const std::int32_t g : binned_) {
            const Point& p = centers_[static_cast<std::size_t>(g)];
            Point& q = near_coordinates_[static_cast<std::size_t>(g)];
            for (int axis = 0; axis < 3; ++axis) {
                q[axis] = box_ && box_->periodic[axis] ? wrap(p[axis], box_->lengths[axis]) : p[axis];
            }
        }
    }

    std::vector<std::pair<std::uint64_t, std::int32_t>> keyed;
    keyed.reserve(binned_.size());
    for (const std::int32_t g : binned_) {
        const Point& p = centers_[static_cast<std::size_t>(g)];
        keyed.emplace_back(pack({cell_of(0, coordinate(0, p)), cell_of(1, coordinate(1, p)),
                                 cell_of(2, coordinate(2, p))}),
                           g);
    }
    std::sort(keyed.begin(), keyed.end());
    by_cell_.reserve(keyed.size());
    for (std::size_t k = 0; k < keyed.size(); ++k) {
        if (k == 0 || keyed[k].first != keyed[k - 1].first) {
            cell_keys_.push_back(keyed[k].first);
            cell_starts_.push_back(static_cast<std::int32_t>(k));
        }
        by_cell_.push_back(keyed[k].second);
    }
    cell_starts_.push_back(static_cast<std::int32_t>(by_cell_.size()));

    // A grid with not many more cells than guests gets a table over every
    // cell, so that a lookup is an index instead of a search.
    const double cells = static_cast<double>(counts_[0]) * static_cast<double>(counts_[1]) *
                         static_cast<double>(counts_[2]);
    if (cells <= 4.0 * static_cast<double>(binned_.size()) + 64.0) {
        constexpr std::uint64_t mask = (std::uint64_t{1} << key_bits) - 1;
        dense_starts_.assign(static_cast<std::size_t>(cells) + 1, 0);
        std::size_t filled = 0;  // dense_starts_[0 .. filled] written
        for (std::size_t c = 0; c < cell_keys_.size(); ++c) {
            const std::uint64_t key = cell_keys_[c];
            const auto linear = static_cast<std::size_t>(
                (static_cast<std::int64_t>(key >> (2 * key_bits)) * counts_[1] +
                 static_cast<std::int64_t>((key >> key_bits) & mask)) * counts_[2] +
                static_cast<std::int64_t>(key & mask));
            for (; filled < linear; ++filled) dense_starts_[filled + 1] = cell_starts_[c];
            dense_starts_[linear] = cell_starts_[c];
            dense_starts_[linear + 1] = cell_starts_[c + 1];
            filled = linear + 1;
        }
        for (; filled + 1 < dense_starts_.size(); ++filled) dense_starts_[filled + 1] = cell_starts_.back();
    }
}

double GuestIndex::coordinate(int axis, const Point& p) const {
    return triclinic_ ? dot(box_->dual[axis], p) : p[axis];
}

std::int64_t GuestIndex::cell_of(int axis, double coordinate) const {
    const std::int64_t n = counts_[axis];
    if (n == 1) return 0;
    if (wraps_[axis]) {
        double wrapped = wrap(coordinate, period_[axis]);
        // A fractional coordinate that overflowed to infinity: cell 0.
        if (triclinic_ && !(wrapped >= 0.0 && wrapped <= 1.0)) wrapped = 0.0;
        const auto index = static_cast<std::int64_t>(wrapped * scale_[axis]);
        return index >= n ? 0 : index;
    }
    const double scaled = (coordinate - origin_[axis]) * scale_[axis];
    return scaled > 0.0 ? static_cast<std::int64_t>(std::min(scaled, static_cast<double>(n - 1))) : 0;
}

void GuestIndex::collect_near(const Point& center, double reach, std::vector<std::int32_t>& out) const {
    out.clear();
    if (binned_.empty() || !is_finite_point(center)) return;

    // Per axis, the cells [first, last] that the reach, widened against
    // rounding, can touch. Indices on a wrapping axis run past the ends and
    // are taken modulo the count; a range as long as the axis takes it all.
    std::array<std::int64_t, 3> first{0, 0, 0};
    std::array<std::int64_t, 3> last{0, 0, 0};
    double cells_in_range = 1.0;
    for (int axis = 0; axis < 3; ++axis) {
        const std::int64_t n = counts_[axis];
        first[axis] = 0;
        last[axis] = n - 1;
        if (n > 1) {
            const double period = wraps_[axis] ? period_[axis] : 0.0;
            double widened = 0.0;
            double here = 0.0;
            if (triclinic_) {
                // In fractional coordinates: the ball spans reach * |dual| of
                // them across basis vector `axis`.
                const double margin = rounding_margin(reach, norm(center), magnitude_[axis], cell_span_);
                widened = (reach + margin) * box_->dual_norm[axis];
                here = wrap(coordinate(axis, center), period);
            } else {
                widened = reach + rounding_margin(reach, center[axis], magnitude_[axis], period);
                here = wraps_[axis] ? wrap(center[axis], period) : center[axis] - origin_[axis];
            }
            const double low = (here - widened) * scale_[axis];
            const double high = (here + widened) * scale_[axis];
            // Shorter than the axis; also false for a reach that is infinite
            // or not a number, which keeps the whole axis.
            if (high - low < static_cast<double>(n)) {
                if (wraps_[axis]) {
                    const auto from = static_cast<std::int64_t>(std::floor(low));
                    const auto to = static_cast<std::int64_t>(std::floor(high));
                    // Fewer cells than the axis holds, so none is met twice.
                    if (to - from + 1 < n) {
                        first[axis] = from;
                        last[axis] = to;
                    }
                } else {
                    const double top = static_cast<double>(n - 1);
                    first[axis] = static_cast<std::int64_t>(std::clamp(std::floor(low), 0.0, top));
                    last[axis] = static_cast<std::int64_t>(std::clamp(std::floor(high), 0.0, top));
                }
            }
        }
        cells_in_range *= static_cast<double>(last[axis] - first[axis] + 1);
    }

    // Per axis, the distance of a candidate's coordinate from the centre's,
    // less what rounding can take off the minimum image's component, bounds
    // that component from below; a guest whose bounds add up beyond the reach
    // is left out.
    std::array<double, 3> here{0.0, 0.0, 0.0};
    std::array<double, 3> period{0.0, 0.0, 0.0};
    std::array<double, 3> slack{0.0, 0.0, 0.0};
    if (bounded_) {
        for (int axis = 0; axis < 3; ++axis) {
            const bool periodic = box_ && box_->periodic[axis];
            period[axis] = periodic ? box_->lengths[axis] : 0.0;
            here[axis] = periodic ? wrap(center[axis], period[axis]) : center[axis];
            slack[axis] = rounding_margin(reach, center[axis], magnitude_[axis], period[axis]);
        }
    }
    const double reach_squared = reach * reach;
    const auto beyond_reach = [&](std::int32_t g) {
        const Point& q = near_coordinates_[static_cast<std::size_t>(g)];
        double lower = 0.0;
        for (int axis = 0; axis < 3; ++axis) {
            double gap = std::fabs(q[axis] - here[axis]);
            if (period[axis] > 0.0 && gap > 0.5 * period[axis]) gap = period[axis] - gap;
            gap -= slack[axis];
            if (gap > 0.0) lower += gap * gap;
        }
        return lower > reach_squared;
    };
    const auto offer = [&](auto begin, auto end) {
        if (!bounded_) {
            out.insert(out.end(), begin, end);
            return;
        }
        for (auto g = begin; g != end; ++g) {
            if (!beyond_reach(*g)) out.push_back(*g);
        }
    };

    // Looking cells up costs more than reading every guest once the range
    // holds as many cells as are occupied.
    if (cells_in_range >= static_cast<double>(cell_keys_.size())) {
        offer(binned_.begin(), binned_.end());
        return;
    }
    const auto cell_index = [this](int axis, std::int64_t index) {
        const std::int64_t n = counts_[axis];
        return wraps_[axis] ? ((index % n) + n) % n : index;
    };
    for (std::int64_t x = first[0]; x <= last[0]; ++x) {
        for (std::int64_t y = first[1]; y <= last[1]; ++y) {
            for (std::int64_t z = first[2]; z <= last[2]; ++z) {
                if (!dense_starts_.empty()) {
                    const auto linear = static_cast<std::size_t>(
                        (cell_index(0, x) * counts_[1] + cell_index(1, y)) * counts_[2] + cell_index(2, z));
                    offer(by_cell_.begin() + dense_starts_[linear], by_cell_.begin() + dense_starts_[linear + 1]);
                    continue;
                }
                const std::uint64_t key = pack({cell_index(0, x), cell_index(1, y), cell_index(2, z)});
                const auto found = std::lower_bound(cell_keys_.begin(), cell_keys_.end(), key);
                if (found == cell_keys_.end() || *found != key) continue;
                const auto cell = static_cast<std::size_t>(found - cell_keys_.begin());
                offer(by_cell_.begin() + cell_starts_[cell], by_cell_.begin() + cell_starts_[cell + 1]);
            }
        }
    }
    std::sort(out.begin(), out.end());
}

GuestIndex index_guests(std::vector<Point> centers, const FrameRecord& frame, const AnalysisOptions& options) {
    return GuestIndex(std::move(centers), frame.box, options.occupancy_radius_nm + kBoundingMargin);
}

double solid_angle(const Triangle& triangle, const Point& point) {
    const Point a = sub(triangle.p0, point);
    const Point b = sub(triangle.p1, point);
    const Point c = sub(triangle.p2, point);
    return corner_solid_angle(a, b, c, norm(a), norm(b), norm(c));
}

bool is_closed_oriented_surface(const std::vector<std::array<std::int32_t, 3>>& corners) {
    // A directed edge as one key: its start in the high half, its end in the low.
    const auto key = [](std::int32_t from, std::int32_t to) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(from)) << 32) | static_cast<std::uint32_t>(to);
    };
    std::vector<std::uint64_t> edges;
    edges.reserve(3 * corners.size());
    for (const auto& [a, b, c] : corners) {
        edges.push_back(key(a, b));
        edges.push_back(key(b, c));
        edges.push_back(key(c, a));
    }
    std::sort(edges.begin(), edges.end());
    if (std::adjacent_find(edges.begin(), edges.end()) != edges.end()) return false;
    return std::all_of(edges.begin(), edges.end(), [&](std::uint64_t edge) {
        return std::binary_search(edges.begin(), edges.end(), (edge << 32) | (edge >> 32));
    });
}

std::vector<std::int32_t> find_cage_guests(const FrameRecord& frame, const AnalysisOptions& options,
                                           const std::vector<RingRecord>& rings,
                                           const std::vector<std::int32_t>& faces,
                                           const UnwrappedPositions& unwrapped, const Point& center,
                                           const GuestIndex& guests) {
    const OccupancyMode mode = parse_mode(options.occupancy_mode);
    const double radius = options.occupancy_radius_nm;

    double bounding = radius;
    double farthest_water = 0.0;
    for (const Point& water : unwrapped.points) {
        const double distance = norm(sub(water, center));
        if (distance > bounding) bounding = distance;
        if (distance > farthest_water) farthest_water = distance;
    }
    // Beyond this distance a guest lies outside a ball that holds every
    // vertex; the relative slack covers the rounding of both distances.
    const double beyond_every_vertex = farthest_water * (1.0 + 1e-9) + degenerate_length;

    const std::size_t triangle_count = mode != OccupancyMode::center ? fan_triangle_count(rings, faces) : 0;
    Scratch<TriangleCorners, kStackTriangles> triangle_space(triangle_count);
    const std::span<TriangleCorners> triangles = triangle_space.view();
    if (mode != OccupancyMode::center) triangulate_cage_corners(rings, faces, unwrapped, center, triangles);
    // On a closed, consistently oriented surface the solid angles seen from
    // outside a ball holding the surface cancel: such a guest is outside,
    // and its solid angles need not be summed.
    const bool closed_surface = !triangles.empty() && closed_oriented(triangles, unwrapped.size());
    // The margin only lets the cheap distance test skip guests that are clearly outside.
    if (!frame.guests.empty()) bounding += kBoundingMargin;

    // A guest is counted only within the radius (the centre test) or within
    // the distance up to which the polyhedron test sums: the guests near the
    // centre within the larger of the two that the mode uses are all there
    // is to test.
    const double summed_reach =
        triangles.empty() ? 0.0 : closed_surface && beyond_every_vertex < bounding ? beyond_every_vertex : bounding;
    const double reach = mode == OccupancyMode::center       ? radius
                         : mode == OccupancyMode::polyhedron ? summed_reach
                                                             : std::max(radius, summed_reach);
    std::vector<std::int32_t> inside;
    if (mode == OccupancyMode::polyhedron && triangles.empty()) return inside;
    guests.collect_near(center, reach, inside);
    if (inside.empty()) return inside;

    // The corners' offsets from the guest and their lengths, once per water.
    const std::size_t water_count = unwrapped.size();
    Scratch<Point, kStackWaters> offset_space(triangles.empty() ? 0 : water_count);
    Scratch<double, kStackWaters> length_space(triangles.empty() ? 0 : water_count);
    const std::span<Point> offsets = offset_space.view();
    const std::span<double> lengths = length_space.view();

    const std::vector<Point>& centers = guests.centers();
    std::size_t kept = 0;
    for (const std::int32_t g : inside) {
        const Point d = displacement(center, centers[static_cast<std::size_t>(g)], frame.box);
        const double t = norm(d);
        const bool inside_radius = t <= radius;
        bool inside_polyhedron = false;
        const bool surely_outside = t > beyond_every_vertex && closed_surface;
        if (!triangles.empty() && !(t > bounding) && !surely_outside) {
            const Point image = add(center, d);
            for (std::size_t k = 0; k < water_count; ++k) {
                offsets[k] = sub(unwrapped.points[k], image);
                lengths[k] = norm(offsets[k]);
            }
            double total = 0.0;
            for (const auto& [a, b, c] : triangles) {
                total += corner_solid_angle(offsets[a], offsets[b], offsets[c], lengths[a], lengths[b], lengths[c]);
            }
            inside_polyhedron = std::abs(total) > 2.0 * std::numbers::pi;
        }
        const bool counted = mode == OccupancyMode::center       ? inside_radius
                             : mode == OccupancyMode::polyhedron ? inside_polyhedron
                                                                 : inside_radius || inside_polyhedron;
        if (counted) inside[kept++] = g;
    }
    inside.resize(kept);
    return inside;
}

}  // namespace zel_cpp
