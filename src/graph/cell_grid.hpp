// Sparse cell grid over the water oxygens, used to find the water pairs that
// may lie within a cutoff of each other in time linear in the number of waters.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/records.hpp"

namespace zel_cpp {

// Bins every water with finite oxygen coordinates into cells at least one
// cutoff (plus a rounding margin) wide. Periodic axes wrap; other axes are
// binned over the occupied extent. A triclinic cell is binned along its
// reduced basis vectors, in wrapped fractional coordinates. Waters with a NaN or infinite oxygen
// coordinate are left out. Any two binned waters whose computed minimum-image
// oxygen distance is at most the cutoff land in the same or in adjacent cells.
class CellGrid {
public:
    CellGrid(const FrameRecord& frame, double cutoff);

    // Calls visit(i, j), i < j positions in frame.waters, once for every
    // unordered pair of binned waters in the same or in adjacent cells. With
    // a range of occupied cells, only the pairs found from those cells (each
    // pair is found from one cell, so ranges that cover the cells once visit
    // every pair once).
    template <class Visit>
    void for_each_pair(Visit&& visit) const {
        for_each_pair_from(0, cell_keys_.size(), visit);
    }
    template <class Visit>
    void for_each_pair_from(std::size_t first_cell, std::size_t last_cell, Visit&& visit) const;

    // The same search by blocks of slots (positions in slot_waters()): for
    // every occupied cell of the range, within(begin, end) for its own slots,
    // then across(begin, end, other_begin, other_end) for each adjacent
    // occupied cell with a larger key, in ascending key order. The slots of
    // a cell hold its waters in ascending order.
    template <class Within, class Across>
    void for_each_block_from(std::size_t first_cell, std::size_t last_cell, Within&& within, Across&& across) const;

    // The same pairs of slots again, in another order: within(begin, end)
    // for every occupied cell of the range, and across(begin, end,
    // other_begin, other_end) where the other slots run over one or more
    // cells adjacent to it. For callers to whom the order does not matter;
    // on a dense grid the neighbour cells along the last axis then come as
    // one run of slots.
    template <class Within, class Across>
    void for_each_run_from(std::size_t first_cell, std::size_t last_cell, Within&& within, Across&& across) const;

    // The binned waters, grouped by cell in ascending key order.
    const std::vector<std::int32_t>& slot_waters() const { return waters_; }

    std::size_t occupied_cells() const { return cell_keys_.size(); }

private:
    struct Binned {
        std::uint64_t key;
        std::int32_t water;
    };

    // The grid of a triclinic cell, over its reduced basis.
    void bin_triclinic(const FrameRecord& frame, double cutoff, std::size_t finite_count,
                       const std::array<double, 3>& magnitude);
    // Groups the binned waters by cell into the members below.
    void group(std::vector<Binned>& binned);

    static constexpr int key_bits = 21;
    static constexpr std::uint64_t key_mask = (std::uint64_t{1} << key_bits) - 1;

    static std::uint64_t pack(const std::array<std::int64_t, 3>& cell) {
        return (static_cast<std::uint64_t>(cell[0]) << (2 * key_bits)) |
               (static_cast<std::uint64_t>(cell[1]) << key_bits) | static_cast<std::uint64_t>(cell[2]);
    }

    std::array<std::int64_t, 3> counts_{1, 1, 1};
    std::array<bool, 3> wraps_{false, false, false};
    std::vector<std::int32_t> waters_;       // binned waters, grouped by cell, ascending within a cell
    std::vector<std::uint64_t> cell_keys_;   // occupied cells, ascending
    std::vector<std::int32_t> cell_starts_;  // cell c owns waters_[cell_starts_[c] .. cell_starts_[c + 1])
    // When the whole grid is small next to the waters: for every cell in
    // row-major order (the order of the packed keys), where its slots start,
    // with one entry past the last cell. Empty otherwise (binary search).
    std::vector<std::int32_t> dense_starts_;

