// Conversions between the Python objects handed to analyze and the native
// records. All of these run with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <vector>

#include "core/records.hpp"

namespace zel_cpp {

FrameRecord parse_frame(const pybind11::dict& frame);
AnalysisOptions parse_options(const pybind11::dict& options);
pybind11::dict build_result(const AnalysisResult& result, const FrameRecord& frame);
// After a large frame's native memory is freed: gives the freed pages back to
// the system, so that the Python objects built next do not come on top of
// them (the interpreter allocates its objects elsewhere).
void return_freed_memory(const FrameRecord& frame);

// The same dict; the records of `result` are freed as they are converted,
// so that a large result is never held both ways at once. `result` is left
// with empty edges, rings, cages and per-water records.
pybind11::dict build_result_releasing(AnalysisResult& result, const FrameRecord& frame);

// build_result_releasing in steps: the graph mode and edges of `result`
// with `rings` first, the order parameters once the result holds them, then
// the cages and warnings. The result and the rings must outlive the builder,
// which must be destroyed with the interpreter lock held.
class StagedResultBuilder {
public:
    StagedResultBuilder(AnalysisResult& result, const std::vector<RingRecord>& rings, const FrameRecord& frame);
    ~StagedResultBuilder();
    StagedResultBuilder(const StagedResultBuilder&) = delete;
    StagedResultBuilder& operator=(const StagedResultBuilder&) = delete;

    void add_graph_and_rings();
    // The order parameters' part, from the result's f3f4, before the cages
    // are there (optional: finish builds it otherwise).
    void add_order();
    pybind11::dict finish();

private:
    struct Builder;
    std::unique_ptr<Builder> builder_;
    pybind11::dict output_;
};

// Turns std::invalid_argument into ValueError with its message; undecodable
// bytes in the message are shown as \xNN escapes.
void translate_invalid_argument(std::exception_ptr error);

}  // namespace zel_cpp
