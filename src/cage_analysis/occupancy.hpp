// Which guests sit in a cage.
#pragma once

#include <cstdint>
#include <vector>

#include "cage_analysis/geometry.hpp"
#include "cage_analysis/unwrap.hpp"
#include "core/records.hpp"

namespace zel_cpp {

// Guest positions (indices into frame.guests), ascending. Throws
// std::invalid_argument for an unsupported occupancy mode.
std::vector<std::int32_t> find_cage_guests(const FrameRecord& frame, const AnalysisOptions& options,
                                           const std::vector<RingRecord>& rings,
                                           const std::vector<std::int32_t>& faces,
                                           const UnwrappedPositions& unwrapped, const Point& center,
                                           const std::vector<Point>& guest_centers);

// Signed solid angle of a triangle seen from a point (Van Oosterom and Strackee).
double solid_angle(const Triangle& triangle, const Point& point);

}  // namespace zel_cpp
