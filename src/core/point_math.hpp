// Small vector arithmetic on points, and displacements and distances under
// the minimum image, shared by every stage.
#pragma once

#include <cmath>
#include <optional>

#include "core/records.hpp"

namespace zel_cpp {

// Lengths (and the products of lengths that stand for them) at or below this,
// in nm, count as zero: a direction or a ratio built on them means nothing.
inline constexpr double degenerate_length = 1e-12;

inline Point add(const Point& a, const Point& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

inline Point sub(const Point& a, const Point& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

inline double dot(const Point& a, const Point& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

inline Point cross(const Point& a, const Point& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

inline double norm(const Point& a) { return std::sqrt(dot(a, a)); }

inline bool is_finite_point(const Point& p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// The shortest periodic copy of the step from `from` to `to`.
inline Point displacement(const Point& from, const Point& to, const std::optional<PeriodicBox>& box) {
    return minimum_image(sub(to, from), box);
}

inline double distance(const Point& from, const Point& to, const std::optional<PeriodicBox>& box) {
    return norm(displacement(from, to, box));
}

}  // namespace zel_cpp
