// F3 and F4 order parameters over the graph neighbours of every water.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/interrupt.hpp"
#include "core/records.hpp"

namespace zel_cpp {

// Waters are shared out over options.threads threads with the same result.
F3F4Summary compute_f3f4(const FrameRecord& frame, const AnalysisOptions& options, const GraphRecord& graph,
                         std::vector<WarningRecord>& warnings, const InterruptCheck* interrupt = nullptr);

// F3 of the water with oxygen `center_oxygen` over an explicit list of
// neighbour oxygens, in order. Only the native tests call it, to check the
// formula on hand-built neighbourhoods; the analysis goes through compute_f3f4.
std::optional<double> water_f3(const FrameRecord& frame, std::int32_t center_oxygen,
                               const std::vector<std::int32_t>& neighbor_oxygens);

// The outermost hydrogen pair (one of a, one of b) of an H-O...O-H torsion;
// both waters list at least two hydrogens.
std::pair<std::int32_t, std::int32_t> outer_hydrogen_pair(const FrameRecord& frame, const WaterRecord& a,
                                                          const WaterRecord& b);

}  // namespace zel_cpp
