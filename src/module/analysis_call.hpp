// One analysis called from Python: the native run with the interpreter lock
// released and Ctrl-C honoured, shared by every module that runs it.
#pragma once

#include "core/records.hpp"

namespace zel_cpp {

// Runs the analysis of a parsed frame with the interpreter lock released.
// On the main thread a pending signal stops it: the KeyboardInterrupt (or
// whatever the signal handler raised) propagates as a Python error. The
// frame's freed memory is given back before the result is converted.
// Called with the interpreter lock held.
AnalysisResult analyse_released(const FrameRecord& frame, const AnalysisOptions& options);

}  // namespace zel_cpp
