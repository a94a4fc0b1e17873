#include "core/records.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>

#include "core/point_math.hpp"

namespace zel_cpp {

PeriodicBox make_periodic_box(const std::array<double, 3>& lengths) {
    PeriodicBox box;
    box.lengths = lengths;
    for (int axis = 0; axis < 3; ++axis) {
        box.periodic[axis] = std::isfinite(lengths[axis]) && lengths[axis] > 0.0;
    }
    return box;
}

namespace {

double squared(const Point& p) { return dot(p, p); }

Point scaled(const Point& p, double factor) { return {p[0] * factor, p[1] * factor, p[2] * factor}; }

// A reduction step is taken only when it shortens a vector by more than
// rounding, so that the loop always ends.
constexpr double kShorter = 1.0 - 1e-12;

// Sorts by length, shortest first; equal lengths keep their order.
void sort_by_length(std::array<Point, 3>& basis) {
    std::stable_sort(basis.begin(), basis.end(),
                     [](const Point& a, const Point& b) { return squared(a) < squared(b); });
}

// Minkowski reduction of a 3D lattice basis (greedy, integer steps only, so
// the lattice stays the same): each vector reduced against the shorter ones
// (Lagrange-Gauss) and the longest against its sums and differences with the
// other two, until no step shortens a vector. In three dimensions these
// conditions are Minkowski's, so the first vector is a shortest lattice
// vector and the reduced cell is as close to orthogonal as the lattice allows.
std::array<Point, 3> reduce_basis(std::array<Point, 3> basis) {
    // Every step shortens one vector, so the sum of squared lengths falls;
    // the cap only bounds a loop that rounding might keep alive.
    for (int pass = 0; pass < 256; ++pass) {
        sort_by_length(basis);
        bool changed = false;
        for (int i = 1; i < 3; ++i) {
            for (int j = 0; j < i; ++j) {
                const double q = std::nearbyint(dot(basis[i], basis[j]) / squared(basis[j]));
                if (q == 0.0 || !std::isfinite(q)) continue;
                const Point shorter = sub(basis[i], scaled(basis[j], q));
                if (squared(shorter) < squared(basis[i]) * kShorter) {
                    basis[i] = shorter;
                    changed = true;
                }
            }
        }
        for (const double s0 : {-1.0, 1.0}) {
            for (const double s1 : {-1.0, 1.0}) {
                const Point shorter = add(basis[2], add(scaled(basis[0], s0), scaled(basis[1], s1)));
                if (squared(shorter) < squared(basis[2]) * kShorter) {
                    basis[2] = shorter;
                    changed = true;
                }
            }
        }
        if (!changed) break;
    }
    sort_by_length(basis);
    return basis;
}

// The squared length of a shortest nonzero lattice vector, by enumeration:
// a lattice vector v = sum n_i basis_i no longer than basis[0] has
// |n_i| = |dot(dual_i, v)| <= |basis[0]| |dual_i|. Zero when the bound is
// too wide to enumerate, which a reduced basis never gives.
double shortest_squared(const PeriodicBox& box) {
    const double first = squared(box.basis[0]);
    std::array<int, 3> bound{};
    for (int i = 0; i < 3; ++i) {
        const double limit = std::floor(std::sqrt(first) * box.dual_norm[i] + 1e-9);
        if (!(limit <= 4.0)) return 0.0;
        bound[i] = static_cast<int>(limit);
    }
    double best = first;
    for (int n0 = -bound[0]; n0 <= bound[0]; ++n0) {
        for (int n1 = -bound[1]; n1 <= bound[1]; ++n1) {
            for (int n2 = -bound[2]; n2 <= bound[2]; ++n2) {
                if (n0 == 0 && n1 == 0 && n2 == 0) continue;
                const Point v = add(add(scaled(box.basis[0], n0), scaled(box.basis[1], n1)), scaled(box.basis[2], n2));
                best = std::min(best, squared(v));
            }
        }
    }
    return best;
}

// w - (m0 basis0 + m1 basis1 + m2 basis2), one fixed order of operations.
Point shifted(const Point& w, const std::array<Point, 3>& basis, double m0, double m1, double m2) {
    return {w[0] - (m0 * basis[0][0] + m1 * basis[1][0] + m2 * basis[2][0]),
            w[1] - (m0 * basis[0][1] + m1 * basis[1][1] + m2 * basis[2][1]),
            w[2] - (m0 * basis[0][2] + m1 * basis[1][2] + m2 * basis[2][2])};
}


}  // namespace

PeriodicBox make_cell_box(const std::array<Point, 3>& vectors) {
    const bool diagonal = vectors[0][1] == 0.0 && vectors[0][2] == 0.0 && vectors[1][0] == 0.0 &&
                          vectors[1][2] == 0.0 && vectors[2][0] == 0.0 && vectors[2][1] == 0.0;
    if (diagonal) return make_periodic_box({vectors[0][0], vectors[1][1], vectors[2][2]});
    for (const Point& v : vectors) {
        if (!is_finite_point(v)) throw std::invalid_argument("triclinic cell vectors must be finite");
    }
    const double volume = dot(vectors[0], cross(vectors[1], vectors[2]));
    if (!(std::fabs(volume) > min_cell_volume) || !std::isfinite(volume)) {
        throw std::invalid_argument("triclinic cell vectors must span a finite volume greater than 1e-12 nm^3");
    }
    const std::array<double, 3> lengths{norm(vectors[0]), norm(vectors[1]), norm(vectors[2])};
    // |V| <= |a| |b| |c|; a product that overflows leaves the cell flat.
    const double fraction = std::fabs(volume) / (lengths[0] * lengths[1] * lengths[2]);
    if (!(fraction > min_cell_volume_fraction)) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "triclinic cell vectors must span a volume greater than %g |a| |b| |c|; these span "
                      "%.3g |a| |b| |c| (nearly coplanar)",
                      min_cell_volume_fraction, fraction);
        throw std::invalid_argument(text);
    }

    PeriodicBox box;
    box.triclinic = true;
    box.periodic = {true, true, true};
    box.vectors = vectors;
    box.lengths = lengths;
    box.basis = reduce_basis(vectors);
    const double reduced_volume = dot(box.basis[0], cross(box.basis[1], box.basis[2]));
    box.dual = {scaled(cross(box.basis[1], box.basis[2]), 1.0 / reduced_volume),
                scaled(cross(box.basis[2], box.basis[0]), 1.0 / reduced_volume),
                scaled(cross(box.basis[0], box.basis[1]), 1.0 / reduced_volume)};
    for (int i = 0; i < 3; ++i) box.dual_norm[i] = norm(box.dual[i]);
    box.inner_radius_squared = 0.25 * shortest_squared(box) * (1.0 - 1e-9);
    const auto& b = box.basis;
    const Point o0 = b[0];
    const double mu10 = dot(b[1], o0) / squared(o0);
    const Point o1 = sub(b[1], scaled(o0, mu10));
    const double mu20 = dot(b[2], o0) / squared(o0);
    const double mu21 = dot(b[2], o1) / squared(o1);
    const Point o2 = sub(sub(b[2], scaled(o0, mu20)), scaled(o1, mu21));
    box.orthogonal_squared = {squared(o0), squared(o1), squared(o2)};
    box.projections = {mu10, mu20, mu21};
    const double span = norm(b[0]) + norm(b[1]) + norm(b[2]);
    box.span_squared = span * span;
    return box;
}

