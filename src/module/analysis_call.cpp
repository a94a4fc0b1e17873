#include "module/analysis_call.hpp"

#include <pybind11/pybind11.h>

#include "core/driver.hpp"
#include "module/conversions.hpp"

namespace py = pybind11;

namespace zel_cpp {

namespace {

// Python runs signal handlers on the main thread only, so a call made on
// another thread has nothing to look for.
bool on_main_thread() {
    const py::module_ threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// A KeyboardInterrupt raised by the check stays set; otherwise the stop
// came from elsewhere and is reported as one.
[[noreturn]] void raise_interrupted() {
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

}  // namespace

AnalysisResult analyse_released(const FrameRecord& frame, const AnalysisOptions& options) {
    const bool interruptible = on_main_thread();
    // Ctrl-C: the analysis looks now and then whether a signal is pending,
    // taking the interpreter lock back only for that look. A raised
    // KeyboardInterrupt stays set while the analysis unwinds.
    const InterruptCheck interrupt([] {
        const py::gil_scoped_acquire hold;
        return PyErr_CheckSignals() != 0;
    });
    AnalysisResult result;
    try {
        // Only native records are touched while other Python threads run.
        const py::gil_scoped_release release;
        result = run_analysis(frame, options, interruptible ? &interrupt : nullptr);
        return_freed_memory(frame);
    } catch (const AnalysisInterrupted&) {
        raise_interrupted();
    }
    return result;
}

}  // namespace zel_cpp
