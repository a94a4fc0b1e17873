// Face statistics, volume, centre and the geometric acceptance of a cage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cage_analysis/unwrap.hpp"
#include "core/records.hpp"

namespace zel_cpp {

struct CageCenter {
    Point center{0.0, 0.0, 0.0};
    bool valid = false;
};

struct FaceStatistics {
    double planarity_rms = 0.0;
    double edge_cv = 0.0;
    double area = 0.0;
    Point normal{0.0, 0.0, 1.0};
};

// Oriented so that its normal does not point towards the reference point.
struct Triangle {
    Point p0{};
    Point p1{};
    Point p2{};
};

using SymmetricMatrix3 = std::array<std::array<double, 3>, 3>;

CageCenter cage_center(const AnalysisOptions& options, const std::vector<RingRecord>& rings,
                       const std::vector<std::int32_t>& faces, const UnwrappedPositions& unwrapped);

FaceStatistics face_statistics(const RingRecord& ring, const UnwrappedPositions& unwrapped);

// Unit eigenvector of the smallest eigenvalue (Jacobi rotations).
Point plane_normal(SymmetricMatrix3 matrix);

// A fan triangle as the positions of its corners in the unwrapped waters
// (indices into UnwrappedPositions::points), in the triangle's order.
using TriangleCorners = std::array<std::uint32_t, 3>;

// How many fan triangles the faces give (n - 2 per face of n >= 3 nodes);
// faces outside the ring list count none. Never throws.
std::size_t fan_triangle_count(const std::vector<RingRecord>& rings, const std::vector<std::int32_t>& faces);

// The fan triangles of triangulate_cage as corner positions, written to
// `out`, which holds exactly fan_triangle_count(rings, faces) entries.
void triangulate_cage_corners(const std::vector<RingRecord>& rings, const std::vector<std::int32_t>& faces,
                              const UnwrappedPositions& unwrapped, const Point& reference,
                              std::span<TriangleCorners> out);

// Fan triangles of every face, each turned so that its normal points away
// from `reference`. With `corners`, also the water identifiers of each
// triangle's corners, in the triangle's order.
std::vector<Triangle> triangulate_cage(const std::vector<RingRecord>& rings, const std::vector<std::int32_t>& faces,
                                       const UnwrappedPositions& unwrapped, const Point& reference,
                                       std::vector<std::array<std::int32_t, 3>>* corners = nullptr);

}  // namespace zel_cpp
