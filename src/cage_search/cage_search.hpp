// The bounded depth-first search for closed cages over sets of rings.
#pragma once

#include <string>
#include <vector>

#include "core/records.hpp"

namespace zel_cpp {

std::vector<CageRecord> search_cages(const FrameRecord& frame, const AnalysisOptions& options,
                                     const std::vector<RingRecord>& rings, std::vector<std::string>& warnings);

}  // namespace zel_cpp
