// Test polyhedra built from first principles: rings from node cycles, a
// regular pentagonal dodecahedron with coordinates, and small combinatorial
// cages.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/records.hpp"

namespace zel_cpp::testing_polyhedra {

// A ring whose nodes follow the given cycle; edges (smaller, larger), ascending.
inline RingRecord ring_from_cycle(const std::vector<std::int32_t>& cycle) {
    RingRecord ring;
    ring.size = static_cast<std::int32_t>(cycle.size());
    ring.nodes = cycle;
    for (std::size_t i = 0; i < cycle.size(); ++i) {
        const std::int32_t a = cycle[i];
        const std::int32_t b = cycle[(i + 1) % cycle.size()];
        ring.edges.emplace_back(std::min(a, b), std::max(a, b));
    }
    std::sort(ring.edges.begin(), ring.edges.end());
    return ring;
}

inline std::vector<RingRecord> rings_from_cycles(const std::vector<std::vector<std::int32_t>>& cycles) {
    std::vector<RingRecord> rings;
    for (const auto& cycle : cycles) rings.push_back(ring_from_cycle(cycle));
    return rings;
}

inline std::vector<std::int32_t> all_faces(const std::vector<RingRecord>& rings) {
    std::vector<std::int32_t> faces;
    for (std::size_t k = 0; k < rings.size(); ++k) faces.push_back(static_cast<std::int32_t>(k));
    return faces;
}

// Regular pentagonal dodecahedron: water k sits at positions[k + first_id].
struct Dodecahedron {
    std::vector<Point> positions;         // indexed by water identifier
    std::vector<std::int32_t> waters;     // the 20 identifiers, ascending
    std::vector<std::vector<std::int32_t>> pentagons;  // 12 node cycles
};

inline Dodecahedron make_dodecahedron(double edge, const Point& center, std::int32_t first_id = 0) {
    const double phi = (1.0 + std::sqrt(5.0)) / 2.0;
    std::vector<Point> unit;
    for (const double x : {-1.0, 1.0}) {
        for (const double y : {-1.0, 1.0}) {
            for (const double z : {-1.0, 1.0}) unit.push_back({x, y, z});
        }
    }
    for (const double s : {-1.0, 1.0}) {
        for (const double t : {-1.0, 1.0}) {
            unit.push_back({0.0, s / phi, t * phi});
            unit.push_back({s / phi, t * phi, 0.0});
            unit.push_back({t * phi, 0.0, s / phi});
        }
    }
    const double scale = edge / (2.0 / phi);
    Dodecahedron result;
    result.positions.assign(static_cast<std::size_t>(first_id) + unit.size(), Point{0.0, 0.0, 0.0});
    for (std::size_t k = 0; k < unit.size(); ++k) {
        result.positions[first_id + k] = {center[0] + scale * unit[k][0], center[1] + scale * unit[k][1],
                                          center[2] + scale * unit[k][2]};
        result.waters.push_back(static_cast<std::int32_t>(first_id + k));
    }

    // Bonds: vertex pairs at the edge length. Faces: the 5-cycles (girth 5,
    // and exactly the twelve faces), found from their smallest vertex.
    const std::size_t n = unit.size();
    std::vector<std::vector<std::size_t>> neighbours(n);
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t b = 0; b < n; ++b) {
            const double dx = unit[a][0] - unit[b][0];
            const double dy = unit[a][1] - unit[b][1];
            const double dz = unit[a][2] - unit[b][2];
            if (a != b && std::abs(std::sqrt(dx * dx + dy * dy + dz * dz) - 2.0 / phi) < 1e-9) {
                neighbours[a].push_back(b);
            }
        }
    }
    for (std::size_t v0 = 0; v0 < n; ++v0) {
        for (const std::size_t v1 : neighbours[v0]) {
            for (const std::size_t v2 : neighbours[v1]) {
                for (const std::size_t v3 : neighbours[v2]) {
                    for (const std::size_t v4 : neighbours[v3]) {
                        const std::vector<std::size_t> cycle{v0, v1, v2, v3, v4};
                        if (std::find(neighbours[v4].begin(), neighbours[v4].end(), v0) == neighbours[v4].end()) {
                            continue;
                        }
                        // Smallest vertex first, direction fixed by v1 < v4, all distinct.
                        if (v1 < v0 || v2 < v0 || v3 < v0 || v4 < v0 || v1 > v4) continue;
                        if (v2 == v0 || v3 == v1 || v3 == v0 || v4 == v2 || v4 == v1) continue;
                        std::vector<std::int32_t> face;
                        for (const std::size_t v : cycle) face.push_back(static_cast<std::int32_t>(first_id + v));
                        result.pentagons.push_back(face);
                    }
                }
            }
        }
    }
    return result;
}

// The 5^12 6^2 cage (hexagonal truncated trapezohedron), combinatorially:
// top hexagon t, bottom hexagon b, and a zigzag belt u/w between them.
// Identifiers: t = 0..5, u = 6..11, w = 12..17, b = 18..23.
inline std::vector<std::vector<std::int32_t>> cage_51262_cycles() {
    const auto t = [](int i) { return static_cast<std::int32_t>((i + 6) % 6); };
    const auto u = [](int i) { return static_cast<std::int32_t>(6 + (i + 6) % 6); };
    const auto w = [](int i) { return static_cast<std::int32_t>(12 + (i + 6) % 6); };
    const auto b = [](int i) { return static_cast<std::int32_t>(18 + (i + 6) % 6); };
    std::vector<std::vector<std::int32_t>> cycles;
    cycles.push_back({t(0), t(1), t(2), t(3), t(4), t(5)});
    cycles.push_back({b(0), b(1), b(2), b(3), b(4), b(5)});
    for (int i = 0; i < 6; ++i) {
        cycles.push_back({t(i), t(i + 1), u(i + 1), w(i), u(i)});
        cycles.push_back({b(i), b(i + 1), w(i + 1), u(i + 1), w(i)});
    }
    return cycles;
}

}  // namespace zel_cpp::testing_polyhedra
