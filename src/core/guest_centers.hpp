// Where each guest sits, for the stages that place guests: its centre atom,
// or the centroid of its atoms.
#pragma once

#include <vector>

#include "core/records.hpp"

namespace zel_cpp {

// One point per guest of the frame, in guest order. A guest with a centre
// atom sits there; otherwise at the centroid of its atoms, each placed next to
// the first one, so that a molecule split by the box gets its physical centre.
std::vector<Point> guest_centers(const FrameRecord& frame);

}  // namespace zel_cpp
