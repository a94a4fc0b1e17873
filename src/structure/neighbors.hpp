// Per-water neighbour lists over the water oxygens, for the order parameters
// and labels that look at each water's own shell: every water closer than a
// cutoff, or the k nearest. Rows are directed (a row lists the neighbours of
// its water) and ordered by distance, ties by water position.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/point_math.hpp"
#include "core/records.hpp"

namespace zel_cpp {

// The minimum-image step between two points. In an orthorhombic box a
// difference shorter than half the box on every axis is its own minimum
// image (the reduction by whole box lengths leaves it exactly as it is), so
// only the others go through the general reduction.
class ShortStep {
public:
    explicit ShortStep(const std::optional<PeriodicBox>& box) : box_(box) {
        if (!box || box->triclinic) return;
        for (int axis = 0; axis < 3; ++axis) {
            half_[axis] = box->periodic[axis] ? 0.5 * box->lengths[axis] : std::numeric_limits<double>::infinity();
        }
        plain_ = true;
    }
    Point operator()(const Point& from, const Point& to) const {
        const Point step = sub(to, from);
        if (!box_) return step;
        if (plain_ && std::fabs(step[0]) < half_[0] && std::fabs(step[1]) < half_[1] && std::fabs(step[2]) < half_[2]) {
            return step;
        }
        return minimum_image(step, box_);
    }

private:
    const std::optional<PeriodicBox>& box_;
    std::array<double, 3> half_{};
    bool plain_ = false;
};

struct NeighborList {
    std::vector<std::int32_t> offsets;  // size waters + 1
    std::vector<std::int32_t> indices;  // water positions
    std::vector<Point> vectors;         // minimum-image step from the row's oxygen to the neighbour's
    std::vector<double> squared;        // squared length of that step

    std::size_t size() const { return offsets.empty() ? 0 : offsets.size() - 1; }
    std::size_t count(std::size_t water) const {
        return static_cast<std::size_t>(offsets[water + 1] - offsets[water]);
    }
    std::span<const std::int32_t> neighbors_of(std::size_t water) const {
        return {indices.data() + offsets[water], count(water)};
    }
    std::span<const Point> vectors_of(std::size_t water) const {
        return {vectors.data() + offsets[water], count(water)};
    }
};

// The oxygen of every water, in water order; throws std::out_of_range for an
// oxygen index outside the positions.
std::vector<Point> oxygen_points(const FrameRecord& frame);

// Every other water whose oxygen is closer than `cutoff` nm, or also at
// exactly the cutoff when `inclusive`. Waters with a non-finite oxygen have no
// neighbours and are nobody's.
NeighborList neighbors_within(const FrameRecord& frame, double cutoff, std::int32_t threads,
                              bool inclusive = false);

// The `count` nearest other waters of every water (fewer when the frame has
// fewer finite waters), by distance, ties to the smaller water position.
NeighborList nearest_neighbors(const FrameRecord& frame, std::int32_t count, std::int32_t threads);

// The same rows as nearest_neighbors, from the shell neighbors_within(frame,
// cutoff) already found: only the waters with fewer than `count` neighbours
// in the shell are searched further.
NeighborList nearest_from_shell(const FrameRecord& frame, const NeighborList& shell, double cutoff,
                                std::int32_t count, std::int32_t threads);

}  // namespace zel_cpp
