// The undirected water graph in the modes "hbond", "oo" and "pairs".
#pragma once

#include "core/interrupt.hpp"
#include "core/records.hpp"

namespace zel_cpp {

// Resolves the bond mode and builds edges and adjacency. Throws
// std::invalid_argument for an unknown mode, a bad cutoff or an unknown pair.
GraphRecord build_graph(const FrameRecord& frame, const AnalysisOptions& options,
                        const InterruptCheck* interrupt = nullptr);

// Whether `donor` donates a hydrogen bond along `to_acceptor` (donor oxygen to
// acceptor oxygen, minimum image, length `distance`) within the cosine limit.
bool donates_hbond(const FrameRecord& frame, const WaterRecord& donor, const Point& to_acceptor, double distance,
                   double cosine_limit);

}  // namespace zel_cpp
