// Conversions between the Python objects handed to analyze and the native
// records. All of these run with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"

namespace zel_cpp {

FrameRecord parse_frame(const pybind11::dict& frame);
// parse_frame, or for a dict with "oxygens" the array frame: "positions"
// (N, 3), "oxygens" (W,) and "hydrogens" (W, K) integer arrays, the
// hydrogens padded with -1 (K may be 0, and "hydrogens" may be absent),
// "box" and "guests" as in parse_frame, "pair_edges" an (M, 2) integer
// array or None. Faulty shapes raise ValueError.
FrameRecord parse_any_frame(const pybind11::dict& frame);
// The periodic cell of a frame's "box" and "box_vectors" values, as
// parse_frame reads it (None or an empty handle: not given; neither: no
// cell). std::invalid_argument names the key and the fault.
std::optional<PeriodicBox> parse_box(pybind11::handle box, pybind11::handle box_vectors);
AnalysisOptions parse_options(const pybind11::dict& options);
pybind11::dict build_result(const AnalysisResult& result, const FrameRecord& frame);
// After a large frame's native memory is freed: gives the freed pages back to
// the system, so that the Python objects built next do not come on top of
// them (the interpreter allocates its objects elsewhere).
void return_freed_memory(const FrameRecord& frame);
void return_freed_memory(std::size_t waters);  // of a frame with this many waters

// The same dict; the records of `result` are freed as they are converted,
// so that a large result is never held both ways at once. `result` is left
// with empty edges, rings, cages and per-water records.
pybind11::dict build_result_releasing(AnalysisResult& result, const FrameRecord& frame);

// The same dict of records that come without their frame: `guest_ids` are
// the guests' ids by guest index ("resname" followed by "resid"), `atoms`
// and `waters` the frame's counts.
pybind11::dict build_result_from(const AnalysisResult& result, std::vector<std::string> guest_ids, std::size_t atoms,
                                 std::size_t waters);

// Turns std::invalid_argument into ValueError with its message; undecodable
// bytes in the message are shown as \xNN escapes.
void translate_invalid_argument(std::exception_ptr error);

}  // namespace zel_cpp
