// The extension module: core_version() and analyze(frame, options).
#include <pybind11/pybind11.h>

#include <stdexcept>

#include "core/driver.hpp"
#include "module/conversions.hpp"

namespace py = pybind11;

namespace {

// Python runs signal handlers on the main thread only, so a call made on
// another thread has nothing to look for.
bool on_main_thread() {
    const py::module_ threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

py::dict analyze(const py::dict& frame, const py::dict& options) {
    const zel_cpp::FrameRecord frame_record = zel_cpp::parse_frame(frame);
    const zel_cpp::AnalysisOptions options_record = zel_cpp::parse_options(options);
    const bool interruptible = on_main_thread();
    zel_cpp::AnalysisResult result;
    try {
        // Only native records are touched while other Python threads run.
        py::gil_scoped_release release;
        // Ctrl-C: the analysis looks now and then whether a signal is
        // pending, taking the interpreter lock back only for that look. A
        // raised KeyboardInterrupt stays set while the analysis unwinds.
        const zel_cpp::InterruptCheck interrupt([] {
            const py::gil_scoped_acquire hold;
            return PyErr_CheckSignals() != 0;
        });
        result = zel_cpp::run_analysis(frame_record, options_record, interruptible ? &interrupt : nullptr);
    } catch (const zel_cpp::AnalysisInterrupted&) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
    return zel_cpp::build_result(result, frame_record);
}

}  // namespace

PYBIND11_MODULE(_zel_cpp, module) {
    module.doc() = "ZEL graph, ring, cage, occupancy, and F3/F4 core.";
    py::register_local_exception_translator(&zel_cpp::translate_invalid_argument);
    module.def("core_version", [] { return std::string(zel_cpp::core_version_text); });
    module.def("analyze", &analyze, py::arg("frame"), py::arg("options") = py::dict(),
               "Analyze one normalized ZEL frame while releasing the Python GIL.");
}
