/*
 * Turns each water's neighbour steps into bond-order values, one per requested degree. For each
 * degree, the harmonics of a water's steps are averaged into one row of coefficients, and the root
 * of the row's scaled sum of squares gives q. The optional qbar first averages those rows over the
 * water and its neighbours, so the rows of all waters have to be finished before it starts. Waters
 * without neighbours stay NaN throughout.
 */
#include "structure/steinhardt.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <stdexcept>

#include "core/parallel.hpp"
#include "structure/harmonics.hpp"

namespace zel_cpp {

namespace {

constexpr std::size_t waters_per_chunk = 2048;
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// The sum of squares over all orders of one degree does not change when the frame is rotated,
// though the single coefficients do. The prefactor for degree 6 is 4 pi / 13.
double order_of(std::span<const double> coefficients, std::int32_t degree) {
    double sum = 0.0;
    for (const double c : coefficients) sum += c * c;
    return std::sqrt(4.0 * std::numbers::pi / (2.0 * degree + 1.0) * sum);
}

}  // namespace

std::vector<double> bond_harmonics(const NeighborList& neighbors, std::int32_t degree, std::int32_t threads) {
    const RealHarmonics harmonics(degree);
    const std::size_t width = harmonics.size();
    const std::size_t water_count = neighbors.size();
    std::vector<double> qlm(water_count * width, 0.0);
    // Each water writes only its own row of `width` values, so the chunks share `qlm` without
    // locking.
    for_each_range(threads, water_count, waters_per_chunk,
                   [&](std::size_t, std::size_t begin, std::size_t end, std::size_t) {
                       for (std::size_t i = begin; i < end; ++i) {
                           const std::span<double> row(qlm.data() + i * width, width);
                           const std::span<const Point> steps = neighbors.vectors_of(i);
                           if (steps.empty()) {
                               // NaN rather than zero, so that a water with no bonds cannot pass
                               // for a disordered one, and the division by the step count below
                               // never sees zero.
                               for (double& c : row) c = not_a_number;
                               continue;
                           }
                           for (const Point& step : steps) harmonics.accumulate(step, row);
                           const double scale = 1.0 / static_cast<double>(steps.size());
                           for (double& c : row) c *= scale;
                       }
                   });
    return qlm;
}

SteinhardtRecord compute_steinhardt(const NeighborList& neighbors, const std::vector<std::int32_t>& degrees,
                                    bool average, std::int32_t threads) {
    if (degrees.empty()) throw std::invalid_argument("at least one degree l is needed");
    SteinhardtRecord record;
    record.degrees = degrees;
    const std::size_t water_count = neighbors.size();
    const std::size_t columns = degrees.size();
    // Stored water by water: with 3 degrees, water 2 has its second degree at 2 * 3 + 1 = 7.
    record.q.assign(water_count * columns, not_a_number);
    if (average) record.qbar.assign(water_count * columns, not_a_number);

    for (std::size_t column = 0; column < columns; ++column) {
        const std::int32_t degree = degrees[column];
        const std::vector<double> qlm = bond_harmonics(neighbors, degree, threads);
        // Has to equal the row width bond_harmonics took from RealHarmonics, or the offsets into
        // `qlm` below point at the wrong rows.
        const std::size_t width = static_cast<std::size_t>(2 * degree + 1);
        for_each_range(threads, water_count, waters_per_chunk,
                       [&](std::size_t, std::size_t begin, std::size_t end, std::size_t) {
                           std::vector<double> mean(width);
                           for (std::size_t i = begin; i < end; ++i) {
                               const std::span<const double> own(qlm.data() + i * width, width);
                               if (neighbors.count(i) == 0) continue;
                               record.q[i * columns + column] = order_of(own, degree);
                               if (!average) continue;
                               mean.assign(own.begin(), own.end());
                               // Coefficients are averaged before the norm is taken, so neighbours
                               // with differently oriented shells partly cancel; averaging their q
                               // values would lose that. A neighbour whose own row is empty makes
                               // this qbar NaN.
                               for (const std::int32_t j : neighbors.neighbors_of(i)) {
                                   const double* other = qlm.data() + static_cast<std::size_t>(j) * width;
                                   for (std::size_t m = 0; m < width; ++m) mean[m] += other[m];
                               }
                               // The water itself counts too: 4 neighbours give a scale of 1/5.
                               const double scale = 1.0 / static_cast<double>(neighbors.count(i) + 1);
                               for (double& c : mean) c *= scale;
                               record.qbar[i * columns + column] = order_of(mean, degree);
                           }
                       });
    }
    return record;
}

}  // namespace zel_cpp
