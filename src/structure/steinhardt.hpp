// Steinhardt bond-orientational order parameters q_l and their local averages
// qbar_l (Lechner and Dellago), per water over a given neighbour list.
#pragma once

#include <cstdint>
#include <vector>

#include "structure/neighbors.hpp"

namespace zel_cpp {

struct SteinhardtRecord {
    std::vector<std::int32_t> degrees;  // l of each column
    std::vector<double> q;              // water-major: q[w * degrees.size() + c]; NaN without neighbours
    std::vector<double> qbar;           // same layout; NaN when the water or a neighbour has no q_lm
};

// q_lm(i) = mean of Y_lm over the steps to i's neighbours;
// q_l = sqrt(4 pi / (2l + 1) sum_m |q_lm|^2); qbar_lm(i) averages q_lm over
// i and its neighbours. Degrees between 0 and 12.
SteinhardtRecord compute_steinhardt(const NeighborList& neighbors, const std::vector<std::int32_t>& degrees,
                                    bool average, std::int32_t threads);

// The q_lm of degree l of every water (mean over its neighbours), water-major
// with 2l + 1 entries each; a water without neighbours holds NaN.
std::vector<double> bond_harmonics(const NeighborList& neighbors, std::int32_t degree, std::int32_t threads);

}  // namespace zel_cpp
