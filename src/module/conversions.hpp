// Conversions between the Python objects handed to analyze and the native
// records. All of these run with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

#include "core/records.hpp"

namespace zel_cpp {

FrameRecord parse_frame(const pybind11::dict& frame);
AnalysisOptions parse_options(const pybind11::dict& options);
pybind11::dict build_result(const AnalysisResult& result, const FrameRecord& frame);

// Turns std::invalid_argument into ValueError with its message; undecodable
// bytes in the message are shown as \xNN escapes.
void translate_invalid_argument(std::exception_ptr error);

}  // namespace zel_cpp
