#include "cage_analysis/geometry.hpp"

#include <cmath>
#include <limits>
#include <span>

#include "cage_analysis/faces.hpp"
#include "core/point_math.hpp"

namespace zel_cpp {
namespace {

constexpr double kJacobiTolerance = 1e-15;
constexpr int kMaxRotations = 32;
constexpr std::size_t kStackRingSize = 16;
constexpr std::size_t kStackTriangles = 96;

}  // namespace

Point plane_normal(SymmetricMatrix3 a) {
    SymmetricMatrix3 v{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
    constexpr int kPivots[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (int rotation = 0; rotation < kMaxRotations; ++rotation) {
        int p = kPivots[0][0];
        int q = kPivots[0][1];
        double largest = std::abs(a[0][1]);
        for (int k = 1; k < 3; ++k) {
            const double candidate = std::abs(a[kPivots[k][0]][kPivots[k][1]]);
            if (candidate > largest) {
                largest = candidate;
                p = kPivots[k][0];
                q = kPivots[k][1];
            }
        }
        if (largest <= kJacobiTolerance) break;

        const double theta = 0.5 * std::atan2(2.0 * a[p][q], a[q][q] - a[p][p]);
        const double c = std::cos(theta);
        const double s = std::sin(theta);
        const double app = a[p][p];
        const double aqq = a[q][q];
        const double apq = a[p][q];
        a[p][p] = c * c * app - 2.0 * s * c * apq + s * s * aqq;
        a[q][q] = s * s * app + 2.0 * s * c * apq + c * c * aqq;
        a[p][q] = 0.0;
        a[q][p] = 0.0;

        const int r = 3 - p - q;
        const double arp = a[r][p];
        const double arq = a[r][q];
        a[r][p] = a[p][r] = c * arp - s * arq;
        a[r][q] = a[q][r] = s * arp + c * arq;

        for (int k = 0; k < 3; ++k) {
            const double vkp = v[k][p];
            const double vkq = v[k][q];
            v[k][p] = c * vkp - s * vkq;
            v[k][q] = s * vkp + c * vkq;
        }
    }

    // Smallest diagonal entry; ties keep the lower index.
    int k = a[0][0] > a[1][1] ? 1 : 0;
    if (a[k][k] > a[2][2]) k = 2;
    const Point n{v[0][k], v[1][k], v[2][k]};
    const double length = norm(n);
    if (length > degenerate_length) return {n[0] / length, n[1] / length, n[2] / length};
    return {0.0, 0.0, 1.0};
}

FaceStatistics face_statistics(const RingRecord& ring, const UnwrappedPositions& unwrapped) {
    // Rings of a usual size keep their points and edge lengths on the stack.
    const std::size_t count = ring.nodes.size();
    std::array<Point, kStackRingSize> point_buffer;
    std::array<double, kStackRingSize> length_buffer;
    std::vector<Point> point_heap;
    std::vector<double> length_heap;
    if (count > kStackRingSize) {
        point_heap.resize(count);
        length_heap.resize(count);
    }
    const std::span<Point> points = count > kStackRingSize ? std::span<Point>(point_heap)
                                                           : std::span<Point>(point_buffer.data(), count);
    const std::span<double> lengths = count > kStackRingSize ? std::span<double>(length_heap)
                                                             : std::span<double>(length_buffer.data(), count);
    for (std::size_t i = 0; i < count; ++i) points[i] = unwrapped.at(ring.nodes[i]);
    const Point c = average_points(points);

    SymmetricMatrix3 scatter{};
    for (const Point& point : points) {
        const Point d = sub(point, c);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) scatter[i][j] += d[i] * d[j];
        }
    }
    const Point n = plane_normal(scatter);

    double squared_heights = 0.0;
    double length_sum = 0.0;
    Point twice_area{0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < count; ++i) {
        const Point a = sub(points[i], c);
        const Point b = sub(points[(i + 1) % count], c);
        lengths[i] = norm(sub(b, a));
        const double h = dot(n, a);
        squared_heights += h * h;
        length_sum += lengths[i];
        twice_area = add(twice_area, cross(a, b));
    }

    const auto n_points = static_cast<double>(count);
    FaceStatistics stats;
    stats.planarity_rms = std::sqrt(squared_heights / n_points);
    const double mean = length_sum / n_points;
    double squared_deviations = 0.0;
    for (const double length : lengths) squared_deviations += (length - mean) * (length - mean);
    const double variance = squared_deviations / n_points;
    stats.edge_cv = mean > degenerate_length ? std::sqrt(variance) / mean : std::numeric_limits<double>::infinity();
    stats.area = 0.5 * std::abs(dot(n, twice_area));
    stats.normal = n;
    return stats;
}

std::size_t fan_triangle_count(const std::vector<RingRecord>& rings, const std::vector<std::int32_t>& faces) {
    std::size_t count = 0;
    for (const std::int32_t face : faces) {
        if (face < 0 || static_cast<std::size_t>(face) >= rings.size()) continue;
        const std::size_t n = rings[static_cast<std::size_t>(face)].nodes.size();
        if (n >= 3) count += n - 2;
    }
    return count;
}

void triangulate_cage_corners(const std::vector<RingRecord>& rings, const std::vector<std::int32_t>& faces,
                              const UnwrappedPositions& unwrapped, const Point& reference,
                              std::span<TriangleCorners> out) {
    std::size_t next = 0;
    for (const std::int32_t face : faces) {
        const RingRecord& ring = face_ring(rings, face);
        const std::size_t n = ring.nodes.size();
        if (n < 3) continue;
        // Each node is looked up once; the far corner of one triangle is the
        // near corner of the next.
        const auto k0 = static_cast<std::uint32_t>(unwrapped.index_of(ring.nodes[0]));
        auto k1 = static_cast<std::uint32_t>(unwrapped.index_of(ring.nodes[1]));
        const Point& p0 = unwrapped.points[k0];
        for (std::size_t i = 1; i + 1 < n; ++i) {
            const auto k2 = static_cast<std::uint32_t>(unwrapped.index_of(ring.nodes[i + 1]));
            const Point& p1 = unwrapped.points[k1];
            const Point& p2 = unwrapped.points[k2];
            const Point centroid{(p0[0] + p1[0] + p2[0]) / 3.0, (p0[1] + p1[1] + p2[1]) / 3.0,
                                 (p0[2] + p1[2] + p2[2]) / 3.0};
            const double s = dot(cross(sub(p1, p0), sub(p2, p0)), sub(centroid, reference));
            out[next++] = s >= 0.0 ? TriangleCorners{k0, k1, k2} : TriangleCorners{k0, k2, k1};
            k1 = k2;
        }
    }
}

std::vector<Triangle> triangulate_cage(const std::vector<RingRecord>& rings, const std::vector<std::int32_t>& faces,
                                       const UnwrappedPositions& unwrapped, const Point& reference,
                                       std::vector<std::array<std::int32_t, 3>>* corners) {
    std::vector<TriangleCorners> positions(fan_triangle_count(rings, faces));
    triangulate_cage_corners(rings, faces, unwrapped, reference, positions);
    std::vector<Triangle> triangles;
    triangles.reserve(positions.size());
    for (const auto& [a, b, c] : positions) {
        triangles.push_back({unwrapped.points[a], unwrapped.points[b], unwrapped.points[c]});
        if (corners) corners->push_back({unwrapped.ids[a], unwrapped.ids[b], unwrapped.ids[c]});
    }
    return triangles;
}

CageCenter cage_center(const AnalysisOptions& options, const std::vector<RingRecord>& rings,
                       const std::vector<std::int32_t>& faces, const UnwrappedPositions& unwrapped) {
    const Point c0 = average_points(unwrapped.points);
    if (!options.scientific_validation) return {c0, true};

    for (const std::int32_t face : faces) {
        const FaceStatistics stats = face_statistics(face_ring(rings, face), unwrapped);
        if (stats.area <= degenerate_length) return {c0, false};
        if (stats.planarity_rms > options.max_face_planarity_rms_nm) return {c0, false};
        if (stats.edge_cv > options.max_face_edge_cv) return {c0, false};
    }

    // Signed tetrahedra from the vertex mean give the enclosed volume and,
    // weighted by volume, the centroid of the solid.
    double volume = 0.0;
    Point moment{0.0, 0.0, 0.0};
    // Cages of a usual size keep their triangles on the stack.
    const std::size_t count = fan_triangle_count(rings, faces);
    std::array<TriangleCorners, kStackTriangles> triangle_buffer;
    std::vector<TriangleCorners> triangle_heap;
    if (count > kStackTriangles) triangle_heap.resize(count);
    const std::span<TriangleCorners> triangles = count > kStackTriangles
                                                     ? std::span<TriangleCorners>(triangle_heap)
                                                     : std::span<TriangleCorners>(triangle_buffer.data(), count);
    triangulate_cage_corners(rings, faces, unwrapped, c0, triangles);
    for (const auto& [first, second, third] : triangles) {
        const Point a = sub(unwrapped.points[first], c0);
        const Point b = sub(unwrapped.points[second], c0);
        const Point c = sub(unwrapped.points[third], c0);
        const double v = dot(a, cross(b, c)) / 6.0;
        volume += v;
        for (int k = 0; k < 3; ++k) moment[k] += v * 0.25 * (a[k] + b[k] + c[k]);
    }
    const double magnitude = std::abs(volume);
    if (magnitude <= degenerate_length || magnitude < options.min_cage_volume_nm3) return {c0, false};
    return {{c0[0] + moment[0] / volume, c0[1] + moment[1] / volume, c0[2] + moment[2] / volume}, true};
}

}  // namespace zel_cpp