PeriodicBox make_box_from_dimensions(const std::array<double, 6>& dimensions) {
    const auto [lx, ly, lz, alpha, beta, gamma] = dimensions;
    if (alpha == 90.0 && beta == 90.0 && gamma == 90.0) return make_periodic_box({lx, ly, lz});
    const bool valid = lx > 0.0 && ly > 0.0 && lz > 0.0 && alpha > 0.0 && beta > 0.0 && gamma > 0.0 &&
                       alpha < 180.0 && beta < 180.0 && gamma < 180.0;
    const auto invalid = [] {
        return std::invalid_argument(
            "cell lengths must be positive and the angles strictly between 0 and 180 degrees, each smaller than "
            "the sum of the other two");
    };
    if (!valid) throw invalid();
    // Right angles exactly, as MDAnalysis does, so that a monoclinic cell
    // keeps its zeros.
    constexpr double radians = std::numbers::pi / 180.0;
    const double cos_alpha = alpha == 90.0 ? 0.0 : std::cos(alpha * radians);
    const double cos_beta = beta == 90.0 ? 0.0 : std::cos(beta * radians);
    const double cos_gamma = gamma == 90.0 ? 0.0 : std::cos(gamma * radians);
    const double sin_gamma = gamma == 90.0 ? 1.0 : std::sin(gamma * radians);
    std::array<Point, 3> vectors{};
    vectors[0] = {lx, 0.0, 0.0};
    vectors[1] = {ly * cos_gamma, ly * sin_gamma, 0.0};
    vectors[2][0] = lz * cos_beta;
    vectors[2][1] = lz * (cos_alpha - cos_beta * cos_gamma) / sin_gamma;
    vectors[2][2] = std::sqrt(lz * lz - vectors[2][0] * vectors[2][0] - vectors[2][1] * vectors[2][1]);
    if (!(vectors[2][2] > 0.0)) throw invalid();
    return make_cell_box(vectors);
}

