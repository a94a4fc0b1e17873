/*
 * Evaluates the real spherical harmonics of one degree by recurrence and adds them to a caller's
 * buffer. The constructor works out one norm per order m, and accumulate only reads them, so one
 * object can serve many directions. Because accumulate adds, the caller must zero the buffer
 * before a new sum.
 */
#include "structure/harmonics.hpp"

#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace zel_cpp {

RealHarmonics::RealHarmonics(std::int32_t degree) : degree_(degree) {
    if (degree < 0 || degree > max_harmonic_degree) {
        throw std::invalid_argument("spherical harmonic degrees must be between 0 and 12");
    }
    const double l = degree;
    norms_.resize(static_cast<std::size_t>(degree) + 1);
    for (std::int32_t m = 0; m <= degree; ++m) {
        // (l - m)! / (l + m)!
        double ratio = 1.0;
        // The factorial ratio is built by dividing by the factors that do not cancel: for l = 3, m
        // = 1 these are 3 and 4, giving 1/12 = 2!/4!. No large factorial is ever formed.
        for (std::int32_t k = degree - m + 1; k <= degree + m; ++k) ratio /= k;
        const double base = std::sqrt((2.0 * l + 1.0) / (4.0 * std::numbers::pi) * ratio);
        norms_[static_cast<std::size_t>(m)] = m == 0 ? base : std::numbers::sqrt2 * base;
    }
}

void RealHarmonics::accumulate(const Point& step, std::span<double> out) const {
    const double length = std::sqrt(step[0] * step[0] + step[1] * step[1] + step[2] * step[2]);
    const double x = step[0] / length;
    const double y = step[1] / length;
    const double z = step[2] / length;
    const std::int32_t l = degree_;

    // P_l^m(z) / sin^m(theta) by the upward recurrence in l, and
    // sin^m(theta) (cos m phi, sin m phi) = (x + i y)^m, which keeps the
    // poles free of division and of trigonometric calls.
    double power_re = 1.0;
    double power_im = 0.0;
    double diagonal = 1.0;  // (2m - 1)!!
    for (std::int32_t m = 0; m <= l; ++m) {
        if (m > 0) {
            diagonal *= 2.0 * m - 1.0;
            const double re = power_re * x - power_im * y;
            power_im = power_re * y + power_im * x;
            power_re = re;
        }
        // Starting from zero makes the missing term below k = m vanish. For l = 2, m = 0 the loop
        // gives z, then (3 z z - 1) / 2.
        double previous = 0.0;
        double current = diagonal;
        for (std::int32_t k = m + 1; k <= l; ++k) {
            const double next = ((2.0 * k - 1.0) * z * current - (k + m - 1.0) * previous) / (k - m);
            previous = current;
            current = next;
        }
        const double value = norms_[static_cast<std::size_t>(m)] * current;
        if (m == 0) {
            out[0] += value;
        } else {
            out[static_cast<std::size_t>(2 * m - 1)] += value * power_re;
            out[static_cast<std::size_t>(2 * m)] += value * power_im;
        }
    }
}

}  // namespace zel_cpp
