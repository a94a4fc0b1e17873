// The native entry of one analysis: validation, then the stages in order.
#pragma once

#include "core/interrupt.hpp"
#include "core/records.hpp"

namespace zel_cpp {

// Throws std::invalid_argument with a fixed message on the first fault.
void validate_frame(const FrameRecord& frame);

// Validates the frame and the shared options, then runs graph, rings, cages
// and F3/F4 in that order and collects their products and warnings. Every
// stage gets the same cleaned options: ring_sizes ascending, distinct and
// within 4..6. With an interrupt check, a call that is asked to stop throws
// AnalysisInterrupted.
AnalysisResult run_analysis(const FrameRecord& frame, const AnalysisOptions& requested,
                            const InterruptCheck* interrupt = nullptr);

// run_analysis in steps, for a caller that puts the graph and the rings to
// use while the cages and the order parameters are being computed.
struct GraphStageRecord {
    AnalysisOptions options;  // cleaned
    GraphRecord graph;
    std::vector<RingRecord> rings;
};

// Validation, graph and rings.
GraphStageRecord analyse_graph_and_rings(const FrameRecord& frame, const AnalysisOptions& requested,
                                         const InterruptCheck* interrupt = nullptr);

// The cages (with their guests) and F3/F4 on the products of the first
// step. They do not depend on each other: each returns its product and its
// own warnings (the cage search's come first in the result).
struct CageStageRecord {
    std::vector<CageRecord> cages;
    std::vector<WarningRecord> warnings;
};

struct OrderStageRecord {
    F3F4Summary f3f4;
    std::vector<WarningRecord> warnings;
};

CageStageRecord analyse_cages(const FrameRecord& frame, const GraphStageRecord& stage,
                              const InterruptCheck* interrupt = nullptr);
OrderStageRecord analyse_order(const FrameRecord& frame, const GraphStageRecord& stage,
                               const InterruptCheck* interrupt = nullptr);

}  // namespace zel_cpp