Point triclinic_minimum_image(const Point& displacement, const PeriodicBox& box) {
    // Into the reduced cell around the origin: fractional coordinates in the
    // reduced basis rounded, ties to even.
    const Point w = shifted(displacement, box.basis, std::nearbyint(dot(box.dual[0], displacement)),
                            std::nearbyint(dot(box.dual[1], displacement)),
                            std::nearbyint(dot(box.dual[2], displacement)));
    const double length = squared(w);
    // Inside the ball of half the shortest lattice vector every other image
    // is longer: the usual case of a bond or a neighbour.
    if (length < box.inner_radius_squared) return w;
    // Not a number, or so long that rounding has swamped the displacement:
    // no image can be trusted to be shorter.
    if (!(length <= box.span_squared)) return w;

    // Every image w - m.basis no longer than the best so far, by enumeration
    // over the Gram-Schmidt levels (Fincke-Pohst): m2, then m1, each within
    // the bound its level leaves, then the one or two m0 nearest the centre
    // of the last level. Bounds are widened a little against rounding; the
    // lengths compared are those of the candidate vectors themselves.
    const double t0 = dot(box.dual[0], w);
    const double t1 = dot(box.dual[1], w);
    const double t2 = dot(box.dual[2], w);
    const auto [mu10, mu20, mu21] = box.projections;
    const double g1 = box.orthogonal_squared[1];
    const double g2 = box.orthogonal_squared[2];
    Point best = w;
    double best_length = length;
    const auto bound = [&best_length] { return best_length * (1.0 + 1e-9) + 1e-300; };
    const double reach2 = std::sqrt(bound() / g2);
    for (double m2 = std::ceil(t2 - reach2); m2 <= t2 + reach2; m2 += 1.0) {
        const double y2 = t2 - m2;
        const double level2 = g2 * y2 * y2;
        if (level2 > bound()) continue;
        const double c1 = t1 + mu21 * y2;
        const double reach1 = std::sqrt((bound() - level2) / g1);
        for (double m1 = std::ceil(c1 - reach1); m1 <= c1 + reach1; m1 += 1.0) {
            const double y1 = c1 - m1;
            if (level2 + g1 * y1 * y1 > bound()) continue;
            const double c0 = t0 + mu10 * (t1 - m1) + mu20 * y2;
            const double below = std::floor(c0);
            for (const double m0 : {below, below + 1.0}) {
                if (m0 == 0.0 && m1 == 0.0 && m2 == 0.0) continue;
                const Point candidate = shifted(w, box.basis, m0, m1, m2);
                const double candidate_length = squared(candidate);
                if (candidate_length < best_length) {
                    best = candidate;
                    best_length = candidate_length;
                }
            }
        }
    }
    return best;
}

std::optional<std::int32_t> WaterAdjacency::position_of(std::int32_t id) const {
    const auto found = std::lower_bound(ids.begin(), ids.end(), id);
    if (found == ids.end() || *found != id) return std::nullopt;
    return static_cast<std::int32_t>(found - ids.begin());
}

bool WaterAdjacency::bonded(std::int32_t a, std::int32_t b) const {
    auto list_a = neighbors_of(static_cast<std::size_t>(a));
    auto list_b = neighbors_of(static_cast<std::size_t>(b));
    if (list_b.size() < list_a.size()) {
        std::swap(list_a, list_b);
        std::swap(a, b);
    }
    // Degrees are a handful in water graphs; a linear scan beats a search.
    if (list_a.size() <= 16) {
        return std::find(list_a.begin(), list_a.end(), b) != list_a.end();
    }
    return std::binary_search(list_a.begin(), list_a.end(), b);
}

}  // namespace zel_cpp