    // The slots of the cell (x, y, z) with packed key `key`, searched after
    // the occupied cell `after`; an empty range when that cell is empty.
    std::pair<std::int32_t, std::int32_t> cell_slots(std::uint64_t key, const std::array<std::int64_t, 3>& cell,
                                                     std::size_t after) const {
        if (!dense_starts_.empty()) {
            const auto linear = static_cast<std::size_t>((cell[0] * counts_[1] + cell[1]) * counts_[2] + cell[2]);
            return {dense_starts_[linear], dense_starts_[linear + 1]};
        }
        const auto found = std::lower_bound(cell_keys_.begin() + static_cast<std::ptrdiff_t>(after + 1), cell_keys_.end(), key);
        if (found == cell_keys_.end() || *found != key) return {0, 0};
        const auto neighbor = static_cast<std::size_t>(found - cell_keys_.begin());
        return {cell_starts_[neighbor], cell_starts_[neighbor + 1]};
    }
};

template <class Visit>
void CellGrid::for_each_pair_from(std::size_t first_cell, std::size_t last_cell, Visit&& visit) const {
    const std::int32_t* const slots = waters_.data();
    for_each_block_from(
        first_cell, last_cell,
        [&](std::int32_t begin, std::int32_t end) {
            for (std::int32_t a = begin; a < end; ++a) {
                for (std::int32_t b = a + 1; b < end; ++b) visit(slots[a], slots[b]);
            }
        },
        [&](std::int32_t begin, std::int32_t end, std::int32_t other_begin, std::int32_t other_end) {
            for (std::int32_t a = begin; a < end; ++a) {
                for (std::int32_t b = other_begin; b < other_end; ++b) {
                    if (slots[a] < slots[b]) {
                        visit(slots[a], slots[b]);
                    } else {
                        visit(slots[b], slots[a]);
                    }
                }
            }
        });
}

template <class Within, class Across>
void CellGrid::for_each_block_from(std::size_t first_cell, std::size_t last_cell, Within&& within,
                                   Across&& across) const {
    last_cell = std::min(last_cell, cell_keys_.size());
    for (std::size_t cell = first_cell; cell < last_cell; ++cell) {
        const std::uint64_t key = cell_keys_[cell];
        const std::int32_t first = cell_starts_[cell];
        const std::int32_t last = cell_starts_[cell + 1];

        within(first, last);

        // Distinct neighbour coordinates per axis; with fewer than three cells
        // on a periodic axis the offsets would repeat, so such axes have one.
        const std::array<std::int64_t, 3> here{static_cast<std::int64_t>((key >> (2 * key_bits)) & key_mask),
                                               static_cast<std::int64_t>((key >> key_bits) & key_mask),
                                               static_cast<std::int64_t>(key & key_mask)};
        std::array<std::array<std::int64_t, 3>, 3> axis_values{};
        std::array<int, 3> axis_sizes{};
        for (int axis = 0; axis < 3; ++axis) {
            const std::int64_t n = counts_[axis];
            int size = 0;
            for (std::int64_t offset = -1; offset <= 1; ++offset) {
                std::int64_t value = here[axis] + offset;
                if (wraps_[axis]) {
                    if (n < 3 && offset != 0) continue;
                    if (value < 0) value += n;
                    if (value >= n) value -= n;
                } else if (value < 0 || value >= n) {
                    continue;
                }
                axis_values[axis][size++] = value;
            }
            axis_sizes[axis] = size;
        }

        // Each unordered pair of adjacent cells is visited from its smaller key.
        for (int ix = 0; ix < axis_sizes[0]; ++ix) {
            for (int iy = 0; iy < axis_sizes[1]; ++iy) {
                for (int iz = 0; iz < axis_sizes[2]; ++iz) {
                    const std::array<std::int64_t, 3> at{axis_values[0][ix], axis_values[1][iy], axis_values[2][iz]};
                    const std::uint64_t other = pack(at);
                    if (other <= key) continue;
                    const auto [other_first, other_last] = cell_slots(other, at, cell);
                    if (other_first == other_last) continue;
                    across(first, last, other_first, other_last);
                }
            }
        }
    }
}

template <class Within, class Across>
void CellGrid::for_each_run_from(std::size_t first_cell, std::size_t last_cell, Within&& within,
                                 Across&& across) const {
    if (dense_starts_.empty()) {
        for_each_block_from(first_cell, last_cell, within, across);
        return;
    }
    // Half of the neighbour offsets, so that every unordered pair of adjacent
    // cells is met once: (0, 0, +1), and (dx, dy) in (0, +1), (+1, -1),
    // (+1, 0), (+1, +1) with dz = -1, 0, +1. A wrapping axis has at least
    // three cells, so +1 and -1 never name the same cell; on an axis that
    // does not wrap, offsets past the ends are left out.
    constexpr std::array<std::array<std::int64_t, 2>, 5> columns{{{0, 0}, {0, 1}, {1, -1}, {1, 0}, {1, 1}}};
    const auto shifted = [this](int axis, std::int64_t value) -> std::int64_t {
        const std::int64_t n = counts_[axis];
        if (wraps_[axis]) {
            if (value < 0) return value + n;
            if (value >= n) return value - n;
            return value;
        }
        return value < 0 || value >= n ? -1 : value;
    };
    const std::int64_t nz = counts_[2];
    last_cell = std::min(last_cell, cell_keys_.size());
    for (std::size_t cell = first_cell; cell < last_cell; ++cell) {
        const std::uint64_t key = cell_keys_[cell];
        const auto x = static_cast<std::int64_t>((key >> (2 * key_bits)) & key_mask);
        const auto y = static_cast<std::int64_t>((key >> key_bits) & key_mask);
        const auto z = static_cast<std::int64_t>(key & key_mask);
        const std::int32_t first = cell_starts_[cell];
        const std::int32_t last = cell_starts_[cell + 1];

        within(first, last);

        // Cells (row, z_low .. z_high) of one column, split where z wraps.
        const auto visit_run = [&](std::int64_t row, std::int64_t z_low, std::int64_t z_high) {
            const std::int32_t other_first = dense_starts_[static_cast<std::size_t>(row * nz + z_low)];
            const std::int32_t other_last = dense_starts_[static_cast<std::size_t>(row * nz + z_high + 1)];
            if (other_first != other_last) across(first, last, other_first, other_last);
        };
        for (const auto& [dx, dy] : columns) {
            const std::int64_t cx = shifted(0, x + dx);
            const std::int64_t cy = shifted(1, y + dy);
            if (cx < 0 || cy < 0) continue;
            const std::int64_t row = cx * counts_[1] + cy;
            if (dx == 0 && dy == 0) {
                const std::int64_t cz = shifted(2, z + 1);
                if (cz >= 0) visit_run(row, cz, cz);
                continue;
            }
            if (wraps_[2]) {
                if (z == 0) {
                    visit_run(row, 0, 1);
                    visit_run(row, nz - 1, nz - 1);
                } else if (z == nz - 1) {
                    visit_run(row, z - 1, z);
                    visit_run(row, 0, 0);
                } else {
                    visit_run(row, z - 1, z + 1);
                }
            } else {
                visit_run(row, std::max<std::int64_t>(z - 1, 0), std::min(z + 1, nz - 1));
            }
        }
    }
}

}  // namespace zel_cpp
