// Real spherical harmonics of one degree l on unit vectors. They span the same
// space as the complex Y_lm through a unitary change of basis, so the sums
// the order parameters take (sum over m of |q_lm|^2, and the products of two
// q_lm vectors) are the same as with the complex ones, at half the cost.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/records.hpp"

namespace zel_cpp {

inline constexpr std::int32_t max_harmonic_degree = 12;

// The 2l + 1 coefficients of degree l, ordered m = 0, 1, -1, 2, -2, ...
class RealHarmonics {
public:
    explicit RealHarmonics(std::int32_t degree);

    std::int32_t degree() const { return degree_; }
    std::size_t size() const { return static_cast<std::size_t>(2 * degree_ + 1); }

    // Adds the harmonics of the direction of `step` (any non-zero length) to
    // out[0 .. size()).
    void accumulate(const Point& step, std::span<double> out) const;

private:
    std::int32_t degree_;
    // Normalisation of each m >= 0, sqrt(2) included for m > 0.
    std::vector<double> norms_;
};

}  // namespace zel_cpp
