#include "cage_analysis/occupancy.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "cage_analysis/point_math.hpp"

namespace zel_cpp {
namespace {

using point_math::add;
using point_math::cross;
using point_math::dot;
using point_math::norm;
using point_math::sub;

constexpr double kBoundingMargin = 0.25;
constexpr double kCoincident = 1e-12;
constexpr double kTwoPi = 6.283185307179586;

enum class OccupancyMode { center, polyhedron, either };

// ASCII-only lower-casing; other bytes (including UTF-8 sequences) pass unchanged.
OccupancyMode parse_mode(const std::string& text) {
    std::string mode = text;
    for (char& ch : mode) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    if (mode == "radius" || mode == "center") return OccupancyMode::center;
    if (mode == "polyhedron") return OccupancyMode::polyhedron;
    if (mode == "auto") return OccupancyMode::either;
    throw std::invalid_argument("occupancy_mode must be polyhedron, radius/center, or auto");
}

}  // namespace

double solid_angle(const Triangle& triangle, const Point& point) {
    const Point a = sub(triangle.p0, point);
    const Point b = sub(triangle.p1, point);
    const Point c = sub(triangle.p2, point);
    const double la = norm(a);
    const double lb = norm(b);
    const double lc = norm(c);
    if (la <= kCoincident || lb <= kCoincident || lc <= kCoincident) return 0.0;
    const double numerator = dot(a, cross(b, c));
    const double denominator = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la;
    return 2.0 * std::atan2(numerator, denominator);
}

std::vector<std::int32_t> find_cage_guests(const FrameRecord& frame, const AnalysisOptions& options,
                                           const std::vector<RingRecord>& rings,
                                           const std::vector<std::int32_t>& faces,
                                           const UnwrappedPositions& unwrapped, const Point& center,
                                           const std::vector<Point>& guest_centers) {
    const OccupancyMode mode = parse_mode(options.occupancy_mode);
    const double radius = options.occupancy_radius_nm;

    double bounding = radius;
    for (const Point& water : unwrapped.points) {
        const double distance = norm(sub(water, center));
        if (distance > bounding) bounding = distance;
    }

    std::vector<Triangle> triangles;
    if (mode != OccupancyMode::center) triangles = triangulate_cage(rings, faces, unwrapped, center);
    // The margin only lets the cheap distance test skip guests that are clearly outside.
    if (!frame.guests.empty()) bounding += kBoundingMargin;

    std::vector<std::int32_t> inside;
    for (std::size_t g = 0; g < guest_centers.size(); ++g) {
        const Point d = minimum_image(sub(guest_centers[g], center), frame.box);
        const double t = norm(d);
        const bool inside_radius = t <= radius;
        bool inside_polyhedron = false;
        if (!triangles.empty() && !(t > bounding)) {
            const Point image = add(center, d);
            double total = 0.0;
            for (const Triangle& triangle : triangles) total += solid_angle(triangle, image);
            inside_polyhedron = std::abs(total) > kTwoPi;
        }
        const bool counted = mode == OccupancyMode::center       ? inside_radius
                             : mode == OccupancyMode::polyhedron ? inside_polyhedron
                                                                 : inside_radius || inside_polyhedron;
        if (counted) inside.push_back(static_cast<std::int32_t>(g));
    }
    return inside;
}

}  // namespace zel_cpp
