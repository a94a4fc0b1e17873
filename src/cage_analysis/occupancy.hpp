// Which guests sit in a cage.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "cage_analysis/geometry.hpp"
#include "cage_analysis/unwrap.hpp"
#include "core/records.hpp"

namespace zel_cpp {

// The guest centres of a frame in a sparse cell grid under the minimum image
// of the box, so that a cage looks only at the guests near it instead of at
// every guest of the frame. Built once per search. Periodic axes wrap; other
// axes are binned over the extent the guests occupy; a triclinic cell is
// binned along its reduced basis vectors. Centres that are not
// finite are left out: no cage ever counts them.
class GuestIndex {
public:
    GuestIndex() = default;
    GuestIndex(std::vector<Point> centers, const std::optional<PeriodicBox>& box, double cell_width);

    const std::vector<Point>& centers() const { return centers_; }

    // Fills `out` with guest positions, ascending: every finite guest whose
    // distance from `center`, computed as norm(displacement(center, guest,
    // box)), is at most `reach`, and possibly a few more. Empty for a centre
    // that is not finite, whose distances are never finite.
    void collect_near(const Point& center, double reach, std::vector<std::int32_t>& out) const;

private:
    static constexpr int key_bits = 21;

    static std::uint64_t pack(const std::array<std::int64_t, 3>& cell) {
        return (static_cast<std::uint64_t>(cell[0]) << (2 * key_bits)) |
               (static_cast<std::uint64_t>(cell[1]) << key_bits) | static_cast<std::uint64_t>(cell[2]);
    }
    // The coordinate binned along an axis: Cartesian, or fractional in the
    // reduced basis of a triclinic cell.
    double coordinate(int axis, const Point& p) const;
    std::int64_t cell_of(int axis, double coordinate) const;

    std::vector<Point> centers_;
    std::optional<PeriodicBox> box_;
    std::array<std::int64_t, 3> counts_{1, 1, 1};
    std::array<bool, 3> wraps_{false, false, false};
    bool triclinic_ = false;                          // binned along the reduced basis of a triclinic cell
    double cell_span_ = 0.0;                          // triclinic: summed lengths of the reduced basis
    std::array<double, 3> period_{0.0, 0.0, 0.0};     // wrapping axes: box length, or 1 for fractional ones
    std::array<double, 3> origin_{0.0, 0.0, 0.0};     // open axes: lowest guest coordinate
    std::array<double, 3> scale_{0.0, 0.0, 0.0};      // cells per nm
    std::array<double, 3> magnitude_{0.0, 0.0, 0.0};  // largest |coordinate| of a binned guest
    std::vector<std::int32_t> binned_;                // finite guests, ascending
    std::vector<std::int32_t> by_cell_;               // the same, grouped by cell, ascending within a cell
    std::vector<std::uint64_t> cell_keys_;            // occupied cells, ascending
    std::vector<std::int32_t> cell_starts_;           // cell c owns by_cell_[cell_starts_[c] .. cell_starts_[c + 1])
    std::vector<std::int32_t> dense_starts_;          // small grids: cell (x, y, z) at (x * ny + y) * nz + z owns
                                                      // by_cell_[dense_starts_[i] .. dense_starts_[i + 1])
    bool bounded_ = false;                            // orthorhombic or no box: candidates are bounded per axis
    std::vector<Point> near_coordinates_;             // bounded: by guest, wrapped on the box's periodic axes
};

// The index find_cage_guests reads, over the frame's box: cells as wide as
// the smallest reach it ever asks for, the occupancy radius plus its
// bounding margin.
GuestIndex index_guests(std::vector<Point> centers, const FrameRecord& frame, const AnalysisOptions& options);

// Guest positions (indices into the index's centres), ascending; `guests`
// indexes the frame's guest centres over frame.box. Throws
// std::invalid_argument for an unsupported occupancy mode.
std::vector<std::int32_t> find_cage_guests(const FrameRecord& frame, const AnalysisOptions& options,
                                           const std::vector<RingRecord>& rings,
                                           const std::vector<std::int32_t>& faces,
                                           const UnwrappedPositions& unwrapped, const Point& center,
                                           const GuestIndex& guests);

// Whether every edge of the triangles, given by their corners' water
// identifiers, is crossed exactly once in each direction: a closed surface
// oriented one way throughout, whatever the corners' positions.
bool is_closed_oriented_surface(const std::vector<std::array<std::int32_t, 3>>& corners);

// Signed solid angle of a triangle seen from a point (Van Oosterom and Strackee).
double solid_angle(const Triangle& triangle, const Point& point);

}  // namespace zel_cpp
