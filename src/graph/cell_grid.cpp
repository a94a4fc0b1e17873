#include "graph/cell_grid.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/point_math.hpp"

namespace zel_cpp {

namespace {

// Cells per axis stay below 2^20 so that a cell coordinate and its +1
// neighbour fit the 21 bits of the packed key.
constexpr std::int64_t max_cells = std::int64_t{1} << 20;

// A few dozen units of rounding relative to every magnitude that enters the
// wrapped coordinate, the minimum-image difference and the distance: cells
// this much wider than the cutoff keep every pair within the computed cutoff
// in adjacent cells, whatever the rounding of the cell index.
double padded_width(double cutoff, double magnitude) {
    return cutoff + 32.0 * std::numeric_limits<double>::epsilon() * (cutoff + magnitude);
}

}  // namespace

CellGrid::CellGrid(const FrameRecord& frame, double cutoff) {
    const std::size_t water_count = frame.waters.size();
    if (water_count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("too many waters for 32-bit water positions");
    }
    auto oxygen_position = [&frame](const WaterRecord& water) -> const Point& {
        if (water.oxygen < 0 || static_cast<std::size_t>(water.oxygen) >= frame.positions.size()) {
            throw std::out_of_range("water oxygen index is outside positions");
        }
        return frame.positions[static_cast<std::size_t>(water.oxygen)];
    };

    // Occupied extent and largest magnitude per axis, over finite oxygens.
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::array<double, 3> low{inf, inf, inf};
    std::array<double, 3> high{-inf, -inf, -inf};
    std::array<double, 3> magnitude{0.0, 0.0, 0.0};
    std::size_t finite_count = 0;
    for (const WaterRecord& water : frame.waters) {
        const Point& p = oxygen_position(water);
        if (!is_finite_point(p)) continue;
        ++finite_count;
        for (int axis = 0; axis < 3; ++axis) {
            low[axis] = std::min(low[axis], p[axis]);
            high[axis] = std::max(high[axis], p[axis]);
            magnitude[axis] = std::max(magnitude[axis], std::fabs(p[axis]));
        }
    }

    if (frame.box && frame.box->triclinic) {
        bin_triclinic(frame, cutoff, finite_count, magnitude);
        return;
    }

    // Cell counts and the map from a coordinate to a (fractional) cell index.
    std::array<double, 3> origin{0.0, 0.0, 0.0};
    std::array<double, 3> scale{0.0, 0.0, 0.0};
    std::array<double, 3> period{0.0, 0.0, 0.0};
    const bool usable_cutoff = std::isfinite(cutoff) && cutoff > 0.0;
    for (int axis = 0; axis < 3; ++axis) {
        counts_[axis] = 1;
        wraps_[axis] = false;
        if (!usable_cutoff || finite_count < 2) continue;
        const double span = high[axis] - low[axis];
        // Waters spread over less than half the period are never brought
        // closer by the minimum image (every difference d has |d/L| < 1/2, so
        // d stays exactly as it is): bin such an axis over the occupied extent,
        // which keeps a cluster in a huge box out of a single cell.
        const bool wraps = frame.box && frame.box->periodic[axis] && !(span < 0.49 * frame.box->lengths[axis]);
        if (wraps) {
            const double length = frame.box->lengths[axis];
            const double ratio = length / padded_width(cutoff, magnitude[axis] + length);
            // Fewer than three cells would make both neighbours the same cell.
            if (!(ratio >= 3.0)) continue;
            counts_[axis] = ratio >= static_cast<double>(max_cells) ? max_cells : static_cast<std::int64_t>(ratio);
            wraps_[axis] = true;
            period[axis] = length;
            scale[axis] = static_cast<double>(counts_[axis]) / length;
        } else {
            if (!std::isfinite(span)) continue;
            double width = padded_width(cutoff, magnitude[axis]);
            const double last_cell = static_cast<double>(max_cells - 2);
            if (span / width >= last_cell) width = span / last_cell;
            counts_[axis] = static_cast<std::int64_t>(span / width) + 1;
            if (counts_[axis] > max_cells) counts_[axis] = max_cells;
            origin[axis] = low[axis];
            scale[axis] = 1.0 / width;
        }
    }

    std::vector<Binned> binned;
    binned.reserve(finite_count);
    for (std::size_t k = 0; k < water_count; ++k) {
        const Point& p = oxygen_position(frame.waters[k]);
        if (!is_finite_point(p)) continue;
        std::array<std::int64_t, 3> cell{0, 0, 0};
        for (int axis = 0; axis < 3; ++axis) {
            const std::int64_t n = counts_[axis];
            if (n == 1) continue;
            if (wraps_[axis]) {
                // fmod is exact; adding the period may round up to it, which
                // is the same place as 0 on the periodic axis.
                double wrapped = std::fmod(p[axis], period[axis]);
                if (wrapped < 0.0) wrapped += period[axis];
                std::int64_t index = static_cast<std::int64_t>(wrapped * scale[axis]);
                if (index >= n) index = 0;
                cell[axis] = index;
            } else {
                const double scaled = (p[axis] - origin[axis]) * scale[axis];
                std::int64_t index = scaled > 0.0 ? static_cast<std::int64_t>(std::min(scaled, static_cast<double>(n - 1))) : 0;
                cell[axis] = index;
            }
        }
        binned.push_back({pack(cell), static_cast<std::int32_t>(k)});
    }
    group(binned);
}

void CellGrid::bin_triclinic(const FrameRecord& frame, double cutoff, std::size_t finite_count,
                             const std::array<double, 3>& magnitude) {
    // Cells of the reduced basis, binned by the wrapped fractional coordinates:
    // two points within the cutoff under the minimum image differ by at most
    // cutoff / width in the fractional coordinate of every axis, where width
    // is the reduced cell's width across that axis, so cells at least one
    // cutoff wide put them in the same or in adjacent cells. An axis with
    // fewer than three such cells keeps one cell, as in an orthorhombic box.
    const PeriodicBox& box = *frame.box;
    const double reach = norm(magnitude) + norm(box.basis[0]) + norm(box.basis[1]) + norm(box.basis[2]);
    const bool usable_cutoff = std::isfinite(cutoff) && cutoff > 0.0;
    for (int axis = 0; axis < 3; ++axis) {
        counts_[axis] = 1;
        wraps_[axis] = false;
        if (!usable_cutoff || finite_count < 2) continue;
        const double ratio = 1.0 / (box.dual_norm[axis] * padded_width(cutoff, 2.0 * reach));
        if (!(ratio >= 3.0)) continue;
        counts_[axis] = ratio >= static_cast<double>(max_cells) ? max_cells : static_cast<std::int64_t>(ratio);
        wraps_[axis] = true;
    }

    std::vector<Binned> binned;
    binned.reserve(finite_count);
    for (std::size_t k = 0; k < frame.waters.size(); ++k) {
        const Point& p = frame.positions[static_cast<std::size_t>(frame.waters[k].oxygen)];
        if (!is_finite_point(p)) continue;
        std::array<std::int64_t, 3> cell{0, 0, 0};
        for (int axis = 0; axis < 3; ++axis) {
            const std::int64_t n = counts_[axis];
            if (n == 1) continue;
            const double s = dot(box.dual[axis], p);
            // In [0, 1]; a product rounding up to n belongs to the last cell.
            // A fractional coordinate that overflows to infinity goes to cell 0.
            double wrapped = s - std::floor(s);
            if (!(wrapped >= 0.0 && wrapped <= 1.0)) wrapped = 0.0;
            const auto index = static_cast<std::int64_t>(wrapped * static_cast<double>(n));
            cell[axis] = index >= n ? n - 1 : index;
        }
        binned.push_back({pack(cell), static_cast<std::int32_t>(k)});
    }
    group(binned);
}

void CellGrid::group(std::vector<Binned>& binned) {
    const std::size_t count = binned.size();
    const auto cells = static_cast<std::uint64_t>(counts_[0]) * static_cast<std::uint64_t>(counts_[1]) *
                       static_cast<std::uint64_t>(counts_[2]);
    if (cells <= 4 * static_cast<std::uint64_t>(count) + 4096) {
        // Few cells per water: a counting sort over all cells, stable in the
        // (ascending) water order, and a table from every cell to its place
        // among the occupied ones.
        const auto linear_of = [this](std::uint64_t key) {
            const auto x = static_cast<std::int64_t>((key >> (2 * key_bits)) & key_mask);
            const auto y = static_cast<std::int64_t>((key >> key_bits) & key_mask);
            const auto z = static_cast<std::int64_t>(key & key_mask);
            return static_cast<std::size_t>((x * counts_[1] + y) * counts_[2] + z);
        };
        std::vector<std::int32_t> starts(static_cast<std::size_t>(cells) + 1, 0);
        for (const Binned& entry : binned) ++starts[linear_of(entry.key) + 1];
        for (std::size_t cell = 0; cell < cells; ++cell) starts[cell + 1] += starts[cell];
        {
            std::vector<std::int32_t> cursor(starts.begin(), starts.end() - 1);
            waters_.resize(count);
            for (const Binned& entry : binned) waters_[static_cast<std::size_t>(cursor[linear_of(entry.key)]++)] = entry.water;
        }
        std::size_t cell = 0;
        for (std::int64_t x = 0; x < counts_[0]; ++x) {
            for (std::int64_t y = 0; y < counts_[1]; ++y) {
                for (std::int64_t z = 0; z < counts_[2]; ++z, ++cell) {
                    if (starts[cell + 1] == starts[cell]) continue;
                    cell_keys_.push_back(pack({x, y, z}));
                    cell_starts_.push_back(starts[cell]);
                }
            }
        }
        dense_starts_ = std::move(starts);
        cell_starts_.push_back(static_cast<std::int32_t>(count));
        return;
    }

    std::sort(binned.begin(), binned.end(), [](const Binned& a, const Binned& b) {
        return a.key != b.key ? a.key < b.key : a.water < b.water;
    });

    waters_.reserve(binned.size());
    for (std::size_t k = 0; k < binned.size(); ++k) {
        if (k == 0 || binned[k].key != binned[k - 1].key) {
            cell_keys_.push_back(binned[k].key);
            cell_starts_.push_back(static_cast<std::int32_t>(k));
        }
        waters_.push_back(binned[k].water);
    }
    cell_starts_.push_back(static_cast<std::int32_t>(waters_.size()));
}

}  // namespace zel_cpp
