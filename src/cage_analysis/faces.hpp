// A cage's faces are numbers into the frame's ring list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/records.hpp"

namespace zel_cpp {

// The ring of one face; throws std::out_of_range for a number outside the
// list (a negative one wraps to a huge index, which at() rejects too).
inline const RingRecord& face_ring(const std::vector<RingRecord>& rings, std::int32_t face) {
    return rings.at(static_cast<std::size_t>(face));
}

}  // namespace zel_cpp
