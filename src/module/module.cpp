// The extension module: core_version() and analyze(frame, options).
#include <pybind11/pybind11.h>

#include <string>

#include "module/analysis_call.hpp"
#include "module/conversions.hpp"

namespace py = pybind11;

namespace {

// The stages run in sequence (each uses the call's threads), then the
// result becomes the dict, its records freed as they are converted.
py::dict analyze(const py::dict& frame, const py::dict& options) {
    const zel_cpp::FrameRecord frame_record = zel_cpp::parse_frame(frame);
    const zel_cpp::AnalysisOptions options_record = zel_cpp::parse_options(options);
    zel_cpp::AnalysisResult result = zel_cpp::analyse_released(frame_record, options_record);
    return zel_cpp::build_result_releasing(result, frame_record);
}

}  // namespace

PYBIND11_MODULE(_zel_cpp, module) {
    module.doc() = "ZEL graph, ring, cage, occupancy, and F3/F4 core.";
    py::register_local_exception_translator(&zel_cpp::translate_invalid_argument);
    module.def("core_version", [] { return std::string(zel_cpp::core_version_text); });
    module.def("analyze", &analyze, py::arg("frame"), py::arg("options") = py::dict(),
               "Analyze one normalized ZEL frame while releasing the Python GIL.");
}
